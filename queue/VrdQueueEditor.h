// The queue editor ("qmanager"): the only owner of live jobs. It keeps the loaded jobs in one
// set in dispatch order, the jobs taken out of that order while they wind down, the command
// pool, the limits registry and the dispatch tiers, and it is the road by which the job
// model's state changes reach the database (QueueDispatchUpdateSQL, run in order by the
// "stateRecorder" shipper).
//
// One instance per engine, built by the engine's handler construction on the main thread
// and kept for the life of the process; s_theQueueEditor points to it from construction to
// destruction. Its one worker thread serves its inbox.
//
// Locks: jobSetLock is the outermost engine lock. Every read or change of a job, task,
// command, tier or ready category runs under it, on any thread (the editor's own, the
// assigner for a whole dispatch pass, the blade registry, the spool turnstile). Inside it a
// holder may take, each briefly: the limits registry's lock, the engine-wide command-counter
// lock and an inbox lock. QueueDispatchUpdateSQL, QueueToAsyncShippers and
// GetStateRecorderBacklog take only the target inbox's lock; scanLock and statsLock are
// leaves. The whole engine's lock order is in engine/README.md.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/VrdProfileSummary.h"
#include "dispatch/ZmDispatchTierList.h"
#include "engine/VrdHandler.h"
#include "foundation/JxMutex.h"
#include "queue/VrdUDIentry.h"

class VrdCmdPool;
class VrdEventMaster;
class VrdJob;
class VrdLimitDict;
class VrdRefusalMemo;
class VrdRequest;
class ZmDatabase;
class ZmTokenList;

// The job set's order: VrdJob::operator<.
struct VrdJobQueueOrder {
    bool operator()(const VrdJob* a, const VrdJob* b) const;
};

// The loaded jobs in dispatch order, with an index by job id beside the order, so that a
// report naming a job finds it without walking the set, and the order as one array, so that
// a dispatch pass reads its jobs from contiguous memory instead of stepping tree nodes spread
// through the heap. The order, the index and the array change only together, through these
// members; iterators stay valid until their job is erased, as in std::set. Owned by the
// queue editor and guarded by its jobSetLock.
class VrdJobSet {
public:
    using Order = std::set<VrdJob*, VrdJobQueueOrder>;
    using iterator = Order::iterator;
    using const_iterator = Order::const_iterator;

    // One job of the pass order, with its place in the set (for an erase during the pass).
    struct PassEntry {
        VrdJob* job;
        iterator at;
    };

    // Refused (false, and the job met) when a job comparing equal is in the set.
    std::pair<iterator, bool> insert(VrdJob* job);
    iterator erase(iterator at);
    void clear();

    // The job's place by the order's keys, as std::set::find.
    iterator find(VrdJob* job) { return order_.find(job); }
    size_t count(VrdJob* job) const { return order_.count(job); }
    // The first job in dispatch order with that id, or end().
    iterator FindByJid(unsigned long long jid);

    iterator begin() { return order_.begin(); }
    iterator end() { return order_.end(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }

    // The jobs in set order, rebuilt after an insert, an erase or a clear. Valid until the
    // next of those: a pass that erases a job stops walking it.
    const std::vector<PassEntry>& PassOrder();

private:
    Order order_;
    std::vector<PassEntry> passOrder_;
    bool passOrderStale_ = true;
    // Two loaded copies of one id may sit in different tiers; each copy has its entry.
    std::unordered_multimap<unsigned long long, iterator> byJid_;
};

class VrdQueueEditor : public VrdHandler {
public:
    // Builds the "qmanager" handler with one worker, its locks, the command pool, the limits
    // registry and the tier list with its "default" tier; sets s_theQueueEditor. The two
    // shippers are the "asyncAction" and "stateRecorder" handlers (either may be null: the
    // requests meant for it are then deleted).
    VrdQueueEditor(const char* name, VrdHandler* asyncShipper, VrdHandler* stateRecorder,
                   ZmDatabase* loader, ZmDatabase* dispatcher, VrdEventMaster* engine);
    // Destroys the limits registry, the command pool, both shippers (the editor owns them)
    // and the locks, and clears the shared profile access rules; the jobs are not freed
    // here. Clears s_theQueueEditor.
    ~VrdQueueEditor() override;

