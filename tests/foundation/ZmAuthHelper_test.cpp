// The authentication helper with real PAM (the "zembrel" service, pam_unix) and the PAM test
// account: the helper program started as root, its answers, its end, its death; and the
// engine started as root keeping one across its drop to the test user.
#include "foundation/ZmAuthHelper.h"
#include "foundation/ZmAuthenticate.h"

#include "support/EngineProcess.h"
#include "support/ForkChild.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The path is built from the tree that the ZM_TEST_TREE macro names, so the tests that call Start
// run the program from that tree, not one found through PATH.
const std::string kHelperProgram = std::string(ZM_TEST_TREE) + "/bin/zembrel-authhelper";

// Running and not a zombie (which nobody may reap here: an orphan's reaper in a container).
bool processRuns(pid_t pid) {
    // The stat line begins with the pid, the program name in parentheses and a state letter, so
    // three word reads reach the state as long as the name holds no space. For a process that is
    // gone the open or a read fails, the stream tests false and so does the result.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return stat >> pidText >> name >> state && state != "Z";
}

// Looks every 50 ms, so the default of 10 seconds makes 200 checks. A zombie counts as gone,
// because the process may have passed to a parent that does not reap it.
bool processGone(pid_t pid, int timeoutSecs = 10) {
    for (int i = 0; i < timeoutSecs * 20; ++i) {
        if (!processRuns(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// "Uid:" (real) and "PPid:" of a running process from /proc; -1 when not found.
long procField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with start 0 matches only at the beginning of the line. stol skips the tab after
        // the colon and stops after the first number, which on the "Uid:" line, with its several
        // ids, is the real one.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// The client's response: a marker, then hex of password XOR challenge.
std::string encodeResponse(const std::string& password, const std::string& challenge) {
    // The challenge must be at least as long as the password, since both are indexed by the same
    // position. For example 'p' (0x70) against '7' (0x37) gives 0x47, so the response starts
    // "x47".
    std::string out = "x";
    for (size_t i = 0; i < password.size(); ++i) {
        char hex[3];
        // The cast to unsigned char keeps a byte with its high bit set at two digits; a
        // sign-extended int would print eight and be cut by the three-byte buffer.
        snprintf(hex, sizeof hex, "%02x", (unsigned char)(password[i] ^ challenge[i]));
        out += hex;
    }
    return out;
}

// A null text means the password was accepted, so it matches no prefix and the comparison is not
// reached.
bool startsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// One field on the wire: a four-byte length, highest byte first, then the text. The length is a
// separate argument so that a case can declare more than it sends: field("sec", 9) gives the bytes
// 0, 0, 0, 9 and then only three letters.
std::string field(const std::string& text, size_t declared) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((declared >> shift) & 0xff);
    return out + text;
}
std::string field(const std::string& text) { return field(text, text.size()); }

// The helper's loop fed a whole input at once; its status and every byte it answered.
int serve(const std::string& input, std::string* replies) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // The whole input is written before anything reads it, in the same thread, so it has to fit
    // into the socket buffer. The setup failures return -1, which no case expects as a status.
    if (write(sv[0], input.data(), input.size()) != ssize_t(input.size())) return -1;
    // Closing the write side lets the loop see the end of input after the last byte; without it
    // the loop would wait for another request and the test would hang.
    shutdown(sv[0], SHUT_WR);
    int rc = ZmAuthHelperServe(sv[1]);
    // This end is closed before the replies are read: what was answered stays in the socket
    // buffer, and the read loop then meets an end of stream instead of blocking.
    close(sv[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(sv[0], buffer, sizeof buffer)) > 0) replies->append(buffer, size_t(n));
    close(sv[0]);
    return rc;
}

// The framing and its bounds need no PAM answer: a bad service is refused before PAM.
TEST(ZmAuthHelperServe, FramingAndBounds) {
    // A request is three fields: service, login, secret. A refusal is one byte of value 1 followed
    // by the reason as a field of the same form.
    const std::string badService = field("../passwd") + field("alice") + field("secret");
    const std::string refused = std::string(1, '\1') + field(kZmAuthHelperBadService);
    // Input that ends between requests gives status 0, and input that breaks the framing or a
    // bound gives 1. Answers already sent stay sent: in the last case a full request is refused
    // normally, then two of the four length bytes arrive and the loop ends with 1.
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::string replies;
    } cases[] = {
        {"no request", "", 0, ""},
        {"service outside /etc/pam.d", badService, 0, refused},
        {"two requests, two answers", badService + field("a b") + field("x") + field(""), 0,
         refused + refused},
        {"service over the bound", field(std::string(kZmAuthHelperMaxService + 1, 'z')) +
                                       field("alice") + field("secret"),
         1, ""},
        {"secret over the bound",
         field("zembrel") + field("alice") + field(std::string(kZmAuthHelperMaxSecret + 1, 's')),
         1, ""},
        {"declared longer than sent", field("zembrel") + field("alice") + field("sec", 9), 1, ""},
        {"zero byte in the login", field("zembrel") + field(std::string("root\0x", 6)) +
                                       field("secret"),
         1, ""},
        {"cut inside a length", badService + std::string(2, '\0'), 1, refused},
    };
    for (const Case& c : cases) {
        std::string replies;
        EXPECT_EQ(serve(c.input, &replies), c.status) << c.name;
        EXPECT_EQ(replies, c.replies) << c.name;
    }
}

class ZmAuthHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves the test body unrun. All the conditions are looked at before the
        // helper is started, so a skipped test has no program to end.
        if (!ZmRunningAsRoot()) GTEST_SKIP() << "the helper checks passwords as root";
        ZM_SKIP_WITHOUT_PAM_TEST_USER();
        ZM_SKIP_WITHOUT_TEST_USER();
        if (access("/etc/pam.d/zembrel", R_OK) != 0)
            GTEST_SKIP() << "no PAM service /etc/pam.d/zembrel (scripts/setup installs it)";
        pam = zmtest::PamTestAccount();
        ASSERT_EQ(helper.Start(kHelperProgram), 0);
    }

    const char* check(const char* service, const std::string& user, const std::string& password) {
        // The buffer is a member and not a local of this method, so a reason written there is
        // still readable after the return, until a later check writes over it.
        return helper.Check(service, user.c_str(), password.c_str(), reason, sizeof reason);
    }

    zmtest::PamTestUser pam;
    ZmAuthHelper helper;
    char reason[kZmAuthReasonSize] = {};
};

