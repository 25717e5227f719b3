// Helpers of the request tests: a request on one end of a socket pair, the bytes the peer
// received, and the log written to a scratch file.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"

namespace zmtest {

// A client request whose connection is one end of a socket pair; the test reads the other.
struct RequestOnPair {
    explicit RequestOnPair(const std::string& text = "", VrdEventMaster* engine = nullptr,
                           uint32_t peer = 0x0100007f)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        peerFd = fds[1];
        request = new VrdRequest(fds[0], peer, engine);
        request->requestText = text;
    }
    ~RequestOnPair()
    {
        delete request;
        if (peerFd >= 0) close(peerFd);
    }
    // Deletes the request (closing its end) and returns all the peer received.
    std::string Received()
    {
        delete request;
        request = nullptr;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(peerFd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }

    VrdRequest* request = nullptr;
    int peerFd = -1;
};

inline std::string HeaderOf(const std::string& message)
{
    size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? message : message.substr(0, end + 4);
}

inline std::string BodyOf(const std::string& message)
{
    size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The value of a header line, or "(absent)".
inline std::string HeaderValue(const std::string& message, const std::string& name)
{
    std::string header = HeaderOf(message);
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(absent)";
    at += name.size() + 4;
    return header.substr(at, header.find("\r\n", at) - at);
}

}  // namespace zmtest
