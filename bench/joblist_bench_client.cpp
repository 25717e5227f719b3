// joblist_bench_client: latency of the dashboard's job list over HTTP. Each case is a name
// and a path ("/Zembrel/monitor?q=jobs&trunc=100&..."); the cases are asked in turn, round
// after round, so that all of them see the same engine, database and machine load. Reports
// per case p50/p90/p99/max of the replies with status 200 and "rc" 0, the rows of those
// replies and the owners they list, and every other outcome counted by kind.
//
//   joblist_bench_client --port=P [--host=127.0.0.1] [--rounds=500] [--warmup=20]
//                        [--conns=1] [--timeout=30] NAME=PATH...
//
// With --conns=C, C threads run rounds at once (each its own connection per request). The
// engine closes every connection after its reply; latency runs from the connect to the last
// byte of the reply. The "RESULT ..." lines, one per case, are for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_http.h"

namespace {

using namespace zmbench;

// Times a fixed set of HTTP GETs and sums up the answers per case. The main function turns the
// cases into request texts once, runs uncounted rounds, then starts threads that draw rounds from
// one shared counter until it runs out. Each request becomes an Outcome, which Classify fills from
// the reply text, and goes into the Tally that belongs to that thread and case alone, so counting
// takes no lock. Only after the threads are joined are the tallies merged per case and printed.
struct Case {
    std::string name;
    std::string path;
};

// The defaults for port and cases fail the check in ParseOptions on purpose, so both must come
// from the command line.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    long rounds = 500;
    long warmup = 20;
    int conns = 1;
    double timeoutSecs = 30;
    std::vector<Case> cases;
};

// What one request came to. `kind` is empty for a listing (200 with "rc" 0).
struct Outcome {
    std::string kind;
    std::string sample;
    double ms = 0;
    long rows = 0;
    std::set<std::string> owners;
};

// The listing's rows are json_agg of the row type: compact members, "jid":N first.
void CountRows(const std::string& body, Outcome& out)
{
    static const char kJid[] = "{\"jid\":";
    static const char kOwner[] = ",\"owner\":\"";
    // Each match of the row start is one row; a row without an owner is still counted.
    for (size_t at = body.find(kJid); at != std::string::npos; at = body.find(kJid, at + 1)) {
        ++out.rows;
        size_t o = body.find(kOwner, at);
        if (o == std::string::npos) continue;
        // sizeof counts the terminating NUL, hence the minus 1: the array has 11 bytes and the
        // owner's name starts 10 past the match.
        o += sizeof kOwner - 1;
        size_t end = body.find('"', o);
        if (end != std::string::npos) out.owners.insert(body.substr(o, end - o));
    }
}

// Leaves `kind` empty only for status 200 with "rc" 0; the rows are counted only then. Expects a
// non-empty reply, which GetOnce ensures.
void Classify(const std::string& reply, Outcome& out)
{
    int status = 0;
    // The starred conversion swallows the version and is not counted, so "HTTP/1.1 200 OK" gives
    // status 200 and a return value of 1.
    if (reply.compare(0, 5, "HTTP/") != 0 || sscanf(reply.c_str(), "HTTP/%*s %d", &status) != 1) {
        out.kind = "malformed reply";
        out.sample = reply.substr(0, 200);
        return;
    }
    size_t end = reply.find("\r\n\r\n");
    std::string body = end == std::string::npos ? "" : reply.substr(end + 4);
    // Set before the status and "rc" are judged, so that every failure below carries the start of
    // its body.
    out.sample = body.substr(0, 200);
    if (status != 200) {
        out.kind = "HTTP " + std::to_string(status);
        return;
    }
    size_t rc = body.find("\"rc\"");
    // A missing "rc" passes its npos on to `colon`, so the one test below covers both a missing
    // key and a missing colon.
    size_t colon = rc == std::string::npos ? rc : body.find(':', rc);
    if (colon == std::string::npos) {
        out.kind = "HTTP 200 without rc";
        return;
    }
    long code = strtol(body.c_str() + colon + 1, nullptr, 10);
    if (code != 0) {
        out.kind = "HTTP 200 rc " + std::to_string(code);
        return;
    }
    CountRows(body, out);
}

