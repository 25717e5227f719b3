// ZmInbox: queueing and taking out under the inbox lock.
#include "engine/ZmInbox.h"

#include <chrono>

#include "engine/VrdRequest.h"

ZmInbox::ZmInbox() = default;

ZmInbox::~ZmInbox()
{
    JxScopedLock guard(lock);
    for (VrdRequest* request : queue) delete request;
}

unsigned long ZmInbox::Put(VrdRequest* request, bool back)
{
    unsigned long length;
    bool wake;
    {
        JxScopedLock guard(lock);
        if (back)
            queue.push_back(request);
        else
            queue.push_front(request);
        length = static_cast<unsigned long>(queue.size());
        wake = NeedsWake();
    }
    // A worker that counted itself waiting is inside the wait by now (the wait lets go of
    // the lock only as it begins), so this signal reaches it.
    if (wake) WakeAfterPut();
    return length;
}

void ZmInbox::spinWhileEmpty(unsigned micros)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (unsigned round = 1; queuedHint.load(std::memory_order_acquire) == 0; ++round) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return;
    }
}

VrdRequest* ZmInbox::Take(uint64_t* left)
{
    const unsigned spin = spinMicros.load(std::memory_order_relaxed);
    if (spin > 0 && queuedHint.load(std::memory_order_acquire) == 0) spinWhileEmpty(spin);
    JxScopedLock guard(lock);
    while (queue.empty()) {
        ++waiting;
        cond.Wait(lock);
        --waiting;
    }
    VrdRequest* request = queue.front();
    queue.pop_front();
    queuedHint.store(queue.size(), std::memory_order_relaxed);
    ++takenCount;
    if (left != nullptr) *left = queue.size();
    return request;
}

unsigned long ZmInbox::Length()
{
    JxScopedLock guard(lock);
    return static_cast<unsigned long>(queue.size());
}

void ZmInbox::Figures(unsigned long* length, uint64_t* taken)
{
    JxScopedLock guard(lock);
    *length = static_cast<unsigned long>(queue.size());
    *taken = takenCount;
}
