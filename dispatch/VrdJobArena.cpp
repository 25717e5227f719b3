#include "dispatch/VrdJobArena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZM_JOB_ARENA_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZM_JOB_ARENA_OFF 1
#endif
#endif

namespace {

constexpr size_t kLine = 64;

#ifndef ZM_JOB_ARENA_OFF
// One huge page, so that a chunk the kernel backs with one costs one translation entry.
constexpr size_t kChunkBytes = size_t{2} << 20;

struct FreeSlot {
    FreeSlot* next;
};

std::mutex& arenaLock()
{
    static std::mutex lock;
    return lock;
}

FreeSlot* freeSlots = nullptr;
size_t reservedBytes = 0;
char* chunkNext = nullptr;  // the current chunk's first unused byte
char* chunkEnd = nullptr;
#endif

#ifndef ZM_JOB_ARENA_OFF
// A chunk on a huge-page boundary: the mapping is made one chunk longer and trimmed, since
// the kernel can back only an aligned range with a huge page.
char* mapChunk()
{
    const size_t span = 2 * kChunkBytes;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* const from = static_cast<char*>(mapped);
    const uintptr_t at = reinterpret_cast<uintptr_t>(from);
    char* const chunk = from + ((kChunkBytes - at % kChunkBytes) % kChunkBytes);
    if (chunk > from) munmap(from, static_cast<size_t>(chunk - from));
    char* const tail = chunk + kChunkBytes;
    if (tail < from + span) munmap(tail, static_cast<size_t>(from + span - tail));
    // Only advice: without huge pages the records still share pages.
    (void)madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
    return chunk;
}
#endif

size_t slotBytes(size_t size)
{
    return (size + kLine - 1) / kLine * kLine;
}

}  // namespace

void* VrdJobArena::Allocate(size_t size)
{
#ifdef ZM_JOB_ARENA_OFF
    return ::operator new(slotBytes(size), std::align_val_t(kLine), std::nothrow);
#else
    const size_t bytes = slotBytes(size);
    std::lock_guard<std::mutex> hold(arenaLock());
    if (freeSlots != nullptr) {
        FreeSlot* slot = freeSlots;
        freeSlots = slot->next;
        return slot;
    }
    if (chunkNext == nullptr || static_cast<size_t>(chunkEnd - chunkNext) < bytes) {
        char* chunk = mapChunk();
        if (chunk == nullptr) return nullptr;
        chunkNext = chunk;
        chunkEnd = chunk + kChunkBytes;
        reservedBytes += kChunkBytes;
    }
    void* slot = chunkNext;
    chunkNext += bytes;
    return slot;
#endif
}

void VrdJobArena::Free(void* slot)
{
    if (slot == nullptr) return;
#ifdef ZM_JOB_ARENA_OFF
    ::operator delete(slot, std::align_val_t(kLine));
#else
    std::lock_guard<std::mutex> hold(arenaLock());
    FreeSlot* freed = static_cast<FreeSlot*>(slot);
    freed->next = freeSlots;
    freeSlots = freed;
#endif
}

size_t VrdJobArena::BytesReserved()
{
#ifdef ZM_JOB_ARENA_OFF
    return 0;
#else
    std::lock_guard<std::mutex> hold(arenaLock());
    return reservedBytes;
#endif
}
