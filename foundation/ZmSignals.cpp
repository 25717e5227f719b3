// Process signal set-up: exit requests from SIGINT/SIGTERM (and, optionally, SIGBUS/SIGSEGV),
// the SIGHUP callback, and the terminate handler. Handlers only touch atomics and sigaction.
#include "foundation/ZmSignals.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <unistd.h>

// Connects signals to ordinary code through three atomics. ZmEstablishSignalHandlers stores the
// reason slot and the hang-up callback, then installs the handlers that read them. A fatal signal
// leaves a pointer to one of these constant texts in the slot, so nothing has to be built or freed
// inside a handler. SIGHUP runs the callback in signal context, and ZmSetHangupFlag is one that
// merely raises a flag.
const char* const kZmExitReasonSigint = "zembrel received SIGINT";
const char* const kZmExitReasonSigterm = "zembrel received SIGTERM";
const char* const kZmExitReasonSigbus = "zembrel received SIGBUS";
const char* const kZmExitReasonSigsegv = "zembrel received SIGSEGV";
const char* const kZmExitReasonOther = "zembrel received a fatal signal";

namespace {

constinit std::atomic<std::atomic<const char*>*> g_exitReasonSlot{nullptr};
constinit std::atomic<void (*)()> g_hangupCallback{nullptr};
constinit std::atomic<bool> g_hangupRequested{false};

// A handler may interrupt a thread in the middle of an access to the same atomic; one built on a
// lock could then deadlock.
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

}  // namespace

ZmSignalHandler JxSetSignalHandler(int signalNumber, ZmSignalHandler handler) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signalNumber, &action, &previous) != 0) {
        return reinterpret_cast<ZmSignalHandler>(-1);
    }
    return previous.sa_handler;
}

std::atomic<bool>& ZmHangupRequested() { return g_hangupRequested; }

void ZmSetHangupFlag() { g_hangupRequested.store(true); }

void ZmHttpSignalHangup(int signalNumber) {
    void (*callback)() = g_hangupCallback.load();
    if (callback != nullptr) callback();
    JxSetSignalHandler(signalNumber, ZmHttpSignalHangup);
}

// Stores the reason and returns, leaving the exit to whoever polls the slot. After a real memory
// fault the return runs the faulting instruction again, and the default action restored here then
// ends the process.
void ZmFatalSignalHandler(int signalNumber) {
    // A second delivery of the same signal ends the process by the default action.
    JxSetSignalHandler(signalNumber, SIG_DFL);
    std::atomic<const char*>* slot = g_exitReasonSlot.load();
    if (slot == nullptr) return;
    const char* reason = kZmExitReasonOther;
    switch (signalNumber) {
        case SIGINT: reason = kZmExitReasonSigint; break;
        case SIGTERM: reason = kZmExitReasonSigterm; break;
        case SIGBUS: reason = kZmExitReasonSigbus; break;
        case SIGSEGV: reason = kZmExitReasonSigsegv; break;
        default: break;
    }
    slot->store(reason);
}

void ZmTerminateHandler() {
    static const char kNotice[] = " abort: an exception was not caught\n";
    ssize_t written = write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
    (void)written;
    abort();
}

void ZmEstablishSignalHandlers(std::atomic<const char*>* exitReason, void (*hangup)(),
                               unsigned catchFatal) {
    // Both pointers are stored before any handler is installed, so a signal that arrives at once
    // already finds them.
    g_exitReasonSlot.store(exitReason);
    g_hangupCallback.store(hangup);
    std::set_terminate(ZmTerminateHandler);
    // Writing to a closed connection must fail with EPIPE rather than kill the process; zmSendFile
    // depends on this, as sendfile takes no MSG_NOSIGNAL.
    JxSetSignalHandler(SIGPIPE, SIG_IGN);
    JxSetSignalHandler(SIGHUP, ZmHttpSignalHangup);
    JxSetSignalHandler(SIGINT, ZmFatalSignalHandler);
    JxSetSignalHandler(SIGTERM, ZmFatalSignalHandler);
    if (catchFatal != 0) {
        JxSetSignalHandler(SIGBUS, ZmFatalSignalHandler);
        JxSetSignalHandler(SIGSEGV, ZmFatalSignalHandler);
    }
}
