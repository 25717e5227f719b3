/*
 * Looks up the test accounts in the system's user database on first use and keeps each result for
 * the life of the process, so an account made later is not noticed.
 */
#include "support/TestUser.h"

#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace zmtest {

const char kMissingTestUser[] =
    "the test account \"zmtest\" does not exist; as root, run tests/make-test-accounts "
    "(ctest runs it first as the fixture \"test_accounts\")";

// Copies the fields out, because getpwnam may reuse its storage on the next call. An unknown name
// leaves uid and gid at 0, which is root, so callers must look at ok first.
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

const char kMissingPamTestUser[] =
    "the PAM test account \"zmpamtest\" or its password file "
    "/var/lib/zembrel-tests/pam-password is missing (or not root); as root, run "
    "tests/make-test-accounts";

// The name and ok are set last, after root, the account and a non-empty first line of the password
// file are all confirmed.
static PamTestUser findPamTestUser() {
    PamTestUser u;
    if (!ZmRunningAsRoot() || !getpwnam("zmpamtest")) return u;
    std::ifstream in("/var/lib/zembrel-tests/pam-password");
    if (!std::getline(in, u.password) || u.password.empty()) return u;
    u.name = "zmpamtest";
    u.ok = true;
    return u;
}

const PamTestUser& PamTestAccount() {
    static const PamTestUser user = findPamTestUser();
    return user;
}

const TestUser& UnprivilegedTestUser() {
    static const TestUser user = findTestUser();
    return user;
}

}  // namespace zmtest
