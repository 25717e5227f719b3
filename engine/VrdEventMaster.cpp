// VrdEventMaster: construction, the run sequence (listeners, root drop, "--daemon" detach,
// announcer), the wait for a superseded engine, the SIGHUP callback and the administrative
// notices.
#include "engine/VrdEventMaster.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/VrdDataDirectory.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmAuthHelper.h"
#include "foundation/ZmDaemon.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSignals.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmSubprocess.h"
#include "foundation/ZmSystem.h"
#include "foundation/ZmUserLookup.h"
#include "users/MonAntenna.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"
#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdBladeCatalog.h"
#include "queue/VrdQueueEditor.h"
#include "users/MonLister.h"

namespace {

// The one engine object, read by the SIGHUP callback.
VrdEventMaster* s_engine = nullptr;

// Seconds between two asks of a prior engine that is still draining.
constexpr unsigned kSupersedePollSeconds = 5;

}  // namespace

std::atomic<const char*> g_exitReason{nullptr};
std::atomic<uint64_t> g_connectCount{1};

void engineHangupCallback()
{
    VrdEventMaster* engine = s_engine;
    if (engine == nullptr) return;
    engine->hangupFlag.store(1);
    engine->WakeIntakeLoop();
}

VrdThreadCounts VrdComputeThreadCounts(int workerThreads, int wqHandlerCount,
                                       int spoolHandlerCount)
{
    VrdThreadCounts counts;
    const int t = workerThreads;
    counts.c = std::max(2, t / 10);
    const float rounded = float(t - counts.c) / 3.0f + 0.5f;
    counts.b = std::max(2, int(rounded));
    int w = wqHandlerCount != 0 ? wqHandlerCount : counts.c / 2;
    counts.wqReaders = std::max(2, w);
    counts.spool = spoolHandlerCount < 1 ? 2 : spoolHandlerCount;
    counts.xmuReply = std::max(2, counts.c / 2);
    return counts;
}

VrdEventMaster::VrdEventMaster(VrdOptions* options, int pid)
    : VrdHandler("usher", 0), options(options), pid(pid), startTime(long(time(nullptr)))
{
    zmLog(kZmLogNotice, "%s", g_zmVersion);
    s_engine = this;
    ZmEstablishSignalHandlers(&g_exitReason, engineHangupCallback,
                              options->ownFatalSignalHandlers ? 1u : 0u);
    std::string identifier = ZmAppIdentifierFromVersion();
    ZmHttpSetAppIdentifier(identifier);
    ZmDatabase::s_dbLogLvl = options->logDatabaseQueries ? kZmLogNotice : kZmLogTrace;
    generateCmdLogBaseRemap();
    VrdHandler::s_dtLogLongLag.store(options->logLongLag, std::memory_order_relaxed);
    VrdHandler::s_dtLogLongRun.store(options->logLongRun, std::memory_order_relaxed);
    zmSetSendDeadlineSeconds(options->socketSendTimeout);
}

VrdEventMaster::~VrdEventMaster()
{
    // Stops and joins the reader thread before the objects it reaches go.
    statusAntenna.reset();
    // The registry clears its crews as it goes.
    if (ZmUserInfo::Registry() == users.get()) ZmUserInfo::SetRegistry(nullptr);
    users.reset();
    if (s_engine == this) s_engine = nullptr;
}

