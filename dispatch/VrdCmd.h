// One command of a live job: the smallest unit of work the engine hands to a blade.
//
// Records come from the queue editor's VrdCmdPool and go back to it when their job is freed
// (the job owns its commands through its command table). Every operation runs on a thread
// that holds the queue editor's job-set lock, except the two FindOrCreateKey forms, which
// serialise on the key catalog's own lock and may be called from any thread. The catalog
// lock is taken last of all but the log lock. DecrHeldLimits and IncrLimitsFromCheckpoint
// take the limits registry's lock inside the job-set lock.
//
// Interned texts (service keys, limit tags, environment keys, blade names, project and share
// texts) are pointers into the engine-wide key catalog; they live until the program ends and
// are equal exactly when their pointers are.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch/VrdLimitDict.h"
#include "foundation/JxMutex.h"

class VrdJob;
class VrdRequest;
class VrdTask;
class ZmJsonDict;

// The state of a command or a task.
enum VrdCmdState : int32_t {
    Blocked = 0,
    Ready = 1,
    Active = 2,
    Cleaning = 3,
    Error = 4,
    Done = 5,
};

// How a Ready command matched a blade's request.
enum CmdMatchCode : int {
    CmdMatchRemote = 1,
    CmdMatchLocal = 2,
};

// Command kinds (the second and third type letters).
enum : unsigned int {
    kVrdCmdKindPlain = 0,
    kVrdCmdKindD = 1,
    kVrdCmdKindP = 2,
    kVrdCmdKindPD = 3,
    kVrdCmdKindPE = 4,
};

// Values of VrdCmd::exitKind.
enum : unsigned int {
    kVrdExitNone = 0,
    kVrdExitExited = 1,      // exit code 0 or above
    kVrdExitKilled = 2,      // negative exit code: killed by a signal
    kVrdExitRetryPending = 3,  // an automatic retry is pending
};

// Bits of the state-change flag word handed to VrdJob::StoreCmdState.
enum : unsigned int {
    kVrdFlagHasLogs = 0x01,
    kVrdFlagExpanded = 0x04,
    kVrdFlagLastCmd = 0x08,
    kVrdFlagRetry = 0x10,
    kVrdFlagSkip = 0x20,
    kVrdFlagCheckpointed = 0x40,
    kVrdFlagSlotsShift = 8,  // bits 8 to 23: slots in use, for a start
};

// Report flags of an exit (ApplyExitCode).
enum : int {
    kVrdExitFlagHasLogs = 0x01,
    kVrdExitFlagExpand = 0x04,
    kVrdExitFlagCheckpoint = 0x40,
};

// The most automatic retries the 4-bit counter can hold; attempt settings are clamped to it.
inline constexpr int kVrdMaxAutoRetries = 15;

// Dispatch tests
// The limits a command's last limit test resolved and every input they came from.
struct VrdCmdLimitList {
    uint64_t generation = 0;  // the registry's generation then
    std::string owner;
    std::string cmdTags;
    std::string jobTags;
    std::string matchedKeys;  // empty when the test did not use them
    std::vector<std::string> bladeKeys;
    std::vector<VrdLimit*> limits;
    bool hasOstravyn = false;
};

class VrdCmd;
// The assigner's remembered candidate of one dispatch pass: a command that fits only by
// borrowing from a limit share.
struct LmtOverflowCache {
    VrdCmd* cmd = nullptr;  // null when empty
    bool local = false;     // matched as a local command
    LmtIncrMode mode = LmtIncrDeferBorrow;  // how the pass tests limits
};

class VrdCmd {
public:
    VrdCmd();
    // Frees only the command's own texts, vectors and lists.
    ~VrdCmd();
    VrdCmd(const VrdCmd&) = delete;
    VrdCmd& operator=(const VrdCmd&) = delete;

    // ---- construction and keys ----

    // Builds a command from a database command record, or returns null (logged "NOTICE")
    // when the record has no "cid", no string "tags" or no "argv" list. Registers the
    // record's "id"/"refersto" reference with the job.
    static VrdCmd* CreateFromCmdDict(ZmJsonDict* record, VrdJob* job);
    // Interns a text in the key catalog (any thread).
    static const char* FindOrCreateKey(const std::string& text);
    // Null or empty gives the shared empty literal (not a catalog entry); stripEnds drops
    // the first and last character first.
    static const char* FindOrCreateKey(const char* text, bool stripEnds);
    // The interned environment key of a record's "envkey" (a list as its JSON text, a text
    // as a JSON list of that one string), or `fallback` when there is none.
    static const char* FormatEnvKey(ZmJsonDict* record, const char* fallback);
    // The command's own environment key unless unset, empty or "[]"; else the job's.
    const char* GetEnvKey();

    static VrdCmdState File2CmdStateMap(int letter);
    static char CmdState2FileMap(VrdCmdState state, int hasLogs);

    // Each ends with a null entry after the sixth name.
    static const char* const StateNames[7];
    static const char* const DBStateNames[7];

    // ---- blades ----

    // Replaces the assigned blades with one entry "name/address:port".
    void SetAssignedBlade(const char* name, const char* address, int port);
    // Appends "/cid.rev,address:port" for each assigned blade.
    void AssembleCmdBlades(std::string& out);
    // When assigned to `bladeName` (case-blind), sets out to "/cid,address:port".
    bool TestActiveCmdBlades(const std::string& bladeName, std::string& out);

    // The cached hash over what makes ready commands interchangeable for dispatch.
    uint64_t GetCategorySignatureHash();

    // ---- states ----