    // The "/queue" dispatch (VrdQueueEditor_dispatch.cpp): counts the request, decodes it,
    // checks job-edit rights, runs the operation and answers once for all its job ids. Takes
    // the request over.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // The live job with that id, or null; a job being deleted only with includeParked. With
    // remove the job leaves the set (or the parked list) and the caller inserts it again.
    // The caller holds jobSetLock.
    VrdJob* FindLiveJobByJid(unsigned long long jid, bool remove, bool includeParked)
        REQUIRES(jobSetLock);

    // Hands one state SQL text to the state recorder. A non-zero jid marks the request with
    // that job id; a requester login is bound to it. With "BulkDispatchDbUpdates" on and no
    // jid the text joins the last waiting state-record request, separated by "; ".
    void QueueDispatchUpdateSQL(const char* sql, unsigned long long jid, const char* requester);
    // The same with the text taken over rather than copied: the job model makes one on every
    // state change.
    void QueueDispatchUpdateSQL(std::string&& sql, unsigned long long jid = 0,
                                const char* requester = nullptr);
    // Queues at the back of "asyncAction"; returns the inbox length (0 when there is none).
    unsigned long QueueToAsyncShippers(VrdRequest* request);
    // Hands a "/monitor" request (the job model's activity lines) to the engine's monitor;
    // without an engine to monitorWithoutEngine when set, else it is deleted.
    void FwdRequestToMonitor(VrdRequest* request);

    // Copies the four request-loop counters into the doubles and resets them.
    void GetQManagerBacklog(double* summedQueueLength, double* handled,
                            double* summedLoadFigure, double* loads);
    // Requests waiting in the "stateRecorder" inbox.
    unsigned long GetStateRecorderBacklog();

    // Rebuilds the tiers from the two setting texts, re-sorts every loaded job and rewrites
    // both texts from the resulting tiers. Returns the jobs in the re-sorted set, or the
    // tiers' configuration result when there are none. A job that compares equal to another
    // in the new order is logged SEVERE and kept on the parked list. Takes jobSetLock.
    long ApplyNewJobSortingMode(std::string& dispatchTiers, std::string& schedulingMode)
        EXCLUDES(jobSetLock);
    // Pauses (pause non-zero) or resumes the named tier; "default" carries the expired tiers
    // with it. 0; -1 for an unknown name, which logs a NOTICE and changes nothing. Takes
    // jobSetLock.
    long TierPauseMode(const char* tierName, int pause) EXCLUDES(jobSetLock);
    // The job set's unique insert: a job that meets one comparing equal is not inserted, and
    // a SEVERE line names both; false then, and the caller still owns the job.
    bool insertIntoJobSet(VrdJob* job) REQUIRES(jobSetLock);

    // Tells the lock analysis that the caller holds jobSetLock, where the lock was taken on
    // a road it cannot follow: the job model reaches the editor through s_theQueueEditor,
    // the configuration handler through its own pointer. No run-time effect.
    void AssertJobSetLockHeld() ASSERT_CAPABILITY(jobSetLock) {}

    // Limits
    // Applies "limits.config": its "Limits" dictionary goes to the limits registry
    // (VrdLimitDict::ConfigureLimitsFromDict, whose result is returned); without one an INFO
    // line is logged and 0 returned. message is not written. The caller holds jobSetLock.
    int BindNewLimits(ZmJsonDict* config, std::string& message) REQUIRES(jobSetLock);

    // Blade profiles
    // Rebuilds the profile summaries from "blade.config" and stamps the set with the low 24
    // bits of `when` in lower-case hexadecimal. 0, with the whole file as JSON in message;
    // -1 with "blade.config missing 'BladeProfiles' list!" (nothing changes). Every "Access"
    // key is taken out of `config`. The caller holds jobSetLock (a reload already does).
    int CacheBladeProfiles(ZmJsonDict* config, std::string& message, long when)
        REQUIRES(jobSetLock);
    // 1 and the profile's UDI, key list and required offsets (or those of the blade's own
    // comma-separated keys when it names any); 0, nothing set, for an unknown profile or
    // before the first load. The caller holds jobSetLock.
    int FetchProfileInfo(const char* profileName, const char* bladeKeys, float& udi,
                         std::string& keyList, std::vector<int>& offsets) REQUIRES(jobSetLock);
    // Frees every summary and the map; the map pointer becomes null. Caller holds jobSetLock.
    void deleteProfileSummaries() REQUIRES(jobSetLock);

