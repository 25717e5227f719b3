// JxCondVar: a thin wrapper over pthread_cond_t.
#include "foundation/JxCondVar.h"

// Forwards to one pthread condition variable with default attributes; Wait passes on the JxMutex's
// native handle.
JxCondVar::JxCondVar() { pthread_cond_init(&cond_, nullptr); }

JxCondVar::~JxCondVar() { pthread_cond_destroy(&cond_); }

void JxCondVar::Wait(JxMutex& mutex) { pthread_cond_wait(&cond_, mutex.Native()); }

void JxCondVar::Signal() { pthread_cond_signal(&cond_); }
