// The authentication helper: a small program that keeps root when the engine gives it up,
// so that PAM (pam_unix reading the shadow file) can still check any login's password while
// the network-facing engine holds no password hash. The engine starts it as root before the
// drop, on one end of a socketpair (its standard input and output); it answers one
// (service, login, secret) at a time with yes or no and PAM's short reason, and ends at
// end of input: the engine's end is close-on-exec and no other process holds it, so that
// comes when the engine closes it or ends.
//
// Wire form, both directions length-prefixed (4 bytes, most significant first):
//   request: service, login, secret (each a length and that many bytes, bounds below);
//   reply:   one verdict byte (0 yes, 1 no), then the reason (a length and its bytes).
// A request outside the bounds ends the helper: the stream can no longer be trusted.
//
// ZmAuthHelper is the client side. One instance per helper, owned by whoever starts it (the
// engine's lives for the whole process); any thread may call Check: requests go one at a
// time under the instance's lock, which is a leaf (nothing else is taken while it is held
// but the log lock).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/JxMutex.h"

constexpr size_t kZmAuthHelperMaxService = 64;
constexpr size_t kZmAuthHelperMaxLogin = 256;
constexpr size_t kZmAuthHelperMaxSecret = 512;
constexpr size_t kZmAuthHelperMaxReason = 128;

// The reasons the client gives without asking PAM.
extern const char kZmAuthHelperDown[];        // "authentication helper not running"
extern const char kZmAuthHelperBadService[];  // "bad PAM service name"
extern const char kZmAuthHelperTooLong[];     // "- login or password too long"

// True when name is one plain word (letters, digits, '-', '_', '.' but not first), which
// names a file in /etc/pam.d and nothing else.
bool ZmAuthPlainServiceName(const char* name);

class ZmAuthHelper {
public:
    ZmAuthHelper() = default;
    // Closes the socket: the helper ends at end of input.
    ~ZmAuthHelper();
    ZmAuthHelper(const ZmAuthHelper&) = delete;
    ZmAuthHelper& operator=(const ZmAuthHelper&) = delete;

    // Starts program as the helper (fork and exec, every other descriptor closed). With
    // tieToParent the kernel also kills the helper when the calling thread ends, but only
    // while that thread is still root: after a drop it may no longer signal a root process,
    // and end of input alone ends the helper. A daemon's start-up process exits at the
    // detach, so it passes false. Returns 0, or an error number (logged). The program is
    // kept for restarts.
    int Start(const std::string& program, bool tieToParent = true);
    // Closes the socket and waits for the helper to end.
    void Stop();

    // Asks the helper. Null when PAM accepted, else errText (errSize bytes) with the reason.
    // A helper found dead is restarted while this process is still root; otherwise the
    // login is refused with kZmAuthHelperDown (logged once).
    const char* Check(const char* service, const char* user, const char* password,
                      char* errText, size_t errSize);

    // The helper's process id, -1 when none runs.
    pid_t Pid();

private:
    int startLocked() REQUIRES(lock_);
    void reapLocked(const char* why) REQUIRES(lock_);
    // 1 answered (reason filled, *accepted set), 0 the helper is gone.
    int exchangeLocked(const std::string& request, bool* accepted, std::string* reason)
        REQUIRES(lock_);

    JxMutex lock_{0};
    std::string program_ GUARDED_BY(lock_);
    bool tieToParent_ GUARDED_BY(lock_) = true;
    int sock_ GUARDED_BY(lock_) = -1;
    pid_t pid_ GUARDED_BY(lock_) = -1;
    bool ownChild_ GUARDED_BY(lock_) = false;  // pid_ is this process's child to wait for
    bool toldNoRestart_ GUARDED_BY(lock_) = false;
};

// The helper zmAuthenticate sends PAM checks to; none (the default, and when the engine was
// not started as root) checks in this process. The helper must outlive its installation.
void ZmSetAuthHelper(ZmAuthHelper* helper);
ZmAuthHelper* ZmGetAuthHelper();

// Starts the process-wide helper (program) and installs it, even when the start failed, so
// that PAM logins are then refused with a reason instead of checked without root. 0 or an
// error number.
int ZmStartAuthHelper(const std::string& program, bool tieToParent);

// The helper program's loop over requests on fd (read and written): returns 0 at end of
// input, 1 on a request outside the bounds or a broken stream.
int ZmAuthHelperServe(int fd);
