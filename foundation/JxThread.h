// Starting threads: every engine thread is started here, with an explicit stack size and the
// process signals (HUP, QUIT, INT, TERM, USR1, USR2, XCPU) blocked, so that they reach the
// main thread. The registry of started threads has no lock: threads are started and forgotten
// only from the engine's start-up and main-loop code, one thread at a time.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <vector>

// The record of one started thread. Allocated and owned by the caller; it must outlive the
// thread (the trampoline reads it when the thread begins).
struct JxThread {
    void* argument = nullptr;
    void* (*entry)(void*) = nullptr;
    pthread_t thread{};
};

// Starts a joinable thread running entry(argument) with a stack of stackMiB MiB (below 2048).
// Returns 0, or the error number when the thread could not be created (logged at "SEVERE";
// the record is then not registered).
int JxThreadStart(JxThread* record, void* (*entry)(void*), void* argument, unsigned stackMiB);

// Removes every registry entry equal to the record's thread id.
void JxThreadForget(JxThread* record);

// The first function of every started thread.
void* JxThreadTrampoline(void* record);

// Blocks the seven process signals in the calling thread.
void JxBlockThreadSignals();

// A copy of the registry of started thread ids (for tests and diagnostics).
std::vector<uint64_t> JxThreadRegistry();
