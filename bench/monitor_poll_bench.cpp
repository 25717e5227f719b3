// monitor_poll_bench: long-poll subscribers against a real engine. It logs in N sessions of
// one login (each "/monitor?q=login" its own session id), holds one "q=subscribe&jids=0"
// (all jobs) connection per session, and in each round toggles the pause of one job with
// "/Zembrel/queue?q=jattr" and times, from the send of that action, the arrival of every
// subscriber's first reply that names the job in a change notice. Before each round every
// session subscribes again, and the round starts only once the engine's mailbox listing
// shows all N holding a request with an empty journal.
//
//   monitor_poll_bench --port=P --password=PW --admin=LOGIN --admin-password=PW
//                      [--host=127.0.0.1] [--login=pollview] [--subscribers=2000]
//                      [--rounds=20] [--login-threads=16] [--client-threads=4]
//                      [--round-timeout=10] [--settle-timeout=60]
//
// The subscribers' login owns the job; the administrator makes the queue actions and reads
// the listing ("mboxes" needs a wrangler or an administrator). A few reader threads
// (--client-threads) share the subscriber connections during a round, each with its own
// epoll set; between rounds the main thread makes the subscribes. At the end every session
// logs out, which also destroys its mailbox, so that a later run against the same engine
// starts from none. The last line, "RESULT ...", is for scripts; the exit status is 0 only
// when every round reached every subscriber.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_http.h"

namespace {

using namespace zmbench;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string login = "pollview";
    std::string password;
    std::string admin;
    std::string adminPassword;
    int subscribers = 2000;
    int rounds = 20;
    int loginThreads = 16;
    int clientThreads = 4;  // readers of the subscriber connections, each with its own epoll
    double roundTimeoutSecs = 10;
    double settleTimeoutSecs = 60;
};

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// ---- HTTP replies ----------------------------------------------------------------------

int StatusOf(const std::string& reply) {
    int status = 0;
    if (reply.compare(0, 5, "HTTP/") != 0 || sscanf(reply.c_str(), "HTTP/%*s %d", &status) != 1)
        return 0;
    return status;
}

std::string BodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The text of a JSON string member "key": "value" (no escapes expected), or "".
std::string JsonText(const std::string& body, const std::string& key) {
    std::string marker = "\"" + key + "\": \"";
    size_t at = body.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = body.find('"', at);
    return end == std::string::npos ? "" : body.substr(at, end - at);
}

// ---- Blocking exchanges (logins, the job, the listing, logouts) ------------------------

// One request on a new connection, read until the reply is whole or the stream ends.
// Returns "" when the reply came, else what went wrong.
// `sentAt`, when given, receives the time just before the request is sent (after the connect).
std::string Exchange(const sockaddr_in& addr, const std::string& request, std::string& reply,
                     double timeoutSecs = 30, Clock::time_point* sentAt = nullptr) {
    reply.clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + strerror(errno);
    FdCloser closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::string("connect: ") + strerror(errno);
    if (sentAt != nullptr) *sentAt = Clock::now();
    SendAll(fd, request);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(long(timeoutSecs * 1e6));
    Clock::time_point complete{};
    std::string failure = ReadReply(fd, deadline, reply, complete, false);
    return failure.empty() && reply.empty() ? "closed without reply" : failure;
}

std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.0\r\nUser-Agent: zembrel-poll-bench\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::string& type) {
    return "POST " + target + " HTTP/1.0\r\nUser-Agent: zembrel-poll-bench\r\nContent-Type: " +
           type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : text) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The "c" of a login: the challenge, "|", then a marker and per password byte the hex of
// that byte XOR the challenge's byte, all as hex pairs.
std::string Credential(const std::string& challenge, const std::string& password) {
    std::string xored;
    for (size_t i = 0; i < password.size(); ++i)
        xored += char(password[i] ^ (i < challenge.size() ? challenge[i] : 0));
    return Hex(challenge + "|x" + Hex(xored));
}

