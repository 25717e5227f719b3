// monitor_flood_bench: a flood of status datagrams against a running engine while a few
// dashboard sessions hold long polls on it.
//
//   monitor_flood_bench --port=P --pid=ENGINE_PID --sessions=ZSID[,ZSID...] --jid=J
//                       [--count=1000000] [--size=4095] [--task=2000000000]
//                       [--sources=127.0.0.1,127.0.0.2] [--rate=0] [--action-ms=250]
//                       [--quiet-secs=3] [--drain-secs=120] [--seed=N]
//
// Each session's subscriber holds "/Zembrel/monitor?q=subscribe&jids=0" and subscribes again
// as soon as it is answered. A queue action ("jinterrupt" of job J, as the first session)
// runs every --action-ms: first for --quiet-secs without the flood, then while the flood
// runs. An answer counts for the newest action sent before it that its subscriber has not
// yet seen, with the time from that action's send to the answer's last byte.
//
// The flood: --count datagrams of --size bytes, both forms in turn ("tstate=..." and
// {"ts-0.3": ["owner",...]}), each for a random job id and task --task, the rest of the
// datagram hostile text (quotes, backslashes, "&q=logout", percent escapes, control bytes,
// fields longer than any scan width); the sources take turns, one socket bound to each.
// --rate caps the datagrams a second (0: as fast as the kernel takes them).
//
// Memory: the engine's VmRSS (/proc/PID/status) once the subscribers hold, its peak sampled
// every 20 ms from the flood's start until the monitor's inbox has drained, and after the
// drain once VmRSS has stayed within 256 kB for 3 s (or --drain-secs passed). The monitor's
// inbox ("qlen") and the requests it took ("cum") come from "/Zembrel/ctrl?q=status&qlen=1";
// the kernel's drops on the engine's UDP socket from /proc/net/udp.
//
// The last line, "RESULT ...", is for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    long pid = 0;
    std::vector<std::string> sessions;
    std::string jid;
    long count = 1000000;
    size_t size = 4095;
    long task = 2000000000;
    std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2"};
    long rate = 0;
    int actionMs = 250;
    double quietSecs = 3;
    double drainSecs = 120;
    unsigned seed = 0;
};

double SecsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads until the engine closes the connection; false when stop was set or secs passed first.
bool ReadToClose(int fd, std::string& out, const std::atomic<bool>& stop, double secs)
{
    const auto start = Clock::now();
    char buf[16384];
    while (!stop.load() && SecsSince(start) < secs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return n == 0;
        out.append(buf, size_t(n));
    }
    return false;
}

// One GET; the whole reply, or "" when the engine did not answer within secs.
std::string Get(int port, const std::string& path, double secs = 10)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "";
    std::string reply;
    std::atomic<bool> never{false};
    if (SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n")) ReadToClose(fd, reply, never, secs);
    close(fd);
    return reply;
}

int StatusOf(const std::string& reply)
{
    int code = 0;
    return sscanf(reply.c_str(), "HTTP/%*s %d", &code) == 1 ? code : 0;
}

long ReadKb(long pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
    return -1;
}

// The kernel's drop count of the UDP socket bound to 127.0.0.1:port (last column).
long UdpDrops(int port)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream in("/proc/net/udp");
    for (std::string line; std::getline(in, line);) {
        if (line.find(local) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field) last = field;
        return atol(last.c_str());
    }
    return -1;
}

