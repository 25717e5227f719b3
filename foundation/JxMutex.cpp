// JxMutex: spin briefly on trylock before blocking.
#include "foundation/JxMutex.h"

// Tries the pthread mutex up to spinCount_ times, then blocks; a count of zero or less goes
// straight to blocking.
JxMutex::JxMutex(int32_t spinCount) : spinCount_(spinCount) {
    pthread_mutex_init(&mutex_, nullptr);
}

JxMutex::~JxMutex() { pthread_mutex_destroy(&mutex_); }

void JxMutex::Lock() {
    for (int32_t i = 0; i < spinCount_; ++i) {
        if (pthread_mutex_trylock(&mutex_) == 0) return;
    }
    pthread_mutex_lock(&mutex_);
}

void JxMutex::Unlock() { pthread_mutex_unlock(&mutex_); }
