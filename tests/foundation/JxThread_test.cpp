// Mutex, condition variable, thread start (stack, signal mask, registry) and start failure.
#include "foundation/JxThread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "foundation/JxCondVar.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmLog.h"
#include "support/ForkChild.h"
#include "support/Sanitizers.h"
#include "support/ScratchDir.h"

namespace {

// With a null set, pthread_sigmask changes nothing and only stores the calling thread's current
// mask in arg. Returning arg lets the joining test check that the result came through.
void* ReadSignalMask(void* arg) {
    pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t*>(arg));
    return arg;
}

// Matches on the numeric thread handle, which stays in the record after a join, so ended threads
// can still be looked up.
bool Registered(const JxThread& record) {
    std::vector<uint64_t> ids = JxThreadRegistry();
    return std::find(ids.begin(), ids.end(), static_cast<uint64_t>(record.thread)) != ids.end();
}

TEST(JxThread, StartedThreadBlocksTheProcessSignals) {
    sigset_t mask;
    sigemptyset(&mask);
    JxThread record;
    ASSERT_EQ(JxThreadStart(&record, ReadSignalMask, &mask, 8), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(record.thread, &result), 0);
    EXPECT_EQ(result, &mask);
    EXPECT_EQ(record.argument, &mask);

    struct Case {
        const char* name;
        int signal;
        bool blocked;
    };
    const Case cases[] = {
        {"SIGHUP", SIGHUP, true},   {"SIGQUIT", SIGQUIT, true},  {"SIGINT", SIGINT, true},
        {"SIGTERM", SIGTERM, true}, {"SIGUSR1", SIGUSR1, true},  {"SIGUSR2", SIGUSR2, true},
        {"SIGXCPU", SIGXCPU, true}, {"SIGPIPE", SIGPIPE, false}, {"SIGALRM", SIGALRM, false},
    };
    // sigismember gives 1, 0 or -1, so comparing with 1 keeps an error from passing as blocked.
    for (const Case& c : cases) EXPECT_EQ(sigismember(&mask, c.signal) == 1, c.blocked) << c.name;

    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGHUP)) << "the starting thread keeps its own mask";
}

TEST(JxThread, RegistryRecordsAndForgets) {
    sigset_t mask;
    JxThread record;
    ASSERT_EQ(JxThreadStart(&record, ReadSignalMask, &mask, 16), 0);
    // Joining leaves the registry entry in place; only the JxThreadForget call below removes it.
    pthread_join(record.thread, nullptr);
    EXPECT_TRUE(Registered(record));
    JxThreadForget(&record);
    EXPECT_FALSE(Registered(record));
}

TEST(JxThread, CreationFailureIsLoggedAndReported) {
    if (ZM_UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer cannot run under the address-space limit";
    zmtest::ScratchDir dir("jxthread");
    std::string logPath = dir.file("log");
    // The address-space limit and the log redirection stay in the forked child. Its exit status
    // names the step that failed: 10 log file, 11 limit, 12 the thread started after all, 13 the
    // registry size changed.
    int status = zmtest::RunInForkedChild([&] {
        if (zmLogSetLogFile(logPath.c_str()) != 0) return 10;
        // 256u << 20 is 268435456 bytes, or 256 MiB, so a 1500 MiB stack cannot be mapped.
        struct rlimit limit = {256u << 20, 256u << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
        size_t registered = JxThreadRegistry().size();
        JxThread record;
        int rc = JxThreadStart(&record, ReadSignalMask, nullptr, 1500);
        if (rc == 0) return 12;
        return JxThreadRegistry().size() == registered ? 0 : 13;
    });
    // The exit status has a meaning only if the child ended normally, not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = zmtest::ScratchDir::read(logPath);
    EXPECT_NE(log.find(" SEVERE cannot start a thread with a 1500 MiB stack: "), std::string::npos)
        << log;
}

struct Counter {
    JxMutex* lock;
    long value = 0;
};

void* Increment(void* arg) {
    Counter* c = static_cast<Counter*>(arg);
    for (int i = 0; i < 20000; ++i) {
        // The guard lives for one iteration, so each thread takes the lock 20000 times and the
        // threads really compete.
        JxScopedLock guard(c->lock);
        ++c->value;
    }
    return nullptr;
}

TEST(JxMutex, SerialisesUnderContention) {
    for (int spin : {0, 3, 300}) {
        SCOPED_TRACE(spin);
        JxMutex lock(spin);
        EXPECT_EQ(lock.SpinCount(), spin);
        Counter counter{&lock};
        JxThread records[4];
        for (JxThread& r : records) ASSERT_EQ(JxThreadStart(&r, Increment, &counter, 8), 0);
        for (JxThread& r : records) {
            pthread_join(r.thread, nullptr);
            JxThreadForget(&r);
        }
        // Four threads make 80000 increments; a lost update would leave less. All are joined, so
        // the read needs no lock.
        EXPECT_EQ(counter.value, 4 * 20000);
    }
}

// stage goes from 0 to 1 in the test, then to 2 in Answer, each time under lock.
struct Handshake {
    JxMutex lock{300};
    JxCondVar cond;
    int stage = 0;
};

// Testing stage under the lock before waiting means a signal sent before this thread runs is not
// missed.
void* Answer(void* arg) {
    Handshake* h = static_cast<Handshake*>(arg);
    JxScopedLock guard(h->lock);
    while (h->stage != 1) h->cond.Wait(h->lock);
    h->stage = 2;
    h->cond.Signal();
    return nullptr;
}

TEST(JxCondVar, WaitAndSignal) {
    Handshake h;
    JxThread record;
    ASSERT_EQ(JxThreadStart(&record, Answer, &h, 8), 0);
    {
        JxScopedLock guard(h.lock);
        h.stage = 1;
        h.cond.Signal();
        while (h.stage != 2) h.cond.Wait(h.lock);
    }
    pthread_join(record.thread, nullptr);
    JxThreadForget(&record);
    EXPECT_EQ(h.stage, 2);
}

}  // namespace