// A real login: a challenge from "gentoken", then the credential posted as a form.
// Returns "" with the session id, else what went wrong.
std::string Login(const sockaddr_in& addr, const std::string& login,
                  const std::string& password, std::string& sid) {
    std::string reply;
    std::string failure = Exchange(addr, Get("/Zembrel/monitor?q=gentoken"), reply);
    if (!failure.empty()) return "gentoken: " + failure;
    std::string challenge = JsonText(BodyOf(reply), "challenge");
    if (challenge.empty()) return "gentoken without challenge: " + OneLine(reply, 200);
    failure = Exchange(addr,
                       Post("/Zembrel/monitor",
                            "q=login&user=" + login + "&c=" + Credential(challenge, password),
                            "application/x-www-form-urlencoded"),
                       reply);
    if (!failure.empty()) return "login: " + failure;
    sid = JsonText(BodyOf(reply), "zsid");
    if (sid.empty()) return "login refused: " + OneLine(BodyOf(reply), 200);
    return "";
}

// Runs work(i) for i in [0, count) on `threads` threads; the first failure text, or "".
std::string RunParallel(int count, int threads, const std::function<std::string(int)>& work) {
    std::atomic<int> next{0};
    std::mutex lock;
    std::string firstFailure;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t) {
        pool.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < count;) {
                std::string failure = work(i);
                if (failure.empty()) continue;
                failures.fetch_add(1);
                std::lock_guard<std::mutex> hold(lock);
                if (firstFailure.empty()) firstFailure = failure;
            }
        });
    }
    for (auto& t : pool) t.join();
    if (failures.load() == 0) return "";
    return std::to_string(failures.load()) + " failed, e.g. " + firstFailure;
}

// The figures of the engine's mailbox listing for one login.
struct MailboxCount {
    int listed = 0;   // mailboxes of the login
    int waiting = 0;  // of those, holding a request with nothing pending
};

std::string CountMailboxes(const sockaddr_in& addr, const std::string& adminSid,
                           const std::string& login, MailboxCount& count) {
    std::string reply;
    std::string failure =
        Exchange(addr, Get("/Zembrel/monitor?q=mboxes&zsid=" + adminSid), reply);
    if (!failure.empty()) return "mboxes: " + failure;
    if (StatusOf(reply) != 200) return "mboxes: " + OneLine(reply, 200);
    count = MailboxCount{};
    const std::string body = BodyOf(reply);
    const std::string marker = "{ \"user\": \"" + login + "\",";
    for (size_t at = 0; (at = body.find(marker, at)) != std::string::npos; at += marker.size()) {
        ++count.listed;
        const size_t end = body.find('}', at);
        const std::string entry = body.substr(at, end - at);
        if (entry.find("\"nbq\": 0,") != std::string::npos &&
            entry.find("\"attached\": 1,") != std::string::npos)
            ++count.waiting;
    }
    return "";
}

// ---- The subscriber connections --------------------------------------------------------

// Long-poll connections on one epoll set: one reader thread's share of the subscribers, or
// the administrator's own subscription. A connection is made, sends its one request and is
// read until its reply is whole; then it is closed and its owner is told. One thread at a
// time uses a set.
class PollSet {
public:
    struct Done {
        int slot;
        int status;           // 0: no reply
        std::string failure;  // why there was none
        std::string body;
        Clock::time_point at;
    };

    PollSet(const sockaddr_in& addr, int slots) : addr_(addr), conns_(size_t(slots)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
    }
    ~PollSet() {
        HoldCloses(false);
        for (Conn& c : conns_) {
            if (c.fd >= 0) close(c.fd);
        }
        if (epoll_ >= 0) close(epoll_);
    }
    PollSet(const PollSet&) = delete;
    PollSet& operator=(const PollSet&) = delete;

    bool ok() const { return epoll_ >= 0; }
    int EpollFd() const { return epoll_; }
    bool Open(int slot) const { return conns_[size_t(slot)].fd >= 0; }
    int OpenCount() const { return open_; }
    int Unsent() const { return unsent_; }