void VrdEventMaster::WakeIntakeLoop()
{
    int fd = wakeWriteFd.load();
    if (fd < 0) return;
    ssize_t n = send(fd, "w", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;  // a full pair already holds a wake-up
}

VrdRequest* VrdEventMaster::SetTracedConnection(VrdRequest* tracer)
{
    return tracedConnection.exchange(tracer);
}

ZmDatabase* VrdEventMaster::GetNamedSession(const char* role) const
{
    const std::string name = role != nullptr ? role : "";
    if (name == "bootstrap") return dbBootstrap;
    if (name == "dispatcher") return dbDispatcher;
    if (name == "loader") return dbLoader;
    if (name == "archiver") return dbArchiver;
    if (name == "blademetrics") return dbBlademetrics;
    if (name == "progress") return dbProgress;
    if (name == "annotator") return dbAnnotator;
    return nullptr;
}

void VrdEventMaster::WaitForSupersede()
{
    // The prior engine's token proves that this engine runs as its owner; it is read again
    // before every ask.
    auto askToDrain = [this]() {
        std::string token, reply;
        VrdReadSupersedeToken(options->dataDir, &token);
        const std::string header = std::string(kVrdSupersedeHeader) + ": " + token;
        return zmHttpFetchURL("127.0.0.1", options->listenerPort, "/Zembrel/task?q=drain_exit",
                              reply, token.empty() ? nullptr : &header);
    };
    if (askToDrain() != 0) return;

    zmLog(kZmLogNotice, "supersede: wait for prior engine to drain and exit");
    const int bound = GetSupersedeWaitSeconds();
    const double start = ZmGetTimeValAsDoubleSecs(nullptr);
    for (;;) {
        sleep(kSupersedePollSeconds);
        if (askToDrain() != 0) break;
        if (bound > 0 && ZmGetTimeValAsDoubleSecs(nullptr) - start >= bound) {
            zmLog(kZmLogSevere,
                  "supersede: prior engine still answers after %d secs, starting anyway",
                  bound);
            break;
        }
    }
    zmLog(kZmLogNotice, "supersede: new engine proceeds with start, pid=%d", pid);
}

void VrdEventMaster::RetainSubprocessPid(int child)
{
    JxScopedLock lock(subprocessLock);
    retainedPids.push_back(child);
}

void VrdEventMaster::PostAdminActionToSubscribers(long time, const char* type, const char* code,
                                                  const std::string& message)
{
    VrdRequest* request = new VrdRequest("/monitor&q=a_notice", nullptr, 0, nullptr);
    std::string& p = request->payload;
    p = "{ \"type\": \"";
    zmAppendJsonEscaped(p, type != nullptr ? type : "");
    p += "\", \"code\": \"";
    zmAppendJsonEscaped(p, code != nullptr ? code : "");
    p += "\", \"msg\": \"";
    zmAppendJsonEscaped(p, message);
    char stamp[128];
    time_t t = time_t(time);
    struct tm local {};
    localtime_r(&t, &local);
    char when[64];
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S", &local);
    snprintf(stamp, sizeof stamp, "\", \"timestamp\": [%lld, \"%s\"] }", (long long)time, when);
    p += stamp;
    FwdRequestToMonitor(request);
}

int VrdEventMaster::EngineRun()
{
    int status = 0;
    // Every connection, long poll and worker session holds a descriptor.
    zmLog(kZmLogInfo, "open descriptor limit: %d", ZmRaiseDescriptorLimit());
    int tcpSocket = zmCreateListener(options->listenerPort, "tcp", options->listenerInterface,
                                     options->listenBacklog, true);
    int udpSocket = -1;
    if (tcpSocket >= 0)
        udpSocket =
            zmCreateListener(options->listenerPort, "udp", options->listenerInterface, 0, true);
    if (tcpSocket < 0 || udpSocket < 0) {
        if (tcpSocket >= 0) close(tcpSocket);
        cleanUpEngine();
        return -1;
    }

    if (ZmRunningAsRoot()) {
        if (options->daemon) preparePidFileForOwner();
        giveLogFileToOwner();
        // PAM logins are checked by a helper that keeps root; a daemon's start-up process
        // exits at the detach, so its helper ends by end of input alone.
        ZmStartAuthHelper(options->appDir + "/bin/zembrel-authhelper", !options->daemon);
        status = ZmDropRootPrivileges(options->engineOwner.c_str(), options->dataDir.c_str());
    }
    zmLog(kZmLogNotice, "engine operating login:%s '%s'\n", status == 0 ? "" : " failed to become",
          options->engineOwner.c_str());
    if (status != 0) {
        close(tcpSocket);
        close(udpSocket);
        cleanUpEngine();
        return status;
    }

    // Detached only now, so that a bad setting, data directory or listener gives the
    // caller its status; and before any thread or child, which a fork would not carry over.
    if (options->daemon) detachAsDaemon();

    // After the drop, so that the file is the engine owner's; before any handler thread.
    writeSupersedeToken();
    startDiscoveryAnnouncer();

    status = establishComponentThreads(udpSocket);
    if (status == 0) status = engineMainLoop(tcpSocket);
    cleanUpEngine();
    VrdRemoveSupersedeToken(supersedeTokenDir, supersedeToken);
    return status;
}

void VrdEventMaster::writeSupersedeToken()
{
    supersedeTokenDir = options->dataDir;
    int rc = VrdWriteSupersedeToken(supersedeTokenDir, &supersedeToken);
    if (rc != 0)
        zmLogLastError(kZmLogNotice, rc, "%s",
                       VrdSupersedeTokenPath(supersedeTokenDir).c_str());
}

bool VrdEventMaster::SupersedeTokenMatches(std::string_view offered) const
{
    return VrdSupersedeTokenMatches(supersedeToken, offered);
}

void VrdEventMaster::giveLogFileToOwner()
{
    unsigned uid = 0, gid = 0;
    if (ZmLookupUser(options->engineOwner.c_str(), &uid, &gid, nullptr, false) != 1) return;
    // Made by root before the drop; the owner must be able to reopen it after a rotation.
    int err = zmLogChownLogFile(uid, gid);
    if (err != 0) zmLogLastError(kZmLogNotice, err, "log file not given to %s",
                                 zmLogSafeText(options->engineOwner).c_str());
}

void VrdEventMaster::preparePidFileForOwner()
{
    if (options->pidFile.empty()) return;
    unsigned uid = 0, gid = 0;
    if (ZmLookupUser(options->engineOwner.c_str(), &uid, &gid, nullptr, false) != 1) return;
    // The daemon writes its pid after the drop: the file must be the engine owner's by then.
    int fd = open(options->pidFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        zmLogLastError(kZmLogNotice, errno, "%s", options->pidFile.c_str());
        return;
    }
    if (fchown(fd, uid, gid) != 0) zmLogLastError(kZmLogNotice, errno, "%s", options->pidFile.c_str());
    close(fd);
}

void VrdEventMaster::detachAsDaemon()
{
    // The daemon keeps the working directory the root drop chose.
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ZmDaemonize(options->pidFile.empty() ? nullptr : options->pidFile.c_str());
    if (here >= 0) {
        if (fchdir(here) != 0) {}
        close(here);
    }
    pid = int(getpid());
    zmLog(kZmLogNotice, "zembrel-engine detached, pid=%d", pid);
}

void VrdEventMaster::startDiscoveryAnnouncer()
{
    const std::string& advertisement = options->discoveryAdvertisement;
    if (advertisement.empty()) return;
    std::string commandLine = "\"" + options->appDir +
                              "/bin/kolvpy\" -m zembrel.base.ZembrelLocator "
                              "--announce=zembrel:engine --addr=" +
                              advertisement;
    zmLog(kZmLogInfo, "engine discovery service, %s\n", advertisement.c_str());
    zmLog(kZmLogTrace, "%s", commandLine.c_str());

    std::vector<const char*> env;
    options->ChildEnvironmentPairs(env);
    int fds[2] = {kZmSubprocessPipe, kZmSubprocessNone};
    std::string errorText;
    int child = ZmSubprocess(commandLine, fds, env.data(), nullptr, &errorText);
    if (child == 0) {
        // Not fatal: the engine runs without being announced.
        zmLog(kZmLogNotice, "engine discovery service not started: %s", errorText.c_str());
        return;
    }
    // The announcer lives as long as its standard input stays open.
    announcerStdin = fds[0];
    RetainSubprocessPid(child);
}
