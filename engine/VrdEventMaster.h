// The engine object: owns the options, the listeners, every handler, the named database
// sessions and the child processes, and runs the engine from start-up to shutdown. It is
// itself the handler "usher", which parses and routes every client request.
//
// One instance, made by main on the main thread after the first settings load and destroyed
// by main after EngineRun returns. Construction, EngineRun (listeners, root drop, the
// "--daemon" detach, announcer, handler construction, the intake loop) and the clean-up run
// on the main thread; the usher worker runs HandleRequest. The handlers it builds live until
// the process ends.
//
// Locks: the options lock guards option values that a reload replaces (taken inside the
// queue editor's job-set lock, never around it); the subprocess lock guards the retained
// child pids. Each is taken alone; only the log lock may be taken inside them. The intake
// list shared with the acceptor thread has a lock of its own (see the intake loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/VrdHandler.h"
#include "foundation/JxMutex.h"

class MonAntenna;
class MonLister;
class VrdAssigner;
class VrdBladeCatalog;
class VrdBladeMapSnapshot;
class VrdConfiger;
class VrdOptions;
class VrdQueueEditor;
class VrdRequest;
class VrdShipper;
class VrdSpooler;
class VrdSpoolTurnstile;
class VrdStatistics;
class VrdUsers;
class VrdWqProxy;
class ZmDatabase;
class ZmJsonDict;
class ZmSiteExecMenu;
struct pollfd;

// The engine-wide exit reason: null while the engine runs; set once (by a signal, a
// shutdown request or the end of a drain), which ends the intake loop and the acceptor.
extern std::atomic<const char*> g_exitReason;
// Connections accepted so far; starts at 1.
extern std::atomic<uint64_t> g_connectCount;

// The request header that carries the supersede token of a "drain_exit" request: a header
// keeps the token out of the logged URLs.
constexpr char kVrdSupersedeHeader[] = "X-Zembrel-Supersede";

// The SIGHUP callback given to ZmEstablishSignalHandlers; runs in signal context: it only
// raises the engine's hang-up flag and writes one byte to the intake loop's wake-up pair.
void engineHangupCallback();

// Thread counts of the handler construction, from the worker thread count T.
struct VrdThreadCounts {
    int c = 0;          // "uiListReply" threads and "dashboard" sessions: max(2, T / 10)
    int b = 0;          // each of "generalReply", "assignerReply", "asyncAction"
    int wqReaders = 0;  // "wqReply" threads and "wqreader" sessions
    int spool = 0;      // "spoolDB" threads and "spooler" sessions
    int xmuReply = 0;   // "xmuReply" threads: max(2, c / 2)
};
// wqHandlerCount and spoolHandlerCount are the settings; below 1 they take their defaults.
VrdThreadCounts VrdComputeThreadCounts(int workerThreads, int wqHandlerCount,
                                       int spoolHandlerCount);

class VrdEventMaster : public VrdHandler {
public:
    // Logs the version text, installs the signal handlers (honouring "--sigdfl"), sets the
    // application identifier of the HTTP layer and makes the locks. Builds no handler.
    VrdEventMaster(VrdOptions* options, int pid);
    // Frees the users registry and what the object owns; waits for the usher worker (which
    // the clean-up has already stopped). Other handlers and the sessions are not freed.
    ~VrdEventMaster() override;

    // Runs the engine; its result is the process's exit status: 0 after a normal shutdown,
    // -1 when a listener cannot be made, the root drop's error, or 71 when the database
    // server or a session fails to start.
    int EngineRun();

    // "--supersede": asks a prior engine on the loopback address and our port to drain and
    // exit, then waits until no engine answers there, at most "SupersedeWaitSeconds" (0 or
    // less: no bound); past that it logs at "SEVERE" and lets this engine start anyway.
    void WaitForSupersede();

    // Appends a child's pid to the pids the periodic check reaps. Any thread.
    void RetainSubprocessPid(int pid) EXCLUDES(subprocessLock);

    // Queues an administrative notice (one JSON object) to the monitor. Any thread.
    void PostAdminActionToSubscribers(long time, const char* type, const char* code,
                                      const std::string& message);

    // Wakes the intake loop at once; call after setting g_exitReason from a thread other
    // than the main thread. Async-signal-safe.
    void WakeIntakeLoop();

    // Sets the pending HTTP tracer that the intake loop attaches to the next complete
    // request (any thread; the loop takes it). A tracer already waiting is returned.
    VrdRequest* SetTracedConnection(VrdRequest* tracer);

