// A handler's inbox: the requests waiting for one handler, in queue order.
//
// One inbox per handler, built and destroyed with it. Any thread may queue; the handler's
// workers take entries from the front. The inbox lock (spin count 300) guards the queue and
// the taken count; it is taken on its own, or while no other engine lock is held except the
// log lock inside it. A null entry is a wake-up without work.
//
// Queued requests belong to the inbox until a worker takes them out; destroying an inbox
// frees the requests still queued.
#pragma once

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
    // The queue length, read under the lock.
    unsigned long Length() EXCLUDES(lock);
    // The queue length and the taken count, read together under the lock.
    void Figures(unsigned long* length, uint64_t* taken) EXCLUDES(lock);

    // For compound operations of the owning handler; hold `lock` while touching these.
    JxMutex lock{300};
    JxCondVar cond;
    std::deque<VrdRequest*> queue GUARDED_BY(lock);
    uint64_t takenCount GUARDED_BY(lock) = 0;  // entries taken out, null wake-ups included
};
