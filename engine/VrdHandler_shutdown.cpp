// VrdHandler: emptying the inboxes and stopping the workers at shutdown.
#include <unistd.h>

#include <cstdio>

#include "engine/VrdHandler.h"
#include "foundation/ZmLog.h"

namespace {

// Waits for the handlers' inboxes to empty, then wakes the workers so that they can end. Both
// steps poll and give up after a fixed number of passes: about 9.9 s for draining, 90 ms for
// stopping.
constexpr int kDrainPasses = 99;
constexpr useconds_t kDrainPause = 100000;
constexpr int kClearPasses = 9;
constexpr useconds_t kClearPause = 10000;

}  // namespace

void VrdHandler::DrainQueues()
{
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        unsigned long pending = 0;
        for (VrdHandler* handler : s_AllHandlers) pending += handler->inbox.Length();
        // Only inbox lengths count; a request already taken by a worker may still be running.
        if (pending == 0) break;
        zmLog(kZmLogDebug, "draining events: %d", static_cast<int>(pending));
        usleep(kDrainPause);
    }
    fflush(stdout);
}

void VrdHandler::ClearThreads()
{
    // Cleared before the null requests go out, so a worker woken by one finds the flag already
    // false.
    s_AppRunning.store(false);
    for (int pass = 0; pass < kClearPasses; ++pass) {
        int woken = 0;
        for (VrdHandler* handler : s_AllHandlers) {
            // Read afresh in each pass, so later passes wake only as many as are still live.
            int live = handler->liveThreads.load();
            for (int i = 0; i < live; ++i) handler->QueueRequest(nullptr, false);
            woken += live;
        }
        if (woken == 0) break;
        usleep(kClearPause);
    }
}
