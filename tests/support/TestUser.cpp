#include "support/TestUser.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace zmtest {

static TestUser lookUp(const char* name) {
    TestUser u;
    if (struct passwd* pw = getpwnam(name)) {
        u.name = pw->pw_name;
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        u.ok = true;
    }
    return u;
}

const TestUser& UnprivilegedTestUser() {
    static TestUser user;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!RunningAsRoot()) {
            if (struct passwd* pw = getpwuid(geteuid())) user = lookUp(pw->pw_name);
            return;
        }
        user = lookUp("zmtest");
        if (!user.ok) {
            // -U: a group of the same name; -m: a home directory, which PAM and psql like.
            if (system("useradd -m -U -s /bin/sh zmtest >/dev/null 2>&1") == 0 ||
                getpwnam("zmtest"))
                user = lookUp("zmtest");
        }
    });
    return user;
}

}  // namespace zmtest