    // The one way a command changes state (ClearReadyCmds aside); returns the state reached.
    VrdCmdState CmdUpdateState(VrdCmdState newState, VrdRequest* req, bool readyRemoved);
    // Applies a blade's exit report (or an expand integration's) to a command taken out of
    // its job's assigned commands.
    void ApplyExitCode(int exitCode, int reportFlags, VrdRequest* req, int autoRetryAttempts,
                       int retryrcAttempts, std::vector<int>* stopCodes);
    // Whether the exit earns an automatic retry; counts it when it does.
    bool testAutoRetry(int exitCode, VrdJob* job, int autoRetryAttempts, int retryrcAttempts,
                       std::vector<int>* stopCodes);
    // Releases the command's assignment: limits, blades, keys, slots, times, held request.
    int unsetAssigned(VrdJob* job);

    // ---- limits ----

    void DecrHeldLimits(VrdJob* job);
    // Counts a command found running at load in the limits of a blank-separated tag text.
    void IncrLimitsFromCheckpoint(VrdJob* job, const char* limitTagText);
    // Appends the held limits' names separated by ",".
    void fmtAssignedLimitNames(std::string& out);

    // Dispatch tests
    // Whether the command fits the blade of `req` with `freeSlots` free: 2 as a local
    // command on its spooling host, 1 as a remote command (slotsInUse and matchedKeys set),
    // 0 no match, -1 refused with a note, -4 it can never run (no service key at all).
    // Notes go to the request's payload with reply code 404.
    int MatchesRequest(VrdRequest* req, int freeSlots);
    // Records `req`'s blade for a command about to be dispatched and gathers the blades of
    // a multi-host command: null when it may be dispatched on req now, else the held
    // request (released, with kVrdReqHoldReleased, once enough blades have come).
    VrdRequest* HoldingCheck(VrdRequest* req, CmdMatchCode how);
    // Tests and counts every limit of the command for this dispatch under the registry's
    // lock: 1 counted (held in heldLimits), 0 refused ("limit exceeded: NAME" note), -2
    // passed only by borrowing from a share under LmtIncrDeferBorrow or in a probe, 3 a
    // probe that passed; nothing stays counted unless 1. `flag` is the assigner's sixth
    // argument (it passes false); it changes nothing here.
    int TestAndIncrLimits(VrdJob* job, VrdRequest* req, std::vector<const char*>& bladeLimitKeys,
                          int bladeSlots, LmtIncrMode mode, bool flag = false);
    // Fills `out` with the command's limits: the owner's own, the command's and job's tags,
    // with useMatchedKeys the matched keys, and the blade's tagged limits. Returns whether
    // "ostravyn" is among them. Caller holds the registry's lock.
    bool collectLimitList(const std::string& owner, const char* jobTags,
                          std::vector<const char*>& bladeLimitKeys, bool useMatchedKeys,
                          VrdLimitDict* limits, std::vector<VrdLimit*>& out)
        REQUIRES(limits->lock);

    // Sets the start time, and the task's when this is the task's first command.
    void SetStartTime(double t);
    // Binds the command's still unbound reference to the requesting blade.
    void updateRefersto(VrdRequest* req);
    // Back to the empty record (the pool, when it hands the record out again).
    void ResetDefaults();

    // The key catalog and its lock; entries are never removed.
    static JxMutex s_cmdKeyCatalogLock;
    static std::set<std::string> s_cmdKeyCatalog GUARDED_BY(s_cmdKeyCatalogLock);

    // ---- members ----
    int32_t cid = 0;
    int32_t ordering = 0;
    uint16_t rev = 0;
    uint16_t iid = 0;  // invocation id of the current run, as the database numbers it
    int16_t exitCode = 0;
    std::string argv;
    std::string msg;
    std::string resumeWhile;
    std::string expandFile;
    std::string refId;
    const char* serviceKey = nullptr;
    const char* envKey = nullptr;
    const char* limitTags = nullptr;
    uint64_t categorySignature = 0;
    std::vector<std::string> assignedBlades;
    const char* boundBlade = nullptr;
    double startTime = 0;
    double stopTime = 0;
    float minRunSecs = 0;
    float maxRunSecs = 0;
    uint16_t minSlots = 0;
    uint16_t maxSlots = 0;
    uint16_t minHosts = 0;
    uint16_t maxHosts = 0;
    uint16_t slotsInUse = 0;
    int16_t resumePass = 0;
    unsigned int kind : 3 = 0;
    unsigned int exitKind : 2 = 0;
    unsigned int local : 1 = 0;
    unsigned int expands : 1 = 0;
    unsigned int expanded : 1 = 0;
    unsigned int dispatched : 1 = 0;
    unsigned int checkpointed : 1 = 0;
    unsigned int resumePin : 1 = 0;
    unsigned int autoRetryCount : 4 = 0;
    unsigned int errorPost : 1 = 0;
    unsigned int hasLogs : 1 = 0;
    unsigned int definesId : 1 = 0;
    unsigned int elapsedCounted : 1 = 0;
    VrdCmdState state = Blocked;
    std::vector<int32_t> retryCodes;
    std::vector<LimitsCmdReference_t> heldLimits;
    std::string matchedKeys;
    std::unique_ptr<VrdRequest> heldRequest;
    VrdTask* task = nullptr;
    VrdJob* ownerJob = nullptr;  // task's job, kept here: a dispatch test reads it per command
    VrdCmd* nextCmd = nullptr;
    // Made by the first limit test; resolving the limit names anew on every test is costly.
    std::unique_ptr<VrdCmdLimitList> limitList;

private:
    VrdJob* job() const { return task != nullptr ? ownerJob : nullptr; }
};