Outcome GetOnce(const Options& o, const sockaddr_in& addr, const std::string& request)
{
    Outcome out;
    const Clock::time_point start = Clock::now();
    // Converted through microseconds so that a fractional timeout survives: 0.5 becomes 500000.
    // The deadline counts from before the connect, so connecting uses up part of it.
    const Clock::time_point deadline = start + std::chrono::microseconds(long(o.timeoutSecs * 1e6));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.kind = std::string("socket: ") + strerror(errno);
        return out;
    }
    // Closes the socket on every return below; declared after the check above, so it never holds a
    // negative descriptor.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        out.kind = std::string("connect: ") + strerror(errno);
        return out;
    }
    SendAll(fd, request);
    std::string reply;
    // The epoch value means "not complete yet" to ReadReply, which sets the time once and leaves
    // it alone after that.
    Clock::time_point complete{};
    std::string failure = ReadReply(fd, deadline, reply, complete);
    // If the reply never became whole, the time runs to now; such an outcome gets a `kind`, and
    // Tally::Add then ignores its time.
    out.ms = std::chrono::duration<double, std::milli>(
                 (complete == Clock::time_point() ? Clock::now() : complete) - start).count();
    if (reply.empty()) {
        out.kind = failure.empty() ? "closed without reply" : failure;
        return out;
    }
    Classify(reply, out);
    // A listing that reads well but was cut short or not closed in time counts as an error, for
    // example "reply then short reply". A kind that Classify already set is kept.
    if (out.kind.empty() && !failure.empty()) out.kind = "reply then " + failure;
    return out;
}

struct Tally {
    std::vector<double> okMs;
    // -1 means no listing yet; 0 cannot serve, since a listing may have no rows.
    long minRows = -1, maxRows = -1;
    std::set<std::string> owners;
    ErrorKinds errors;

    // Failures touch only the error counts, so latencies, rows and owners describe good listings
    // alone.
    void Add(const Outcome& o)
    {
        if (!o.kind.empty()) {
            CountError(errors, o.kind, o.sample);
            return;
        }
        okMs.push_back(o.ms);
        minRows = minRows < 0 ? o.rows : std::min(minRows, o.rows);
        maxRows = std::max(maxRows, o.rows);
        owners.insert(o.owners.begin(), o.owners.end());
    }

    void Merge(const Tally& t)
    {
        okMs.insert(okMs.end(), t.okMs.begin(), t.okMs.end());
        // A tally without listings still holds -1, which would win the minimum, so it is skipped.
        // The maximum needs no such guard, as -1 is below any row count.
        if (t.minRows >= 0) minRows = minRows < 0 ? t.minRows : std::min(minRows, t.minRows);
        maxRows = std::max(maxRows, t.maxRows);
        owners.insert(t.owners.begin(), t.owners.end());
        MergeErrors(errors, t.errors);
    }
};

