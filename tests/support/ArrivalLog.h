// The texts of the requests a test's stand-in handler was given, in arrival order, and a
// way to take all that arrived before now without missing what is still in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"

namespace zmtest {

class ArrivalLog {
public:
    // Called from the handler's thread; a text of the marker begins with its path.
    void Push(std::string text)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        texts_.push_back(std::move(text));
        changed_.notify_all();
    }

    // Queues a "/marker" request to handler behind everything queued before it and waits
    // (at most secs) until it arrived: the texts before it.
    std::vector<std::string> Take(VrdHandler& handler, int secs = 20)
    {
        handler.QueueRequest(new VrdRequest("/marker", nullptr, 0.0, nullptr), true);
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::seconds(secs), [&] {
            return !texts_.empty() && texts_.back().rfind("/marker", 0) == 0;
        });
        std::vector<std::string> out;
        out.swap(texts_);
        if (!out.empty() && out.back().rfind("/marker", 0) == 0) out.pop_back();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

}  // namespace zmtest