    // The usher's routing of one complete client request; defined with the routing and
    // engine services (VrdEventMaster_routing.cpp).
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // Owned by the engine; valid from the handler construction on (null before).
    VrdUsers* GetUsers() const { return users.get(); }
    VrdStatistics* GetStatistics() const { return statistics; }
    int GetPid() const { return pid; }
    long GetStartTime() const { return startTime; }
    int GetPendingConnectionCount() const { return pendingConnectionCount.load(); }
    // Named sessions ("bootstrap", "dispatcher", "loader", "archiver", "blademetrics",
    // "progress", "annotator"); null when not connected.
    ZmDatabase* GetNamedSession(const char* role) const;
    // Site menus: the configuration handler, owned by the options (null when they have
    // none); its whole-file lookup reads "menus.config" for each menu request.
    VrdConfiger* GetConfiger() const;

private:
    // ---- construction (VrdEventMaster_construct.cpp) ----
    int establishComponentThreads(int udpSocket);
    int mkExternalDatabaseConnections(const VrdThreadCounts& counts);
    // A new session connected as role, or null with its error in *err (logged by caller).
    ZmDatabase* connectSession(const char* role, int* err);
    void updateDBParams();
    void rebuildTiersWithSortingMode();
    void generateCmdLogBaseRemap();
    void startDiscoveryAnnouncer();
    void startCmdLogServer();
    // As root, before the drop: the log file becomes the engine owner's.
    void giveLogFileToOwner();
    // "--daemon": the pid file made for the engine owner before the root drop; the detach.
    void preparePidFileForOwner();
    void detachAsDaemon();
    // The supersede token file, written as the engine owner; the engine still starts
    // without it (it then cannot be superseded).
    void writeSupersedeToken();

    // ---- intake loop and shutdown (VrdEventMaster_intake.cpp) ----
    int engineMainLoop(int tcpSocket);
    bool harvestRequest(VrdRequest* request, const pollfd& entry, uint64_t bufferCap);
    // Ends a connection the intake loop still reads, and its share of the buffered bytes.
    void dropPending(VrdRequest* request);
    void periodicTick(double now);
    void cleanUpEngine();
    // Lets the state recorder run what it holds before its session closes.
    void drainStateRecorder();
    // Waits for every handler worker to end; false when some did not within the bound.
    bool joinWorkers();
    void closeSessions();

    VrdOptions* options;
    int pid;
    long startTime;
    std::string supersedeToken;     // empty until written at start-up
    std::string supersedeTokenDir;  // the data directory it was written in
    std::atomic<VrdRequest*> tracedConnection{nullptr};
    std::unique_ptr<VrdUsers> users;
    int cmdLogServerPid = 0;
    std::list<int> retainedPids GUARDED_BY(subprocessLock);
    std::unique_ptr<MonAntenna> statusAntenna;
    VrdStatistics* statistics = nullptr;
    JxMutex subprocessLock{300};
    std::atomic<int> pendingConnectionCount{0};
    // Bytes held by the connections the intake loop still reads; its thread alone uses it.
    uint64_t bufferedRequestBytes = 0;
    std::string cmdLogBase;
    std::string lastTierListJSON GUARDED_BY(optionsLock);
    std::string lastSchedulingMode GUARDED_BY(optionsLock);

    // The handler table.
    VrdSpooler* spooler = nullptr;             // "spoolRecv"
    VrdQueueEditor* qmanager = nullptr;        // "qmanager"
    VrdAssigner* assigner = nullptr;           // "assigner"
    VrdShipper* generalReply = nullptr;        // "generalReply"
    VrdShipper* uiListReply = nullptr;         // "uiListReply"
    VrdHandler* configs = nullptr;             // "configs", the configuration handler
    VrdBladeCatalog* bladeTrack = nullptr;     // "bladeTrack"
    MonLister* monitor = nullptr;              // "monitor"
    ZmSiteExecMenu* xmuQueue = nullptr;        // "xmuQueue"
    VrdWqProxy* wqReply = nullptr;             // "wqReply"
    // The other handlers, reached through the table's ones.
    VrdShipper* assignerReply = nullptr;
    VrdShipper* asyncAction = nullptr;
    VrdShipper* stateRecorder = nullptr;
    VrdShipper* xmuReply = nullptr;
    VrdSpoolTurnstile* spoolTurnstile = nullptr;  // "spoolDB"

    // Named sessions, null when not connected.
    ZmDatabase* dbBootstrap = nullptr;
    ZmDatabase* dbDispatcher = nullptr;
    ZmDatabase* dbLoader = nullptr;
    ZmDatabase* dbArchiver = nullptr;
    ZmDatabase* dbBlademetrics = nullptr;
    ZmDatabase* dbProgress = nullptr;
    ZmDatabase* dbAnnotator = nullptr;
    std::vector<ZmDatabase*> wqreaderSessions;   // one per "wqReply" thread
    std::vector<ZmDatabase*> dashboardSessions;  // one per "uiListReply" thread
    std::vector<ZmDatabase*> spoolerSessions;    // one per "spoolDB" thread
    int sessionCount = 0;
    bool dbServerStarted = false;

