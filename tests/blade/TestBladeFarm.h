// TestBladeFarm: runs test blades (TestBlade.h) on one epoll loop over non-blocking
// loopback or remote connections: one blade with real commands, or N with simulated ones.
// Each blade has two channels, each with at most one request under way. A farm of one blade
// with real commands also serves its control interface on its "lp" (TestBladeControl.h). Every "nextcmd"
// poll's latency (request start to whole reply) is recorded. One thread runs Run(); Stop()
// may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TestBlade.h"
#include "TestBladeEventLog.h"

namespace testblade {

class TestBladeFarm {
public:
    explicit TestBladeFarm(const TestBladeOptions& options);
    ~TestBladeFarm();
    TestBladeFarm(const TestBladeFarm&) = delete;
    TestBladeFarm& operator=(const TestBladeFarm&) = delete;

    // Runs until the duration has passed or Stop(); returns 0, or an error number when the
    // engine address or the loop cannot be set up.
    int Run();
    void Stop() { stop_ = true; }

    size_t BladeCount() const { return blades_.size(); }
    // Commands running or held and exits not yet acknowledged, over all blades, as of the
    // loop's last pass; any thread.
    size_t BusyCount() const { return busy_; }
    TestBlade& Blade(size_t i) { return *blades_[i]; }
    // Milliseconds of each answered "nextcmd", in answer order; read after Run().
    const std::vector<double>& PollLatencies() const { return latencies_; }

private:
    struct Conn {
        int fd = -1;
        RequestKind kind = RequestKind::Config;
        std::string out;
        size_t sent = 0;
        std::string in;
        double started = 0;
        double deadline = 0;
    };

    void begin(size_t slot, Outgoing&& request, double now);
    void onEvent(size_t slot, unsigned events, double now);
    void complete(size_t slot, bool ok, const HttpReply& reply, double now);
    void openListener();
    void answerBladeRequest();

    TestBladeOptions options_;
    TestBladeEventLog eventLog_;
    std::vector<std::unique_ptr<TestBlade>> blades_;
    std::vector<Conn> conns_;  // blade i: work at 2i, report at 2i+1
    std::vector<double> latencies_;
    sockaddr_in engine_{};
    int epoll_ = -1;
    int listen_ = -1;  // the blade's own port ("lp"), real commands only
    std::atomic<bool> stop_{false};
    std::atomic<size_t> busy_{0};
};

// Seconds since the epoch, with microseconds.
double NowSecs();

}  // namespace testblade
