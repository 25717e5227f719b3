// The unprivileged account that tests use when they run as root (privilege drop, PostgreSQL,
// PAM). Tests never make it: tests/make-test-accounts does, once, as the CTest fixture
// "test_accounts" that every test requires, so parallel test programs do not race to create it.
#pragma once

#include <string>
#include <sys/types.h>

#include "foundation/ZmUserLookup.h"

namespace zmtest {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool ok = false;
};

// The test account "zmtest" when running as root (ok false when it does not exist); when not
// root, the calling user.
const TestUser& UnprivilegedTestUser();

// Why a test that needs the account cannot run: it is missing.
extern const char kMissingTestUser[];

// The account "zmpamtest" whose password PAM tests check, with that password (read from the
// root-only file tests/make-test-accounts writes); ok false when not root or either is
// missing.
struct PamTestUser {
    std::string name;
    std::string password;
    bool ok = false;
};
const PamTestUser& PamTestAccount();
extern const char kMissingPamTestUser[];

}  // namespace zmtest

// Skips the current test when it runs as root and the test account is missing.
#define ZM_SKIP_WITHOUT_TEST_USER()                                            \
    do {                                                                       \
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)           \
            GTEST_SKIP() << zmtest::kMissingTestUser;                          \
    } while (0)

// Skips the current test when the PAM test account or its password is not at hand.
#define ZM_SKIP_WITHOUT_PAM_TEST_USER()                                        \
    do {                                                                       \
        if (!zmtest::PamTestAccount().ok)                                      \
            GTEST_SKIP() << zmtest::kMissingPamTestUser;                       \
    } while (0)
