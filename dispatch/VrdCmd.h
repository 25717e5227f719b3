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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/VrdLimitDict.h"
#include "foundation/JxMutex.h"

class VrdJob;
class VrdRequest;
class VrdTask;
struct VrdWalkDigest;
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
// A short list of pointers kept in place, a longer one in a block of its own: a walk reads
// the lists of many commands, and each block apart is a cache miss of its own.
template <class T, size_t N>
class VrdShortList {
public:
    void assign(const T* from, size_t count)
    {
        size_ = count;
        more_.reset();
        if (count > N) more_ = std::make_unique<T[]>(count);
        std::copy(from, from + count, count > N ? more_.get() : kept_);
    }
    const T* begin() const { return size_ > N ? more_.get() : kept_; }
    const T* end() const { return begin() + size_; }
    size_t size() const { return size_; }
    bool operator==(const std::vector<T>& other) const
    {
        return other.size() == size_ && std::equal(begin(), end(), other.begin());
    }

private:
    T kept_[N] = {};
    size_t size_ = 0;
    std::unique_ptr<T[]> more_;
};

// The limits a command's last limit test resolved and every input they came from. The tag
// texts and blade keys are interned (never freed or changed), so their pointers stand for
// them: a pointer that differs only resolves the list anew.
struct VrdCmdLimitList {
    uint64_t generation = 0;  // the registry's generation then
    const char* cmdTags = nullptr;
    const char* jobTags = nullptr;
    std::string owner;
    std::string matchedKeys;  // empty when the test did not use them
    VrdShortList<const char*, 2> bladeKeys;
    VrdShortList<VrdLimit*, 6> limits;
    bool hasOstravyn = false;
    bool distinct = true;  // no limit occurs twice
};

// A command's own text, held in one exactly sized heap block (none while it has never been
// set): a loaded command holds about a million of these, and std::string's 32 bytes and
// doubling growth were most of its size. It keeps its block when cleared or set shorter,
// as std::string keeps its capacity. Offers the std::string calls the engine uses.
class VrdCmdText {
public:
    VrdCmdText() = default;
    ~VrdCmdText() { std::free(block_); }
    VrdCmdText(const VrdCmdText&) = delete;
    VrdCmdText& operator=(const VrdCmdText&) = delete;

    VrdCmdText& operator=(std::string_view text);
    bool empty() const { return block_ == nullptr || block_->size == 0; }
    size_t size() const { return block_ != nullptr ? block_->size : 0; }
    const char* c_str() const { return block_ != nullptr ? chars() : ""; }
    const char* data() const { return c_str(); }
    void clear()
    {
        if (block_ != nullptr) {
            block_->size = 0;
            chars()[0] = '\0';
        }
    }
    // Frees the block.
    void reset()
    {
        std::free(block_);
        block_ = nullptr;
    }
    operator std::string_view() const { return std::string_view(c_str(), size()); }
    operator std::string() const { return std::string(c_str(), size()); }
    friend bool operator==(const VrdCmdText& a, std::string_view b) { return std::string_view(a) == b; }

private:
    // The characters follow the header, with a terminating NUL.
    struct Block {
        uint32_t size;
        uint32_t capacity;  // characters, not counting the NUL
    };
    char* chars() const { return reinterpret_cast<char*>(block_ + 1); }
    Block* block_ = nullptr;
};

std::string operator+(const char* left, const VrdCmdText& right);
std::string operator+(const std::string& left, const VrdCmdText& right);
std::ostream& operator<<(std::ostream& out, const VrdCmdText& text);

// A command's own list, made on first use (most loaded commands never hold an entry): one
// pointer in the command instead of std::vector's three. Clearing keeps the list's storage,
// as std::vector keeps its capacity. Offers the std::vector calls the engine uses.
template <class T>
class VrdCmdList {
public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return list_ == nullptr || list_->empty(); }
    size_t size() const { return list_ != nullptr ? list_->size() : 0; }
    void clear()
    {
        if (list_ != nullptr) list_->clear();
    }
    // Frees the storage.
    void reset() { list_.reset(); }
    void push_back(const T& item) { made().push_back(item); }
    void push_back(T&& item) { made().push_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args)
    {
        return made().emplace_back(std::forward<Args>(args)...);
    }
    T& front() { return list_->front(); }
    const T& front() const { return list_->front(); }
    T& operator[](size_t i) { return (*list_)[i]; }
    const T& operator[](size_t i) const { return (*list_)[i]; }
    iterator begin() { return list_ != nullptr ? list_->begin() : iterator(); }
    iterator end() { return list_ != nullptr ? list_->end() : iterator(); }
    const_iterator begin() const { return list_ != nullptr ? list_->cbegin() : const_iterator(); }
    const_iterator end() const { return list_ != nullptr ? list_->cend() : const_iterator(); }
    VrdCmdList& operator=(const std::vector<T>& items)
    {
        made() = items;
        return *this;
    }
    friend bool operator==(const VrdCmdList& a, const std::vector<T>& b)
    {
        return a.list_ != nullptr ? *a.list_ == b : b.empty();
    }

