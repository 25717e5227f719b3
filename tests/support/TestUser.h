// The unprivileged account that tests use when they run as root (privilege drop, PostgreSQL,
// PAM). Created on first use; never removed, so later runs reuse it.
#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace zmtest {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool ok = false;
};

// The test account "zmtest" (created with useradd when running as root and missing). When
// not root, the calling user is returned instead.
const TestUser& UnprivilegedTestUser();

inline bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace zmtest
