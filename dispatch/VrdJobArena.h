// VrdJobArena: the memory of live job records, handed out from large chunks in slots of
// one size. A dispatch pass reads a few lines of every loaded job; records that sit side
// by side in a few chunks, instead of between their commands and tasks all over the heap,
// keep those reads within far fewer pages (and huge pages where the kernel gives them), so
// a pass over a large queue waits less for address translation and memory.
//
// Slots of freed records are reused; chunks are kept for the life of the process. Under
// the address and thread sanitizers records come from the global allocator, so that the
// sanitizers see each one. Thread-safe.
#pragma once

#include <cstddef>

class VrdJobArena {
public:
    // A slot of `size` bytes (every call passes the same size) on a cache line; null only
    // when the system is out of memory.
    static void* Allocate(size_t size);
    // Takes back a slot of Allocate (null is ignored).
    static void Free(void* slot);
    // The bytes of the chunks mapped so far (0 under the sanitizers: the global allocator's).
    static size_t BytesReserved();
};
