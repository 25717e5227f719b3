// The test blade against a fake engine: a loopback HTTP server thread answering scripted
// replies, which records every request it gets (path, query, blade stamp header).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/ZmSocket.h"
#include "support/ScratchDir.h"
#include "TestBladeFarm.h"

namespace testblade {
namespace {

// One request as the fake engine read it. Query values are stored decoded, so tests compare plain
// text.
struct Seen {
    std::string path;
    std::map<std::string, std::string> query;
    std::string stamp;  // "X-Zembrel-Blade", "(none)" when absent
    // Taken once the headers are in and before any scripted delay, so the difference of two values
    // is the time between requests as the server took them up.
    double at = 0;

    std::string Q(const std::string& key) const
    {
        // A key sent with an empty value gives "", which a test can tell from a key never sent.
        auto it = query.find(key);
        return it == query.end() ? "(absent)" : it->second;
    }
    std::string Op() const
    {
        // The config request is known by its path and the mere presence of the key, whatever its
        // value; the others are named by "q".
        return path == "/Zembrel/config" && query.count("blade.config") != 0 ? "config" : Q("q");
    }
};

// Tests fill this by position, as in {Reply(...), 0, 0.5} for no delay and half a second of
// refused connections, so the order of the members matters.
struct FakeReply {
    std::string raw;
    double delaySecs = 0;      // a request the engine keeps open
    double closeForSecs = 0;   // after this reply, refuse connections that long
};

// The extra text goes in between two header lines as it is, so each line in it must bring its own
// line break. The reply announces "Connection: close" because answer() serves one request per
// connection.
std::string Reply(int status, const std::string& body, const std::string& extra = "")
{
    const char* text = status == 200 ? "OK" : status == 404 ? "Not Found" : "Other";
    return "HTTP/1.1 " + std::to_string(status) + " " + text +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Undoes query escaping: "linux%2Cgpu" becomes "linux,gpu" and "a+b" becomes "a b". A '%' with
// fewer than two characters after it is copied unchanged.
std::string UrlDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Accepts, records and answers on one thread of its own. The responder runs on that thread alone,
// so the counters a test captures in it need no lock as long as the test itself does not touch
// them meanwhile.
class FakeEngine {
public:
    using Responder = std::function<FakeReply(const Seen&)>;

    explicit FakeEngine(Responder responder) : responder_(std::move(responder))
    {
        // Listening starts before the thread does, so Port() is valid and connections are queued
        // as soon as the constructor returns.
        listen(0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEngine()
    {
        // The flag comes first, then the join, and the socket is closed last, since the server
        // thread polls it and may replace it. The join also waits out an answer in progress,
        // including its scripted sleeps.
        stop_ = true;
        thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int Port() const { return port_; }
    std::vector<Seen> Requests()
    {
        // Returns a copy, so a test can walk through it while the server goes on recording.
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }
    // The requests of one kind, in the order they were recorded.
    std::vector<Seen> Of(const std::string& op)
    {
        std::vector<Seen> out;
        for (const Seen& s : Requests()) {
            if (s.Op() == op) out.push_back(s);
        }
        return out;
    }

private:
    // Port 0 lets the system choose a free port, which is read back into port_. After a closed
    // spell the same port is passed in again, so the address the blade was given stays good.
    void listen(int port)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // The server closes its connections first, so they can linger in TIME_WAIT; without this
        // option, binding the same port again could fail.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listen_, 64), 0);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }

    // Connections are handled strictly one after another: a reply that is kept open also holds up
    // every other request, from any blade.
    void serve()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The timeout makes the loop look at stop_ about every 20 ms when nothing connects.
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) answer(fd);
        }
    }

    void answer(int fd)
    {
        std::string raw;
        char buf[4096];
        // Reads up to the blank line that ends the headers and does not wait for a body. If the
        // peer closes early, whatever came is still parsed and recorded.
        while (raw.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
        Seen s;
        s.at = NowSecs();
        std::istringstream line(raw.substr(0, raw.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        const size_t qm = target.find('?');
        s.path = target.substr(0, qm);
        std::istringstream query(qm == std::string::npos ? "" : target.substr(qm + 1));
        for (std::string kv; std::getline(query, kv, '&');) {
            const size_t eq = kv.find('=');
            // Only the value is decoded. A key without '=' gets an empty value, and a repeated key
            // keeps its last one.
            s.query[kv.substr(0, eq)] = eq == std::string::npos ? "" : UrlDecode(kv.substr(eq + 1));
        }
        // The leading line break ties the match to the start of a header line.
        const std::string header = "\r\nX-Zembrel-Blade: ";
        const size_t h = raw.find(header);
        // The search for the end of the value starts at h + 2 to step over the line break that
        // belongs to the match itself; from h it would find that one and the length would come out
        // wrong.
        s.stamp = h == std::string::npos
                      ? "(none)"
                      : raw.substr(h + header.size(), raw.find("\r\n", h + 2) - h - header.size());
        {
            // The request is recorded before it is answered, so a test can see it while the blade
            // still waits for the reply. The lock ends before the responder runs and before any
            // sleep, which keeps Requests() from blocking.
            std::lock_guard<std::mutex> hold(mutex_);
            seen_.push_back(s);
        }
        FakeReply r = responder_(s);
        if (r.delaySecs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(r.delaySecs));
        // With MSG_NOSIGNAL a connection the blade has already dropped gives an error here instead
        // of a SIGPIPE, which would end the whole test process.
        if (send(fd, r.raw.data(), r.raw.size(), MSG_NOSIGNAL) < 0) perror("fake engine send");
        close(fd);
        // The reply is complete before the listener closes, so the blade gets this answer and only
        // later connections are refused. The sleep is on the server thread, hence nothing is
        // served until the port is open again.
        if (r.closeForSecs > 0) {
            close(listen_);
            std::this_thread::sleep_for(std::chrono::duration<double>(r.closeForSecs));
            listen(port_);
        }
    }

    Responder responder_;
    int listen_ = -1;
    int port_ = 0;
    // Set by the test's thread and read by the server's.
    std::atomic<bool> stop_{false};
    // Guards seen_ only.
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// Two profiles, so that the tests can tell that the first name, "Render", is the one used. The '#'
// comment is not strict JSON; the blade has to read the text all the same.
const char kConfigBody[] =
    "{ # profiles\n \"BladeProfiles\": [ {\"ProfileName\": \"Render\"}, {\"ProfileName\": \"Default\"} ] }\n";

// The lmt value is what the blade is expected to send back as its stamp in later requests. The
// blanks after the address are optional whitespace, which HTTP does not count as part of a header
// value.
FakeReply Config(const std::string& lmt)
{
    return {Reply(200, kConfigBody, "X-Zembrel-STUN: 127.0.0.1      \r\nX-Zembrel-Lmt: " + lmt + "\r\n")};
}

// The argv parameter is a finished JSON list such as ["true"], pasted in unescaped. Only four
// numbers go into the fixed text, which keeps it well within the buffer; a longer head would be
// cut off and no longer parse.
std::string Dispatch(unsigned long long jid, int tid, int cid, int rev, const std::string& argv)
{
    char head[1024];
    snprintf(head, sizeof head,
             "{\n \"uid\": \"ann\", \"jid\": %llu, \"tid\": %d, \"cid\": %d, \"rev\": %d, \"slots\": 1,\n"
             " \"cmdtype\": \"remote\", \"expands\": 0,\n \"recover\": 0, \"rpass\": [0, 1.00, 0],\n"
             " \"spoolhost\": \"ws\", \"spooladdr\": \"127.0.0.1\",\n \"udir\": \"/\",\n"
             " \"svckey\": \"\",\n \"projects\": \"\",\n \"envkey\": [\"default\"],\n \"dirmaps\": [],\n"
             " \"runtimebounds\": [0,0],\n \"srv\": [\"b/127.0.0.1:9005\"],\n \"argv\": ",
             jid, tid, cid, rev);
    return std::string(head) + argv + ",\n \"inmsg\": \"\"\n}\r\n";
}

const char kRecvd[] = "{ \"rc\": 0, \"note\": \"status recvd\" }";
const char kMinus90[] = "{ \"rc\": -90, \"note\": \"status refused, job database still loading\" }";
const char kMinus91[] = "{ \"rc\": -91, \"note\": \"status received, but cannot be applied\" }";
const char kEmptyQueue[] = "{ \"rc\": 404, \"msg\": \"job queue is empty\" }\n";
// The nonzero "refreshprofile" is what makes this 412 a Refetch; without it ParseWorkReply would
// return Wait.
const char kStale[] = "{ \"rc\": 41201, \"msg\": \"blade profile out of date: b\",\n\"refreshprofile\": 1 }\n";

// Short waits keep the tests quick. The pulse interval of 30 seconds is longer than the 10 that
// RunUntil allows by default, which keeps repeated pulses out of the request orders compared
// below. Tests that measure pauses rely on the retry range of 0.05 to 0.4 seconds.
TestBladeOptions Options(int port, const zmtest::ScratchDir& dir)
{
    TestBladeOptions o;
    o.port = port;
    o.name = "blade-a";
    o.logDir = dir.path();
    o.listenPort = 0;
    o.waitSecs = 0.05;
    o.pulseSecs = 30;
    o.retryMinSecs = 0.05;
    o.retryMaxSecs = 0.4;
    return o;
}

// Runs the farm until done() holds for the fake's requests or the time is up.
void RunUntil(TestBladeFarm& farm, FakeEngine& fake, const std::function<bool(FakeEngine&)>& done,
              double secs = 10)
{
    // The farm runs on its own thread while done() is polled on the caller's, so done() may block,
    // for instance on a request to the blade, without stopping the farm.
    std::thread runner([&farm] { farm.Run(); });
    const double end = NowSecs() + secs;
    while (NowSecs() < end && !done(fake)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Running out of time is not a failure here; the caller's own checks must notice it. After the
    // join the farm no longer runs, so its counters can be read without a race.
    farm.Stop();
    runner.join();
}

// The argv count is checked for every case, which also shows that a refusal leaves the command
// empty. The last case has both ids and a 200, yet is Broken because argv is required.
TEST(TestBladeProtocol, WorkReplies)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        WorkKind kind;
        int cid;
        size_t argc;
    };
    const Case cases[] = {
        {"dispatch", 200, Dispatch(12, 3, 4, 1, "[\"render\", \"-f\", \"12\"]"), WorkKind::Dispatch, 4, 3},
        {"hold", 200,
         "{\n\"argv\": [\"ZembrelBuiltIn\", \"Hold\"],\n\"jid\": 5, \"tid\": 1, \"cid\": 2, \"rev\": 3, "
         "\"uid\": \"ann\", \"envkey\": [\"default\"], \"dirmaps\": []\n}\n",
         WorkKind::Hold, 2, 2},
        {"refusal", 404, kEmptyQueue, WorkKind::Wait, 0, 0},
        {"probe refusal", 404, "{ \"rc\": 0, \"msg\": \"backlog probe\", \"backlog\": 0 }\n", WorkKind::Wait, 0, 0},
        {"stale profile", 412, kStale, WorkKind::Refetch, 0, 0},
        {"stand-in", 501, "not implemented", WorkKind::Broken, 0, 0},
        {"dispatch without argv", 200, "{ \"jid\": 1, \"cid\": 1 }", WorkKind::Broken, 0, 0},
    };
    for (const Case& c : cases) {
        HttpReply r;
        r.status = c.status;
        r.body = c.body;
        const WorkReply w = ParseWorkReply(r);
        EXPECT_EQ(w.kind, c.kind) << c.name;
        EXPECT_EQ(w.cmd.argv.size(), c.argc) << c.name;
        // A cid of 0 in the table marks the cases that carry no command to compare.
        if (c.cid != 0) {
            EXPECT_EQ(w.cmd.cid, c.cid) << c.name;
        }
    }
}

// The 400 case has a body that is not JSON, so it passes only if the status is judged before the
// parse. The -90 case has no rule of its own and falls through to Again.
TEST(TestBladeProtocol, ExitAcknowledgements)
{
    struct Case {
        const char* name;
        int status;
        const char* body;
        ExitAck ack;
    };
    const Case cases[] = {
        {"recorded", 200, kRecvd, ExitAck::Recorded},
        {"cannot be applied", 200, kMinus91, ExitAck::Unapplied},
        {"still loading", 200, kMinus90, ExitAck::Again},
        {"bad report", 400, "bad task-exit report", ExitAck::Rejected},
        {"stand-in", 501, "", ExitAck::Again},
        {"not json", 200, "OK", ExitAck::Again},
    };
    for (const Case& c : cases) {
        HttpReply r;
        r.status = c.status;
        r.body = c.body;
        EXPECT_EQ(ClassifyExitAck(r), c.ack) << c.name;
    }
}

// Each refused case holds a single argument, so a failure points at one rule, and the message
// names it.
TEST(TestBladeOptions, CommandLine)
{
    struct Case {
        std::vector<const char*> args;
        bool ok;
    };
    const Case cases[] = {
        {{"--engine=10.0.0.1:8080", "--name=r7", "--slots=4", "--simulated=50",
          "--runtime=0.5,1.5", "--duration=30", "--svckeys=linux,gpu", "--profile=GPU"},
         true},
        {{"--engine=nohostport"}, false},
        {{"--slots=0"}, false},
        {{"--runtime=2,1"}, false},
        {{"--bogus=1"}, false},
        {{"positional"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("zembrel-test-blade")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // Fresh options for each case, so nothing set by an earlier one can carry over.
        TestBladeOptions o;
        std::string error;
        EXPECT_EQ(ParseTestBladeOptions(static_cast<int>(argv.size()), argv.data(), o, error), c.ok)
            << c.args[0] << ": " << error;
        if (c.ok) {
            EXPECT_EQ(o.host, "10.0.0.1");
            EXPECT_EQ(o.port, 8080);
            EXPECT_EQ(o.slots, 4);
            EXPECT_EQ(o.simulated, 50);
            // The upper end of "0.5,1.5".
            EXPECT_EQ(o.runMax, 1.5);
        }
    }
}

// One blade, two real commands: what it asks, with which keys and stamp, what it runs and
// reports, and its logs.
TEST(TestBladeRun, FetchPulseRunReport)
{
    zmtest::ScratchDir dir("testblade");
    int asked = 0;
    FakeEngine fake([&asked](const Seen& s) -> FakeReply {
        if (s.Op() == "config") return Config("5e1a2b");
        if (s.Op() == "bpulse") return {Reply(200, "{\"rc\": 0}")};
        if (s.Op() == "nextcmd") {
            // The first ask gets a command that prints a line and exits with 0, the second a shell
            // that kills itself with SIGTERM, and later asks find the queue empty.
            ++asked;
            if (asked == 1) return {Reply(200, Dispatch(7, 2, 3, 1, "[\"/bin/echo\", \"hello\"]"))};
            if (asked == 2) return {Reply(200, Dispatch(7, 2, 4, 2, "[\"/bin/sh\", \"-c\", \"kill -TERM $$\"]"))};
            return {Reply(404, kEmptyQueue)};
        }
        // Plain text, not JSON. Exactly one such request is expected below, so this answer must
        // not lead to a repeat.
        if (s.Op() == "cstatus") return {Reply(200, "OK")};
        return {Reply(200, kRecvd)};
    });
    TestBladeOptions o = Options(fake.Port(), dir);
    o.svckeys = "linux,gpu";
    o.udi = "2.5";
    TestBladeFarm farm(o);
    RunUntil(farm, fake, [](FakeEngine& f) { return f.Of("exitcode").size() >= 2; });

    const std::vector<Seen> all = fake.Requests();
    // Config, pulse, two asks and two exit reports make six at the least; the check also protects
    // the indexing below.
    ASSERT_GE(all.size(), 6u);
    const Seen& config = all[0];
    EXPECT_EQ(config.Op(), "config");
    // The stamp comes from the config reply, so the very first request cannot have one, while all
    // later ones must.
    EXPECT_EQ(config.stamp, "(none)");
    EXPECT_EQ(config.Q("hnm"), "blade-a");
    EXPECT_EQ(config.Q("sa"), "1,1,0");
    EXPECT_GT(atoi(config.Q("lp").c_str()), 0);
    EXPECT_NE(config.Q("bvers"), "(absent)");
    EXPECT_NE(config.Q("nCPUs"), "(absent)");
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].stamp, "5e1a2b") << all[i].Op();

    EXPECT_EQ(all[1].Op(), "bpulse");
    EXPECT_EQ(all[1].path, "/Zembrel/btrack");
    EXPECT_EQ(all[1].Q("note"), "starting");
    EXPECT_EQ(all[1].Q("acids"), "_");
    EXPECT_EQ(all[1].Q("pnm"), "Render");

    const std::vector<Seen> asks = fake.Of("nextcmd");
    ASSERT_GE(asks.size(), 3u);
    for (const Seen& a : asks) {
        EXPECT_EQ(a.path, "/Zembrel/task");
        EXPECT_EQ(a.Q("sa"), "1,1,0");  // asked only with its one slot free
        EXPECT_EQ(a.Q("pnm"), "Render");
        EXPECT_EQ(a.Q("svckeys"), "linux,gpu");
        EXPECT_EQ(a.Q("udi"), "2.5");
        EXPECT_EQ(a.Q("hnm"), "blade-a");
        EXPECT_EQ(a.Q("acids"), "_");
    }

    const std::vector<Seen> status = fake.Of("cstatus");
    // Command 3 prints "hello" and command 4 prints nothing: there is one cstatus, for command 3,
    // and the exit reports below carry flg 1 and 0 to match.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].Q("cid"), "3");
    EXPECT_EQ(status[0].Q("flg"), "1");

    struct Exit {
        const char* cid;
        const char* rev;
        const char* rc;
        const char* flg;
    };
    // SIGTERM is signal 15, so a command ended by it is reported as -15.
    const Exit expected[] = {{"3", "1", "0", "1"}, {"4", "2", "-15", "0"}};
    const std::vector<Seen> exits = fake.Of("exitcode");
    ASSERT_EQ(exits.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(exits[i].Q("jid"), "7");
        EXPECT_EQ(exits[i].Q("tid"), "2");
        EXPECT_EQ(exits[i].Q("cid"), expected[i].cid);
        EXPECT_EQ(exits[i].Q("rev"), expected[i].rev);
        EXPECT_EQ(exits[i].Q("rc"), expected[i].rc);
        EXPECT_EQ(exits[i].Q("flg"), expected[i].flg);
    }

    // The log's name is made of the blade, job, command and revision: J7, C3, revision 1.
    EXPECT_EQ(zmtest::ScratchDir::read(dir.file("blade-a-J7-C3.1.log")), "hello\n");
    std::istringstream events(zmtest::ScratchDir::read(dir.file("blade-events.log")));
    std::vector<std::string> words;
    // A start line has four words and an end line a fifth, "rc=...", so rc stays empty for starts.
    // The time varies from run to run and is left out of the comparison.
    for (std::string line; std::getline(events, line);) {
        std::istringstream w(line);
        double t;
        std::string blade, what, id, rc;
        w >> t >> blade >> what >> id >> rc;
        EXPECT_EQ(blade, "blade-a");
        words.push_back(what + " " + id + (rc.empty() ? "" : " " + rc));
    }
    const std::vector<std::string> want = {"start 7.3.1", "end 7.3.1 rc=0", "start 7.4.2",
                                           "end 7.4.2 rc=-15"};
    EXPECT_EQ(words, want);
}

// An exit is reported again after connection errors, "-90" and stand-in answers, with
// growing pauses, until "status recvd" or -91 (or 400) ends it.
TEST(TestBladeRun, ExitReportRetries)
{
    struct Case {
        const char* name;
        std::vector<FakeReply> answers;  // to the exit reports in turn; the last repeats
        size_t reports;
        int unapplied;  // exits given up without "status recvd"
    };
    const Case cases[] = {
        {"recorded at once", {{Reply(200, kRecvd)}}, 1, 0},
        {"still loading, then recorded", {{Reply(200, kMinus90)}, {Reply(200, kRecvd)}}, 2, 0},
        {"stand-in, still loading, recorded",
         {{Reply(501, "")}, {Reply(200, kMinus90)}, {Reply(200, kRecvd)}}, 3, 0},
        {"cannot be applied ends it", {{Reply(200, kMinus91)}}, 1, 1},
        {"bad report ends it", {{Reply(400, "bad task-exit report")}}, 1, 1},
        {"refused connections, then recorded",
         {{Reply(200, kMinus90), 0, 0.5}, {Reply(200, kRecvd)}}, 2, 0},
    };
    for (const Case& c : cases) {
        zmtest::ScratchDir dir("testblade");
        bool dispatched = false;
        size_t exitN = 0;
        FakeEngine fake([&](const Seen& s) -> FakeReply {
            if (s.Op() == "config") return Config("1");
            // Only one command is ever handed out, so every exit report in a case is about the
            // same exit.
            if (s.Op() == "nextcmd" && !dispatched) {
                dispatched = true;
                return {Reply(200, Dispatch(3, 1, 1, 1, "[\"true\"]"))};
            }
            if (s.Op() == "exitcode") {
                // Stops at the last answer: with two answers, the first report gets answer 0 and
                // every later one gets answer 1.
                const size_t i = std::min(exitN++, c.answers.size() - 1);
                return c.answers[i];
            }
            return {Reply(s.Op() == "nextcmd" ? 404 : 200, s.Op() == "nextcmd" ? kEmptyQueue : "{\"rc\": 0}")};
        });
        TestBladeFarm farm(Options(fake.Port(), dir));
        // The count is reached when the last report is recorded, perhaps before the blade has read
        // its answer; the second run below also gives it time for that.
        RunUntil(farm, fake, [&](FakeEngine& f) { return f.Of("exitcode").size() >= c.reports; });
        // Long enough for one more report, were one due.
        std::thread late([&farm] { farm.Run(); });
        // Longer than the largest retry pause, 0.4 seconds, so a report still due would arrive in
        // this time and make the count below too high.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        farm.Stop();
        late.join();

        const std::vector<Seen> exits = fake.Of("exitcode");
        EXPECT_EQ(exits.size(), c.reports) << c.name;
        EXPECT_EQ(farm.Blade(0).PendingExits(), 0u) << c.name;
        // Both the -91 and the 400 answer count as given up, while neither leaves the exit
        // pending.
        EXPECT_EQ(farm.Blade(0).UnappliedExits(), c.unapplied) << c.name;
        EXPECT_EQ(farm.BusyCount(), 0u) << c.name;
        for (const Seen& e : exits) EXPECT_EQ(e.Q("rc"), "0") << c.name;
        // Only a case with three reports has two pauses to compare. If the first were 0.05
        // seconds, the second would have to exceed 0.075, which a constant pause would not.
        if (exits.size() == 3) {
            EXPECT_GT(exits[2].at - exits[1].at, 1.5 * (exits[1].at - exits[0].at)) << c.name;
        }
        // The first time is taken before the reply and the port stays closed for 0.5 seconds after
        // it, so an earlier second report would mean the closed spell did not work.
        if (c.answers[0].closeForSecs > 0 && exits.size() == 2) {
            EXPECT_GE(exits[1].at - exits[0].at, 0.5) << c.name;
        }
    }
}

// 412 "refreshprofile" makes the blade fetch blade.config again; it then sends the new stamp.
TEST(TestBladeRun, StaleProfileRefetchesConfig)
{
    zmtest::ScratchDir dir("testblade");
    int configs = 0, asks = 0;
    FakeEngine fake([&](const Seen& s) -> FakeReply {
        // The two stamps differ, so each later request shows which config the blade had when it
        // sent it.
        if (s.Op() == "config") return Config(++configs == 1 ? "aa0001" : "aa0002");
        if (s.Op() == "nextcmd") {
            const bool first = ++asks == 1;
            return {Reply(first ? 412 : 404, first ? kStale : kEmptyQueue)};
        }
        return {Reply(200, "{\"rc\": 0}")};
    });
    TestBladeFarm farm(Options(fake.Port(), dir));
    RunUntil(farm, fake, [](FakeEngine& f) { return f.Of("nextcmd").size() >= 2; });

    std::vector<std::string> ops;
    for (const Seen& s : fake.Requests()) ops.push_back(s.Op() + " " + s.stamp);
    // Checked first because the comparison below takes five entries from the start of the list.
    ASSERT_GE(ops.size(), 5u) << ::testing::PrintToString(ops);
    // The second config request still carries the old stamp; the new one shows up from the next
    // ask on, with no further pulse in between.
    const std::vector<std::string> want = {"config (none)", "bpulse aa0001", "nextcmd aa0001",
                                           "config aa0001", "nextcmd aa0002"};
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 5), want);
}

// A hold keeps the blade's slot for the set time and is never reported.
TEST(TestBladeRun, HoldKeepsSlotUntilTimeout)
{
    zmtest::ScratchDir dir("testblade");
    int asks = 0;
    FakeEngine fake([&](const Seen& s) -> FakeReply {
        if (s.Op() == "config") return Config("1");
        // The counter is raised only for asks, since the left side of the condition is tested
        // first; only the first ask gets the hold.
        if (s.Op() == "nextcmd" && ++asks == 1) {
            return {Reply(200, "{\n\"argv\": [\"ZembrelBuiltIn\", \"Hold\"],\n\"jid\": 9, \"tid\": 1, "
                               "\"cid\": 5, \"rev\": 2, \"uid\": \"ann\", \"envkey\": [], \"dirmaps\": []\n}\n")};
        }
        return {Reply(s.Op() == "nextcmd" ? 404 : 200, s.Op() == "nextcmd" ? kEmptyQueue : "{\"rc\": 0}")};
    });
    TestBladeOptions o = Options(fake.Port(), dir);
    o.holdSecs = 0.4;
    TestBladeFarm farm(o);
    RunUntil(farm, fake, [](FakeEngine& f) { return f.Of("nextcmd").size() >= 2; });

    const std::vector<Seen> asked = fake.Of("nextcmd");
    ASSERT_GE(asked.size(), 2u);
    // The ordinary wait between asks is only 0.05 seconds, so a gap this long comes from the hold.
    // The first time is taken before the hold is sent, so the gap spans all of it.
    EXPECT_GE(asked[1].at - asked[0].at, 0.4);
    EXPECT_EQ(asked[1].Q("sa"), "1,1,0");
    // Neither a report nor an event line: a hold takes up the slot but runs nothing.
    EXPECT_TRUE(fake.Of("exitcode").empty());
    EXPECT_TRUE(fake.Of("cstatus").empty());
    EXPECT_EQ(zmtest::ScratchDir::read(dir.file("blade-events.log")), "");
}

// A sweep on the blade's own port stops the named running command (its exit is reported,
// minus the signal) and frees the named hold without a report.
TEST(TestBladeRun, SweepStopsCommandAndFreesHold)
{
    zmtest::ScratchDir dir("testblade");
    int asks = 0;
    FakeEngine fake([&](const Seen& s) -> FakeReply {
        if (s.Op() == "config") return Config("1");
        if (s.Op() == "nextcmd") {
            ++asks;
            if (asks == 1) {
                return {Reply(200, "{\n\"argv\": [\"ZembrelBuiltIn\", \"Hold\"],\n\"jid\": 9, \"tid\": 1, "
                                   "\"cid\": 5, \"rev\": 3, \"uid\": \"ann\", \"envkey\": [], \"dirmaps\": []\n}\n")};
            }
            // Sleeps far longer than RunUntil allows, so an exit report within the test can only
            // come from the sweep.
            if (asks == 2) return {Reply(200, Dispatch(9, 2, 6, 1, "[\"sleep\", \"30\"]"))};
            return {Reply(404, kEmptyQueue)};
        }
        if (s.Op() == "exitcode") return {Reply(200, kRecvd)};
        return {Reply(200, "{\"rc\": 0}")};
    });
    TestBladeOptions o = Options(fake.Port(), dir);
    // One slot for the hold and one for the command, so both are there when the sweep arrives.
    o.slots = 2;
    TestBladeFarm farm(o);
    // Stays -1 until the sweep is sent, which limits it to one successful try and lets the check
    // below notice if it never happened.
    int swept = -1;
    RunUntil(farm, fake, [&](FakeEngine& f) {
        const std::vector<Seen> asked = f.Of("nextcmd");
        if (swept < 0 && asked.size() >= 2 && !f.Of("bpulse").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the dispatch has started
            std::string reply;
            // The blade listens on a port the system chose, so the test takes the number from the
            // lp value in the blade's own first ask.
            swept = zmHttpFetchURL("127.0.0.1", atoi(asked[0].Q("lp").c_str()),
                                   "/blade/jdelete?reqby=ann&owner=ann&jid=9&cids=5.2,6.1&cid=5,6", reply);
        }
        // Waits for both effects: the exit report of the stopped command, and an ask with the two
        // slots free again. An exit implies an earlier ask, so back() has an element to return.
        return !f.Of("exitcode").empty() && f.Of("nextcmd").back().Q("sa") == "2,2,0";
    });
    EXPECT_EQ(swept, 0);
    const std::vector<Seen> exits = fake.Of("exitcode");
    // Exactly one report for two swept entries: the hold must not produce any.
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].Q("cid"), "6");
    EXPECT_EQ(exits[0].Q("rc"), "-15");
    EXPECT_EQ(fake.Of("nextcmd").back().Q("sa"), "2,2,0");
}

// A work request the engine keeps open is waited for; its latency is recorded, and the
// command it finally gets runs.
TEST(TestBladeRun, WaitsForRequestKeptOpen)
{
    zmtest::ScratchDir dir("testblade");
    int asks = 0;
    FakeEngine fake([&](const Seen& s) -> FakeReply {
        if (s.Op() == "config") return Config("1");
        if (s.Op() == "nextcmd" && ++asks == 1) {
            // The second value is the delay: the reply is held back for 0.6 seconds after the ask
            // has been recorded.
            return {Reply(200, Dispatch(4, 1, 2, 1, "[\"true\"]")), 0.6};
        }
        if (s.Op() == "exitcode") return {Reply(200, kRecvd)};
        return {Reply(s.Op() == "nextcmd" ? 404 : 200, s.Op() == "nextcmd" ? kEmptyQueue : "{\"rc\": 0}")};
    });
    TestBladeFarm farm(Options(fake.Port(), dir));
    RunUntil(farm, fake, [](FakeEngine& f) { return !f.Of("exitcode").empty(); });

    ASSERT_EQ(fake.Of("exitcode").size(), 1u);
    EXPECT_EQ(fake.Of("exitcode")[0].Q("cid"), "2");
    ASSERT_FALSE(farm.PollLatencies().empty());
    // Latencies are in milliseconds, so the delay of 0.6 seconds must show as 600 or more.
    EXPECT_GE(farm.PollLatencies()[0], 600.0);
}

// Simulated blades on one loop: each dispatched command ends and is reported once, no blade
// runs more than its slots at a time, every poll's latency is kept.
TEST(TestBladeRun, SimulatedFarm)
{
    zmtest::ScratchDir dir("testblade");
    const int kCommands = 12;
    int next = 0;
    FakeEngine fake([&](const Seen& s) -> FakeReply {
        if (s.Op() == "config") return Config("1");
        if (s.Op() == "nextcmd" && next < kCommands) {
            // The counter serves as both task and command id, so the twelve commands have the ids
            // 1 to 12 and a repeated id in the reports means a repeated report.
            ++next;
            return {Reply(200, Dispatch(1, next, next, 1, "[\"render\"]"))};
        }
        if (s.Op() == "exitcode") return {Reply(200, kRecvd)};
        return {Reply(s.Op() == "nextcmd" ? 404 : 200, s.Op() == "nextcmd" ? kEmptyQueue : "{\"rc\": 0}")};
    });
    TestBladeOptions o = Options(fake.Port(), dir);
    o.simulated = 3;
    o.slots = 2;
    o.runMin = 0.05;
    o.runMax = 0.15;
    TestBladeFarm farm(o);
    RunUntil(farm, fake, [&](FakeEngine& f) { return f.Of("exitcode").size() >= kCommands; });

    std::map<std::string, std::set<std::string>> cidsByBlade;
    std::set<std::string> cids;
    for (const Seen& e : fake.Of("exitcode")) {
        // The insert fails for an id already in the set, which is how a second report of the same
        // command is found.
        EXPECT_TRUE(cids.insert(e.Q("cid")).second) << "reported twice: " << e.Q("cid");
        cidsByBlade[e.Q("hnm")].insert(e.Q("cid"));
    }
    EXPECT_EQ(cids.size(), static_cast<size_t>(kCommands));
    // Each simulated blade's name must begin with the configured name and a dash; eight is the
    // length of "blade-a-".
    for (const auto& [blade, _] : cidsByBlade) EXPECT_EQ(blade.compare(0, 8, "blade-a-"), 0) << blade;

    std::map<std::string, int> running;
    std::istringstream events(zmtest::ScratchDir::read(dir.file("blade-events.log")));
    for (std::string line; std::getline(events, line);) {
        std::istringstream w(line);
        double t;
        std::string blade, what;
        w >> t >> blade >> what;
        // Replays the log as a running count for each blade. With two slots the sequence start,
        // start, end, start gives 1, 2, 1, 2 and passes; a third start without an end would give
        // 3. A count below 0 would mean an end without its start.
        running[blade] += what == "start" ? 1 : -1;
        EXPECT_LE(running[blade], 2) << line;
        EXPECT_GE(running[blade], 0) << line;
    }
    // Every command was fetched by an ask of its own, so there are at least as many latencies as
    // commands; asks that were refused may add more.
    EXPECT_GE(farm.PollLatencies().size(), static_cast<size_t>(kCommands));
    for (double ms : farm.PollLatencies()) EXPECT_GT(ms, 0.0);
}

}  // namespace
}  // namespace testblade
