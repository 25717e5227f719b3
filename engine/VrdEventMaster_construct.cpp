// VrdEventMaster: building the handlers in their fixed order, the database server and the
// named sessions, the database parameter rows, the tier rebuild, the command-log base and the
// command-log server child.
#include <string>
#include <vector>

#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSubprocess.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"
#include "queue/VrdSpoolTurnstile.h"
#include "queue/VrdSpooler.h"
#include "users/MonAntenna.h"
#include "users/MonLister.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"
#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdBladeCatalog.h"
#include "users/VrdWqProxy.h"
#include "users/ZmSiteExecMenu.h"

namespace {

// The staging function accepts files only from the directory recorded here, never from one
// its caller names; without the record no job can be staged.
void recordIncomingDir(ZmDatabase* bootstrap, const std::string& dataDir)
{
    const std::string dir = VrdSpooler::IncomingDir(dataDir);
    // The path goes through the session's own quoting, so a quote character in the data
    // directory's name stays inside the SQL literal instead of ending it.
    std::string sql = "SELECT ZembrelSpoolIncomingDir(";
    if (bootstrap == nullptr) {
        zmLog(kZmLogSevere, "no bootstrap session to record the incoming directory %s: "
                            "spooled jobs cannot be staged", dir.c_str());
        return;
    }
    bootstrap->AppendDBQuotedString(sql, dir.c_str(), dir.size(), false);
    sql += ")";
    // A failure here is logged and start-up goes on; the engine runs, but cannot stage spooled
    // jobs.
    if (bootstrap->DBUpdate("spooldir", sql.c_str()) != 0)
        zmLog(kZmLogSevere, "recording the incoming directory %s for job staging failed: %s; "
                            "spooled jobs cannot be staged", dir.c_str(),
              zmLogSafeText(bootstrap->LastError().text).c_str());
}

}  // namespace

// Sessions come first because the handlers keep pointers to them, and each handler is built after
// those its constructor takes. The result is 0, or 71 for any database failure, whatever the
// underlying error.
int VrdEventMaster::establishComponentThreads(int udpSocket)
{
    const VrdThreadCounts counts = VrdComputeThreadCounts(
        options->workerThreads, options->wqHandlerCount, options->spoolHandlerCount);
    // A setting below 1 has been replaced by its default at this point; writing it back makes
    // later readers of the options see the count really used.
    options->spoolHandlerCount = counts.spool;

    if (mkExternalDatabaseConnections(counts) != 0) return 71;
    recordIncomingDir(dbBootstrap, options->dataDir);

    // The usher's worker starts while most handler pointers are still null; queueTo refuses and
    // deletes a request for a handler not built yet.
    StartThreads(1, nullptr);

    users = std::make_unique<VrdUsers>(options->dataDir + "/users/");
    users->mkDefaultCrews();
    ZmUserInfo::SetRegistry(users.get());

    // Must follow the database start, since the server's pid is read here once, by value.
    statistics = new VrdStatistics(options->statisticsParams, pid, ZmDatabase::s_dbPid.load());
    monitor = new MonLister("monitor", this, statistics);

    startCmdLogServer();

    generalReply = new VrdShipper("generalReply", this, counts.b, false, nullptr);
    assignerReply = new VrdShipper("assignerReply", this, counts.b, false, nullptr);
    asyncAction = new VrdShipper("asyncAction", this, counts.b, false, nullptr);
    // Shares the "dispatcher" session with the queue editor built below.
    stateRecorder = new VrdShipper("stateRecorder", this, 1, false, dbDispatcher);
    stateRecorder->SetDispatchReplyShipper(assignerReply);
    stateRecorder->SetInboxSpin(VrdHandler::kStateRecorderSpinMicros);
    // Made with no threads, then started with the session list, so that each thread has a
    // "dashboard" session. With 40 worker threads, max(2, 40 / 10) gives 4 threads and 4 sessions;
    // a shorter list cannot get here, because a failed connect has already returned 71.
    uiListReply = new VrdShipper("uiListReply", this, 0, false, nullptr);
    uiListReply->StartThreads(counts.c, &dashboardSessions);

    // The queue editor owns "asyncAction" and "stateRecorder" and deletes them with itself.
    qmanager = new VrdQueueEditor("qmanager", asyncAction, stateRecorder, dbLoader, dbDispatcher,
                                  this);
    // Needs qmanager set: the rebuild returns without doing anything while it is null.
    rebuildTiersWithSortingMode();
    configs = options->ActivateConfiger(qmanager, this);

    bladeTrack = new VrdBladeCatalog("bladeTrack", dbBlademetrics, this);
    spoolTurnstile = new VrdSpoolTurnstile("spoolDB", counts.spool, &spoolerSessions, this);
    spooler = new VrdSpooler("spoolRecv", 1, spoolTurnstile, this);
    assigner = new VrdAssigner("assigner", assignerReply, this, options->autoRetryAttempts,
                               options->retryrcRetryAttempts, options->autoRetryStopCodes,
                               options->assignerInitiallyPaused ? 1 : 0);

    // The start-up load of the unfinished jobs.
    asyncAction->QueueRequest(new VrdRequest(VrdRequest::VrdReqLoadJobs, nullptr, this, 0),
                              true);

    for (std::string& session : options->testSessions)
        if (!session.empty()) users->SetupTestSession(session);

    // -1 means there is no status socket, and the engine then runs without the antenna.
    if (udpSocket != -1) {
        statusAntenna = std::make_unique<MonAntenna>("status-antenna", udpSocket, monitor, this);
        statusAntenna->startAntennaThread();
    }

    xmuReply = new VrdShipper("xmuReply", this, counts.xmuReply, false, nullptr);
    xmuQueue = new ZmSiteExecMenu("xmuQueue", 1, this, xmuReply);
    return 0;
}

