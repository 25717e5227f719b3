// One live job: the root task of its task tree and the owner of its tasks, its commands and
// the job-wide tables that tie them together (references, pending task links, expand
// chunks, the jobs it waits for), with its counters, progress figures, state recording and
// ready-command categories.
//
// The queue editor is the only owner of live jobs: it builds them from their database
// records, keeps them in its ordered job set (operator< is that set's order) and deletes
// them when they are pruned or deleted. Every operation runs on a thread that holds the
// queue editor's job-set lock, except GetAssignedCmdCount. cmdCounterLock guards the three
// engine-wide counters; it is taken inside the job-set lock or alone, and nothing else is
// locked while it is held. Command records come from and return to the queue editor's
// VrdCmdPool; DecrHeldLimits takes the limits registry's lock inside the job-set lock.
//
// Construction, loading, references, the after-job list and expand grafting live in
// VrdJob.cpp; the ready categories in VrdJob_ready.cpp; counters, progress, state
// recording, retries and the queue order in VrdJob_counters.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdTask.h"
#include "foundation/JxMutex.h"

class VrdProfileSummary;
class VrdRequest;
class ZmDispatchTier;
class ZmDispatchTierList;
class ZmJsonDict;
class ZmJsonList;
class ZmTokenList;
struct LmtOverflowCache;

// Orders ready commands by their dispatch ordering (one command per ordering value).
struct VrdCmdOrderingCompare {
    bool operator()(const VrdCmd* a, const VrdCmd* b) const { return a->ordering < b->ordering; }
};

using VrdReadyCmdSet = std::set<VrdCmd*, VrdCmdOrderingCompare>;

// One reference of the job ("id" / "refersto" of commands, "id" / "service" of tasks).
struct VrdJobRefResolver {
    std::string boundBlade;  // the blade that first ran a command of it; empty while unbound
    std::string serviceKey;  // the service the reference stands for
    std::string boundKeys;   // what matched on that blade
    int32_t tid = 0;         // the task that declared it, 0 for a command
};

// A task link waiting for a task that is not registered yet: `from` joins the successors of
// task |to|, `to` joins the children of task `from`.
struct ZmTaskLinkage {
    int32_t from = 0;
    int32_t to = 0;
};

// Progress figures of the commands at one task depth.
struct VrdDepthProgress {
    float avgCmdSecs = 30.0f;
    double doneSecs = 0;
    double activeSecs = 0;
    int activeCount = 0;
    int cmdCount = 0;
    int doneCount = 0;
};

class alignas(64) VrdJob final : public VrdTask {
public:
    // Builds a live job from its job record, command dictionary and task tree.
    VrdJob(ZmJsonDict* jobRecord, ZmJsonDict* cmdDict, ZmJsonList* taskTree,
           unsigned long taskCount, ZmDispatchTierList& tiers, const std::string& editPolicy);
    // Sends pending activity, returns every command to the pool and frees every task. A
    // held blade request is answered and freed with its command.
    ~VrdJob() override;

    // Job records live in VrdJobArena: a dispatch pass reads every one of them. The arena
    // hands out slots of one size, so no class may derive from this one (final).
    static void* operator new(size_t size);
    static void* operator new(size_t size, std::align_val_t) { return operator new(size); }
    static void operator delete(void* record);
    static void operator delete(void* record, std::align_val_t) { operator delete(record); }

    // ---- loading, references, after-job list, expand grafting (VrdJob.cpp) ----

    void addNewCmds(ZmJsonDict* cmdDict);
    void checkUnresolvedLinkages();
    VrdJobRefResolver* AddReferenceID(const char* refText, const char* service, int tid,
                                      const char* blade);
    void SetJobProject(const std::string* projects);
    void SetJobAfterJidList(std::vector<unsigned long long>& jids);
    void OneAfterJidFinished(unsigned long long jid);
    void IntegrateExpandItems(int tid, int cid, int rev, int maxCid, ZmJsonList* newTasks,
                              ZmJsonDict* newCmds, int chunk, VrdRequest* req);
    // True while the expanding command must stay active (chunks still missing).
    bool CheckExpandChunkCmdExit(int cid, int chunks);
    // The command of that id, or null (an index outside the table gives none).
    VrdCmd* cmdById(long cid) const;

    // ---- ready categories (VrdJob_ready.cpp) ----

    void AddReadyCmd(VrdCmd* cmd);
    bool RemoveReadyCmd(VrdCmd* cmd, bool searchAll);
    VrdReadyCmdSet& GetDistinctReadyCmds();
    // Every ready command back to Blocked (state value only), categories emptied,
    // orderingCounter reset.
    void ClearReadyCmds();
    // The number of commands in all ready categories together.
    unsigned long readyCmdCount() const;

