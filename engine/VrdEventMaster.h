// The engine object: owns the options, the listeners, every handler and the database
// sessions, and runs the engine from start-up to shutdown.
//
// One instance, made by main on the main thread after the first settings load and destroyed
// by main after EngineRun returns. Its construction and EngineRun run on the main thread.
//
// Only the start-up part exists so far: construction, the wait for a superseded engine, and
// an EngineRun that reports that the rest of the engine is not built yet.
#pragma once

#include <atomic>

class VrdOptions;

// The engine-wide exit reason: null while the engine runs; set once (by a signal, a
// shutdown request or the end of a drain), which ends the main loop.
extern std::atomic<const char*> g_exitReason;

// The SIGHUP callback given to ZmEstablishSignalHandlers; runs in signal context.
void engineHangupCallback();

class VrdEventMaster {
public:
    // Logs the version text, installs the signal handlers (honouring "--sigdfl") and sets
    // the application identifier of the HTTP layer.
    VrdEventMaster(VrdOptions* options, int pid);
    ~VrdEventMaster();
    VrdEventMaster(const VrdEventMaster&) = delete;
    VrdEventMaster& operator=(const VrdEventMaster&) = delete;

    // Runs the engine; its result is the process's exit status.
    int EngineRun();

    // "--supersede": asks a prior engine on the loopback address and our port to drain and
    // exit, then waits, without an upper bound, until no engine answers there.
    void WaitForSupersede();

private:
    VrdOptions* options;
    int pid;
    long startTime;
};
