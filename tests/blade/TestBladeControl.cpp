/*
 * Turns one HTTP request on a connected socket into calls on a ControlActions, and the outcome
 * into a short plain-text reply. Reading the target and answering it are separate steps, so that a
 * caller can record the target in between; ServeControlConnection joins them.
 * TestBladeControlServer runs both steps on its own thread, one connection at a time, sharing
 * targets_ under the mutex and the mode and stop flag as atomics.
 */
#include "TestBladeControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "TestBladeHttp.h"

namespace testblade {
namespace {

constexpr size_t kMaxRequestBytes = 65536;

const char* ReasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

std::string Param(const std::map<std::string, std::string>& q, const char* key)
{
    // A missing key and an empty value look alike here; a caller that must tell them apart asks
    // q.count.
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

}  // namespace

ControlAnswer AnswerControl(const std::string& target, ControlActions& blade)
{
    const size_t qm = target.find('?');
    const std::string path = target.substr(0, qm);
    const std::map<std::string, std::string> q =
        ParseQuery(qm == std::string::npos ? "" : target.substr(qm + 1));
    if (path == "/blade/jdelete") {
        std::string cids = Param(q, "cids");
        if (cids.empty()) cids = Param(q, "cid");
        const unsigned long long jid = strtoull(Param(q, "jid").c_str(), nullptr, 10);
        // strtoull gives 0 for a missing or non-numeric jid, so 0 counts as no job and the blade
        // is not asked.
        const int named = jid == 0 || cids.empty() ? 0 : blade.Sweep(jid, cids);
        if (named == 0) return {404, "none of these commands runs here\n"};
        return {200, "swept " + std::to_string(named) + "\n"};
    }
    if (path == "/blade/ctrl") {
        if (Param(q, "wake") == "1") blade.Wake();
        // Tested by presence, not value: "nimby=" clears the setting, while "wake=1" alone leaves
        // it as it was.
        if (q.count("nimby") != 0) blade.SetNimby(Param(q, "nimby"));
        return {200, "OK\n"};
    }
    return {404, "not a blade request\n"};
}

std::string ReadControlTarget(int fd)
{
    // Without a limit, a peer that connects and sends nothing would block the calling thread in
    // recv.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos && raw.size() < kMaxRequestBytes) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Closed, failed or timed out: whatever arrived is still parsed, so a request line without
        // the blank line can do.
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = raw.find(' ');
    const size_t sp2 = sp == std::string::npos ? sp : raw.find(' ', sp + 1);
    // For "GET /blade/ctrl?wake=1 HTTP/1.0" the spaces are at 3 and 22, giving the 18 characters
    // from 4.
    return sp2 == std::string::npos ? "" : raw.substr(sp + 1, sp2 - sp - 1);
}

void AnswerControlConnection(int fd, const std::string& target, ControlActions& blade,
                             ControlMode mode)
{
    ControlAnswer answer;
    // Comes before the target test, so even an empty request gets 500 and the blade is never
    // called.
    if (mode == ControlMode::Fail500) {
        answer = {500, "control failure\n"};
    } else if (!target.empty()) {
        answer = AnswerControl(target, blade);
    }
    const std::string reply = "HTTP/1.0 " + std::to_string(answer.status) + " " +
                              ReasonOf(answer.status) +
                              "\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(answer.body.size()) +
                              "\r\n\r\n" + answer.body;
    // MSG_NOSIGNAL turns a peer that has already gone into an error return; SIGPIPE would by
    // default end the process.
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) perror("zembrel-test-blade: reply");
    close(fd);
}

std::string ServeControlConnection(int fd, ControlActions& blade, ControlMode mode)
{
    const std::string target = ReadControlTarget(fd);
    AnswerControlConnection(fd, target, blade, mode);
    return target;
}

int OpenControlSocket(int port, bool loopbackOnly, ControlMode mode, int* boundPort)
{
    // Non-blocking, so accept cannot hang if a connection vanishes after poll; close-on-exec keeps
    // the socket out of exec'd commands.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    // Bound without listening, the port stays ours and every connection to it is refused.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (mode != ControlMode::NotListening && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // close may overwrite errno, which the caller reads for the cause.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    return fd;
}

TestBladeControlServer::TestBladeControlServer(ControlActions& blade, ControlMode mode)
    : blade_(blade), mode_(mode)
{
    fd_ = OpenControlSocket(0, true, mode, &port_);
    if (fd_ >= 0 && mode != ControlMode::NotListening) thread_ = std::thread([this] { serve(); });
}

TestBladeControlServer::~TestBladeControlServer()
{
    // The order matters: serve uses fd_ until it returns, so the socket is closed only after the
    // join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::vector<std::string> TestBladeControlServer::Targets()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return targets_;
}

void TestBladeControlServer::serve()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit bounds how long an idle loop takes to notice stop_.
        if (poll(&p, 1, 20) <= 0) continue;
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // Kept before the answer goes out, so a caller that has its answer sees it.
        const std::string target = ReadControlTarget(conn);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            targets_.push_back(target);
        }
        // Called with the mutex released, so Targets does not wait for the blade or the send.
        AnswerControlConnection(conn, target, blade_, mode_);
    }
}

}  // namespace testblade
