// zembrel-test-blade: a blade (or N simulated ones) serving a running engine, for tests and
// the dispatch benchmark. Prints a latency summary of its work requests at the end.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "TestBladeFarm.h"

namespace {

testblade::TestBladeFarm* g_farm = nullptr;

void OnSignal(int) { g_farm->Stop(); }

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    testblade::TestBladeOptions options;
    std::string error;
    if (!testblade::ParseTestBladeOptions(argc, argv, options, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    testblade::TestBladeFarm farm(options);
    g_farm = &farm;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const int rc = farm.Run();
    if (rc != 0) {
        fprintf(stderr, "zembrel-test-blade: cannot reach %s:%d (%d)\n", options.host.c_str(),
                options.port, rc);
        return 1;
    }
    const std::vector<double>& lat = farm.PollLatencies();
    printf("polls %zu p50 %.3f ms p99 %.3f ms\n", lat.size(), Percentile(lat, 0.5),
           Percentile(lat, 0.99));
    return 0;
}
