// Thread primitives: an uncopyable base, a mutex that spins briefly before it blocks, and a
// scope guard. A JxMutex lives as long as its owner and is never copied; which lock guards
// what, and the order of taking them, is stated by each owner.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "foundation/JxThreadSafety.h"

class JxUncopyable {
public:
    JxUncopyable() = default;
    virtual ~JxUncopyable() = default;
    JxUncopyable(const JxUncopyable&) = delete;
    JxUncopyable& operator=(const JxUncopyable&) = delete;
};

// Lock: with a spin count n > 0, up to n non-blocking attempts before blocking; n = 0 blocks
// at once. The engine uses 300 for nearly every lock, 0 for a worker's own status lock.
// Not recursive, no error checking.
class CAPABILITY("mutex") JxMutex : public JxUncopyable {
public:
    explicit JxMutex(int32_t spinCount = 300);
    ~JxMutex() override;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    pthread_mutex_t* Native() { return &mutex_; }
    int32_t SpinCount() const { return spinCount_; }

private:
    pthread_mutex_t mutex_;
    int32_t spinCount_;
};

// Locks on construction, unlocks on destruction.
class SCOPED_CAPABILITY JxScopedLock {
public:
    explicit JxScopedLock(JxMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    explicit JxScopedLock(JxMutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex_->Lock(); }
    ~JxScopedLock() RELEASE() { mutex_->Unlock(); }
    JxScopedLock(const JxScopedLock&) = delete;
    JxScopedLock& operator=(const JxScopedLock&) = delete;

private:
    JxMutex* mutex_;
};
