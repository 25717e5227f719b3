// Process-wide signal set-up, established once by the engine object after the log is set up
// and before any thread is started. SIGINT and SIGTERM store an exit-reason text that the main
// loop polls; SIGHUP calls the engine's hang-up callback; an uncaught exception writes one
// line and aborts. Handlers only store into atomics: they never allocate, lock or log.
#pragma once

#include <atomic>

// Installs a handler (or SIG_IGN, SIG_DFL) with an empty mask and SA_RESTART. Returns the
// previous handler, or (sighandler) -1 when sigaction fails.
using ZmSignalHandler = void (*)(int);
ZmSignalHandler JxSetSignalHandler(int signalNumber, ZmSignalHandler handler);

// exitReason: the engine's g_exitReason; hangup: called inside the SIGHUP handler, so it may
// only do what is async-signal-safe (e.g. ZmHangupRequested().store(true)). catchFatal also
// routes SIGBUS and SIGSEGV to the exit-reason handler.
void ZmEstablishSignalHandlers(std::atomic<const char*>* exitReason, void (*hangup)(),
                               unsigned catchFatal);

void ZmHttpSignalHangup(int signalNumber);
void ZmFatalSignalHandler(int signalNumber);
[[noreturn]] void ZmTerminateHandler();

// The hang-up flag: set from a SIGHUP callback, taken by the main loop, which then calls
// zmLogReopenLogfile from ordinary code.
std::atomic<bool>& ZmHangupRequested();
// The hang-up callback that only raises the flag above.
void ZmSetHangupFlag();

// The exit-reason texts the handler stores.
extern const char* const kZmExitReasonSigint;   // "zembrel received SIGINT"
extern const char* const kZmExitReasonSigterm;  // "zembrel received SIGTERM"
extern const char* const kZmExitReasonSigbus;   // "zembrel received SIGBUS"
extern const char* const kZmExitReasonSigsegv;  // "zembrel received SIGSEGV"
extern const char* const kZmExitReasonOther;    // "zembrel received a fatal signal"
