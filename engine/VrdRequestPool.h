// VrdRequestPool: the memory of VrdRequest objects, kept for reuse.
//
// Every state change makes requests (its state SQL, the "/monitor" activity lines) that
// another thread deletes; through malloc each one was a cross-thread free and the two
// threads fought over the allocator's lock. Each thread keeps its own list of free blocks;
// a block freed on another thread joins that thread's list, a list grown to a batch goes
// to a shared list (one lock per batch) and a thread whose list is empty takes a batch
// from it before it allocates. A thread reuses first the block it gave back last, while that
// block is still in its cache. The shared list keeps a bounded number of batches and
// frees the rest, so a backlog once drained does not stay held. Only the memory is
// reused: every request is constructed anew in its block.
//
// Under AddressSanitizer every block is its own operator new, so use-after-free stays
// visible.
#pragma once

#include <cstddef>

// A block of `bytes` for a VrdRequest; blocks of another size come from operator new.
void* vrdRequestPoolAlloc(size_t bytes);
// Gives back a block of vrdRequestPoolAlloc with the same `bytes`.
void vrdRequestPoolFree(void* block, size_t bytes) noexcept;