    using VrdProfileSummaryMap = std::map<std::string, VrdProfileSummary*>;
    // Frees the summaries with the map (the shared access rules stay with their class).
    struct ProfileSummaryMapDeleter {
        void operator()(VrdProfileSummaryMap* map) const;
    };
    // Null before the first load of "blade.config".
    std::unique_ptr<VrdProfileSummaryMap, ProfileSummaryMapDeleter> profileSummaries
        GUARDED_BY(jobSetLock);
    std::string profileStamp GUARDED_BY(jobSetLock) = "0";
    // Counts the changes of profileStamp's text, so that a job tells whether its copy is
    // current without comparing texts (a pass asks every job).
    uint32_t profileStampSerial GUARDED_BY(jobSetLock) = 1;

    static VrdQueueEditor* s_theQueueEditor;

    JxMutex jobSetLock{300};  // the outermost lock; see above
    JxMutex scanLock{300};    // guards the start-up scan's state
    JxMutex statsLock{300};   // guards the four request-loop counters
    VrdJobSet jobSet GUARDED_BY(jobSetLock);
    // Out of the dispatch order, not yet freed.
    std::list<VrdJob*> parkedJobs GUARDED_BY(jobSetLock);
    bool prunePending GUARDED_BY(jobSetLock) = false;

    VrdEventMaster* engine;
    ZmDatabase* loader;
    ZmDatabase* dispatcher;
    VrdHandler* asyncShipper;
    VrdHandler* stateRecorder;
    VrdHandler* monitorWithoutEngine = nullptr;  // an engine-less program's monitor (tests)

    // Freed in reverse order after the destructor's body: the memo, the registry, the pool.
    std::unique_ptr<VrdCmdPool> cmdPool;
    std::unique_ptr<VrdLimitDict> limitDict;
    // Refusals of recent dispatch passes; used under jobSetLock.
    std::unique_ptr<VrdRefusalMemo> refusalMemo;
    ZmDispatchTierList tierList GUARDED_BY(jobSetLock);

    // ---- Idle-blade wake cache ----
    // Blades refused work recently, best first, so that new work can wake a few of them at
    // once instead of waiting for their next poll. The three settings are read from
    // "UDIWakeCacheParameters" at construction; a cache size of 0 turns recording and every
    // wake off. Wakes are only queued (on "asyncAction", or on "bladeTrack" for a job's
    // spooling host), never sent from under the lock.
    // Records the refused blade of `request` (its UDI, dequeue second, "address:port"); drops
    // entries older than 300 seconds and the blade's previous one; keeps the best entries.
    void RecordAvailableByUDI(VrdRequest* request) REQUIRES(jobSetLock);
    // Wakes the spooling host of `job` (when given; at most once per cycle interval for the
    // same host) and, when a cycle is due, the best cached blades, which leave the cache.
    // Returns the blades woken, or the interval when no cycle was due.
    int releaseTheHoundsByUDI(VrdJob* job, long now) REQUIRES(jobSetLock);
    // Queues one wake request (payload hostInfo): via the blade registry, which resolves a
    // spooling host's "name/address", or on "asyncAction".
    void SendOneWake(const char* hostInfo, VrdEventMaster* master, bool viaCatalog)
        REQUIRES(jobSetLock);
    std::set<VrdUDIentry, VrdUDIOrder> wakeSet GUARDED_BY(jobSetLock);
    int16_t udiCacheSize GUARDED_BY(jobSetLock) = 50;
    uint8_t udiWakesPerCycle GUARDED_BY(jobSetLock) = 5;
    uint8_t udiCycleInterval GUARDED_BY(jobSetLock) = 4;  // seconds, also per spooling host
    long lastWakeCycle GUARDED_BY(jobSetLock) = 0;        // last cycle that woke a blade
    long lastHostWake GUARDED_BY(jobSetLock) = 0;
    std::string lastWokenHost GUARDED_BY(jobSetLock);     // "name/address" woken last
    // An engine-less program's blade registry (tests); without either, such wakes are deleted.
    VrdHandler* bladeCatalogWithoutEngine = nullptr;
    // ---- end of the wake cache ----

    // Request-loop counters.
    uint64_t summedBacklog GUARDED_BY(statsLock) = 0;
    uint64_t requestsHandled GUARDED_BY(statsLock) = 0;
    uint64_t summedLoadBacklog GUARDED_BY(statsLock) = 0;
    uint64_t loadsHandled GUARDED_BY(statsLock) = 0;