// The monitor's inbox length and the requests it has taken, from the engine's status.
bool MonitorQueue(int port, long* qlen, long long* cum)
{
    const std::string reply = Get(port, "/Zembrel/ctrl?q=status&qlen=1&enumt=0", 5);
    const size_t at = reply.find("\"monitor\":");
    if (at == std::string::npos) return false;
    return sscanf(reply.c_str() + at, "\"monitor\": {\"qlen\": %ld, \"cum\": %lld", qlen, cum) == 2;
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

// ---- the queue actions and the subscribers ----

struct ActionLog {
    std::mutex lock;
    std::vector<Clock::time_point> sent;  // action k was sent at sent[k - 1]
    std::vector<bool> duringFlood;
    int failed = 0;
    std::vector<double> replyMs;
};

struct Answers {
    std::mutex lock;
    std::vector<double> quietMs, floodMs;
    long quiet = 0, flood = 0, other = 0, errors = 0;
};

class Subscriber {
public:
    Subscriber(const Options& o, std::string session, ActionLog& actions, Answers& answers,
               const std::atomic<bool>& stop)
        : o_(o), session_(std::move(session)), actions_(actions), answers_(answers), stop_(stop)
    {
    }

    void Run()
    {
        const std::string request = "GET /Zembrel/monitor?q=subscribe&jids=0&zsid=" + session_ +
                                    " HTTP/1.0\r\n\r\n";
        const std::string mark = "," + o_.jid + ",";
        while (!stop_.load()) {
            const int fd = ConnectLoopback(o_.port);
            if (fd < 0 || !SendAll(fd, request)) {
                if (fd >= 0) close(fd);
                count(&Answers::errors);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            held_.store(true);
            std::string reply;
            // A held poll is answered by 60 s at the latest ("timeout").
            const bool closed = ReadToClose(fd, reply, stop_, 75);
            held_.store(false);
            close(fd);
            if (!closed) continue;
            const auto now = Clock::now();
            if (StatusOf(reply) != 200) {
                count(&Answers::errors);
                continue;
            }
            attribute(now, reply, mark);
        }
    }

    bool Held() const { return held_.load(); }

private:
    void count(long Answers::*field)
    {
        std::lock_guard<std::mutex> hold(answers_.lock);
        ++(answers_.*field);
    }

    // Each entry about the job answers the oldest action this subscriber has not yet seen
    // (one entry an action); entries beyond the actions sent count as other answers.
    void attribute(Clock::time_point now, const std::string& reply, const std::string& mark)
    {
        int entries = 0;
        for (size_t at = reply.find("\n  ["); at != std::string::npos;
             at = reply.find("\n  [", at + 1)) {
            const size_t end = reply.find('\n', at + 1);
            if (reply.substr(at, end - at).find(mark) != std::string::npos) ++entries;
        }
        if (getenv("ZM_FLOOD_DEBUG") != nullptr)
            fprintf(stderr, "%s: %d entries, %zu seen: %s\n", session_.c_str(), entries, seen_,
                    reply.substr(reply.find("\r\n\r\n") + 4).c_str());
        if (entries == 0) count(&Answers::other);
        for (int i = 0; i < entries; ++i) {
            Clock::time_point sent;
            bool flood = false;
            {
                std::lock_guard<std::mutex> hold(actions_.lock);
                if (seen_ >= actions_.sent.size()) {
                    count(&Answers::other);
                    continue;
                }
                sent = actions_.sent[seen_];
                flood = actions_.duringFlood[seen_];
                ++seen_;
            }
            const double ms = std::chrono::duration<double, std::milli>(now - sent).count();
            std::lock_guard<std::mutex> hold(answers_.lock);
            if (flood) {
                ++answers_.flood;
                answers_.floodMs.push_back(ms);
            } else {
                ++answers_.quiet;
                answers_.quietMs.push_back(ms);
            }
        }
    }

    const Options& o_;
    std::string session_;
    ActionLog& actions_;
    Answers& answers_;
    const std::atomic<bool>& stop_;
    std::atomic<bool> held_{false};
    size_t seen_ = 0;
};

void MakeAction(const Options& o, ActionLog& log, bool duringFlood)
{
    {
        std::lock_guard<std::mutex> hold(log.lock);
        log.sent.push_back(Clock::now());
        log.duringFlood.push_back(duringFlood);
    }
    const auto start = Clock::now();
    const std::string reply =
        Get(o.port, "/Zembrel/queue?q=jinterrupt&jid=" + o.jid + "&zsid=" + o.sessions[0]);
    std::lock_guard<std::mutex> hold(log.lock);
    if (StatusOf(reply) != 200) ++log.failed;
    log.replyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// ---- the datagrams ----

// Hostile fillers; none holds "]", so the object form's status runs to the datagram's end.
const char* const kFillers[] = {
    "\"&q=logout\\\"\\\\&q=logout&zsid=0\"",
    "\x01\x02\x07\x08\x0b\x0c\x0e\x1b\x1f\x7f\t\r\n",
    "%26q%3Dlogout%00%22%5C%0A",
    "'<script>\\u0000\\\"",
};
constexpr int kFillerCount = sizeof kFillers / sizeof kFillers[0];

// The text after the job id, to the datagram's end: scan fields, then filler. Variant v picks
// the letter and what the fields look like; the first variants have a blade field longer than
// any scan width and a task letter that is a progress letter.
std::string DatagramTail(int form, int v, long task, size_t room)
{
    static const char kLetters[] = {'A', 'F', 'D', 'Z'};
    std::string tail = "," + std::to_string(task) + ",1,\"" + kLetters[v % 4] + "\",0,\"";
    tail += v % 2 == 0 ? "b\\\"1&q=logout" : std::string(300, 'B');
    tail += "\",9005,4,1,2,0, 1.000,2.000,";
    while (tail.size() < room) tail += kFillers[(v + form) % kFillerCount];
    tail.resize(room);
    return tail;
}

struct FloodResult {
    long sent = 0;
    long errors = 0;
    double secs = 0;
};

FloodResult Flood(const Options& o)
{
    FloodResult result;
    std::vector<int> socks;
    for (const std::string& source : o.sources) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (fd < 0 || inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            perror(("monitor_flood_bench: bind " + source).c_str());
            if (fd >= 0) close(fd);
            continue;
        }
        socks.push_back(fd);
    }
    if (socks.empty()) return result;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Heads carry the form's tag and the job id, a tail of the form's variant the rest, cut
    // to the datagram's size before the object form's closing: pieces of one datagram, so
    // nothing is copied per datagram.
    constexpr int kVariants = 8;
    constexpr size_t kHeadRoom = 64;
    std::vector<std::string> tails[2];
    for (int form = 0; form < 2; ++form)
        for (int v = 0; v < kVariants; ++v)
            tails[form].push_back(DatagramTail(form, v, o.task, o.size));

    std::mt19937_64 random(o.seed != 0 ? o.seed : std::random_device{}());
    std::uniform_int_distribution<long> jobIds(1, 2147483647L);
    const long target = atol(o.jid.c_str());

    constexpr int kBatch = 32;
    char heads[kBatch][kHeadRoom];
    iovec iov[kBatch][3];
    static char closing[] = "]}";
    constexpr size_t kClosing = sizeof closing - 1;
    mmsghdr messages[kBatch];
    const auto start = Clock::now();
    long n = 0;
    int turn = 0;
    while (n < o.count) {
        const int batch = int(std::min<long>(kBatch, o.count - n));
        for (int i = 0; i < batch; ++i) {
            const long k = n + i;
            const int form = int(k & 1);
            long job = jobIds(random);
            if (job == target) ++job;
            const char* tag = form == 0 ? "tstate=" : "{\"ts-0.3\": [\"ev\\il&q=logout\x01'<>\", ";
            const int headLength = snprintf(heads[i], kHeadRoom, "%s%ld", tag, job);
            const std::string& tail = tails[form][size_t((k >> 1) % kVariants)];
            const size_t close = form == 1 ? kClosing : 0;
            iov[i][0] = {heads[i], size_t(headLength)};
            iov[i][1] = {const_cast<char*>(tail.data()), o.size - size_t(headLength) - close};
            iov[i][2] = {closing, close};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = iov[i];
            messages[i].msg_hdr.msg_iovlen = form == 1 ? 3 : 2;
        }
        const int fd = socks[size_t(turn++) % socks.size()];
        const int done = sendmmsg(fd, messages, unsigned(batch), 0);
        if (done <= 0) {
            ++result.errors;
            if (result.errors > 1000) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        n += done;
        if (o.rate > 0) {
            const double due = double(n) / double(o.rate);
            const double ahead = due - SecsSince(start);
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }
    result.secs = SecsSince(start);
    result.sent = n;
    for (int fd : socks) close(fd);
    return result;
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (name == "--port") o.port = atoi(value.c_str());
        else if (name == "--pid") o.pid = atol(value.c_str());
        else if (name == "--sessions") o.sessions = SplitCommas(value);
        else if (name == "--jid") o.jid = value;
        else if (name == "--count") o.count = atol(value.c_str());
        else if (name == "--size") o.size = size_t(atol(value.c_str()));
        else if (name == "--task") o.task = atol(value.c_str());
        else if (name == "--sources") o.sources = SplitCommas(value);
        else if (name == "--rate") o.rate = atol(value.c_str());
        else if (name == "--action-ms") o.actionMs = atoi(value.c_str());
        else if (name == "--quiet-secs") o.quietSecs = atof(value.c_str());
        else if (name == "--drain-secs") o.drainSecs = atof(value.c_str());
        else if (name == "--seed") o.seed = unsigned(atol(value.c_str()));
        else {
            fprintf(stderr, "monitor_flood_bench: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (o.port <= 0 || o.pid <= 0 || o.sessions.empty() || o.jid.empty() || o.size < 128 ||
        o.size > 65000 || o.actionMs <= 0) {
        fprintf(stderr,
                "usage: monitor_flood_bench --port=P --pid=PID --sessions=ZSID[,...] --jid=J "
                "[--count=N] [--size=4095] [--task=T] [--sources=A,B] [--rate=N] "
                "[--action-ms=250] [--quiet-secs=3] [--drain-secs=120] [--seed=N]\n");
        return false;
    }
    return true;
}

std::string Ms(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;

    ActionLog actions;
    Answers answers;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    std::vector<std::thread> threads;
    for (const std::string& session : o.sessions)
        subscribers.push_back(std::make_unique<Subscriber>(o, session, actions, answers, stop));
    for (auto& s : subscribers) threads.emplace_back([&s] { s->Run(); });

    // The start-up notices answer the first subscribes; then every subscriber waits.
    const auto settleStart = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const bool all = std::all_of(subscribers.begin(), subscribers.end(),
                                     [](const auto& s) { return s->Held(); });
        if (all || SecsSince(settleStart) > 20) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    long qlen = 0;
    long long cumBefore = 0, cumAfter = 0;
    if (!MonitorQueue(o.port, &qlen, &cumBefore))
        fprintf(stderr, "monitor_flood_bench: no monitor figures in the engine's status\n");
    const long rssBefore = ReadKb(o.pid, "VmRSS:");
    const long udpDropsBefore = UdpDrops(o.port);
    printf("subscribers %zu, VmRSS before %ld kB, monitor inbox %ld\n", subscribers.size(),
           rssBefore, qlen);

    // Queue actions, quiet first, then during the flood.
    std::atomic<bool> flooding{false}, actionsStop{false};
    std::thread actor([&] {
        const auto quietEnd = Clock::now() + std::chrono::duration<double>(o.quietSecs);
        while (!actionsStop.load()) {
            const bool flood = flooding.load();
            if (!flood && Clock::now() >= quietEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            MakeAction(o, actions, flood);
            std::this_thread::sleep_for(std::chrono::milliseconds(o.actionMs));
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.quietSecs + 0.5));

    std::atomic<long> rssPeak{rssBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long kb = ReadKb(o.pid, "VmRSS:");
            if (kb > rssPeak.load()) rssPeak.store(kb);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    flooding.store(true);
    const FloodResult flood = Flood(o);
    printf("flood: %ld datagrams of %zu bytes in %.2f s (%.0f/s), %ld send errors\n", flood.sent,
           o.size, flood.secs, flood.secs > 0 ? double(flood.sent) / flood.secs : 0.0,
           flood.errors);

    // Actions go on until the monitor's inbox is empty.
    const auto drainStart = Clock::now();
    long maxQlen = 0;
    double drainSecs = -1;
    while (SecsSince(drainStart) < o.drainSecs) {
        if (MonitorQueue(o.port, &qlen, &cumAfter)) {
            maxQlen = std::max(maxQlen, qlen);
            if (qlen == 0) {
                drainSecs = SecsSince(drainStart);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    actionsStop.store(true);
    actor.join();
    sampling.store(false);
    sampler.join();
    const long udpDropsAfter = UdpDrops(o.port);

    // Memory after the drain: once VmRSS has stayed within 256 kB for 3 s.
    long rssAfter = ReadKb(o.pid, "VmRSS:");
    const auto settle = Clock::now();
    for (int steady = 0; steady < 3 && SecsSince(settle) < o.drainSecs;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long kb = ReadKb(o.pid, "VmRSS:");
        steady = std::labs(kb - rssAfter) <= 256 ? steady + 1 : 0;
        rssAfter = kb;
    }
    MonitorQueue(o.port, &qlen, &cumAfter);

    stop.store(true);
    for (auto& t : threads) t.join();

    std::vector<double> quietMs, floodMs, replyMs;
    long quietActions = 0, floodActions = 0, failedActions;
    {
        std::lock_guard<std::mutex> hold(actions.lock);
        for (bool f : actions.duringFlood) (f ? floodActions : quietActions)++;
        failedActions = actions.failed;
        replyMs = actions.replyMs;
    }
    std::lock_guard<std::mutex> hold(answers.lock);
    const long kernelDrops =
        udpDropsBefore >= 0 && udpDropsAfter >= 0 ? udpDropsAfter - udpDropsBefore : -1;
    const long long taken = cumAfter - cumBefore;
    const size_t n = subscribers.size();
    printf("monitor: took %lld requests, inbox up to %ld, drained %.1f s after the flood\n",
           taken, maxQlen, drainSecs);
    printf("kernel drops on the engine's UDP socket: %ld\n", kernelDrops);
    printf("actions: %ld quiet, %ld during the flood, %ld failed, reply p50 %s ms, max %s ms\n",
           quietActions, floodActions, failedActions, Ms(Percentile(replyMs, 0.5)).c_str(),
           Ms(Percentile(replyMs, 1.0)).c_str());
    printf("answers quiet: %ld of %ld, p50 %s ms, p99 %s ms, max %s ms\n", answers.quiet,
           quietActions * long(n), Ms(Percentile(answers.quietMs, 0.5)).c_str(),
           Ms(Percentile(answers.quietMs, 0.99)).c_str(),
           Ms(Percentile(answers.quietMs, 1.0)).c_str());
    printf("answers during the flood: %ld of %ld, p50 %s ms, p99 %s ms, max %s ms "
           "(other answers %ld, errors %ld)\n",
           answers.flood, floodActions * long(n), Ms(Percentile(answers.floodMs, 0.5)).c_str(),
           Ms(Percentile(answers.floodMs, 0.99)).c_str(),
           Ms(Percentile(answers.floodMs, 1.0)).c_str(), answers.other, answers.errors);
    printf("VmRSS kB: before %ld, peak %ld, after %ld (after - before %ld)\n", rssBefore,
           rssPeak.load(), rssAfter, rssAfter - rssBefore);
    printf("RESULT sent=%ld secs=%.3f rate=%.0f kernel_drops=%ld taken=%lld max_qlen=%ld "
           "drain_secs=%.1f rss_before=%ld rss_peak=%ld rss_after=%ld quiet_answers=%ld "
           "quiet_expected=%ld quiet_p50_ms=%s quiet_p99_ms=%s quiet_max_ms=%s "
           "flood_answers=%ld flood_expected=%ld flood_p50_ms=%s flood_p99_ms=%s "
           "flood_max_ms=%s failed_actions=%ld errors=%ld\n",
           flood.sent, flood.secs, flood.secs > 0 ? double(flood.sent) / flood.secs : 0.0,
           kernelDrops, taken, maxQlen, drainSecs, rssBefore, rssPeak.load(), rssAfter,
           answers.quiet, quietActions * long(n), Ms(Percentile(answers.quietMs, 0.5)).c_str(),
           Ms(Percentile(answers.quietMs, 0.99)).c_str(),
           Ms(Percentile(answers.quietMs, 1.0)).c_str(), answers.flood, floodActions * long(n),
           Ms(Percentile(answers.floodMs, 0.5)).c_str(),
           Ms(Percentile(answers.floodMs, 0.99)).c_str(),
           Ms(Percentile(answers.floodMs, 1.0)).c_str(), failedActions, answers.errors);
    return 0;
}
