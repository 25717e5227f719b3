// A handler's inbox: the requests waiting for one handler, in queue order.
//
// One inbox per handler, built and destroyed with it. Any thread may queue; the handler's
// workers take entries from the front. The inbox lock (spin count 300) guards the queue, the
// taken count and the count of waiting workers; it is taken on its own, or while no other
// engine lock is held except the log lock inside it. A null entry is a wake-up without work.
// A queueing signals only when a worker waits, and after letting go of the lock, so that the
// woken worker does not find the lock still held and sleep again on it. An inbox whose one
// consumer is fed in bursts by a thread holding the job-set lock (the state recorder) may
// let its workers spin a few microseconds on an empty queue before they sleep: a queueing
// that finds no worker asleep makes no wake-up call, which costs the queueing thread more
// than the work it hands over.
//
// Queued requests belong to the inbox until a worker takes them out; destroying an inbox
// frees the requests still queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "foundation/JxCondVar.h"
#include "foundation/JxMutex.h"

class VrdRequest;

class ZmInbox : private JxUncopyable {
public:
    ZmInbox();
    ~ZmInbox() override;

    // Puts the entry at the back (or the front) and wakes one waiting worker. Returns the
    // length after the insertion.
    unsigned long Put(VrdRequest* request, bool back) EXCLUDES(lock);
    // Waits while the queue is empty, then takes the front entry and counts it as taken;
    // *left receives the number of entries still queued.
    VrdRequest* Take(uint64_t* left) EXCLUDES(lock);
    // From now on a worker finding the queue empty watches it for up to `micros` before it
    // sleeps; 0 (the default) sleeps at once.
    void SetSpinBeforeWait(unsigned micros) { spinMicros.store(micros, std::memory_order_relaxed); }
    // The queue length, read under the lock.
    unsigned long Length() EXCLUDES(lock);
    // The queue length and the taken count, read together under the lock.
    void Figures(unsigned long* length, uint64_t* taken) EXCLUDES(lock);

    // For compound operations of the owning handler; hold `lock` while touching these. One
    // that queues by hand calls WakeAfterPut after letting go of the lock when
    // NeedsWake() was true while it held it.
    bool NeedsWake() REQUIRES(lock)
    {
        queuedHint.store(queue.size(), std::memory_order_release);
        return waiting > 0;
    }
    void WakeAfterPut() { cond.Signal(); }

    JxMutex lock{300};
    JxCondVar cond;
    std::deque<VrdRequest*> queue GUARDED_BY(lock);
    uint64_t takenCount GUARDED_BY(lock) = 0;  // entries taken out, null wake-ups included
    unsigned waiting GUARDED_BY(lock) = 0;     // workers inside Take's wait

private:
    // Watches queuedHint until it is not 0 or `micros` have passed.
    void spinWhileEmpty(unsigned micros);

    std::atomic<unsigned> spinMicros{0};
    // The queue length as last set under the lock, for the spin outside it.
    std::atomic<size_t> queuedHint{0};
};