private:
    std::vector<T>& made()
    {
        if (list_ == nullptr) list_ = std::make_unique<std::vector<T>>();
        return *list_;
    }
    std::unique_ptr<std::vector<T>> list_;
};

// The fields most commands never set, kept apart so that a loaded command does not carry
// them: made on the first write (VrdCmd::MutableRare), read through VrdCmd::Rare.
struct VrdCmdRareFields {
    std::string msg;
    std::string resumeWhile;
    std::string expandFile;
    std::string refId;
    const char* envKey = nullptr;
    std::vector<int32_t> retryCodes;
    const char* boundBlade = nullptr;
    float minRunSecs = 0;
    float maxRunSecs = 0;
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
    // A walk's digest (may be null) spares retesting an expression the walk has tested.
    int MatchesRequest(VrdRequest* req, int freeSlots, VrdWalkDigest* digest = nullptr);
    // Records `req`'s blade for a command about to be dispatched and gathers the blades of
    // a multi-host command: null when it may be dispatched on req now, else the held
    // request (released, with kVrdReqHoldReleased, once enough blades have come).
    VrdRequest* HoldingCheck(VrdRequest* req, CmdMatchCode how);
    // Tests and counts every limit of the command for this dispatch under the registry's
    // lock: 1 counted (held in heldLimits), 0 refused ("limit exceeded: NAME" note), -2
    // passed only by borrowing from a share under LmtIncrDeferBorrow or in a probe, 3 a
    // probe that passed; nothing stays counted unless 1. `flag` is the assigner's sixth
    // argument (it passes false); it changes nothing here.
    // With a walk's digest, limits the walk has tested without counting are not tested again.
    int TestAndIncrLimits(VrdJob* job, VrdRequest* req, std::vector<const char*>& bladeLimitKeys,
                          int bladeSlots, LmtIncrMode mode, bool flag = false,
                          VrdWalkDigest* digest = nullptr);
    // Fills `out` with the command's limits: the owner's own, the command's and job's tags,
    // with useMatchedKeys the matched keys, and the blade's tagged limits. Returns whether
    // "ostravyn" is among them. Caller holds the registry's lock.
    bool collectLimitList(const std::string& owner, const char* jobTags,
                          std::vector<const char*>& bladeLimitKeys, bool useMatchedKeys,
                          VrdLimitDict* limits, std::vector<VrdLimit*>& out)
        REQUIRES(limits->lock);
    // The same, as the command's kept list (limits is not null); valid until the next call.
    const VrdCmdLimitList& resolveLimitList(const std::string& owner, const char* jobTags,
                                            const std::vector<const char*>& bladeLimitKeys,
                                            bool useMatchedKeys, VrdLimitDict* limits)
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

    // The rarely set fields (texts from the record, the environment key, the bound blade,
    // retry codes, run-time bounds); Rare() gives empty ones when none was ever set.
    const VrdCmdRareFields& Rare() const { return rare != nullptr ? *rare : s_noRareFields; }
    VrdCmdRareFields& MutableRare()
    {
        if (rare == nullptr) rare = std::make_unique<VrdCmdRareFields>();
        return *rare;
    }

    // ---- members ----
    // Packed: a loaded job holds one record per command, so every byte counts a million times.
    int32_t cid = 0;
    int32_t ordering = 0;
    uint16_t rev = 0;
    uint16_t iid = 0;  // invocation id of the current run, as the database numbers it
    int16_t exitCode = 0;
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
    VrdCmdState state : 8 = Blocked;
    double startTime = 0;
    double stopTime = 0;
    uint64_t categorySignature = 0;
    const char* serviceKey = nullptr;
    const char* limitTags = nullptr;
    VrdCmdText argv;
    VrdCmdText matchedKeys;
    VrdCmdList<std::string> assignedBlades;
    VrdCmdList<LimitsCmdReference_t> heldLimits;
    std::unique_ptr<VrdRequest> heldRequest;
    VrdTask* task = nullptr;
    VrdJob* ownerJob = nullptr;  // task's job, kept here: a dispatch test reads it per command
    VrdCmd* nextCmd = nullptr;
    // Made by the first limit test; resolving the limit names anew on every test is costly.
    std::unique_ptr<VrdCmdLimitList> limitList;
    std::unique_ptr<VrdCmdRareFields> rare;

private:
    VrdJob* job() const { return task != nullptr ? ownerJob : nullptr; }

    static const VrdCmdRareFields s_noRareFields;
};
