// ZmJsonPool: per-thread free lists of small blocks over slabs, with a shared list between
// threads.
#include "foundation/ZmJsonPool.h"

#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define ZM_JSON_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZM_JSON_POOL_OFF 1
#endif
#endif

#ifdef ZM_JSON_POOL_OFF

void* zmJsonPoolAlloc(size_t bytes)
{
    return ::operator new(bytes);
}

void zmJsonPoolFree(void* block, size_t) noexcept
{
    ::operator delete(block);
}

#else

namespace {

constexpr size_t kGrain = 8;
constexpr size_t kClasses = kZmJsonPoolMaxBlock / kGrain;
constexpr size_t kSlabBytes = 64 * 1024;
// A thread's list of given-back blocks goes to the shared list at this length.
constexpr unsigned kBatch = 1024;

// A free block. A chain of blocks moves between a thread and the shared list as one
// batch: its first block links the batches.
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* nextBatch;
};

inline size_t classOf(size_t bytes)
{
    return (bytes + kGrain - 1) / kGrain - 1;
}

inline size_t classBytes(size_t cls)
{
    const size_t bytes = (cls + 1) * kGrain;
    return bytes < sizeof(FreeBlock) ? sizeof(FreeBlock) : bytes;
}

// The shared lists: chains of batches, one lock for all classes (taken once per batch).
struct SharedLists {
    std::mutex lock;
    FreeBlock* batches[kClasses] = {};
};

SharedLists& shared()
{
    // Never destroyed: trees freed during the process's exit still give their blocks back.
    static SharedLists* lists = new SharedLists;
    return *lists;
}

void pushBatch(size_t cls, FreeBlock* chain)
{
    SharedLists& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    chain->nextBatch = s.batches[cls];
    s.batches[cls] = chain;
}

FreeBlock* popBatch(size_t cls)
{
    SharedLists& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    FreeBlock* chain = s.batches[cls];
    if (chain) s.batches[cls] = chain->nextBatch;
    return chain;
}

// Plain data, so that it needs no construction and outlives the thread's destructors.
// Blocks are handed out from `take` and given back onto the end of `given`: a tree freed
// in one walk is reused in the same order, so a new tree fills memory front to back
// instead of jumping through it.
struct ThreadCache {
    FreeBlock* take[kClasses];
    FreeBlock* givenHead[kClasses];
    FreeBlock* givenTail[kClasses];
    unsigned givenCount[kClasses];
    char* slabNext[kClasses];
    char* slabEnd[kClasses];
    bool registered;
    bool gone;  // the cache was handed over at the thread's end
};
thread_local ThreadCache tCache;

// At the thread's end its blocks, and what is left of its slabs, go to the shared list.
struct CacheFlusher {
    bool armed = false;
    ~CacheFlusher()
    {
        ThreadCache& c = tCache;
        for (size_t cls = 0; cls < kClasses; ++cls) {
            const size_t bytes = classBytes(cls);
            while (c.slabNext[cls] && c.slabNext[cls] + bytes <= c.slabEnd[cls]) {
                FreeBlock* block = reinterpret_cast<FreeBlock*>(c.slabNext[cls]);
                c.slabNext[cls] += bytes;
                block->next = c.take[cls];
                c.take[cls] = block;
            }
            if (c.take[cls]) pushBatch(cls, c.take[cls]);
            if (c.givenHead[cls]) pushBatch(cls, c.givenHead[cls]);
            c.take[cls] = c.givenHead[cls] = c.givenTail[cls] = nullptr;
            c.givenCount[cls] = 0;
        }
        c.gone = true;
    }
};
thread_local CacheFlusher tFlusher;

void* carve(ThreadCache& c, size_t cls)
{
    const size_t bytes = classBytes(cls);
    if (!c.slabNext[cls] || c.slabNext[cls] + bytes > c.slabEnd[cls]) {
        char* slab = static_cast<char*>(malloc(kSlabBytes));
        if (!slab) throw std::bad_alloc();
        c.slabNext[cls] = slab;
        c.slabEnd[cls] = slab + kSlabBytes;
    }
    void* block = c.slabNext[cls];
    c.slabNext[cls] += bytes;
    return block;
}

}  // namespace


void* zmJsonPoolAlloc(size_t bytes)
{
    if (bytes == 0) bytes = 1;
    if (bytes > kZmJsonPoolMaxBlock) return ::operator new(bytes);
    const size_t cls = classOf(bytes);
    ThreadCache& c = tCache;
    FreeBlock* block = c.take[cls];
    if (!block) {
        if (c.gone) return ::operator new(classBytes(cls));  // joins the pool when freed
        if (!c.registered) {
            c.registered = true;
            tFlusher.armed = true;  // registers the hand-over at the thread's end
        }
        block = c.givenHead[cls];
        if (block) {
            c.givenHead[cls] = c.givenTail[cls] = nullptr;
            c.givenCount[cls] = 0;
        } else if (!(block = popBatch(cls))) {
            return carve(c, cls);
        }
    }
    c.take[cls] = block->next;
    // The list runs through memory the last tree left cold: fetch the next block's link
    // while this one is being filled.
    if (block->next) __builtin_prefetch(block->next, 1);
    return block;
}

void zmJsonPoolFree(void* block, size_t bytes) noexcept
{
    if (!block) return;
    if (bytes == 0) bytes = 1;
    if (bytes > kZmJsonPoolMaxBlock) {
        ::operator delete(block);
        return;
    }
    const size_t cls = classOf(bytes);
    ThreadCache& c = tCache;
    FreeBlock* b = static_cast<FreeBlock*>(block);
    b->next = nullptr;
    if (c.gone) {
        pushBatch(cls, b);
        return;
    }
    if (!c.registered) {
        // A thread that only frees trees made elsewhere hands its blocks over too.
        c.registered = true;
        tFlusher.armed = true;
    }
    if (c.givenTail[cls])
        c.givenTail[cls]->next = b;
    else
        c.givenHead[cls] = b;
    c.givenTail[cls] = b;
    if (++c.givenCount[cls] == kBatch) {
        pushBatch(cls, c.givenHead[cls]);
        c.givenHead[cls] = c.givenTail[cls] = nullptr;
        c.givenCount[cls] = 0;
    }
}

#endif