    // ---- Owner look-up, prune scheduling, start-up scan state and the "/queue" dispatch ----
    // (VrdQueueEditor.cpp, VrdQueueEditor_dispatch.cpp; the operations have files of their
    // own: _shuffle, _annotate, _lifecycle, _sweep, _taskcmd, _attr.)

    // Queues one internal "q=prune" to this editor unless one already waits. The caller
    // holds jobSetLock (the prune pass clears the mark under it).
    void ScheduleInactivePrune() REQUIRES(jobSetLock);
    // True once the start-up job scan is closed (its counter is -1).
    bool HasFinishedStartupScan() EXCLUDES(scanLock);

    // The owner, edit policy and lock holder of a live job, by the decimal text of its id:
    // 0 (from the one-entry cache, or from the "dispatcher" session, label "ownerinfo"), the
    // session's error code, or 1 when there is no such row. The outputs are cleared first.
    // Editor thread only.
    int lookupJobOwnerInfo(const char* jid, std::string& owner, std::string& policy,
                           std::string& lockOwner);
    // The same for an archived job (never cached): the restore actions judge an archived
    // job by its own owner.
    int lookupArchivedJobOwnerInfo(const char* jid, std::string& owner, std::string& policy,
                                   std::string& lockOwner);
    // A job's lock changed: the cached lock holder follows when jid is the cached job.
    void updateCachedJobLock(const char* jid, const char* lockOwner);
    // Forgets the cached owner of jid (any job when jid is null): its owner or policy
    // changed, or it was retired or restored.
    void dropCachedJobOwner(const char* jid);

