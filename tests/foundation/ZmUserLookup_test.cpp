// User look-ups and the permanent drop of root privileges (the drop runs in a forked child).
#include "foundation/ZmUserLookup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/ForkChild.h"
#include "support/TestUser.h"

namespace {

TEST(ZmUserLookup, Lookups) {
    struct Case {
        const char* name;
        const char* login;
        int rc;
        unsigned uid;
        const char* home;
    };
    const Case cases[] = {
        {"root exists", "root", 1, 0, "/root"},
        {"unknown login", "zm-no-such-login", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root's uid is 0, so a start value other than 0 shows that the call really wrote the
        // result.
        unsigned uid = 12345, gid = 12345;
        std::string home;
        EXPECT_EQ(ZmLookupUser(c.login, &uid, &gid, &home, true), c.rc);
        if (c.rc != 1) continue;
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(home, c.home);
        EXPECT_EQ(ZmLookupUser(c.login, nullptr, nullptr, nullptr, false), 1) << "outputs optional";
    }

    std::string login;
    ASSERT_EQ(ZmGetProcessUser(login), 0);
    EXPECT_EQ(login, getpwuid(geteuid())->pw_name);
    EXPECT_EQ(ZmRunningAsRoot(), geteuid() == 0);
}

TEST(ZmUserLookup, DropForUnknownLoginChangesNothing) {
    // This runs in the test process itself, because a drop that fails at the look-up must leave
    // the ids as they were.
    uid_t before = geteuid();
    EXPECT_EQ(ZmDropRootPrivileges("zm-no-such-login", "/tmp"), -1);
    EXPECT_EQ(geteuid(), before);
}

TEST(ZmUserLookup, DropToTestUser) {
    if (!ZmRunningAsRoot()) GTEST_SKIP() << "needs root";
    ZM_SKIP_WITHOUT_TEST_USER();
    const zmtest::TestUser& user = zmtest::UnprivilegedTestUser();
    // The drop cannot be undone, so it would spoil the later tests if it ran in this process. Each
    // check returns its own code from 2 to 7, which tells the parent which one failed.
    int status = zmtest::RunInForkedChild([&] {
        if (ZmDropRootPrivileges(user.name.c_str(), "/tmp") != 0) return 2;
        if (geteuid() != user.uid || getuid() != user.uid || getegid() != user.gid) return 3;
        // setuid(0) would still succeed if the saved user id had stayed 0, so its failure shows
        // that this id was given up along with the real and effective ones.
        if (setuid(0) == 0 || seteuid(0) == 0) return 4;
        for (const char* var : {"USER", "USERNAME", "LOGNAME", "LNAME"}) {
            // The null test comes first because comparing a std::string with a null pointer is
            // undefined.
            if (getenv(var) == nullptr || user.name != getenv(var)) return 5;
        }
        if (getenv("HOME") == nullptr ||
            std::string(getenv("HOME")) != getpwnam(user.name.c_str())->pw_dir)
            return 6;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/tmp") return 7;
        return 0;
    });
    // A child killed by a signal has no exit status to read, so this must hold before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