// On success *err is left untouched, so a caller can carry one error variable through a series of
// connects and test it at the end. A session that fails to connect is deleted here; a connected
// one belongs to the caller.
ZmDatabase* VrdEventMaster::connectSession(const char* role, int* err)
{
    ZmDatabase* session = new ZmDatabase();
    int rc = session->Connect(role);
    if (rc == 0) return session;
    *err = rc;
    delete session;
    return nullptr;
}

// One error variable runs through all the connects: the first failure stops the later ones, and
// its code is the result. Sessions opened before the failure stay in their members, where the
// clean-up can find them.
int VrdEventMaster::mkExternalDatabaseConnections(const VrdThreadCounts& counts)
{
    std::string appDir = options->appDir;
    std::string configDir = options->configDir;
    int rc = ZmDatabase::ServerStart(appDir, configDir, zmLogTestLogLevel(kZmLogTrace));
    if (rc != 0) {
        zmLog(kZmLogSevere, "database start failed, zembrel-dbctl = %d", rc);
        return rc;
    }
    // Set before any session is tried, so a later connect failure still leaves on record that the
    // server is running.
    dbServerStarted = true;

    int err = 0;
    dbBootstrap = connectSession("bootstrap", &err);
    if (dbBootstrap == nullptr)
        zmLog(kZmLogSevere, "initial database connect failed, err = %d", err);
    else
        updateDBParams();

    struct NamedSlot {
        const char* role;
        ZmDatabase** slot;
    };
    const NamedSlot named[] = {
        {"dispatcher", &dbDispatcher}, {"loader", &dbLoader},     {"archiver", &dbArchiver},
        {"blademetrics", &dbBlademetrics}, {"progress", &dbProgress}, {"annotator", &dbAnnotator},
    };
    for (const NamedSlot& n : named) {
        // Tested before connecting, so after a failure, including that of "bootstrap", the
        // remaining slots keep their null.
        if (err != 0) break;
        *n.slot = connectSession(n.role, &err);
    }

    auto fill = [&](std::vector<ZmDatabase*>& sessions, const char* role, int count) {
        // If the third of four connects fails, the list holds two sessions and err stops this loop
        // and the later fills.
        for (int i = 0; i < count && err == 0; ++i) {
            ZmDatabase* session = connectSession(role, &err);
            if (session != nullptr) sessions.push_back(session);
        }
    };
    fill(wqreaderSessions, "wqreader", counts.wqReaders);
    // No error means the list holds exactly wqReaders sessions, one for each thread started here.
    // It is filled before the proxy receives its address.
    if (err == 0) {
        wqReply = new VrdWqProxy("wqReply", &wqreaderSessions, dbProgress, this);
        wqReply->StartThreads(counts.wqReaders, &wqreaderSessions);
    }
    fill(dashboardSessions, "dashboard", counts.c);
    fill(spoolerSessions, "spooler", counts.spool);

    // Counted before the error test, so sessionCount is right after a partial failure too.
    int connected = int(wqreaderSessions.size() + dashboardSessions.size() +
                        spoolerSessions.size());
    for (ZmDatabase* s : {dbBootstrap, dbDispatcher, dbLoader, dbArchiver, dbBlademetrics,
                          dbProgress, dbAnnotator})
        if (s != nullptr) ++connected;
    sessionCount = connected;

    if (err != 0) {
        zmLog(kZmLogSevere, "database worker connect failed, err = %d", err);
        return err;
    }
    return 0;
}

