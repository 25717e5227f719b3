// spool_bench: a load client for the engine's job intake. N connections post the same job
// script (one job, one task per frame, one command per task) to "/Zembrel/spool" with
// "blocking=1", so that each reply comes after the job's rows are committed, and report
// the scripts acknowledged per second (replies with "rc" 0 only), their p50/p99 latency
// and every other outcome counted by kind.
//
//   spool_bench --port=P [--host=127.0.0.1] [--form=json|text] [--conns=16]
//               [--seconds=10 | --count=N] [--commands=100] [--owner=bench]
//               [--timeout=60] [--path=/Zembrel/spool] [--print-script]
//
// The engine answers every request with "Connection: close", so each script costs a new
// connection; the client reads each reply to the end of the stream, which leaves the
// closing side (and its TIME_WAIT) with the engine instead of using up local ports.
// The last line, "RESULT ...", is for scripts.
#include <arpa/inet.h>
#include <netdb.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench_http.h"

namespace {

using namespace zmbench;

// Builds one request text in main and lets each connection thread post it in a loop, over a new
// socket every time. PostOnce turns a post into an Outcome, Classify names its kind from the
// reply, and the thread adds it to a Tally of its own, so the threads write to no common state but
// the countdown of scripts. Once they are joined, main merges the tallies and Report sorts the
// latencies. The exit status is 2 for unusable options or an unresolved host, 1 when nothing was
// acknowledged, otherwise 0.
enum class Form { Json, Text };

struct Options {
    std::string host = "127.0.0.1";
    // Zero fails the range check in ParseOptions, so a run that posts has to name a port.
    int port = 0;
    std::string path = "/Zembrel/spool";
    std::string owner = "bench";
    Form form = Form::Json;
    int conns = 16;
    double seconds = 10;
    long count = 0;  // scripts in all; 0: run for `seconds`
    int commands = 100;
    double timeoutSecs = 60;
    bool printScript = false;
};

// The one place that shapes the job script: a typical frame range, task N rendering frame N.
// Both forms describe the same job.
std::string JobScript(Form form, int commands) {
    std::string s;
    if (form == Form::Json) {
        s = "{\"title\": \"bench\", \"subtasks\": [";
        for (int i = 1; i <= commands; ++i) {
            std::string n = std::to_string(i);
            if (i > 1) s += ", ";
            s += "{\"title\": \"frame " + n + "\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"" + n +
                 "\"], \"service\": \"linux\"}]}";
        }
        s += "]}\n";
    } else {
        // Braces delimit the lists here and every task ends its own line, so no separator test is
        // needed as for JSON's commas.
        s = "Job -title {bench} -subtasks {\n";
        for (int i = 1; i <= commands; ++i) {
            std::string n = std::to_string(i);
            s += "    Task -title {frame " + n + "} -cmds { RemoteCmd {render -f " + n +
                 "} -service linux }\n";
        }
        s += "}\n";
    }
    return s;
}

// Percent-encodes every byte except letters, digits and "-_.~". The loop takes bytes as unsigned
// char because isalnum is undefined for negative values and the shift below needs 0 to 255. A
// slash, 0x2F, gives 2 and 15 and so "%2F".
std::string UrlEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The query is appended with "?", so the path option must not bring a query of its own. Main
// prints the same string, which keeps the announced URL equal to the posted one.
std::string Target(const Options& o) {
    return o.path + "?jobOwner=" + UrlEncode(o.owner) + "&blocking=1";
}

std::string BuildRequest(const Options& o, const std::string& script) {
    std::string r = "POST " + Target(o) + " HTTP/1.1\r\n";
    r += "Host: " + o.host + ":" + std::to_string(o.port) + "\r\n";
    r += "User-Agent: zembrel-spool-bench\r\n";
    r += o.form == Form::Json ? "Content-Type: application/json\r\n"
                              : "Content-Type: application/zembrel-spool\r\n";
    // Counts the bytes of the script exactly as appended below; the server relies on it to find
    // the end of the body.
    r += "Content-Length: " + std::to_string(script.size()) + "\r\n";
    r += "Connection: close\r\n\r\n";
    r += script;
    return r;
}

// What one post came to. `kind` is empty for an acknowledged script.
struct Outcome {
    std::string kind;
    std::string sample;  // the start of the reply, for the error listing
    // Stays 0 when no socket could be made; otherwise the time since before the socket call,
    // connecting included.
    double ms = 0;
    // -1 marks a reply without "jid"; Report counts these apart from the real ids.
    long long jid = -1;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a reply into acknowledged (status 200 with "rc": 0) or an error kind.
void Classify(const std::string& reply, Outcome& out) {
    // The raw start is kept for malformed replies; once the status line is understood, the start
    // of the body replaces it.
    out.sample = reply.substr(0, 300);
    int status = 0;
    if (reply.compare(0, 5, "HTTP/") != 0 || sscanf(reply.c_str(), "HTTP/%*s %d", &status) != 1) {
        out.kind = "malformed reply";
        return;
    }
    size_t end = reply.find("\r\n\r\n");
    // Without the blank line that ends the headers the body counts as empty, so a truncated 200
    // reply ends as "HTTP 200 without rc".
    std::string body = end == std::string::npos ? "" : reply.substr(end + 4);
    out.sample = body.substr(0, 200);
    if (status != 200) {
        out.kind = "HTTP " + std::to_string(status);
        return;
    }
    // A plain text search, not a JSON parse: the first "rc": in the body decides. The 5 added
    // below skips those five characters, and strtol skips blanks and stops at the first non-digit,
    // so "rc": 0, reads as 0.
    size_t rc = body.find("\"rc\":");
    if (rc == std::string::npos) {
        out.kind = "HTTP 200 without rc";
        return;
    }
    long code = strtol(body.c_str() + rc + 5, nullptr, 10);
    if (code != 0) {
        out.kind = "HTTP 200 rc " + std::to_string(code);
        return;
    }
    // A missing job id does not undo the acknowledgement; kind stays empty and jid stays -1.
    size_t jid = body.find("\"jid\":");
    if (jid != std::string::npos) out.jid = strtoll(body.c_str() + jid + 6, nullptr, 10);
}

// Makes one post and reports any failure through Outcome::kind, so one bad post never ends the
// thread's loop. The request is only read, which lets all threads share one copy.
Outcome PostOnce(const sockaddr_in& addr, const std::string& request, double timeoutSecs) {
    Outcome out;
    Clock::time_point start = Clock::now();
    Clock::time_point deadline =
        start + std::chrono::microseconds(long(timeoutSecs * 1e6));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.kind = std::string("socket: ") + strerror(errno);
        return out;
    }
    // Closes the socket on every return below, including the one after a failed connect.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        out.kind = std::string("connect: ") + strerror(errno);
        out.ms = MsSince(start);
        return out;
    }
    // The outcome is not judged here: the reply, or its absence, decides it.
    SendAll(fd, request);
    std::string reply;
    // The default value means "not set"; if ReadReply leaves it so, the latency runs to the
    // present moment instead.
    Clock::time_point complete{};
    std::string failure = ReadReply(fd, deadline, reply, complete);
    out.ms = std::chrono::duration<double, std::milli>(
                 (complete == Clock::time_point() ? Clock::now() : complete) - start).count();
    if (reply.empty()) {
        out.kind = failure.empty() ? "closed without reply" : failure;
        return out;
    }
    Classify(reply, out);
    // A reply that looks acknowledged but whose reading ended in a failure becomes an error. A
    // kind already found by Classify is kept, since it says more.
    if (out.kind.empty() && !failure.empty()) out.kind = "reply then " + failure;
    return out;
}

