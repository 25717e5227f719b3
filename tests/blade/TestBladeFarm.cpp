/*
 * Turns the requests that blades want to send into non-blocking connections and hands the replies
 * back to them. Each pass of Run ticks a blade, asks it for a request on each idle channel, starts
 * that with begin, then waits on epoll. onEvent sends the request and gathers the reply, and
 * complete closes the connection and passes the outcome to the blade, which frees the slot for the
 * next pass. Blades are thus only touched on the loop's thread; other threads reach it through the
 * two atomics, stop_ and busy_.
 */
#include "TestBladeFarm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testblade {
namespace {

constexpr double kReplyWaitSecs = 30;
// Cannot clash with a connection's slot, which is an index below twice the number of blades.
constexpr uint64_t kListenerSlot = ~0ull;

std::string HostName()
{
    // The last byte stays zero, because gethostname need not terminate a name it cuts short.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace

double NowSecs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

TestBladeFarm::TestBladeFarm(const TestBladeOptions& options)
    : options_(options),
      eventLog_(options.eventLog.empty() ? options.logDir + "/blade-events.log" : options.eventLog)
{
    const std::string base = options.name.empty() ? HostName() : options.name;
    const int count = options.simulated > 0 ? options.simulated : 1;
    for (int i = 0; i < count; ++i) {
        // With base "ws" and three simulated blades the names are ws-0, ws-1 and ws-2; a single
        // real blade keeps the plain "ws".
        const std::string name = options.simulated > 0 ? base + "-" + std::to_string(i) : base;
        // Blades get the address of eventLog_, so it is declared before blades_ and destroyed
        // after them.
        blades_.push_back(std::make_unique<TestBlade>(options_, name, options.simulated > 0,
                                                      &eventLog_, 1234u + static_cast<unsigned>(i)));
    }
    conns_.resize(blades_.size() * 2);
}

TestBladeFarm::~TestBladeFarm()
{
    if (listen_ >= 0) close(listen_);
    for (Conn& c : conns_) {
        if (c.fd >= 0) close(c.fd);
    }
    if (epoll_ >= 0) close(epoll_);
}

// The slot must be idle: resetting its Conn forgets the old descriptor without closing it. Every
// failure here ends in complete, so the blade hears of each request it handed out.
void TestBladeFarm::begin(size_t slot, Outgoing&& request, double now)
{
    Conn& c = conns_[slot];
    c = Conn();
    c.kind = request.kind;
    c.out = std::move(request.text);
    c.started = now;
    c.deadline = now + (c.kind == RequestKind::NextCmd ? options_.replyWaitSecs : kReplyWaitSecs);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        complete(slot, false, HttpReply(), now);
        return;
    }
    // A non-blocking connect normally reports EINPROGRESS. The real outcome comes later, when the
    // socket turns writable and onEvent reads SO_ERROR.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&engine_), sizeof engine_) != 0 &&
        errno != EINPROGRESS) {
        complete(slot, false, HttpReply(), now);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = slot;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) complete(slot, false, HttpReply(), now);
}

// The one way a request ends, whether answered, failed or timed out. The descriptor is closed and
// set to -1 before the blade is told, which is what marks the slot idle for Run.
void TestBladeFarm::complete(size_t slot, bool ok, const HttpReply& reply, double now)
{
    Conn& c = conns_[slot];
    if (c.fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
    }
    // Failed and timed-out polls leave no entry. A poll started at 10.00 and answered at 10.25 is
    // recorded as 250 ms.
    if (ok && c.kind == RequestKind::NextCmd) latencies_.push_back((now - c.started) * 1000.0);
    // Slot 5, for example, is blade 2 (5 / 2) on its report channel (5 % 2 is 1).
    blades_[slot / 2]->OnReply(slot % 2 == 0 ? Channel::Work : Channel::Report, ok, reply, now);
}