TEST_F(ZmAuthHelperTest, AnswersForPam) {
    // The order matters: the right password is tried again after three refusals, which shows that
    // a refused login leaves the helper able to accept the next one.
    struct Case {
        const char* name;
        const char* service;
        std::string user;
        std::string password;
        const char* reasonPrefix;  // null: accepted
    } cases[] = {
        {"right password", "zembrel", pam.name, pam.password, nullptr},
        {"wrong password", "zembrel", pam.name, pam.password + "x", "authenticate failed (pam,"},
        {"empty password", "zembrel", pam.name, "", "authenticate failed (pam,"},
        {"unknown login", "zembrel", "zm-no-such-user", pam.password, "authenticate failed (pam,"},
        {"right password again", "zembrel", pam.name, pam.password, nullptr},
        {"service path", "../zembrel", pam.name, pam.password, kZmAuthHelperBadService},
        {"service with a slash", "zm/x", pam.name, pam.password, kZmAuthHelperBadService},
        {"service empty", "", pam.name, pam.password, kZmAuthHelperBadService},
        {"service not one word", "zembrel auth", pam.name, pam.password, kZmAuthHelperBadService},
        {"login over the bound", "zembrel", std::string(kZmAuthHelperMaxLogin + 1, 'a'),
         pam.password, kZmAuthHelperTooLong},
    };
    for (const Case& c : cases) {
        const char* r = check(c.service, c.user, c.password);
        if (!c.reasonPrefix) {
            // r is printed only when the expectation fails, and then it is not null, so the null
            // pointer of an accepted login does not reach the stream.
            EXPECT_EQ(r, nullptr) << c.name << ": " << r;
        } else {
            EXPECT_TRUE(startsWith(r, c.reasonPrefix)) << c.name << ": " << (r ? r : "accepted");
        }
    }
    // Still the same helper: refusals are answers, not failures.
    EXPECT_GT(helper.Pid(), 0);
}

TEST_F(ZmAuthHelperTest, AccountRefusal) {
    // A service whose password check passes and whose account check refuses: the third
    // PAM step's reason comes back through the helper.
    const std::string service = "zmtest-acct-" + std::to_string(getpid());
    const std::string path = "/etc/pam.d/" + service;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "auth     required  pam_permit.so\naccount  required  pam_deny.so\n");
    fclose(f);
    const char* refused = check(service.c_str(), pam.name, pam.password);
    // A mismatch is only recorded here and does not leave the test, so the unlink below still
    // removes the file from the system's PAM directory.
    EXPECT_TRUE(startsWith(refused, "pam_acct_mgmt failed (")) << (refused ? refused : "accepted");
    unlink(path.c_str());
}

