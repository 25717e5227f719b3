// Thread start with explicit stack size, the registry of started threads, and the signal
// mask every engine thread runs with.
#include "foundation/JxThread.h"

#include <algorithm>
#include <csignal>

#include "foundation/ZmLog.h"

namespace {

// Unlocked: only the start-up and main-loop code start and forget threads.
std::vector<uint64_t>& Registry() {
    // Allocated once and never freed, so the registry stays usable while static objects are
    // destroyed at exit.
    static std::vector<uint64_t>* registry = new std::vector<uint64_t>;
    return *registry;
}

}  // namespace

void JxBlockThreadSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGQUIT, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU}) {
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void* JxThreadTrampoline(void* arg) {
    JxThread* record = static_cast<JxThread*>(arg);
    // Done before the entry runs, so the entry and any thread it creates in turn start with these
    // signals blocked.
    JxBlockThreadSignals();
    return record->entry(record->argument);
}

int JxThreadStart(JxThread* record, void* (*entry)(void*), void* argument, unsigned stackMiB) {
    // Both fields are set before pthread_create, because the new thread may read them before that
    // call returns.
    record->argument = argument;
    record->entry = entry;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // A stack of 8 MiB gives 8388608 bytes; a size that pthread refuses skips the creation and is
    // returned as the error.
    int rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stackMiB) * 1048576u);
    if (rc == 0) rc = pthread_create(&record->thread, &attr, JxThreadTrampoline, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        zmLogLastError(kZmLogSevere, rc, "cannot start a thread with a %u MiB stack", stackMiB);
        return rc;
    }
    Registry().push_back(static_cast<uint64_t>(record->thread));
    return 0;
}

void JxThreadForget(JxThread* record) {
    std::vector<uint64_t>& registry = Registry();
    uint64_t id = static_cast<uint64_t>(record->thread);
    // Erase-remove drops each equal id and leaves the registry unchanged when there is none.
    registry.erase(std::remove(registry.begin(), registry.end(), id), registry.end());
}

std::vector<uint64_t> JxThreadRegistry() { return Registry(); }
