// A condition variable used with a locked JxMutex. Lives as long as its owner; any thread may
// signal it; Wait must be called with the mutex locked by the caller.
#pragma once

#include "foundation/JxMutex.h"

class JxCondVar : private JxUncopyable {
public:
    JxCondVar();
    ~JxCondVar() override;

    // Releases the mutex while waiting and holds it again on return (spurious wake-ups are
    // possible: callers re-test their condition).
    void Wait(JxMutex& mutex) REQUIRES(mutex);
    // Wakes one waiter.
    void Signal();

private:
    pthread_cond_t cond_;
};