    // Opens the slot's connection to send `request`; false (with `done` filled) when even
    // the connect failed at once.
    bool Start(int slot, const std::string& request, Done& done) {
        Conn& c = conns_[size_t(slot)];
        if (c.fd >= 0) return true;
        c = Conn{};
        c.request = request;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return fail(slot, std::string("socket: ") + strerror(errno), done);
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 &&
            errno != EINPROGRESS) {
            std::string why = std::string("connect: ") + strerror(errno);
            close(c.fd);
            c.fd = -1;
            return fail(slot, why, done);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u32 = uint32_t(slot);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        ++open_;
        ++unsent_;
        return true;
    }

    // While on, answered connections are only taken out of the set and closed when it is
    // turned off: on loopback a close does the peer's side of the teardown too, in this
    // thread, which would slow the reading of the replies still to come.
    void HoldCloses(bool on) {
        holdCloses_ = on;
        if (on) return;
        for (int fd : heldCloses_) close(fd);
        heldCloses_.clear();
    }

    // Waits up to ms for events; the replies (or failures) that completed.
    void Wait(int ms, std::vector<Done>& completed) {
        completed.clear();
        epoll_event events[512];
        int n = epoll_wait(epoll_, events, 512, std::max(0, ms));
        // One time for the batch: what was ready had arrived by then, and the work on the
        // first events must not count against the later ones.
        woke_ = Clock::now();
        for (int e = 0; e < n; ++e) {
            const int slot = int(events[e].data.u32);
            Conn& c = conns_[size_t(slot)];
            if (c.fd < 0) continue;
            if ((events[e].events & EPOLLOUT) != 0 && c.sent < c.request.size()) sendMore(slot);
            if (c.fd >= 0 && (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                readMore(slot, completed);
        }
    }

private:
    struct Conn {
        int fd = -1;
        std::string request;
        size_t sent = 0;
        std::string reply;
    };

    bool fail(int slot, const std::string& why, Done& done) {
        done = Done{slot, 0, why, "", Clock::now()};
        return false;
    }

    void finish(int slot, const std::string& failure, std::vector<Done>& completed) {
        Conn& c = conns_[size_t(slot)];
        Done d{slot, StatusOf(c.reply), failure, BodyOf(c.reply), woke_};
        if (d.status != 0) d.failure.clear();  // a whole reply counts, however it ended
        if (c.sent < c.request.size()) --unsent_;
        if (holdCloses_) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            heldCloses_.push_back(c.fd);
        } else {
            close(c.fd);
        }
        c = Conn{};
        --open_;
        completed.push_back(std::move(d));
    }

    void sendMore(int slot) {
        Conn& c = conns_[size_t(slot)];
        while (c.sent < c.request.size()) {
            ssize_t n = send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent,
                             MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // not yet connected, full, or failed: the read side tells
            c.sent += size_t(n);
        }
        --unsent_;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(slot);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void readMore(int slot, std::vector<Done>& completed) {
        Conn& c = conns_[size_t(slot)];
        char buf[16384];
        for (;;) {
            ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got < 0) return finish(slot, std::string("recv: ") + strerror(errno), completed);
            if (got == 0) {
                return finish(slot, c.reply.empty() ? "closed without reply" : "", completed);
            }
            c.reply.append(buf, size_t(got));
            const size_t whole = WholeReplySize(c.reply);
            if (whole != 0 && c.reply.size() >= whole) return finish(slot, "", completed);
        }
    }

    sockaddr_in addr_;
    int epoll_ = -1;
    std::vector<Conn> conns_;
    int open_ = 0;
    int unsent_ = 0;
    Clock::time_point woke_;
    bool holdCloses_ = false;
    std::vector<int> heldCloses_;
};

// ---- Figures ---------------------------------------------------------------------------

struct Failures {
    std::map<std::string, std::pair<long, std::string>> kinds;  // kind -> count, sample
    long total = 0;