void TestBladeFarm::onEvent(size_t slot, unsigned events, double now)
{
    Conn& c = conns_[slot];
    if (c.fd < 0) return;
    // Unsent bytes mean the connection is still in its sending phase; this also covers the pending
    // connect.
    if (c.sent < c.out.size()) {
        int err = 0;
        socklen_t len = sizeof err;
        if ((events & (EPOLLERR | EPOLLHUP)) != 0 ||
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            complete(slot, false, HttpReply(), now);
            return;
        }
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            complete(slot, false, HttpReply(), now);
            return;
        }
        if (n > 0) c.sent += static_cast<size_t>(n);
        // Reading is asked for only after the last byte went out. A partial send keeps EPOLLOUT
        // and continues from c.sent at the next event.
        if (c.sent == c.out.size()) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = slot;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        }
        return;
    }
    char buf[16384];
    bool atEnd = false;
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Zero means the peer closed. EAGAIN only means that nothing more is here yet, so the
        // connection stays open for another event.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) atEnd = true;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    HttpReply reply;
    // The whole text received so far is parsed again on each event. A reply that is still
    // incomplete once the peer has closed counts as failed.
    if (ParseHttpReply(c.in, atEnd, reply)) {
        complete(slot, true, reply, now);
    } else if (atEnd) {
        complete(slot, false, HttpReply(), now);
    }
}

void TestBladeFarm::openListener()
{
    int port = 0;
    listen_ = OpenControlSocket(options_.listenPort, false, options_.control, &port);
    if (listen_ < 0) {
        // Still a blade, only one the engine cannot sweep; holds then end by time.
        perror("zembrel-test-blade: blade port");
        return;
    }
    blades_[0]->SetListenPort(port);
    // The blade still knows its port, but the socket is not put into epoll, so the loop never
    // accepts from it.
    if (options_.control == ControlMode::NotListening) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerSlot;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
}

// The engine's calls are tiny one-shot GETs; they are read on the loop's thread with a short
// timeout rather than given connection states of their own.
void TestBladeFarm::answerBladeRequest()
{
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ServeControlConnection(fd, *blades_[0], options_.control);
}

int TestBladeFarm::Run()
{
    engine_.sin_family = AF_INET;
    engine_.sin_port = htons(static_cast<uint16_t>(options_.port));
    // A numeric address is taken as it is; anything else goes through a blocking name lookup
    // before the loop starts.
    if (inet_pton(AF_INET, options_.host.c_str(), &engine_.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(options_.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            return EHOSTUNREACH;
        }
        engine_.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return errno;
    if (options_.simulated == 0 && listen_ < 0) openListener();
    const double startedAt = NowSecs();
    std::vector<epoll_event> events(256);
    while (!stop_) {
        double now = NowSecs();
        if (options_.duration > 0 && now - startedAt >= options_.duration) break;
        for (size_t i = 0; i < blades_.size(); ++i) {
            TestBlade& blade = *blades_[i];
            blade.Tick(now);
            for (int ch = 0; ch < 2; ++ch) {
                const size_t slot = 2 * i + static_cast<size_t>(ch);
                if (conns_[slot].fd >= 0) {
                    // After a timeout the channel stays idle for the rest of this pass; its next
                    // request is asked for in the following one.
                    if (now > conns_[slot].deadline) complete(slot, false, HttpReply(), now);
                    continue;
                }
                std::optional<Outgoing> next = blade.NextRequest(static_cast<Channel>(ch), now);
                if (next) begin(slot, std::move(*next), now);
            }
        }
        // Short naps: real commands are reaped by polling, and timers are checked per pass.
        const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 options_.simulated > 0 ? 2 : 10);
        // The wait may have slept, so latencies and replies need a fresh time. An interrupted wait
        // returns -1 and the event loop below is skipped.
        now = NowSecs();
        for (int k = 0; k < n; ++k) {
            if (events[static_cast<size_t>(k)].data.u64 == kListenerSlot) {
                answerBladeRequest();
                continue;
            }
            onEvent(static_cast<size_t>(events[static_cast<size_t>(k)].data.u64),
                    events[static_cast<size_t>(k)].events, now);
        }
        // Summed in a local first, so that other threads never read a half-built total.
        size_t busy = 0;
        for (const auto& blade : blades_)
            busy += blade->RunningCount() + blade->HoldCount() + blade->PendingExits();
        busy_ = busy;
    }
    return 0;
}

}  // namespace testblade
