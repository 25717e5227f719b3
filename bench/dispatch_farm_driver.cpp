// dispatch_farm_driver: the test blade's farm of simulated blades (tests/blade, TestBladeFarm)
// run in one-second slices, so that a measured window can be cut out of a longer run:
//
//  1. warm-up: at least --warmup seconds, and until the engine's blade registry
//     ("bladeTrack") has fewer than --settled requests waiting (every new blade's first
//     record is written at once, one database call each), at most --warmup-max seconds;
//  2. the window: --measure seconds. Between slices it reads the inbox lengths of
//     "assigner", "stateRecorder", "bladeTrack" and "assignerReply" from
//     "/Zembrel/ctrl?q=status&qlen=1" and keeps the largest.
//
// Every other option is the test blade's own (zembrel-test-blade --help). Prints
// "WINDOW from=..." when the window opens and, at its end, one line "RESULT from=... to=...
// warmup=... polls=... p50_ms=... p99_ms=... max_<inbox>=...": the window's epoch seconds,
// and the latency (request start to whole reply) of each "nextcmd" answered in it, dispatch
// or refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TestBladeFarm.h"

namespace {

constexpr const char* kInboxes[] = {"assigner", "stateRecorder", "bladeTrack", "assignerReply"};

testblade::TestBladeFarm* g_farm = nullptr;
volatile sig_atomic_t g_stopped = 0;

void OnSignal(int)
{
    g_stopped = 1;
    if (g_farm != nullptr) g_farm->Stop();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The status reply of the engine, or empty; a blocking GET with a 2 s timeout.
std::string FetchStatus(const std::string& host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /Zembrel/ctrl?q=status&qlen=1&enumt=0 HTTP/1.1\r\nHost: " +
                                    host + "\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[16384];
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return reply;
}

// The "qlen" of the named inbox in a status reply; -1 when it is not there.
long InboxLength(const std::string& status, const char* name)
{
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    const size_t q = status.find("\"qlen\":", at + key.size());
    if (q == std::string::npos) return -1;
    return strtol(status.c_str() + q + 7, nullptr, 10);
}

// Takes "--name=value" of the driver's own options out of argv.
bool TakeOption(std::vector<char*>& args, const char* name, double* value)
{
    const std::string prefix = std::string("--") + name + "=";
    for (size_t i = 1; i < args.size(); ++i) {
        if (strncmp(args[i], prefix.c_str(), prefix.size()) != 0) continue;
        char* end = nullptr;
        *value = strtod(args[i] + prefix.size(), &end);
        const bool ok = end != args[i] + prefix.size() && *end == '\0' && *value >= 0;
        args.erase(args.begin() + static_cast<long>(i));
        return ok;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    double warmup = 10, warmupMax = 300, measure = 20, settled = 100;
    std::vector<char*> args(argv, argv + argc);
    if (!TakeOption(args, "warmup", &warmup) || !TakeOption(args, "warmup-max", &warmupMax) ||
        !TakeOption(args, "measure", &measure) || !TakeOption(args, "settled", &settled)) {
        fprintf(stderr,
                "dispatch_farm_driver: bad --warmup, --warmup-max, --measure or --settled\n");
        return 2;
    }
    testblade::TestBladeOptions options;
    std::string error;
    if (!testblade::ParseTestBladeOptions(static_cast<int>(args.size()), args.data(), options,
                                          error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    options.duration = 1;  // one slice per Run()
    testblade::TestBladeFarm farm(options);
    g_farm = &farm;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto slice = [&]() {
        if (farm.Run() != 0) {
            fprintf(stderr, "dispatch_farm_driver: cannot reach %s:%d\n", options.host.c_str(),
                    options.port);
            exit(1);
        }
    };
    const double begun = testblade::NowSecs();
    for (;;) {
        slice();
        if (g_stopped) return 1;
        const double waited = testblade::NowSecs() - begun;
        if (waited < warmup) continue;
        const long waiting = InboxLength(FetchStatus(options.host, options.port), "bladeTrack");
        if ((waiting >= 0 && waiting < settled) || waited >= warmupMax) break;
    }
    const double from = testblade::NowSecs();
    const size_t first = farm.PollLatencies().size();
    printf("WINDOW from=%.3f\n", from);
    fflush(stdout);
    std::map<std::string, long> largest;
    while (testblade::NowSecs() - from < measure && !g_stopped) {
        slice();
        const std::string status = FetchStatus(options.host, options.port);
        for (const char* name : kInboxes)
            largest[name] = std::max(largest[name], InboxLength(status, name));
    }
    const double to = testblade::NowSecs();
    const std::vector<double>& all = farm.PollLatencies();
    const std::vector<double> window(all.begin() + static_cast<long>(first), all.end());
    printf("RESULT from=%.3f to=%.3f warmup=%.1f polls=%zu p50_ms=%.3f p99_ms=%.3f", from, to,
           from - begun, window.size(), Percentile(window, 0.5), Percentile(window, 0.99));
    for (const char* name : kInboxes) printf(" max_%s=%ld", name, largest[name]);
    printf("\n");
    return 0;
}