    // ---- dispatch tests (the dispatch decision) ----

    const char* CheckDispatchable(long now, std::string& noteOut);
    void UpdateRefusalNote(const char* text);
    // Gives the job a new dispatch stamp, so that no refusal remembered before holds. Every
    // change to what TestForAssignment reads of the job, its ready categories, its commands
    // or its references calls it.
    void NoteDispatchChange() { dispatchStamp = VrdRefusalMemo::NextJobStamp(); }
    const char* CheckBladeAccess(const char* profileName, const char* profileStamp,
                                 ZmTokenList& nimbyNames, std::string& currentStamp,
                                 std::map<std::string, VrdProfileSummary*>* profiles,
                                 std::string& noteOut);
    void CacheProfilePermissions(std::string& currentStamp,
                                 std::map<std::string, VrdProfileSummary*>* profiles);
    int TestForAssignment(VrdRequest*& req, bool nimbyLocalOnly, int freeSlots, int bladeSlots,
                          int maxTests, const char* jobLabel,
                          std::vector<const char*>& bladeLimitKeys, LmtOverflowCache* cache,
                          VrdRequest** out);  // a null jobLabel is formatted when a line needs it
    int AssignOneCmd(VrdCmd* cmd, CmdMatchCode how, VrdRequest* req, int bladeSlots,
                     VrdRequest** out);

    // ---- counters, progress, state recording, retries, order (VrdJob_counters.cpp) ----

    static uint64_t GetAssignedCmdCount(unsigned long* totalBacklog, unsigned long* readyBacklog);
    static void ResetGlobalTaskCounts(unsigned long totalBacklog, unsigned long assigned,
                                      unsigned long readyBacklog);
    // Null accumulators mean the two engine-wide backlogs; returns the assigned count.
    unsigned long TaskBacklogEstimate(bool delta, unsigned long* totalAcc = nullptr,
                                      unsigned long* readyAcc = nullptr);
    void AddAssignedCmd(VrdCmd* cmd, double now);
    VrdCmd* FindAssignedCmd(int cid, int rev, bool remove);

    void createProgressEstimateAtDepth(unsigned long depth);
    void TallyProgressEstimateCmdsAtDepth(unsigned long depth);
    void AccumulateCmdElapsedTime(VrdCmd* cmd, bool remove);
    void updateDoneProgressEstimate(VrdCmd* cmd, bool remove);
    void UpdateElapsedTimeEstimate(long now, VrdCmd* cmd, bool remove);

    void StoreCmdState(VrdTask* task, int cid, VrdCmdState state, unsigned int flags,
                       int exitCode, VrdRequest* req, const char* limitNames);
    void StoreTaskState(VrdTask* task, VrdCmdState state, unsigned int flags, VrdRequest* req);
    void StoreHasLogs(unsigned long long jid, int cid, VrdTask* task, VrdRequest* req);
    void recordStateActivity(VrdTask* task, int cid, VrdCmdState state, unsigned int flags,
                             int exitCode, VrdRequest* req, const char* limitNames);
    void updateTaskStates(VrdTask* task, VrdCmdState state, bool retry);
    void FlushNewReadyStateToDB(bool resumed);
    void FlushCheckpoint(bool force);

    int RetryCmds(std::string& spec, const char* note, std::vector<VrdCmd*>& killList);
    int autoRetryCmd(int cid);
    void FinishRetries(int count, bool resumed);
    bool CheckUnloadable(bool note);

    // Dispatch order; strict and total over loaded jobs (the job id breaks every tie).
    bool operator<(const VrdJob& other) const;

    // ---- engine-wide counters (defined in VrdJob_counters.cpp) ----
    static JxMutex cmdCounterLock;
    static uint64_t s_assignedCmdCount GUARDED_BY(cmdCounterLock);
    static uint64_t s_totalCmdBacklog GUARDED_BY(cmdCounterLock);
    static uint64_t s_readyCmdBacklog GUARDED_BY(cmdCounterLock);