    // Set by the SIGHUP callback, cleared by the intake loop.
    std::atomic<int> hangupFlag{0};
    // A duplicate of the writing end of the intake loop's wake-up pair; -1 before the loop.
    std::atomic<int> wakeWriteFd{-1};
    // The child end of the discovery announcer's standard input, kept open, never written.
    int announcerStdin = -1;

    friend void engineHangupCallback();
    // Tests hand a bare engine the sessions of their own database server.
    friend class VrdEventMasterTestPeer;

    // ---- Routing and engine services ----
    // Getters copy one option value under the options lock, so a reload (which swaps in
    // the new values under the same lock) never overlaps a read; any thread may call them.
    // The lock is not recursive: never call a getter while holding it.
public:
    // Holds the options lock for a scope, for callers that read several values or a
    // dictionary of the options; with no engine it holds nothing.
    class SCOPED_CAPABILITY OptionsGuard {
    public:
        explicit OptionsGuard(VrdEventMaster* engine) ACQUIRE(engine->optionsLock);
        ~OptionsGuard() RELEASE();
        OptionsGuard(const OptionsGuard&) = delete;
        OptionsGuard& operator=(const OptionsGuard&) = delete;

    private:
        VrdEventMaster* engine_;
    };
    void LockOptions() ACQUIRE(optionsLock) { optionsLock.Lock(); }
    void UnlockOptions() RELEASE(optionsLock) { optionsLock.Unlock(); }
    // "SiteContentTypeMap" or null; valid only while the lock is held.
    ZmJsonDict* GetSiteContentTypeMap() REQUIRES(optionsLock);

    std::string GetSpoolRoot() EXCLUDES(optionsLock);
    std::string GetConfigDir() EXCLUDES(optionsLock);
    std::string GetWebDir() EXCLUDES(optionsLock);
    std::string GetAttrListEditDelimiter() EXCLUDES(optionsLock);
    std::string GetCmdLogLocationTemplate() EXCLUDES(optionsLock);
    std::string GetCmdLogHost() EXCLUDES(optionsLock);
    void GetAllowCORS(std::string& origin) EXCLUDES(optionsLock);
    // 0, 1 "ombrin", 2 "omb-argv-subst".
    int GetOmbEscCompatMode() EXCLUDES(optionsLock);
    int GetBladeSnapshotInterval() EXCLUDES(optionsLock);
    int GetActiveTaskValidationTimer() EXCLUDES(optionsLock);
    // "SupersedeWaitSeconds".
    int GetSupersedeWaitSeconds() EXCLUDES(optionsLock);
    int GetStartupJobScanProgress() EXCLUDES(optionsLock);
    // "MaxStatusBacklog": the monitor inbox length past which status datagrams are dropped.
    int GetMaxStatusBacklog() EXCLUDES(optionsLock);
    // "MaxMailboxJournalBytes": the journal size past which a mailbox is answered or expired.
    int GetMaxMailboxJournal() EXCLUDES(optionsLock);
    // Site programs: "SiteProgramTimeLimit" in seconds (0 none), and the command-log base,
    // under which ".log" files beyond the dashboard directory may be served.
    int GetSiteProgramTimeLimit() EXCLUDES(optionsLock);
    std::string GetCmdLogBase() EXCLUDES(optionsLock);
    // [0] jobs tested per blade request, [1] commands tested per job; -1 unlimited.
    void GetMaxAssignerTestCounts(int counts[2]) EXCLUDES(optionsLock);
    // Wake-cache size, wakes per round, seconds between rounds.
    void GetUDICacheParams(uint16_t* cacheSize, uint8_t* wakesPerRound, uint8_t* roundSeconds)
        EXCLUDES(optionsLock);
    bool GetBulkDispatchUpdateMode() EXCLUDES(optionsLock);
    bool GetJobOwnerOverrideAllowed() EXCLUDES(optionsLock);
    unsigned int GetHttpDebug() EXCLUDES(optionsLock);

    // Ends a drain started by "drain_exit": sets the exit reason, which stops the engine.
    void SetDrainedForExit();
    // True when offered is this engine's supersede token (constant time). Any thread: the
    // token is written once, before any handler thread exists.
    bool SupersedeTokenMatches(std::string_view offered) const;

    // The engine's last tier-list JSON, as the last tier rebuild wrote it.
    std::string GetLastTierListJSON() EXCLUDES(optionsLock);

    // Queue editor services (VrdEventMaster_qmanager.cpp); any thread.
    // Whether `login` may change the nimby state of blades of the named profile (its "Access"
    // rules, no crew list); the profile-set stamp is appended to appendStamp when given.
    // False for an unknown profile. Takes the queue editor's job-set lock.
    bool CheckOneProfileNimbyAccess(const char* profile, const char* login,
                                    std::string* appendStamp);
    // The queue editor's four request-loop figures (reset by the call) and the requests
    // waiting in the "stateRecorder" inbox; zeros before the editor exists.
    void GetQManagerBacklog(double* summedQueueLength, double* handled,
                            double* summedLoadFigure, double* loads,
                            double* stateRecorderBacklog);

