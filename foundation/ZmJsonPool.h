// ZmJsonPool: the small-block pool behind JSON value trees (the values and the nodes of
// their dictionaries).
//
// A parse makes a few blocks per value and freeing the tree gives them all back; through
// malloc that churn was half the cost of a parse-and-free cycle. Blocks come in size
// classes of 8 bytes up to kZmJsonPoolMaxBlock; each thread keeps a free list per class
// and carves new blocks from slabs of its own. A block may be freed on any thread: it
// joins that thread's list, a list grown past its limit hands a batch to a shared list
// (one lock per batch), and a thread takes from the shared list before it carves. So the
// pool holds at most about the largest number of blocks alive at once, plus the per-thread
// limits; slabs are kept for reuse, never given back. A thread's blocks go to the shared
// list when it ends.
//
// Under AddressSanitizer every block is its own operator new, so use-after-free and leaks
// in trees stay visible.
#pragma once

#include <cstddef>
#include <new>

constexpr size_t kZmJsonPoolMaxBlock = 128;

// A block of `bytes`, aligned to 8 bytes; requests above kZmJsonPoolMaxBlock go to operator
// new. Throws std::bad_alloc as operator new does.
void* zmJsonPoolAlloc(size_t bytes);
// Gives back a block of zmJsonPoolAlloc with the same `bytes`.
void zmJsonPoolFree(void* block, size_t bytes) noexcept;

// A std::allocator stand-in on the pool: single objects from the pool, arrays from
// operator new.
template <class T>
struct ZmJsonPoolAllocator {
    using value_type = T;

    ZmJsonPoolAllocator() noexcept = default;
    template <class U>
    ZmJsonPoolAllocator(const ZmJsonPoolAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n == 1 && sizeof(T) <= kZmJsonPoolMaxBlock && alignof(T) <= 8)
            return static_cast<T*>(zmJsonPoolAlloc(sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1 && sizeof(T) <= kZmJsonPoolMaxBlock && alignof(T) <= 8)
            zmJsonPoolFree(p, sizeof(T));
        else
            ::operator delete(p);
    }

    template <class U>
    bool operator==(const ZmJsonPoolAllocator<U>&) const noexcept
    {
        return true;
    }
};
