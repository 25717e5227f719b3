// zembrel-authhelper: checks PAM logins for an engine that gave up root. Started by the
// engine as root, before the drop, with one end of a socketpair as its standard input; it
// answers requests there until the engine closes its end or ends.
#include "foundation/ZmAuthHelper.h"
#include "foundation/ZmLog.h"

#include <csignal>

int main() {
    // PAM's messages must never reach the socket (the log's default stream is standard
    // output, which the engine points at /dev/null anyway).
    zmLogSetLogFile("stderr");
    signal(SIGPIPE, SIG_IGN);
    return ZmAuthHelperServe(0);
}