    // Operations of the "/queue" actions. Each returns the job's HTTP status and fills the
    // message.
    int loadOneJob(const char* owner, const char* jid, std::string& message, long t,
                   char loadType, VrdJob** jobOut);
    int handleExpandEdit(const char* owner, const char* jid, const char* tid, const char* cid,
                         const char* rev, int chunk, std::string& message, VrdRequest* request);
    int initiateJobDelete(const char* owner, const char* jid, const char* login,
                          std::string& message) EXCLUDES(jobSetLock);
    int initiateJobRestart(const char* login, const char* jid, std::string& message)
        EXCLUDES(jobSetLock);
    int retryCmds(const char* login, const char* owner, const char* jid, const char* spec,
                  const char* recover, long t, std::string& message);
    int skipTask(VrdRequest* request, const char* owner, const char* jid, const char* tid,
                 long t, std::string& message);
    int handleJobAttributeEdits(VrdRequest* request, const char* owner, const char* policy,
                                const char* lockOwner, const char* jid, const char* cid, long t,
                                std::string& message, std::string& activityLines);
    // Job attribute edits (VrdQueueEditor_attr.cpp): one attribute each, 0, or 1 with the
    // failure text in error. The caller holds jobSetLock and has taken the edited job out of
    // the set; an unpause of a job that is not loaded loads it and hands it back in `job`,
    // out of the set too. A list attribute given as one text is split into `split`, which
    // `list` then names.
private:
    int updateAttribute(std::string& name, const std::string* scalar, ZmTokenList*& list,
                        ZmTokenList& split, VrdJob*& job, const char* jid, const char* cid,
                        const char* login, VrdRequest* request, std::string& error)
        REQUIRES(jobSetLock);
    int updateJobAttribute(VrdJob*& job, const char* jid, const std::string& name,
                           const std::string* scalar, ZmTokenList* list, int kind,
                           const char* login, VrdRequest* request, std::string& error)
        REQUIRES(jobSetLock);
    int updateCmdAttribute(VrdJob* job, const char* jid, const char* cid, const std::string& name,
                           const std::string* scalar, ZmTokenList* list, int kind,
                           const char* login, std::string& error) REQUIRES(jobSetLock);
    void loadForUnpause(VrdJob*& job, const char* jid) REQUIRES(jobSetLock);
    // "lock": ZembrelJobLock or ZembrelJobUnlock on the "dispatcher" session ("lockjob").
    int lockJob(VrdJob* job, const char* jid, bool lock, const char* login, VrdRequest* request,
                std::string& error) REQUIRES(jobSetLock);

public:
    int interruptJob(const char* owner, const char* jid, const char* tid, long t,
                     const char* login, std::string& message) EXCLUDES(jobSetLock);
    int handleJobShuffleForUser(std::string& user, std::vector<unsigned long long>& jids,
                                VrdRequest* request, std::string& message);
    // Job shuffle (VrdQueueEditor_shuffle.cpp): gives the i-th job the place and priority at
    // first + i of the lists, adds the changed ones to both texts and files each job in the
    // set again; the caller holds jobSetLock and took the jobs out. The bulk notice of the
    // changed jobs goes to the monitor.
    void updatePIL(std::vector<VrdJob*>& jobs, std::vector<unsigned long long>& pils,
                   std::vector<float>& priorities, size_t first, std::string& sqlText,
                   std::string& mailboxText) REQUIRES(jobSetLock);
    void sendBulkJobUpdatesToMboxes(std::string& entries);
    // Queues the comment note `note` by `caller` on job `jid` of `owner` (with a second
    // activity line `notice` when given; noAttributes: no "note" activity line).
    void jobAnnotateNotify(const char* owner, const char* jid, const char* caller,
                           const char* note, const char* notice, bool noAttributes);
    // Prune pass: clears the prune-pending mark; returns the status for its message.
    int pruneJobs(std::string& message) EXCLUDES(jobSetLock);
    // ---- Job lifecycle: delete/retire, restart, interrupt, eject all, prune
    // (VrdQueueEditor_lifecycle.cpp) ----
    // Queues the retirement of a job (VrdReqJobRetire) at the back of the state recorder,
    // so that it runs after the state SQL already queued; the spool turnstile carries it
    // out. The job's pending progress is dropped. An empty blame is "engine". 0.
    int retireJob(const char* jid, const char* user, const char* blame);
    int retireJob(VrdJob* job) REQUIRES(jobSetLock);
    // Queues "SELECT ZembrelJobRestart(jid)" with the job id, so that the state recorder
    // loads the job again afterwards. The first form deletes the job object, which the
    // caller has already taken out of the job set and the parked list.
    void restartJob(VrdJob* job, const char* requester) REQUIRES(jobSetLock);
    void restartJob(unsigned long long jid, const char* requester);
    // Appends the kill entries of the job's assigned commands (only those of the tasks in
    // the comma-separated taskIds when given); true when the list grew.
    bool collectActiveBladesForJob(VrdJob* job, const char* jid, const char* taskIds,
                                   std::string& list) REQUIRES(jobSetLock);
    // Queues one "asyncAction" sweep (VrdReqJobSweep) of the kill entries `list`
    // (VrdCmd::AssembleCmdBlades) for job jid: "reqby=" requester "&owner=" owner "&jid=" jid,
    // then the entries, with the requester and owner URL-encoded (VrdQueueEditor_sweep.cpp).
    // Nothing is queued for an empty list.
    void initiateSweepActiveCmds(const char* requester, const char* owner, const char* jid,
                                 const std::string& list);
    // A test program without an engine checks eject-all rights with this registry.
    class VrdUsers* usersWithoutEngine = nullptr;

private:
    // Where a job taken out for a lifecycle action was: the job set, or the parked list
    // before `parkedNext`.
    struct LivePlace {
        bool parked = false;
        std::list<VrdJob*>::iterator parkedNext;
    };
    VrdJob* takeOutLiveJob(unsigned long long jid, LivePlace& place) REQUIRES(jobSetLock);
    // Puts a job back where takeOutLiveJob found it.
    void putBackLiveJob(VrdJob* job, const LivePlace& place) REQUIRES(jobSetLock);
    // The pause an interrupt sets: the paused mark, the backlog figures and "pausetime".
    // False with the error text when the column could not be written.
    bool pauseJobForInterrupt(VrdJob* job, const char* jid, std::string& error)
        REQUIRES(jobSetLock);
    bool ejectAllowed(VrdJob* job, VrdRequest* request);

public:
    // ---- end of job lifecycle ----
    // These take the request over (reply and delete, or hand it on).
    void handleEjectAll(VrdRequest* request) EXCLUDES(jobSetLock);
    void handleLimitClient(VrdRequest* request);
    void handleCmdValidateJQ(VrdRequest* request);
    // ---- skip, retry, expand results, limit clients, command validation (VrdQueueEditor_taskcmd.cpp) ----
    // When the start-up scan closed (whole seconds): commands restored from an earlier run are
    // not listed as long-running until the blades have had a validation interval to report.
    long startupScanClosedAt GUARDED_BY(scanLock) = 0;
    // An engine-less program's "incoming" directory (tests); with an engine, the engine's.
    std::string incomingDirWithoutEngine;

