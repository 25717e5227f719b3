// Test blades of real commands on threads of their own, for tests that run a real engine,
// and the polling wait those tests share.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "TestBladeFarm.h"

namespace testblade {

// Polls `done` every 100 ms for at most `secs` seconds; whether it came true.
inline bool WaitUntil(const std::function<bool()>& done, double secs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// One farm run on a thread from construction until Stop(). Destroying it also kills the
// commands its blades still run, without reporting them.
class BladeThread {
public:
    explicit BladeThread(const TestBladeOptions& options) : farm_(options)
    {
        thread_ = std::thread([this] { rc_ = farm_.Run(); });
    }
    ~BladeThread() { Stop(); }
    BladeThread(const BladeThread&) = delete;
    BladeThread& operator=(const BladeThread&) = delete;

    void Stop()
    {
        farm_.Stop();
        if (thread_.joinable()) thread_.join();
    }
    // Any thread.
    size_t busy() const { return farm_.BusyCount(); }
    // Read after Stop().
    TestBlade& blade() { return farm_.Blade(0); }
    int rc() const { return rc_; }

private:
    TestBladeFarm farm_;
    std::thread thread_;
    int rc_ = -1;
};

}  // namespace testblade