    // ---- what a dispatch pass reads of every job it tests, kept together: a pass over
    // thousands of jobs is bound by the memory it touches. The job starts on a cache line;
    // with the base task's fields (its state among them) a remembered refusal reads six
    // lines of it: these fields, the two containers' sizes, the memo's class ids and its
    // first entry. Their order keeps the words a refusal reads of the containers (their ends
    // and sizes) on those lines; mind it when adding fields here or to the task. ----
    // marks
    unsigned int loaded : 1 = 0;
    unsigned int hasAssigned : 1 = 0;
    unsigned int paused : 1 = 0;
    unsigned int retryBatch : 1 = 0;
    unsigned int readyRebuild : 2 = 0;  // 0 none, 1 search again, 2 forced, 3 forced + renumber
    unsigned int restarting : 1 = 0;
    unsigned int deleting : 1 = 0;
    unsigned int taskIdsPending : 1 = 0;  // a task id list below waits for its flush
    unsigned int accessKnown : 1 = 0;     // the two below answer for accessProfile
    unsigned int accessNone : 1 = 0;      // allowedProfiles is empty
    unsigned int accessListed : 1 = 0;    // accessProfile is in allowedProfiles
    int32_t maxActive = 0;
    // The queue editor's profile serial (VrdQueueEditor::profileStampSerial) when
    // profileStamp was copied from its stamp; 0 when it was not.
    uint32_t profileSerial = 0;
    int64_t afterTime = 0;
    uint64_t dispatchStamp = VrdRefusalMemo::NextJobStamp();
    ZmDispatchTier* tier = nullptr;
    long lastEtaReportTime = 0;  // progress
    // The blade profile the access marks answer for, when its name is this short (it is
    // compared here, in the pass's lines, instead of searching allowedProfiles).
    char accessProfile[16] = {};
    std::vector<unsigned long long> afterJids;
    VrdReadyCmdSet distinctReadyCmds;     // ready categories
    std::map<int, VrdCmd*> assignedCmds;  // counters and state recording
    VrdRefusalMemoSlots refusalMemo;

    // Asks for the lines above ahead of a pass's tests of this job (its first remembered
    // refusal among them), so that a pass over thousands of jobs waits for memory once per
    // batch of jobs, not once per job.
    void PrefetchDispatchFields() const
    {
        const char* from = reinterpret_cast<const char*>(&state);
        const char* const to = reinterpret_cast<const char*>(&refusalMemo.entries[1]);
        for (; from < to; from += 64) __builtin_prefetch(from);
    }

    uint64_t jid = 0;
    std::string owner;
    std::string profileStamp;  // dispatch notes
    std::string readyTaskIds;  // state recording
    std::string retryReadyTaskIds;
    std::string retryBlockedTaskIds;
    std::string allowedProfiles;

    // ---- the job's attributes and tables ----
    uint64_t pil = 0;
    std::vector<std::string> crews;
    std::string cwd;
    std::string dirmaps = "[]";
    std::vector<VrdTask*> tasks;  // by task id; slot 0 is the job itself
    std::vector<VrdCmd*> cmds;    // by command id
    std::string editPolicy;
    std::string spoolHost;
    std::string spoolAddr;
    int64_t spoolTime = 0;
    float priority = 1.0f;
    const char* envKey = "[]";
    const char* serviceKey = nullptr;
    const char* limitTags = nullptr;
    const char* projectKey = nullptr;
    int16_t minSlots = 0;
    int16_t maxSlots = 0;
    std::string afterJidText;
    std::string lockOwner;
    std::map<std::string, VrdJobRefResolver> refResolvers;
    int32_t orderingCounter = 0;
    std::map<int32_t, int32_t> expandChunks;
    std::vector<ZmTaskLinkage> pendingLinks;
    std::string blame;  // the name a deletion is charged to (set by the queue editor)

    // ---- ready categories and dispatch notes ----
    std::map<uint64_t, VrdReadyCmdSet> readyCategories;
    std::string refusalNote;

    // Counters, progress and state recording
    int32_t taskCount = 0;
    int32_t activeTaskCount = 0;
    int32_t doneTaskCount = 0;
    int32_t errorTaskCount = 0;
    uint32_t countedTotalBacklog = 0;
    uint32_t countedReadyBacklog = 0;
    std::vector<VrdDepthProgress> progressByDepth;
    double lastAssignTime = 0;
    double lastResumeTime = 0;
    double lastElapsedTotal = 0;
    double lastEstimateTotal = 0;
    std::string activityText;
    VrdCmdState lastJobStateRecorded = Blocked;

private:
    // Reads the job record's attributes (not its root-task keys).
    void readJobRecord(ZmJsonDict* record, ZmDispatchTierList& tiers);
    // Steps of IntegrateExpandItems after the chunk bookkeeping.
    void graftExpandItems(VrdTask* task, VrdCmd* cmd, bool done, int maxCid, ZmJsonList* newTasks,
                          ZmJsonDict* newCmds, VrdRequest* req);
};
