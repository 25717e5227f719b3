// ZmInbox: queueing and taking out under the inbox lock.
#include "engine/ZmInbox.h"

#include "engine/VrdRequest.h"

ZmInbox::ZmInbox() = default;

ZmInbox::~ZmInbox()
{
    JxScopedLock guard(lock);
    for (VrdRequest* request : queue) delete request;
}

unsigned long ZmInbox::Put(VrdRequest* request, bool back)
{
    JxScopedLock guard(lock);
    if (back)
        queue.push_back(request);
    else
        queue.push_front(request);
    cond.Signal();
    return static_cast<unsigned long>(queue.size());
}

VrdRequest* ZmInbox::Take(uint64_t* left)
{
    JxScopedLock guard(lock);
    while (queue.empty()) cond.Wait(lock);
    VrdRequest* request = queue.front();
    queue.pop_front();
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
