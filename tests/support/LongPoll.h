// One held HTTP request to the engine on 127.0.0.1 (a long poll): the request is sent at
// construction; ReadFor collects what comes back and notes when the engine closes it.
// Test thread only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/EngineProcess.h"

namespace zmtest {

class LongPoll {
public:
    LongPoll(int port, const std::string& path) : sock_(ConnectLoopback(port))
    {
        if (sock_ >= 0) SendAll(sock_, "GET " + path + " HTTP/1.0\r\n\r\n");
    }
    ~LongPoll()
    {
        if (sock_ >= 0) close(sock_);
    }
    LongPoll(const LongPoll&) = delete;
    LongPoll& operator=(const LongPoll&) = delete;

    bool ok() const { return sock_ >= 0; }
    bool closed() const { return closed_; }
    // Reads until the engine closes the connection or ms pass; all that came so far.
    const std::string& ReadFor(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (sock_ >= 0 && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) break;
            const ssize_t n = recv(sock_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, size_t(n));
        }
        return got_;
    }

private:
    int sock_ = -1;
    bool closed_ = false;
    std::string got_;
};

}  // namespace zmtest
