// A client that asks much and never reads its answer holds no other client's answer up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/EngineProcess.h"
#include "support/Sanitizers.h"

namespace {

// A connection to the engine whose receive buffer is 4 KB, set before the connect so that
// the window stays small.
int slowReader(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

TEST(SlowClient, StatusProbesAreAnsweredWhileAClientNeverReads) {
    // A bound on answer times says nothing about an instrumented engine, which takes seconds
    // just to read the three 20 MB requests.
    if (ZM_UNDER_ASAN || ZM_UNDER_TSAN) GTEST_SKIP() << "timing bound checked in the normal build";
    zmtest::EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();

    // Unknown paths, 20 MB long, whose 501 echoes the request. The echo is bounded, but
    // quotes come back HTML-escaped six times as long: more than the socket takes at once.
    const std::string request =
        "GET /Zembrel/" + std::string(20u << 20, '"') + " HTTP/1.1\r\nHost: farm\r\n\r\n";
    int slow[3];
    for (int& fd : slow) {
        fd = slowReader(engine.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, request));
    }

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        EXPECT_EQ(engine.Get("/Zembrel/ctrl?q=status", &body), 200) << body;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        sleep(1);
    }
    for (int fd : slow) close(fd);
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

}  // namespace