TEST_F(ZmAuthHelperTest, RunsAsRootAndEndsWhenTheClientCloses) {
    // The pid is kept before Stop, because Pid() answers -1 afterwards and there would be nothing
    // left to look for in /proc.
    pid_t pid = helper.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(procField(pid, "Uid"), 0);
    EXPECT_EQ(procField(pid, "PPid"), getpid());
    helper.Stop();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(helper.Pid(), -1);
}

TEST_F(ZmAuthHelperTest, EndsWithTheProcessThatStartedIt) {
    // The starter leaves a grandchild holding the socket open: only the parent-death signal
    // can end the helper then.
    int pipeFds[2];
    // The forked child has its own memory, so the two pids come back through this pipe. They are
    // few bytes and stay in its buffer until the child has ended and the test reads them.
    ASSERT_EQ(pipe(pipeFds), 0);
    int status = zmtest::RunInForkedChild([&] {
        // A helper of the child's own is used, not the fixture's: the fixture's helper is a child
        // of the test process, which goes on living.
        ZmAuthHelper own;
        if (own.Start(kHelperProgram) != 0) return 2;
        pid_t holder = fork();
        if (holder == 0) {
            // The 30 seconds outlast the 10 seconds that processGone waits below, so the socket is
            // held open during the whole wait and its closing cannot be what ended the helper.
            sleep(30);
            _exit(0);
        }
        pid_t pids[2] = {own.Pid(), holder};
        if (write(pipeFds[1], pids, sizeof pids) != sizeof pids) return 3;
        _exit(0);  // no destructor: the socket is not closed by the client
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(read(pipeFds[0], pids, sizeof pids), ssize_t(sizeof pids));
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_TRUE(processGone(pids[0]));
    // The holder has done its work; killing it spares the machine a process that would sleep on
    // after the test.
    kill(pids[1], SIGKILL);
}

TEST_F(ZmAuthHelperTest, DeadHelperIsRestartedWhileRoot) {
    zmtest::LogCapture log(kZmLogNotice);
    pid_t first = helper.Pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Waiting for the death first makes sure that the check below meets a dead helper and not one
    // that is still about to receive the signal.
    ASSERT_TRUE(processGone(first));
    EXPECT_EQ(check("zembrel", pam.name, pam.password), nullptr) << reason;
    EXPECT_GT(helper.Pid(), 0);
    EXPECT_NE(helper.Pid(), first);
    EXPECT_NE(log.Text().find("authentication helper (pid " + std::to_string(first) +
                              ") ended, killed by signal 9"),
              std::string::npos)
        << log.Text();
}

TEST_F(ZmAuthHelperTest, DeadHelperRefusesAfterTheDrop) {
    zmtest::LogCapture log(kZmLogNotice);
    const zmtest::TestUser& owner = zmtest::UnprivilegedTestUser();
    pid_t first = helper.Pid();
    int status = zmtest::RunInForkedChild([&] {
        // The kill comes before the drop, since an unprivileged process may not signal one that
        // runs as root.
        if (kill(first, SIGKILL) != 0) return 2;
        if (ZmDropRootPrivileges(owner.name.c_str(), "/tmp") != 0) return 3;
        // Two checks in a row must both be refused. Status 4 names the first and 5 the second as
        // the failing one, and the pair also gives the log line two chances to appear, of which it
        // may take one.
        for (int i = 0; i < 2; ++i) {
            const char* r = check("zembrel", pam.name, pam.password);
            if (!r || strcmp(r, kZmAuthHelperDown) != 0) return 4 + i;
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = log.Text();
    const std::string once = "authentication helper cannot be restarted without root: PAM "
                             "logins are refused";
    size_t at = text.find(once);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(once, at + 1), std::string::npos) << text;
}

TEST_F(ZmAuthHelperTest, SiteCheckAfterTheDrop) {
    // What the engine does: the helper started as root, the process dropped to its owner,
    // then the site check of another login's password with a challenge.
    const zmtest::TestUser& owner = zmtest::UnprivilegedTestUser();
    // 57 characters, so that encodeResponse has a challenge byte for every password byte in the
    // rows, including the one made a character longer.
    const std::string challenge = "7f3a9c-challenge-" + std::string(40, 'q');
    // The second row names no service and is still accepted. The fifth gives the login the process
    // now runs as with another account's password, so being that user must not count as proof.
    struct Case {
        const char* name;
        const char* validator;
        std::string user;
        std::string password;
        const char* reasonPrefix;  // null: accepted
    } cases[] = {
        {"right password", "internal:PAM:zembrel", pam.name, pam.password, nullptr},
        {"stock service", "internal:PAM", pam.name, pam.password, nullptr},
        {"wrong password", "internal:PAM:zembrel", pam.name, "x" + pam.password,
         "authenticate failed (pam,"},
        {"unknown login", "internal:PAM:zembrel", "zm-no-such-user", pam.password,
         "authenticate failed (pam,"},
        {"engine owner's login, not its password", "internal:PAM:zembrel", owner.name,
         pam.password, "authenticate failed (pam,"},
        {"service outside /etc/pam.d", "internal:PAM:../zembrel", pam.name, pam.password,
         kZmAuthHelperBadService},
    };
    int status = zmtest::RunInForkedChild([&] {
        // Both the registration and the drop happen in the forked child, so the test process keeps
        // its root rights and its own helper setting for the tests that follow.
        ZmSetAuthHelper(&helper);
        // 100 lies beyond the row numbers, so the exit status tells a failed drop from a failed
        // row.
        if (ZmDropRootPrivileges(owner.name.c_str(), "/tmp") != 0) return 100;
        int row = 0;
        for (const Case& c : cases) {
            ++row;
            // The challenge and the response are handed over as writable memory, so each row
            // builds fresh copies and cannot be affected by what a former row left in them.
            std::string ch = challenge, response = encodeResponse(c.password, challenge);
            const char* r = zmAuthenticate(c.validator, ch.data(), c.user.c_str(), response.data());
            bool ok = c.reasonPrefix ? startsWith(r, c.reasonPrefix) : r == nullptr;
            if (!ok) {
                fprintf(stderr, "%s: %s\n", c.name, r ? r : "accepted");
                return row;
            }
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first failing row (1-based)";
}

TEST_F(ZmAuthHelperTest, EngineStartedAsRootKeepsAHelper) {
    zmtest::EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const std::string started = "authentication helper started, pid=";
    ASSERT_TRUE(engine.WaitForLog(started)) << engine.Log();
    std::string log = engine.Log();
    // stol reads the digits right after "pid=" and stops at the first other character, so the rest
    // of the log does not matter.
    pid_t pid = pid_t(std::stol(log.substr(log.find(started) + started.size())));
    EXPECT_EQ(procField(pid, "Uid"), 0);
    EXPECT_EQ(procField(pid, "PPid"), engine.pid());
    // The engine has the test user's uid while its child still has 0: the helper was started
    // before the engine gave up root.
    EXPECT_EQ(procField(engine.pid(), "Uid"), long(zmtest::UnprivilegedTestUser().uid));
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    EXPECT_TRUE(processGone(pid));
}

TEST_F(ZmAuthHelperTest, DaemonKeepsItsHelperAcrossTheDetach) {
    // The start-up process exits at the detach; the helper must outlive it and end with the
    // daemon.
    zmtest::EngineProcess engine;
    const std::string pidFile = engine.scratch() + "/engine.pid";
    ASSERT_TRUE(engine.Launch({"--daemon", "--pidfile=" + pidFile}));
    // The process that was launched ends with 0 at the detach and the daemon is another process,
    // which is why its pid is read from the pid file and not asked of engine.
    ASSERT_EQ(engine.WaitForExit(120), 0) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("zembrel-engine detached, pid=", 30)) << engine.Log();
    const pid_t daemon = atoi(zmtest::ScratchDir::read(pidFile).c_str());
    ASSERT_GT(daemon, 0);
    const std::string started = "authentication helper started, pid=";
    std::string log = engine.Log();
    ASSERT_NE(log.find(started), std::string::npos) << log;
    pid_t pid = pid_t(std::stol(log.substr(log.find(started) + started.size())));
    // A helper tied to the start-up process would be signalled at that process's exit. The pause
    // gives such a signal time to arrive, so that the next check means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(processRuns(pid)) << "the helper ended with the start-up process";
    EXPECT_EQ(procField(pid, "Uid"), 0);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon is waited for first, with up to 90 seconds for its shutdown, because the helper
    // is expected to end only as a result of that.
    EXPECT_TRUE(processGone(daemon, 90));
    EXPECT_TRUE(processGone(pid));
}

}  // namespace
