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

// The job set's order: VrdJob::operator<.
struct VrdJobQueueOrder {
    bool operator()(const VrdJob* a, const VrdJob* b) const;
};

using VrdJobSet = std::set<VrdJob*, VrdJobQueueOrder>;

class VrdQueueEditor : public VrdHandler {
public:
    // Builds the "qmanager" handler with one worker, its locks, the command pool, the limits
    // registry and the tier list with its "default" tier; sets s_theQueueEditor. The two
    // shippers are the "asyncAction" and "stateRecorder" handlers (either may be null: the
    // requests meant for it are then deleted).
    VrdQueueEditor(const char* name, VrdHandler* asyncShipper, VrdHandler* stateRecorder,
                   ZmDatabase* loader, ZmDatabase* dispatcher, VrdEventMaster* engine);
    // Destroys the limits registry, the command pool and the locks; the jobs are not freed
    // here. Clears s_theQueueEditor.
    ~VrdQueueEditor() override;

    // Queue requests are not served yet: a client gets 501, an internal request is deleted.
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
};
