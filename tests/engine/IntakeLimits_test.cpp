// The intake's bounds against a real engine: the descriptor limit it raises at start, the
// time a connection has to send its request, the sum of buffered request bytes and the
// connections of one peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/EngineProcess.h"

namespace {

using zmtest::ConnectLoopback;
using zmtest::EngineProcess;
using zmtest::SendAll;
using Clock = std::chrono::steady_clock;

// Reads until the peer closes or timeoutMs pass; closed tells which.
std::string readUntilClosed(int sock, int timeoutMs, bool* closed)
{
    std::string out;
    char buf[4096];
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    *closed = false;
    while (Clock::now() < end) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "Max open files" line of a process: soft and hard limit texts.
bool openFileLimits(pid_t pid, std::string* soft, std::string* hard)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 14, "Max open files") != 0) continue;
        std::istringstream fields(line.substr(14));
        return bool(fields >> *soft >> *hard);
    }
    return false;
}

TEST(IntakeLimits, SoftDescriptorLimitRaisedToHard)
{
    // The engine inherits a soft limit below the hard one.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    if (lowered.rlim_max > 256) lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EngineProcess engine;
    const bool started = engine.Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started) << engine.Log();

    std::string soft, hard;
    ASSERT_TRUE(openFileLimits(engine.pid(), &soft, &hard));
    EXPECT_EQ(soft, hard);
    EXPECT_TRUE(engine.WaitForLog("open descriptor limit: "));
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

TEST(IntakeLimits, UnfinishedRequestsDroppedAfterReadTimeout)
{
    EngineProcess engine;
    engine.SetSettings("\"RequestReadTimeout\": 2");
    ASSERT_TRUE(engine.Start()) << engine.Log();

    struct SlowCase {
        const char* name;
        std::string sent;
    };
    const SlowCase cases[] = {
        {"nothing sent", ""},
        {"half a header block", "GET /Zembrel/queue?q=jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"half a body",
         "POST /Zembrel/queue?q=jobs HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"},
    };
    for (const SlowCase& k : cases) {
        SCOPED_TRACE(k.name);
        const auto start = Clock::now();
        int sock = ConnectLoopback(engine.port());
        ASSERT_GE(sock, 0);
        ASSERT_TRUE(SendAll(sock, k.sent));
        // A whole request meanwhile is answered as ever.
        EXPECT_NE(engine.Get("/Zembrel/queue?q=jobs"), 0);
        bool closed = false;
        const std::string reply = readUntilClosed(sock, 6000, &closed);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        close(sock);
        EXPECT_TRUE(closed);
        EXPECT_EQ(reply, "");
        EXPECT_GT(secs, 1.5);
        EXPECT_LT(secs, 3.5);
    }
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

TEST(IntakeLimits, RequestPastTheBufferedBytesCapGets503)
{
    EngineProcess engine;
    engine.SetSettings("\"MaxBufferedRequestBytes\": 1");  // MiB
    ASSERT_TRUE(engine.Start()) << engine.Log();

    const size_t bodySize = 700000;
    const std::string head = "POST /Zembrel/queue?q=jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: " + std::to_string(bodySize) +
                             "\r\nConnection: close\r\n\r\n";
    const size_t cap = 1 << 20;
    const size_t first = 400000;
    // What takes both connections just past the cap, so the refused one leaves nothing unread.
    const size_t over = cap - 2 * (head.size() + first) + 1;
    int a = ConnectLoopback(engine.port());
    int b = ConnectLoopback(engine.port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(SendAll(a, head + std::string(first, 'a')));
    usleep(300000);
    ASSERT_TRUE(SendAll(b, head + std::string(first, 'b')));
    usleep(300000);
    ASSERT_TRUE(SendAll(a, std::string(over, 'a')));
    bool closed = false;
    const std::string refused = readUntilClosed(a, 10000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused.compare(0, 12, "HTTP/1.1 503"), 0) << refused;
    EXPECT_NE(refused.find("{\"rc\": 503, \"msg\": \"engine busy: too much request data "
                           "buffered\"}"),
              std::string::npos)
        << refused;

    // The other one's bytes still fit once the refused one's are released.
    ASSERT_TRUE(SendAll(b, std::string(bodySize - first, 'b')));
    const std::string answered = readUntilClosed(b, 10000, &closed);
    EXPECT_EQ(answered.compare(0, 9, "HTTP/1.1 "), 0) << answered;
    EXPECT_NE(answered.compare(0, 12, "HTTP/1.1 503"), 0) << answered;
    close(a);
    close(b);
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

TEST(IntakeLimits, ConnectionsPastThePeerCapAreClosed)
{
    EngineProcess engine;
    engine.SetSettings("\"MaxConnectionsPerPeer\": 3");
    ASSERT_TRUE(engine.Start()) << engine.Log();

    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(ConnectLoopback(engine.port()));
        ASSERT_GE(idle.back(), 0);
    }
    usleep(300000);
    bool closed = false;
    int extra = ConnectLoopback(engine.port());
    ASSERT_GE(extra, 0);
    EXPECT_EQ(readUntilClosed(extra, 2000, &closed), "");
    EXPECT_TRUE(closed) << "the 4th connection stays open";
    close(extra);

    // One gone, a new connection is read and answered, once the intake loop has seen the
    // close (on a loaded machine that may take more than a moment).
    close(idle.back());
    idle.pop_back();
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
        usleep(200000);
        int next = ConnectLoopback(engine.port());
        ASSERT_GE(next, 0);
        if (SendAll(next, "GET /Zembrel/queue?q=jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n"))
            reply = readUntilClosed(next, 10000, &closed);
        close(next);
    }
    EXPECT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << reply;
    for (int sock : idle) close(sock);
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

}  // namespace
