// VrdRequestPool: per-thread free lists of request blocks with a bounded shared list.
#include "engine/VrdRequestPool.h"

#include <atomic>
#include <mutex>
#include <new>

#include "engine/VrdRequest.h"

#if defined(__SANITIZE_ADDRESS__)
#define VRD_REQUEST_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRD_REQUEST_POOL_OFF 1
#endif
#endif

#ifdef VRD_REQUEST_POOL_OFF

void* vrdRequestPoolAlloc(size_t bytes)
{
    return ::operator new(bytes);
}

void vrdRequestPoolFree(void* block, size_t) noexcept
{
    ::operator delete(block);
}

#else

namespace {

constexpr size_t kBlockBytes = sizeof(VrdRequest);
// A thread's list of given-back blocks goes to the shared list at this length.
constexpr unsigned kBatch = 256;
// Batches the shared list keeps (about 16,000 requests); more are freed.
constexpr unsigned kMaxSharedBatches = 64;

// A free block; the first block of a batch links the batches.
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* nextBatch;
};
static_assert(kBlockBytes >= sizeof(FreeBlock));

struct SharedList {
    std::mutex lock;
    FreeBlock* batches = nullptr;
    // Written under the lock; read without it only to skip taking the lock for nothing.
    std::atomic<unsigned> count{0};
};

SharedList& shared()
{
    // Never destroyed: requests deleted during the process's exit still give their blocks
    // back.
    static SharedList* list = new SharedList;
    return *list;
}

void freeChain(FreeBlock* chain)
{
    while (chain != nullptr) {
        FreeBlock* next = chain->next;
        ::operator delete(chain);
        chain = next;
    }
}

void pushBatch(FreeBlock* chain)
{
    SharedList& s = shared();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        const unsigned count = s.count.load(std::memory_order_relaxed);
        if (count < kMaxSharedBatches) {
            chain->nextBatch = s.batches;
            s.batches = chain;
            s.count.store(count + 1, std::memory_order_relaxed);
            return;
        }
    }
    freeChain(chain);
}

FreeBlock* popBatch()
{
    SharedList& s = shared();
    // A thread that only makes requests finds the list empty most of the time.
    if (s.count.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard<std::mutex> hold(s.lock);
    FreeBlock* chain = s.batches;
    if (chain != nullptr) {
        s.batches = chain->nextBatch;
        s.count.store(s.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    return chain;
}

// Plain data, so that it needs no construction and outlives the thread's destructors.
struct ThreadCache {
    FreeBlock* take;
    FreeBlock* given;
    unsigned givenCount;
    bool registered;
    bool gone;  // handed over at the thread's end: blocks go straight to operator delete
};
thread_local ThreadCache tCache;

// At the thread's end its blocks go to the shared list.
struct CacheFlusher {
    bool armed = false;
    ~CacheFlusher()
    {
        ThreadCache& c = tCache;
        if (c.take != nullptr) pushBatch(c.take);
        if (c.given != nullptr) pushBatch(c.given);
        c.take = c.given = nullptr;
        c.givenCount = 0;
        c.gone = true;
    }
};
thread_local CacheFlusher tFlusher;

}  // namespace

void* vrdRequestPoolAlloc(size_t bytes)
{
    if (bytes != kBlockBytes) return ::operator new(bytes);
    ThreadCache& c = tCache;
    if (c.gone) return ::operator new(bytes);
    if (!c.registered) {
        c.registered = true;
        tFlusher.armed = true;  // the first touch registers the flusher's destructor
    }
    // A block this thread gave back last is likely still in its cache: a request made and
    // freed on one thread reuses it at once.
    FreeBlock* block = c.given;
    if (block != nullptr) {
        c.given = block->next;
        --c.givenCount;
        return block;
    }
    block = c.take;
    if (block == nullptr) block = popBatch();
    if (block == nullptr) return ::operator new(bytes);
    c.take = block->next;
    // A batch from another thread is cold: fetch the next block's link while this one fills.
    if (c.take != nullptr) __builtin_prefetch(c.take, 1);
    return block;
}

void vrdRequestPoolFree(void* pointer, size_t bytes) noexcept
{
    if (pointer == nullptr) return;
    ThreadCache& c = tCache;
    if (bytes != kBlockBytes || c.gone) {
        ::operator delete(pointer);
        return;
    }
    if (!c.registered) {
        c.registered = true;
        tFlusher.armed = true;
    }
    auto* block = static_cast<FreeBlock*>(pointer);
    block->next = c.given;
    c.given = block;
    if (++c.givenCount >= kBatch) {
        FreeBlock* batch = c.given;
        c.given = nullptr;
        c.givenCount = 0;
        pushBatch(batch);
    }
}

#endif