    void Add(const std::string& kind, const std::string& sample) {
        auto& k = kinds[kind];
        if (k.first++ == 0) k.second = OneLine(sample, 200);
        ++total;
    }
    void Print() const {
        for (const auto& [kind, k] : kinds)
            printf("  %-32s %6ld   e.g. %s\n", kind.c_str(), k.first, k.second.c_str());
    }
};

std::string KindOf(const PollSet::Done& d) {
    if (d.status == 0) return d.failure;
    return "HTTP " + std::to_string(d.status);
}

// ---- The benchmark ---------------------------------------------------------------------

// What one reader thread saw of a round, for its share of the subscribers.
struct SliceRound {
    std::vector<Clock::time_point> reachedAt;
    int noted = 0;
    int noteFirst = 0;  // reached by the note rather than the attribute notice
    long others = 0;    // replies that did not name the job
    Failures failures;
};

class PollBench {
public:
    PollBench(const Options& o, const sockaddr_in& addr) : o_(o), addr_(addr), control_(addr, 1) {
        for (int k = 0; k < o.clientThreads; ++k)
            sets_.push_back(std::make_unique<PollSet>(addr, sliceSize(k)));
    }

    int Run();

private:
    std::string prepare();
    std::string watchFor(const std::string& text, const std::string& subscribe,
                         Clock::time_point until);
    bool settle(int round);
    bool runRound(int round, bool pause);
    void collect(int k, Clock::time_point until, std::atomic<int>& reachedAll, SliceRound& out);
    void logout();
    void report();

    // Subscriber i is slot i / K of reader k = i % K.
    int sliceSize(int k) const {
        return (o_.subscribers - k + o_.clientThreads - 1) / o_.clientThreads;
    }
    int subscriberOf(int k, int slot) const { return slot * o_.clientThreads + k; }

    std::string subscribeRequest(int i) const {
        return Get("/Zembrel/monitor?q=subscribe&jids=0&zsid=" + sids_[size_t(i)]);
    }
    // On the reader's own set: the caller is the only thread touching it.
    void subscribe(int k, int slot, Failures& failures) {
        PollSet::Done failed;
        if (sets_[size_t(k)]->Open(slot)) return;
        if (!sets_[size_t(k)]->Start(slot, subscribeRequest(subscriberOf(k, slot)), failed))
            failures.Add(KindOf(failed), "");
    }

