// bench_http.h: what the HTTP load clients of bench/ share: reading a reply off a socket,
// sending a request whole, the nearest-rank percentile they report and the option split.
// Header only, so that each client stays one plain executable.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zmbench {

using Clock = std::chrono::steady_clock;

// The header plus the declared body length, once the header is whole; 0 before, or when
// the reply declares no length (it then ends with the stream).
inline size_t WholeReplySize(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t cl = reply.find("\r\nContent-Length:");
    if (cl == std::string::npos || cl > end) return 0;
    return end + 4 + strtoul(reply.c_str() + cl + 17, nullptr, 10);
}

// Sends all of `request`. A short send is left to the reply: the engine may refuse early and
// close, and its reply still says why.
inline void SendAll(int fd, const std::string& request)
{
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += size_t(n);
    }
}

// Reads until the engine closes the connection (or, with `untilClose` false, until the
// declared reply is whole), `deadline` passes or an error. Returns "" when the stream ended
// normally, else what went wrong. `complete` is when the whole reply was there: the close
// that follows is not the engine's work.
inline std::string ReadReply(int fd, Clock::time_point deadline, std::string& reply,
                             Clock::time_point& complete, bool untilClose = true)
{
    char buf[65536];
    size_t wanted = 0;
    for (;;) {
        long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - Clock::now()).count());
        if (left <= 0) return "timeout";
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, int(std::min(left, 1000L)));
        if (n < 0 && errno != EINTR) return std::string("poll: ") + strerror(errno);
        if (n <= 0) continue;
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::string("recv: ") + strerror(errno);
        }
        if (got == 0) {
            if (complete == Clock::time_point()) complete = Clock::now();
            return wanted != 0 && reply.size() < wanted ? "short reply" : "";
        }
        reply.append(buf, size_t(got));
        if (wanted == 0) wanted = WholeReplySize(reply);
        if (wanted != 0 && reply.size() >= wanted) {
            if (complete == Clock::time_point()) complete = Clock::now();
            if (!untilClose) return "";
        }
    }
}

// Failures counted by kind, with the first one's reply start as a sample.
struct ErrorKind {
    long count = 0;
    std::string sample;
};
using ErrorKinds = std::map<std::string, ErrorKind>;

inline void CountError(ErrorKinds& kinds, const std::string& kind, const std::string& sample)
{
    ErrorKind& e = kinds[kind];
    if (e.count++ == 0) e.sample = sample;
}

inline void MergeErrors(ErrorKinds& into, const ErrorKinds& from)
{
    for (const auto& [kind, e] : from) {
        ErrorKind& mine = into[kind];
        if (mine.count == 0) mine.sample = e.sample;
        mine.count += e.count;
    }
}

// The nearest-rank percentile of sorted values; -1 when there are none.
inline double Percentile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty()) return -1;
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Control characters of a reply made blanks (and the text cut at `most`), for one-line output.
inline std::string OneLine(std::string s, size_t most = std::string::npos)
{
    if (s.size() > most) s.resize(most);
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
}

// "--name=value" into its two sides; value is "" without "=".
inline void SplitOption(const std::string& arg, std::string& name, std::string& value)
{
    size_t eq = arg.find('=');
    name = arg.substr(0, eq);
    value = eq == std::string::npos ? "" : arg.substr(eq + 1);
}

}  // namespace zmbench
