// VrdEventMaster: construction, the wait for a superseded engine, and the engine run.
#include "engine/VrdEventMaster.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSignals.h"
#include "foundation/ZmSocket.h"

namespace {

// The one engine object, read by the SIGHUP callback.
VrdEventMaster* s_engine = nullptr;

// Seconds between two asks of a prior engine that is still draining.
constexpr unsigned kSupersedePollSeconds = 5;

}  // namespace

std::atomic<const char*> g_exitReason{nullptr};

// Signal context: raises the hang-up flag only; the main loop has the log reopened.
void engineHangupCallback()
{
    ZmSetHangupFlag();
}

VrdEventMaster::VrdEventMaster(VrdOptions* options, int pid)
    : options(options), pid(pid), startTime(long(time(nullptr)))
{
    zmLog(kZmLogNotice, "%s", g_zmVersion);
    s_engine = this;
    ZmEstablishSignalHandlers(&g_exitReason, engineHangupCallback,
                              options->ownFatalSignalHandlers ? 1u : 0u);
    std::string identifier = ZmAppIdentifierFromVersion();
    ZmHttpSetAppIdentifier(identifier);
    ZmDatabase::s_dbLogLvl = options->logDatabaseQueries ? kZmLogNotice : kZmLogTrace;
}

VrdEventMaster::~VrdEventMaster()
{
    if (s_engine == this) s_engine = nullptr;
}

void VrdEventMaster::WaitForSupersede()
{
    const char path[] = "/Zembrel/task?q=drain_exit";
    std::string reply;
    if (zmHttpFetchURL("127.0.0.1", options->listenerPort, path, reply) != 0) return;

    zmLog(kZmLogNotice, "supersede: wait for prior engine to drain and exit");
    for (;;) {
        sleep(kSupersedePollSeconds);
        reply.clear();
        if (zmHttpFetchURL("127.0.0.1", options->listenerPort, path, reply) != 0) break;
    }
    zmLog(kZmLogNotice, "supersede: new engine proceeds with start, pid=%d", pid);
}

int VrdEventMaster::EngineRun()
{
    zmLog(kZmLogNotice, "the engine object is not built yet: no listener, handlers or "
                         "database; start-up ends after the summary");
    return 0;
}