    const Options& o_;
    sockaddr_in addr_;
    std::vector<std::unique_ptr<PollSet>> sets_;  // one per reader thread
    PollSet control_;                             // the administrator's own subscription
    std::string adminSid_;
    std::string watched_;  // what the administrator's subscription received
    std::string jid_;
    std::vector<std::string> sids_;
    std::vector<double> all_;  // every subscriber's latency of every round, ms
    struct RoundFigures {
        int reached = 0;
        long others = 0;
        int noteFirst = 0;
        double p50 = -1, p99 = -1, max = -1, settleMs = 0;
    };
    std::vector<RoundFigures> rounds_;
    Failures failures_;
    long early_ = 0;  // replies while settling: entries left from before
    double loginSecs_ = 0;
};

// Reads the administrator's subscription, subscribing again after each reply, until what it
// has received holds `text`; "" then, else why not.
std::string PollBench::watchFor(const std::string& text, const std::string& subscribe,
                                Clock::time_point until) {
    std::vector<PollSet::Done> done;
    PollSet::Done started;
    while (watched_.find(text) == std::string::npos) {
        if (Clock::now() > until) return "the administrator's subscription had no " + text;
        if (!control_.Start(0, subscribe, started))
            return "administrator subscribe: " + started.failure;
        control_.Wait(100, done);
        for (const PollSet::Done& d : done) {
            if (d.status != 200) return "administrator subscribe: " + KindOf(d);
            watched_ += d.body;
        }
    }
    return "";
}

std::string PollBench::prepare() {
    std::string failure = Login(addr_, o_.admin, o_.adminPassword, adminSid_);
    if (!failure.empty()) return "administrator " + failure;

    // The administrator's own subscription sees the job's load and the note of the first
    // edit: after it, nothing of the preparation is still on its way to the mailboxes.
    const std::string watch = Get("/Zembrel/monitor?q=subscribe&jids=0&zsid=" + adminSid_);
    PollSet::Done started;
    if (!control_.Start(0, watch, started)) return "administrator subscribe: " + started.failure;

    const std::string job =
        "{\"title\": \"poll bench\", \"subtasks\": [{\"title\": \"frame 1\", \"cmds\": "
        "[{\"argv\": [\"render\", \"-f\", \"1\"]}]}]}\n";
    std::string reply;
    failure = Exchange(addr_,
                       Post("/Zembrel/spool?jobOwner=" + o_.login + "&blocking=1", job,
                            "application/json"),
                       reply, 60);
    if (!failure.empty()) return "spool: " + failure;
    const std::string body = BodyOf(reply);
    const size_t at = body.find("\"jid\": ");
    if (StatusOf(reply) != 200 || at == std::string::npos) return "spool: " + OneLine(reply, 200);
    jid_ = std::to_string(strtoull(body.c_str() + at + 7, nullptr, 10));

    // The queue editor loads the job after the spool's reply. The first edit waits for the
    // load's notice, and the benchmark for that edit's note.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    failure = watchFor("\"loaded\"," + jid_ + ",", watch, until);
    if (!failure.empty()) return failure;
    failure = Exchange(addr_,
                       Get("/Zembrel/queue?q=jattr&jid=" + jid_ + "&pause=0&zsid=" + adminSid_),
                       reply);
    if (!failure.empty() || StatusOf(reply) != 200)
        return "first edit of job " + jid_ + ": " + (failure.empty() ? OneLine(reply, 200) : failure);
    failure = watchFor("\"note\"," + jid_ + ",", watch, until);
    if (!failure.empty()) return failure;

    sids_.resize(size_t(o_.subscribers));
    const Clock::time_point start = Clock::now();
    failure = RunParallel(o_.subscribers, o_.loginThreads, [&](int i) {
        return Login(addr_, o_.login, o_.password, sids_[size_t(i)]);
    });
    loginSecs_ = MsBetween(start, Clock::now()) / 1000;
    if (!failure.empty()) return "subscriber logins: " + failure;
    return "";
}

// Subscribes every session that holds no connection, and waits until the engine lists all
// of them holding a request with an empty journal. A reply that comes meanwhile carried
// entries from before: that session subscribes again. Runs on the main thread alone.
bool PollBench::settle(int round) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::microseconds(long(o_.settleTimeoutSecs * 1e6));
    std::vector<pollfd> sets;
    for (const auto& set : sets_) sets.push_back(pollfd{set->EpollFd(), POLLIN, 0});
    std::vector<PollSet::Done> done;
    Clock::time_point lastCheck{};
    MailboxCount count;
    for (;;) {
        // Also retries a connect that failed at once.
        for (int k = 0; k < o_.clientThreads; ++k) {
            for (int slot = 0; slot < sliceSize(k); ++slot) subscribe(k, slot, failures_);
        }
        poll(sets.data(), sets.size(), 20);
        int open = 0, unsent = 0;
        for (const auto& set : sets_) {
            set->Wait(0, done);
            for (const PollSet::Done& d : done) {
                if (d.status != 200) failures_.Add(KindOf(d), d.body);
                ++early_;
            }
            open += set->OpenCount();
            unsent += set->Unsent();
        }
        if (failures_.total > 10L * o_.subscribers) {
            printf("round %d: too many failed subscribes\n", round);
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (unsent == 0 && open == o_.subscribers && MsBetween(lastCheck, now) >= 100) {
            lastCheck = now;
            std::string failure = CountMailboxes(addr_, adminSid_, o_.login, count);
            if (!failure.empty()) {
                printf("round %d: %s\n", round, failure.c_str());
                return false;
            }
            if (count.waiting == o_.subscribers) break;
        }
        if (now > until) {
            printf("round %d: after %.0f s, %d subscribers connected, %d of %d mailboxes "
                   "waiting\n",
                   round, o_.settleTimeoutSecs, open, count.waiting, count.listed);
            return false;
        }
    }
    rounds_.push_back(RoundFigures{});
    rounds_.back().settleMs = MsBetween(start, Clock::now());
    return true;
}

// One reader thread's share of a round: it reads its subscribers' replies until each has
// been reached and has had the note, or the time is up. While replies are being timed it
// only reads (its closes are held, see PollSet::HoldCloses, and it subscribes nobody
// again): that work would slow the reading of the replies still to come, here and in the
// other readers. Once every subscriber of every reader is reached, each one whose replies
// lacked the note subscribes again.
void PollBench::collect(int k, Clock::time_point until, std::atomic<int>& reachedAll,
                        SliceRound& out) {
    PollSet& set = *sets_[size_t(k)];
    const int size = sliceSize(k);
    const std::string named = "\"," + jid_ + ",\"";
    const std::string attribute = "\"attribute\"," + jid_ + ",";
    const std::string note = "\"note\"," + jid_ + ",";
    std::vector<char> reached(size_t(size), 0), noted(size_t(size), 0);
    std::vector<int> later;
    bool timing = true;
    std::vector<PollSet::Done> done;
    while ((out.noted < size || int(out.reachedAt.size()) < size) && Clock::now() < until) {
        // Wakes now and then to see whether the others are done timing.
        set.Wait(timing ? 5 : 20, done);
        for (const PollSet::Done& d : done) {
            const size_t i = size_t(d.slot);
            if (d.status != 200) {
                out.failures.Add(KindOf(d), d.body);
            } else if (d.body.find(named) == std::string::npos) {
                ++out.others;
            } else if (!reached[i]) {
                reached[i] = 1;
                out.reachedAt.push_back(d.at);
                reachedAll.fetch_add(1);
                if (d.body.find(attribute) == std::string::npos) ++out.noteFirst;
            }
            if (d.status == 200 && !noted[i] && d.body.find(note) != std::string::npos) {
                noted[i] = 1;
                ++out.noted;
            }
            if (!noted[i]) later.push_back(d.slot);
        }
        if (timing && reachedAll.load() == o_.subscribers) {
            timing = false;
            set.HoldCloses(false);
        }
        if (!timing) {
            for (int slot : later) subscribe(k, slot, out.failures);
            later.clear();
        }
    }
    set.HoldCloses(false);
}

// One queue action and the replies it brings. The action leaves two job change notices:
// "attribute" from the queue editor at once, and "note" once the comment note it writes is
// stored. A subscriber's latency runs from the send of the action to the end of its first
// reply that names the job in a change notice (as the reader's epoll reported it). The
// round goes on, untimed, until every subscriber has also had the note, so that nothing of
// this action is left to answer the next round's subscribes.
bool PollBench::runRound(int round, bool pause) {
    RoundFigures& figures = rounds_.back();
    const std::string request = Get("/Zembrel/queue?q=jattr&jid=" + jid_ + "&pause=" +
                                    (pause ? "1" : "0") + "&zsid=" + adminSid_);
    for (const auto& set : sets_) set->HoldCloses(true);
    std::atomic<int> reachedAll{0};
    std::vector<SliceRound> slices(size_t(o_.clientThreads));
    const Clock::time_point until =
        Clock::now() + std::chrono::microseconds(long(o_.roundTimeoutSecs * 1e6));
    std::vector<std::thread> readers;
    for (int k = 0; k < o_.clientThreads; ++k)
        readers.emplace_back([&, k] { collect(k, until, reachedAll, slices[size_t(k)]); });

    Clock::time_point sent{};
    std::string reply;
    const std::string failure = Exchange(addr_, request, reply, o_.roundTimeoutSecs, &sent);
    for (auto& t : readers) t.join();

    if (!failure.empty() || StatusOf(reply) != 200) {
        printf("round %d: queue action: %s\n", round,
               failure.empty() ? OneLine(reply, 200).c_str() : failure.c_str());
        return false;
    }
    std::vector<double> latencies;
    int noted = 0;
    for (SliceRound& slice : slices) {
        for (Clock::time_point at : slice.reachedAt) latencies.push_back(MsBetween(sent, at));
        noted += slice.noted;
        figures.noteFirst += slice.noteFirst;
        figures.others += slice.others;
        for (const auto& [kind, k] : slice.failures.kinds) {
            for (long n = 0; n < k.first; ++n) failures_.Add(kind, k.second);
        }
    }
    figures.reached = int(latencies.size());
    if (noted < o_.subscribers)
        printf("round %d: %d subscribers had no note of the action within %.0f s\n", round,
               o_.subscribers - noted, o_.roundTimeoutSecs);
    std::sort(latencies.begin(), latencies.end());
    figures.p50 = Percentile(latencies, 0.50);
    figures.p99 = Percentile(latencies, 0.99);
    figures.max = latencies.empty() ? -1 : latencies.back();
    all_.insert(all_.end(), latencies.begin(), latencies.end());
    printf("round %2d  %-6s reached %d/%d (by the note %d)  other replies %ld  first %.1f ms  "
           "p50 %.1f ms  p99 %.1f ms  max %.1f ms  (settled in %.0f ms)\n",
           round, pause ? "pause" : "resume", figures.reached, o_.subscribers, figures.noteFirst,
           figures.others, latencies.empty() ? -1 : latencies.front(), figures.p50, figures.p99,
           figures.max, figures.settleMs);
    fflush(stdout);
    return true;
}

void PollBench::logout() {
    std::string failure = RunParallel(o_.subscribers, o_.loginThreads, [&](int i) {
        std::string reply;
        std::string why = Exchange(
            addr_, Get("/Zembrel/monitor?q=logout&zsid=" + sids_[size_t(i)]), reply);
        if (!why.empty()) return why;
        return BodyOf(reply).find("\"login\": \"logout\"") != std::string::npos
                   ? std::string()
                   : OneLine(reply, 200);
    });
    if (!failure.empty()) printf("logout: %s\n", failure.c_str());
    MailboxCount count;
    failure = CountMailboxes(addr_, adminSid_, o_.login, count);
    printf("after logout: %d mailboxes of %s left%s%s\n", count.listed, o_.login.c_str(),
           failure.empty() ? "" : ", ", failure.c_str());
    std::string reply;
    Exchange(addr_, Get("/Zembrel/monitor?q=logout&zsid=" + adminSid_), reply);
}

void PollBench::report() {
    std::sort(all_.begin(), all_.end());
    int leastReached = o_.subscribers;
    long others = 0;
    for (const RoundFigures& r : rounds_) {
        leastReached = std::min(leastReached, r.reached);
        others += r.others;
    }
    if (rounds_.empty()) leastReached = 0;
    const int complete = int(std::count_if(rounds_.begin(), rounds_.end(), [&](const auto& r) {
        return r.reached == o_.subscribers;
    }));
    printf("%zu rounds of %d subscribers (logins took %.1f s): every subscriber reached in %d "
           "rounds, fewest reached %d\n",
           rounds_.size(), o_.subscribers, loginSecs_, complete, leastReached);
    printf("all rounds: first %.1f ms  p50 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu replies)\n",
           all_.empty() ? -1 : all_.front(), Percentile(all_, 0.50), Percentile(all_, 0.99), all_.empty() ? -1 : all_.back(),
           all_.size());
    printf("replies not naming the job: %ld in rounds; replies while settling: %ld\n", others,
           early_);
    if (failures_.total > 0) {
        printf("failed subscribes: %ld\n", failures_.total);
        failures_.Print();
    }
    printf("RESULT subscribers=%d rounds=%zu complete_rounds=%d min_reached=%d p50_ms=%.1f "
           "p99_ms=%.1f max_ms=%.1f others=%ld failures=%ld\n",
           o_.subscribers, rounds_.size(), complete, leastReached, Percentile(all_, 0.50),
           Percentile(all_, 0.99), all_.empty() ? -1 : all_.back(), others, failures_.total);
}

int PollBench::Run() {
    if (!control_.ok() ||
        !std::all_of(sets_.begin(), sets_.end(), [](const auto& set) { return set->ok(); })) {
        fprintf(stderr, "monitor_poll_bench: epoll_create1: %s\n", strerror(errno));
        return 2;
    }
    std::string failure = prepare();
    if (!failure.empty()) {
        printf("monitor_poll_bench: %s\n", failure.c_str());
        return 1;
    }
    printf("job %s; %d sessions of %s logged in in %.1f s\n", jid_.c_str(), o_.subscribers,
           o_.login.c_str(), loginSecs_);
    fflush(stdout);
    bool ok = true;
    for (int round = 1; ok && round <= o_.rounds; ++round)
        ok = settle(round) && runRound(round, round % 2 == 1);
    logout();
    report();
    const bool complete =
        ok && int(rounds_.size()) == o_.rounds &&
        std::all_of(rounds_.begin(), rounds_.end(),
                    [&](const RoundFigures& r) { return r.reached == o_.subscribers; });
    return complete ? 0 : 1;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], name, value;
        SplitOption(a, name, value);
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = atoi(value.c_str());
        else if (name == "--login") o.login = value;
        else if (name == "--password") o.password = value;
        else if (name == "--admin") o.admin = value;
        else if (name == "--admin-password") o.adminPassword = value;
        else if (name == "--subscribers") o.subscribers = atoi(value.c_str());
        else if (name == "--rounds") o.rounds = atoi(value.c_str());
        else if (name == "--login-threads") o.loginThreads = atoi(value.c_str());
        else if (name == "--client-threads") o.clientThreads = atoi(value.c_str());
        else if (name == "--round-timeout") o.roundTimeoutSecs = atof(value.c_str());
        else if (name == "--settle-timeout") o.settleTimeoutSecs = atof(value.c_str());
        else {
            fprintf(stderr, "monitor_poll_bench: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.port <= 0 || o.port > 65535 || o.admin.empty() || o.subscribers < 1 ||
        o.rounds < 1 || o.loginThreads < 1 || o.clientThreads < 1 ||
        o.clientThreads > o.subscribers || o.roundTimeoutSecs <= 0 ||
        o.settleTimeoutSecs <= 0) {
        fprintf(stderr, "monitor_poll_bench: needs --port=P and --admin=LOGIN; counts and "
                        "timeouts must be above 0\n");
        return false;
    }
    return true;
}

// Every subscriber holds a descriptor: the soft limit goes up to the hard one if needed.
bool EnoughDescriptors(int subscribers) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t need = rlim_t(subscribers) + 64 + 2 * 16;
    if (limit.rlim_cur < need && limit.rlim_max >= need) {
        limit.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur >= need) return true;
    fprintf(stderr, "monitor_poll_bench: %d subscribers need %lu descriptors, the limit is %lu "
                    "(ulimit -n)\n",
            subscribers, static_cast<unsigned long>(need),
            static_cast<unsigned long>(limit.rlim_cur));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    if (!EnoughDescriptors(o.subscribers)) return 2;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
        fprintf(stderr, "monitor_poll_bench: --host must be an IPv4 address\n");
        return 2;
    }
    printf("monitor_poll_bench: %d subscribers of %s, %d rounds, http://%s:%d\n",
           o.subscribers, o.login.c_str(), o.rounds, o.host.c_str(), o.port);
    fflush(stdout);
    PollBench bench(o, addr);
    return bench.Run();
}
