// Process signal handling, each case in a forked child since it changes dispositions.
#include "foundation/ZmSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/JxThread.h"
#include "support/ForkChild.h"
#include "support/Sanitizers.h"
#include "support/ScratchDir.h"

namespace {

// The reason text a handler stores. The test passes its address to ZmEstablishSignalHandlers
// inside each child, and null means that no reason has been stored yet. A store made in a child
// stays in that child's memory, so each case starts from null again.
std::atomic<const char*> g_reason{nullptr};
std::atomic<int> g_hangups{0};
// Set before the first fork so that the child inherits the path. UncaughtException writes to that
// file and the parent reads it after the loop.
std::string g_stderrPath;

// Runs inside a signal handler, so it does no more than one atomic add.
void CountHangup() { g_hangups.fetch_add(1); }

// A null new action makes sigaction report the current disposition without changing it.
ZmSignalHandler Disposition(int sig) {
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

// Each body runs after ZmEstablishSignalHandlers; it returns 0 when its checks hold, or ends
// the process by a signal when the case expects that.
int SigtermTwice() {
    raise(SIGTERM);
    if (g_reason.load() == nullptr || strcmp(g_reason.load(), "zembrel received SIGTERM") != 0)
        return 2;
    // The handler must have put the default action back. Otherwise the second raise would return,
    // the child would exit with 4, and the parent's WIFSIGNALED check would fail.
    if (Disposition(SIGTERM) != SIG_DFL) return 3;
    raise(SIGTERM);  // the default action now ends the process
    return 4;
}

int SigintStoresReason() {
    raise(SIGINT);
    // Compares pointers first: the stored reason has to be the constant itself, not just a string
    // with the same text.
    return g_reason.load() == kZmExitReasonSigint &&
                   strcmp(kZmExitReasonSigint, "zembrel received SIGINT") == 0
               ? 0
               : 2;
}

int HangupCallsCallbackEachTime() {
    raise(SIGHUP);
    raise(SIGHUP);
    if (g_hangups.load() != 2) return 2;
    // The handler must still be installed after two signals, and a hangup must not leave an exit
    // reason behind.
    return Disposition(SIGHUP) == ZmHttpSignalHangup && g_reason.load() == nullptr ? 0 : 3;
}

// Each group of checks has its own return value, so the exit status in a failed expectation tells
// which group did not hold.
int DefaultDispositions() {
    if (Disposition(SIGPIPE) != SIG_IGN) return 2;
    if (Disposition(SIGSEGV) != SIG_DFL || Disposition(SIGBUS) != SIG_DFL) return 3;
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU}) {
        if (Disposition(sig) != SIG_DFL) return 4;
    }
    if (Disposition(SIGINT) != ZmFatalSignalHandler) return 5;
    return std::get_terminate() == ZmTerminateHandler ? 0 : 6;
}

int CaughtSegv() {
    if (Disposition(SIGBUS) != ZmFatalSignalHandler) return 2;
    // raise returns once the handler has run, since no faulting instruction is executed again.
    // That lets the checks below run in the same process.
    raise(SIGSEGV);
    if (g_reason.load() == nullptr || strcmp(g_reason.load(), "zembrel received SIGSEGV") != 0)
        return 3;
    return Disposition(SIGSEGV) == SIG_DFL ? 0 : 4;
}

// Thread body for WorkerNeverTakesHangup. A blocked signal stays pending on the thread it was sent
// to, so pending plus a zero count shows that it was held back and not lost.
void* RaiseHangupOnSelf(void* arg) {
    raise(SIGHUP);  // directed at this thread, which blocks it
    sigset_t pending;
    sigpending(&pending);
    *static_cast<int*>(arg) = sigismember(&pending, SIGHUP) == 1 && g_hangups.load() == 0 ? 0 : 1;
    return nullptr;
}

int WorkerNeverTakesHangup() {
    // The thread writes 0 or 1, so 9 would show that it stored nothing. The join below must come
    // before verdict is read and before this frame ends.
    int verdict = 9;
    JxThread record;
    if (JxThreadStart(&record, RaiseHangupOnSelf, &verdict, 8) != 0) return 2;
    pthread_join(record.thread, nullptr);
    return g_hangups.load() == 0 ? verdict : 3;
}

int UncaughtException() {
    // The abort expected here would otherwise be able to leave a core file.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    int fd = open(g_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Puts the file in place of standard error so that the parent can read the notice after the
    // child is gone.
    dup2(fd, 2);
    std::terminate();
}

TEST(ZmSignals, HandlersInAForkedChild) {
    zmtest::ScratchDir dir("zmsignals");
    g_stderrPath = dir.file("stderr");
    struct Case {
        const char* name;
        unsigned catchFatal;
        int (*body)();
        int endSignal;  // 0: the child must exit with status 0
    };
    const Case cases[] = {
        {"SIGTERM stores the reason; a second one ends the process", 0, SigtermTwice, SIGTERM},
        {"SIGINT stores its reason", 0, SigintStoresReason, 0},
        {"SIGHUP calls the callback and stays installed", 0, HangupCallsCallbackEachTime, 0},
        {"SIGPIPE ignored; SIGSEGV, SIGBUS and others default without catchFatal", 0,
         DefaultDispositions, 0},
        {"catchFatal routes SIGSEGV and SIGBUS", 1, CaughtSegv, 0},
        {"a JxThreadStart thread never runs the SIGHUP handler", 0, WorkerNeverTakesHangup, 0},
        {"an uncaught exception writes a notice and aborts", 0, UncaughtException, SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sanitizers keep their own SIGSEGV and SIGBUS handlers.
        if ((ZM_UNDER_ASAN || ZM_UNDER_TSAN) && c.body == DefaultDispositions) continue;
        int status = zmtest::RunInForkedChild([&] {
            // Handlers are installed in the child, which leaves the test runner's own dispositions
            // as they were.
            ZmEstablishSignalHandlers(&g_reason, CountHangup, c.catchFatal);
            return c.body();
        });
        // The status is in wait format, so the way the child ended is asserted before the exit
        // status or signal number is taken from it.
        if (c.endSignal == 0) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.endSignal);
        }
    }
    // The whole content is compared, so the notice must be all that reached standard error after
    // the redirection.
    EXPECT_EQ(zmtest::ScratchDir::read(g_stderrPath), " abort: an exception was not caught\n");
}

}  // namespace
