// The site password check: validator programs (small shell scripts) and Linux-PAM with a
// service file installed for the test (root only).
#include "foundation/ZmAuthenticate.h"

#include "support/ScratchDir.h"
#include "support/TestUser.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zmtest::ScratchDir;

// The client's response: a marker, then hex of password XOR challenge.
std::string encodeResponse(const std::string& password, const std::string& challenge) {
    // The digits are upper case here. 'r' (0x72) against 'Z' (0x5A) gives 0x28, so the response
    // starts "x28", and an empty password leaves the bare "x". The challenge must not be shorter
    // than the password.
    std::string out = "x";
    for (size_t i = 0; i < password.size(); ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", (unsigned char)(password[i] ^ challenge[i]));
        out += hex;
    }
    return out;
}

const char* check(const std::string& validator, const std::string& user,
                  const std::string& challengeIn, const std::string& responseIn) {
    // The strings are static so that their memory outlives the call, in case the returned text
    // lies in it. The next call overwrites them, so a result has to be used before that.
    static std::string challenge, response;
    challenge = challengeIn;
    response = responseIn;
    return zmAuthenticate(validator.c_str(), challenge.data(), user.c_str(), response.data());
}

TEST(ZmAuthenticateTest, ValidatorPrograms) {
    ScratchDir dir("zmauth");
    std::string marker = dir.file("ran");
    // The script reads login, challenge and response as three lines, leaves the marker to show it
    // ran, and ends with the status of the comparisons, where 0 accepts.
    std::string accept = dir.write("accept.sh",
                                   "#!/bin/sh\n"
                                   "read u; read c; read r\n"
                                   "touch " + marker + "\n"
                                   "[ \"$u\" = alice ] && [ \"$c\" = ch1 ] && [ \"$r\" = resp ]\n",
                                   0755);
    std::string killed = dir.write("killed.sh", "#!/bin/sh\nread u\nkill -9 $$\n", 0755);
    // A line break inside a value would shift the lines the script reads, so those rows expect a
    // refusal with the script not run at all. The runs field is compared only for rows that use
    // the accepting script.
    struct Case {
        const char* name;
        std::string validator;
        const char* user;
        const char* response;
        const char* reason;  // null: accepted
        bool runs;
    } cases[] = {
        {"accepts", accept, "alice", "resp", nullptr, true},
        {"refuses a wrong response", accept, "alice", "nope", "- by site validator", true},
        {"exit status 1", "exit 1", "alice", "resp", "- by site validator", false},
        {"killed by a signal", killed, "alice", "resp", "- by site validator", false},
        {"missing program", dir.file("nosuch"), "alice", "resp", "- by site validator", false},
        {"newline in the login", accept, "alice\nch1", "resp", "- by site validator", false},
        {"carriage return in the response", accept, "alice", "re\rsp", "- by site validator",
         false},
        {"arguments through the shell", accept + " --flag", "alice", "resp", nullptr, true},
    };
    for (const Case& c : cases) {
        // The marker of an earlier row would make this one look as if its program had run.
        unlink(marker.c_str());
        const char* reason = check(c.validator, c.user, "ch1", c.response);
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason) << c.name;
        } else {
            EXPECT_EQ(reason, nullptr) << c.name << ": " << reason;
        }
        // A prefix match, so that the row with " --flag" after the path is included.
        if (c.validator.rfind(accept, 0) == 0) {
            EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.runs) << c.name;
        }
    }
}

// A PAM service whose authentication is a script comparing the password, and whose account
// check is the system's (so an unknown login fails there).
class ZmAuthenticatePamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ZmRunningAsRoot()) GTEST_SKIP() << "installing a PAM service needs root";
        ZM_SKIP_WITHOUT_TEST_USER();
        const zmtest::TestUser& user = zmtest::UnprivilegedTestUser();
        login = user.name;
        // The process id keeps the service file apart from that of another run on the same
        // machine.
        service = "zmtest-auth-" + std::to_string(getpid());
        // pam_exec hands the password to the script's standard input because of expose_authtok; tr
        // removes zero bytes from it so that the comparison sees the text alone.
        script = dir.write("check.sh",
                           "#!/bin/sh\n"
                           "pw=$(tr -d '\\000')\n"
                           "[ \"$pw\" = 'right p4ss' ]\n",
                           0755);
        servicePath = "/etc/pam.d/" + service;
        FILE* f = fopen(servicePath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f,
                "auth     required  pam_exec.so quiet expose_authtok %s\n"
                "account  required  pam_unix.so\n",
                script.c_str());
        fclose(f);
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when no path has been set and there is no file
        // to remove.
        if (!servicePath.empty()) unlink(servicePath.c_str());
    }
    ScratchDir dir{"zmpam"};
    std::string login, service, script, servicePath;
};

TEST_F(ZmAuthenticatePamTest, PasswordsAndLogins) {
    const std::string challenge = "Zq7-challenge-0123456789";
    std::string validator = "internal:PAM:" + service;
    // The challenge has 24 characters. The last row encodes 25 bytes, with "!" added only so that
    // encodeResponse has a byte to combine with, and must be refused for its length. The unknown
    // login has the right password, so it passes the script and stops at the account check.
    struct Case {
        const char* name;
        std::string user;
        std::string response;
        const char* reasonPrefix;  // null: accepted
    } cases[] = {
        {"right password", login, encodeResponse("right p4ss", challenge), nullptr},
        {"wrong password", login, encodeResponse("wrong", challenge), "authenticate failed (pam,"},
        {"empty password", login, "x", "authenticate failed (pam,"},
        {"unknown login", "zm-no-such-user", encodeResponse("right p4ss", challenge),
         "pam_acct_mgmt failed ("},
        {"response longer than the challenge", login,
         encodeResponse(std::string(challenge.size() + 1, 'p'), challenge + "!"),
         "- response longer than challenge"},
    };
    for (const Case& c : cases) {
        const char* reason = check(validator, c.user, challenge, c.response);
        if (!c.reasonPrefix) {
            // The reason is printed only on failure, when it is not null; the other branch must
            // assert this first, since it builds a string from the pointer.
            EXPECT_EQ(reason, nullptr) << c.name << ": " << reason;
        } else {
            ASSERT_NE(reason, nullptr) << c.name;
            EXPECT_EQ(std::string(reason).rfind(c.reasonPrefix, 0), 0u) << c.name << ": " << reason;
        }
    }
}

TEST_F(ZmAuthenticatePamTest, VisiblePromptIsRefused) {
    // Without a user PAM asks for the login name with a visible prompt, which the
    // conversation refuses.
    char reason[kZmAuthReasonSize];
    const char* r = zmAuthViaPAM(service.c_str(), nullptr, "right p4ss", reason, sizeof reason);
    ASSERT_NE(r, nullptr);
    // The number in the reason is PAM's own result code, so the expected text is made from the
    // header's constant and not from a written-out value.
    EXPECT_EQ(std::string(r), "authenticate failed (pam," + std::to_string(PAM_CONV_ERR) + ")");
}

}  // namespace