    // Forwarding: each queues the request on its handler and hands it over; the result is
    // that inbox's length. Any thread; only the destination's inbox lock is taken.
    unsigned long FwdRequestToShipper(VrdRequest* request, bool back);  // "generalReply"
    unsigned long FwdRequestToQManager(VrdRequest* request);
    // With direct the blade registry is updated at once on this thread and the caller keeps
    // the request (result 0).
    unsigned long FwdRequestToBladeCatalog(VrdRequest* request, bool direct);
    // The blade registry's current snapshot with a reference for the caller (who DecRefs
    // it and deletes it at 0); null before the registry exists.
    VrdBladeMapSnapshot* GetCurrentBladeCatalogSnapshot();
    unsigned long FwdRequestToMonitor(VrdRequest* request);
    unsigned long FwdRequestToAssigner(VrdRequest* request, bool back);
    unsigned long FwdRequestToDBListShipper(VrdRequest* request);   // "uiListReply"
    unsigned long FwdRequestToAsyncShipper(VrdRequest* request);    // "asyncAction"
    unsigned long FwdRequestToSpoolTurnstile(VrdRequest* request);  // "spoolDB"

    // Monitor notices of a job or blade change; `request` (may be null) is reused, its
    // connection closed. Any thread.
    void SendMBoxJobChangeNotice(const char* jobId, const char* login, const char* change,
                                 VrdRequest* request);
    void SendMBoxBladeChangeNotice(const char* bladeName, const char* change,
                                   VrdRequest* request);

    // Appends the pids of the database server's current backends (read on the "bootstrap"
    // session); on failure logs why and leaves pids as they were. Any thread.
    void CollectCurrentDBBackendPids(std::vector<int>& pids);

    // The engine side of a "zembrel.config" reload, on the configuration handler's thread.
    // The new settings are read and checked without a lock and swapped in under the options
    // lock (taken here, for the swap only); the caller must not hold the job-set lock, which
    // the tier re-sort takes. 0, or the loader's error with its message, nothing changed.
    int ReloadZembrelConfig(std::string& message) EXCLUDES(optionsLock);

    // The name of the handler that owns the request's path prefix ("usher" for "/ctrl",
    // answered on the usher thread), or null when no prefix matches.
    static const char* RouteHandlerName(const VrdRequest& request);

private:
    // The handler of a route name; null for "usher" and before the handler is built.
    VrdHandler* routeTarget(const char* name);
    // Queues on `handler`; a request for a handler not built yet is refused and deleted.
    unsigned long queueTo(VrdHandler* handler, VrdRequest* request, bool back);

    // The options themselves are not annotated: the values a reload replaces are read
    // through the getters (lockedOptions), the command line and the values read once at
    // start-up are read without the lock, which is sound because only the configuration
    // thread replaces the settings, and only by the swap of ReloadZembrelConfig.
    const VrdOptions& lockedOptions() const REQUIRES(optionsLock) { return *options; }

    JxMutex optionsLock{300};
    // The listener's dotted quad, ":" and the port; rewritten by each reload.
    std::string listenerAddressText GUARDED_BY(optionsLock);

    // Control requests ("/ctrl", VrdEventMaster_ctrl.cpp): the queries the usher answers
    // itself or turns into requests for another handler.
public:
    // On the usher thread: takes the request over and either answers and deletes it or
    // hands it to the handler that answers it.
    void handleCtrlRequest(VrdRequest* request);

    // The whole-engine dispatch pause: the caller text of whoever paused all dispatching,
    // empty while dispatching runs. Set by "dispatchctrl" without a tier; the assigner reads
    // it before each dispatch. Any thread; takes only dispatchPauseLock (a leaf).
    std::string GetDispatchPauseText() EXCLUDES(dispatchPauseLock);
    bool IsDispatchPaused() EXCLUDES(dispatchPauseLock);
    void SetDispatchPauseText(const std::string& text) EXCLUDES(dispatchPauseLock);

private:
    struct VrdCtrlAnswer;
    // One query each; true when the request was handed to another handler.
    bool ctrlStatus(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlTracer(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlBattribute(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlReconfigure(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlLoglevel(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlDispatchctrl(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlDbreconnect(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlDrainExit(VrdRequest* request, VrdCtrlAnswer& answer);
    bool ctrlShutdown(VrdRequest* request, VrdCtrlAnswer& answer);

    JxMutex dispatchPauseLock{300};
    std::string dispatchPauseText GUARDED_BY(dispatchPauseLock);
};
