#include "support/TestUser.h"

#include <pwd.h>
#include <unistd.h>

namespace zmtest {

const char kMissingTestUser[] =
    "the test account \"zmtest\" does not exist; as root, run tests/make-test-accounts "
    "(ctest runs it first as the fixture \"test_accounts\")";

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

static TestUser findTestUser() {
    if (ZmRunningAsRoot()) return lookUp("zmtest");
    struct passwd* pw = getpwuid(geteuid());
    return pw ? lookUp(pw->pw_name) : TestUser();
}

const TestUser& UnprivilegedTestUser() {
    static const TestUser user = findTestUser();
    return user;
}

}  // namespace zmtest