    // "InitialJobLoadProgressLog", read at construction.
    int32_t startupProgressInterval = 1000;
    // Start-up ("c") loads handled; editor thread only.
    int64_t startupLoadsHandled = 0;
    // Start-up loads that produced a live job; -1 once the scan is closed.
    int64_t startupScanCounter GUARDED_BY(scanLock) = 0;

    // The two cached "limits" listings (plain, and with the caller's flags) and the whole
    // second each was built; editor thread only.
    std::string limitsListingPlain;
    std::string limitsListingFlagged;
    long limitsPlainBuilt = 0;
    long limitsFlaggedBuilt = 0;

    // The owner cache: the last looked-up live job; editor thread only.
    std::string cachedOwnerJid;
    std::string cachedOwner;
    std::string cachedPolicy;
    std::string cachedLockOwner;

    // Job id -> ids of the loaded jobs that wait for it ("after" dependencies).
    std::map<unsigned long long, std::vector<unsigned long long>> afterJidWaiters
        GUARDED_BY(jobSetLock);

    // ---- Job loading and the start-up scan's queue side (VrdQueueEditor_load.cpp) ----
    // loadOneJob (declared with the operations above) builds a live job from its database
    // records; these are its parts and the start-up bookkeeping around it.

    // Fetches and parses the three records of one job on `session`: 200 (the three trees
    // are the caller's, message empty), 404 (a fetch failed: the session's text and the
    // record's suffix) or 500 (a record did not parse or does not fit). Trees made before
    // a failure are the caller's too. No lock.
    static int LoadJobFromDB(ZmDatabase* session, const char* jid, ZmJsonDict** jobInfo,
                             ZmJsonDict** cmdList, ZmJsonList** taskList,
                             unsigned long* taskCount, std::string& editPolicy,
                             std::string& message);
    // Reports a job event by letter ("B" built, or the first letter of the state a job
    // was unloaded in); "D" releases the jobs waiting for it.
    void jobEvent(const char* jid, char event) REQUIRES(jobSetLock);
    // The jobs waiting for jid are told it finished; its waiter entry goes.
    void handleAfterJidsOnJobDone(unsigned long long jid) REQUIRES(jobSetLock);
    // After a start-up ("c") load: counts it, logs the progress line and posts the
    // loading notice every 500 loads. Editor thread only.
    void noteStartupLoad(VrdRequest* request, long t);
    // "startupLoadComplete": closes the scan, flushes the task progress, posts the loaded
    // notice. Does not delete the request.
    void closeStartupScan(VrdRequest* request, long t) EXCLUDES(scanLock);

private:
    struct LoadedRecords;
    // The steps of a load that need the job-set lock: builds the job and either unloads a
    // finished one (304) or restores its running commands and files it in the job set.
    int placeLoadedJob(LoadedRecords& records, const char* owner, const char* jid,
                       std::string& message, long t, char loadType, bool inPlace)
        REQUIRES(jobSetLock);
    // Restores the commands the records show running: blades, limits, the registry.
    void restorePriorActiveCmds(VrdJob* job) REQUIRES(jobSetLock);
    void sendJobChangeNotice(const char* jid, const char* owner, const char* change);

public:
    // ---- end of job loading ----

private:
    // One "/queue" request, decoded (VrdQueueEditor_dispatch.cpp).
    struct QueueCall;
    void dispatchQueueRequest(VrdRequest* request, char loadType, long t);
    // One job id of the request: finds its owner, checks the right, runs the operation;
    // returns the job's status (an early stop leaves its reason in the call).
    int jobAction(QueueCall& call, unsigned long long jid, const std::string& jidText,
                  std::string& message) EXCLUDES(jobSetLock);
    int restoreJob(QueueCall& call, unsigned long long jid, const std::string& jidText,
                   std::string& message) EXCLUDES(jobSetLock);
    bool editAllowed(QueueCall& call, const char* check, const std::string& owner,
                     const std::string& policy, const std::string& lockOwner);
    void replyLimits(VrdRequest* request, long t) EXCLUDES(jobSetLock);
};