void VrdEventMaster::updateDBParams()
{
    if (dbBootstrap == nullptr) return;
    char sql[256];
    // The precision bounds the statement: 37 fixed characters, at most 11 for the number and 100
    // for the name make 148, well within the buffer. An UPDATE adds no row, so the table must
    // already have one of this name.
    snprintf(sql, sizeof sql, "UPDATE param SET value=%d WHERE name='%.100s'",
             options->maxListReplyCount, "maxrecords");
    dbBootstrap->DBUpdate("paramcfg", sql);
    snprintf(sql, sizeof sql, "UPDATE param SET value=%d WHERE name='%.100s'",
             ZmDatabase::s_dbArchiving.load() ? 1 : 0, "archiving");
    dbBootstrap->DBUpdate("paramcfg", sql);
}

void VrdEventMaster::rebuildTiersWithSortingMode()
{
    if (qmanager == nullptr) return;
    std::string tiers = options->dispatchTiers;
    // No "DispatchTiers": the default tier alone, in the configured scheduling mode.
    if (tiers.empty()) tiers = "{\"default\": {}}";
    std::string mode = options->schedulingMode;
    // Called without the options lock: the re-sort takes the job-set lock, and the options lock
    // may only be taken inside that one. Holding it here would reverse the order and could
    // deadlock.
    qmanager->ApplyNewJobSortingMode(tiers, mode);
    JxScopedLock lock(optionsLock);
    lastTierListJSON = tiers;
    lastSchedulingMode = mode;
}

// Keeps the part of the remapped template before its first '%'. If the remap leaves "/logs/%u/%j"
// unchanged, the base is "/logs/"; a template without '%' is kept whole.
void VrdEventMaster::generateCmdLogBaseRemap()
{
    std::string base = options->cmdLogUrlTemplate;
    VrdRequest::ApplyUrlRemap(base, options, nullptr);
    size_t cut = base.find('%');
    if (cut != std::string::npos) base.erase(cut);
    cmdLogBase = base;
}

void VrdEventMaster::startCmdLogServer()
{
    const std::string& commandLine = options->cmdLogServerStartup;
    if (commandLine.empty()) return;
    zmLog(kZmLogTrace, "launching cmd-log server");
    std::vector<const char*> env;
    options->ChildEnvironmentPairs(env);
    std::string errorText;
    int child = ZmSubprocess(commandLine, nullptr, env.data(), nullptr, &errorText);
    // Two kinds of failure meet here: no child at all (0), or a child that exists but reported an
    // error. Only the first ends the method below.
    if (child == 0 || !errorText.empty()) {
        zmLog(kZmLogSevere, "launch cmd-log server failed: %s", commandLine.c_str());
        if (!errorText.empty()) zmLog(kZmLogSevere, "%s", errorText.c_str());
    }
    if (child == 0) return;
    // Also a child that could not start its program: it ends at once and is reaped so.
    cmdLogServerPid = child;
    // Without this the periodic check would not reap the child, and it would remain a zombie after
    // it ends.
    RetainSubprocessPid(child);
    if (errorText.empty())
        zmLog(kZmLogNotice, "launch cmd-log server: pid = %lu", (unsigned long)child);
}