// Every post enters sent and allMs once, and then either ackedMs and jids together or errors.
// Report relies on this when it takes the errors as sent less the size of ackedMs: 100 posts with
// 97 acknowledged make 3 errors.
struct Tally {
    std::vector<double> ackedMs;
    std::vector<double> allMs;
    std::vector<long long> jids;
    ErrorKinds errors;
    long sent = 0;

    void Add(const Outcome& o) {
        ++sent;
        allMs.push_back(o.ms);
        if (o.kind.empty()) {
            ackedMs.push_back(o.ms);
            jids.push_back(o.jid);
            return;
        }
        CountError(errors, o.kind, o.sample);
    }

    void Merge(const Tally& t) {
        sent += t.sent;
        ackedMs.insert(ackedMs.end(), t.ackedMs.begin(), t.ackedMs.end());
        allMs.insert(allMs.end(), t.allMs.begin(), t.allMs.end());
        jids.insert(jids.end(), t.jids.begin(), t.jids.end());
        MergeErrors(errors, t.errors);
    }
};

// A negative value means there is no figure and prints as "-"; Report passes -1 as the maximum of
// an empty list. 12.36 prints as "12.4 ms".
std::string Ms(double v) {
    if (v < 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f ms", v);
    return buf;
}

// Options are applied in order, so a repeated one takes its last value. Text that is no number
// reads as 0, which the checks at the end reject for the port, connections, commands and timeout.
bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], name, value;
        SplitOption(a, name, value);
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = atoi(value.c_str());
        else if (name == "--path") o.path = value;
        else if (name == "--owner") o.owner = value;
        else if (name == "--conns") o.conns = atoi(value.c_str());
        else if (name == "--seconds") o.seconds = atof(value.c_str());
        else if (name == "--count") o.count = atol(value.c_str());
        else if (name == "--commands") o.commands = atoi(value.c_str());
        else if (name == "--timeout") o.timeoutSecs = atof(value.c_str());
        else if (a == "--print-script") o.printScript = true;
        else if (a == "--form=json") o.form = Form::Json;
        else if (a == "--form=text") o.form = Form::Text;
        else {
            fprintf(stderr, "spool_bench: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // Printing the script contacts no server, so only the number of commands matters.
    if (o.printScript) return o.commands > 0;
    if (o.port <= 0 || o.port > 65535 || o.conns < 1 || o.commands < 1 || o.timeoutSecs <= 0 ||
        (o.count <= 0 && o.seconds <= 0)) {
        fprintf(stderr, "spool_bench: needs --port=P; --conns, --commands, --timeout and "
                        "--seconds or --count must be above 0\n");
        return false;
    }
    return true;
}

// Takes the first address found. The AF_INET hint guarantees that it is a sockaddr_in, which the
// fixed-size copy depends on.
bool Resolve(const Options& o, sockaddr_in& addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        fprintf(stderr, "spool_bench: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(rc));
        return false;
    }
    memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    return true;
}

void Report(const Options& o, const Tally& all, double elapsed) {
    std::vector<double> acked = all.ackedMs, every = all.allMs;
    std::sort(acked.begin(), acked.end());
    std::sort(every.begin(), every.end());
    long errors = all.sent - long(acked.size());
    double rate = elapsed > 0 ? double(acked.size()) / elapsed : 0;

    printf("posted %ld scripts in %.2f s\n", all.sent, elapsed);
    printf("acknowledged (rc 0): %zu  %.1f/s  p50 %s  p99 %s  max %s\n", acked.size(), rate,
           Ms(Percentile(acked, 0.50)).c_str(), Ms(Percentile(acked, 0.99)).c_str(),
           Ms(acked.empty() ? -1 : acked.back()).c_str());
    if (!acked.empty()) {
        std::vector<long long> jids = all.jids;
        std::sort(jids.begin(), jids.end());
        // Counted before std::unique, which leaves the tail of the vector unspecified. The sort
        // above is needed too, as unique drops only adjacent duplicates. For ids -1, -1, 7, 7, 8
        // there are 2 missing, unique leaves 3 values, and taking off the one -1 gives 2 distinct.
        long missing = long(std::count(jids.begin(), jids.end(), -1LL));
        long distinct = long(std::unique(jids.begin(), jids.end()) - jids.begin());
        if (missing > 0) --distinct;
        printf("job ids: %ld distinct, %ld replies without one\n", distinct, missing);
    }
    printf("errors: %ld\n", errors);
    for (const auto& [kind, e] : all.errors) {
        printf("  %-28s %8ld   e.g. %s\n", kind.c_str(), e.count, OneLine(e.sample).c_str());
    }
    printf("all replies: p50 %s  p99 %s\n", Ms(Percentile(every, 0.50)).c_str(),
           Ms(Percentile(every, 0.99)).c_str());
    // Drops the three characters of " ms", so that no value in the space-separated RESULT line
    // holds a space.
    auto bare = [](double ms) {
        std::string s = Ms(ms);
        return s == "-" ? s : s.substr(0, s.size() - 3);
    };
    printf("RESULT form=%s conns=%d commands=%d sent=%ld acked=%zu rate=%.1f p50_ms=%s "
           "p99_ms=%s errors=%ld secs=%.2f\n",
           o.form == Form::Json ? "json" : "text", o.conns, o.commands, all.sent, acked.size(),
           rate, bare(Percentile(acked, 0.50)).c_str(), bare(Percentile(acked, 0.99)).c_str(),
           errors, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    const std::string script = JobScript(o.form, o.commands);
    if (o.printScript) {
        fputs(script.c_str(), stdout);
        return 0;
    }
    sockaddr_in addr{};
    if (!Resolve(o, addr)) return 2;
    const std::string request = BuildRequest(o, script);

    printf("spool_bench: %s scripts of %d commands (%zu bytes), %d connections, ",
           o.form == Form::Json ? "JSON" : "text", o.commands, script.size(), o.conns);
    if (o.count > 0) printf("%ld scripts", o.count);
    else printf("%.0f s", o.seconds);
    printf(", http://%s:%d%s\n", o.host.c_str(), o.port, Target(o).c_str());
    fflush(stdout);

    // fetch_sub returns the value before the subtraction: with a count of 3 the threads that see
    // 3, 2 and 1 post, and those that see 0 or less stop. The counter may therefore end below
    // zero.
    std::atomic<long> remaining{o.count};
    // Sized before the first thread starts, because the threads keep references to its elements.
    std::vector<Tally> tallies(size_t(o.conns));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    // Limits only the start of new posts. One already under way is finished, and elapsed, taken
    // after the joins, includes it.
    const Clock::time_point end = start + std::chrono::microseconds(long(o.seconds * 1e6));
    for (int i = 0; i < o.conns; ++i) {
        // The index is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            Tally& mine = tallies[size_t(i)];
            for (;;) {
                if (o.count > 0 ? remaining.fetch_sub(1) <= 0 : Clock::now() >= end) break;
                mine.Add(PostOnce(addr, request, o.timeoutSecs));
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Tally all;
    for (const Tally& t : tallies) all.Merge(t);
    Report(o, all, elapsed);
    return all.ackedMs.empty() ? 1 : 0;
}