// Percentile answers -1 for an empty set, which is printed as "-".
std::string Ms(double v)
{
    if (v < 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], name, value;
        SplitOption(a, name, value);
        // Used to reject an empty case name, as in "=/path". SplitOption cuts at the first "=", so
        // "mine=/x?q=jobs" keeps "/x?q=jobs" whole as its path.
        const size_t eq = a.find('=');
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = atoi(value.c_str());
        else if (name == "--rounds") o.rounds = atol(value.c_str());
        else if (name == "--warmup") o.warmup = atol(value.c_str());
        else if (name == "--conns") o.conns = atoi(value.c_str());
        else if (name == "--timeout") o.timeoutSecs = atof(value.c_str());
        else if (a.compare(0, 2, "--") != 0 && eq != std::string::npos && eq > 0 &&
                 value.compare(0, 1, "/") == 0)
            o.cases.push_back({name, value});
        else {
            fprintf(stderr, "joblist_bench_client: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    // Text that atoi or atol cannot read becomes 0, so "--port=abc" is refused here, while an
    // unreadable warm-up simply means none.
    if (o.port <= 0 || o.port > 65535 || o.rounds < 1 || o.warmup < 0 || o.conns < 1 ||
        o.timeoutSecs <= 0 || o.cases.empty()) {
        fprintf(stderr, "joblist_bench_client: needs --port=P and at least one NAME=/PATH; "
                        "--rounds, --conns and --timeout above 0\n");
        return false;
    }
    return true;
}

// The path goes in as given, without escaping, so the caller must pass it already encoded.
std::string BuildRequest(const Options& o, const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
           "\r\nUser-Agent: zembrel-joblist-bench\r\nConnection: close\r\n\r\n";
}

void Report(const Options& o, const Case& c, const Tally& t)
{
    std::vector<double> ms = t.okMs;
    // Percentile needs ascending values: with 500 of them, p50 is rank 250, index 249. The last
    // one is the maximum.
    std::sort(ms.begin(), ms.end());
    long errors = 0;
    for (const auto& [kind, e] : t.errors) errors += e.count;
    std::string owners;
    for (const std::string& owner : t.owners) owners += (owners.empty() ? "" : ",") + owner;
    // 117 characters and the three dots make 120; the RESULT line still gives the full number of
    // owners.
    if (owners.size() > 120) owners = owners.substr(0, 117) + "...";
    printf("%-10s ok %zu  p50 %s ms  p90 %s ms  p99 %s ms  max %s ms  rows %ld..%ld  owners %s\n",
           c.name.c_str(), ms.size(), Ms(Percentile(ms, 0.50)).c_str(),
           Ms(Percentile(ms, 0.90)).c_str(), Ms(Percentile(ms, 0.99)).c_str(),
           Ms(ms.empty() ? -1 : ms.back()).c_str(), t.minRows, t.maxRows,
           owners.empty() ? "-" : owners.c_str());
    for (const auto& [kind, e] : t.errors)
        printf("  %-24s %6ld   e.g. %s\n", kind.c_str(), e.count, OneLine(e.sample).c_str());
    printf("RESULT case=%s conns=%d ok=%zu errors=%ld p50_ms=%s p99_ms=%s max_ms=%s "
           "min_rows=%ld owners=%zu\n",
           c.name.c_str(), o.conns, ms.size(), errors, Ms(Percentile(ms, 0.50)).c_str(),
           Ms(Percentile(ms, 0.99)).c_str(), Ms(ms.empty() ? -1 : ms.back()).c_str(), t.minRows,
           t.owners.size());
}

}  // namespace

// Exits with 2 for bad arguments, 1 when any case had an error or no good listing, else 0.
int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The cast loses nothing, as ParseOptions has limited the port to 65535.
    addr.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
        fprintf(stderr, "joblist_bench_client: --host must be an IPv4 address\n");
        return 2;
    }
    // Kept in the order of the cases: index k means the same case in the requests, the tallies and
    // the report.
    std::vector<std::string> requests;
    for (const Case& c : o.cases) requests.push_back(BuildRequest(o, c.path));

    // Warm-up rounds fill the engine's and the server's caches; they are not counted.
    for (long r = 0; r < o.warmup; ++r)
        for (const std::string& request : requests) GetOnce(o, addr, request);

    // Shared by all threads, so --rounds is the total and not a number per thread: with 500
    // rounds, the values 0 to 499 are each taken once, by whichever thread is free.
    std::atomic<long> next{0};
    // Sized in full before the threads start and not resized after, so each thread can write its
    // own row without a lock.
    std::vector<std::vector<Tally>> tallies(size_t(o.conns), std::vector<Tally>(o.cases.size()));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < o.conns; ++i) {
        // `i` is captured by value because the loop changes it while threads run; what is captured
        // by reference outlives them through the join below.
        threads.emplace_back([&, i] {
            while (next.fetch_add(1) < o.rounds)
                for (size_t k = 0; k < requests.size(); ++k)
                    tallies[size_t(i)][k].Add(GetOnce(o, addr, requests[k]));
        });
    }
    // The tallies may be read only after this, when no thread writes them any more.
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    printf("%ld rounds of %zu cases, %d connection(s) at once, %.2f s\n", o.rounds,
           o.cases.size(), o.conns, elapsed);
    bool allOk = true;
    for (size_t k = 0; k < o.cases.size(); ++k) {
        Tally all;
        for (const auto& perThread : tallies) all.Merge(perThread[k]);
        Report(o, o.cases[k], all);
        if (!all.errors.empty() || all.okMs.empty()) allOk = false;
    }
    return allOk ? 0 : 1;
}
