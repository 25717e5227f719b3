// The limits registry: every limit named by "limits.config", by a command's or job's limit
// tags or by an outside tool, with its holder counts per site, owner, blade, job and share,
// the blade tags of "TaggedBlades", the outside tools' check-out sessions and the listing.
//
// One instance, made and owned by the queue editor, lives until the queue editor dies.
// Its own lock guards the registry and every limit in it. The lock is taken inside the
// queue editor's job-set lock, or alone; while it is held only the key catalog's lock and
// the log lock may be taken. Operations that do not say they lock must be called with the
// lock held (VrdLimitDict::ScopedLock, or LockLimits / UnlockLimits).
//
// The constructor restores the outside sessions saved in "caches/extlimits.txt" under the
// data directory (g_spoolRoot); every check-out and check-in rewrites that file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/JxMutex.h"

class LimitShareBlock;
struct LmtShareParams;
class ZmJsonDict;

// Which exception table FindOrCreateException changes.
enum LmtExceptionType : int {
    LmtOwnerException = 0,
    LmtBladeException = 1,
};

// How a limit test counts.
enum LmtIncrMode : int {
    LmtIncrRestore = 0,      // count without any test (a command found running at load)
    LmtIncrBorrow = 1,       // test; a share may go above its nominal part up to its cap
    LmtIncrNominal = 2,      // test; a share may not go above its nominal part
    LmtIncrDeferBorrow = 3,  // tested like LmtIncrBorrow; the caller defers a borrowing pass
};

// One limit a command holds while assigned.
struct LimitsCmdReference_t {
    const char* limitKey = nullptr;  // interned limit key
    // The interned share label TestAndIncr handed out; null when no share was counted.
    const char* shareKey = nullptr;
    std::string bladeHost;
};

// One blade's use of a limit.
struct LmtBladeUseInfo {
    long lastSeen = 0;
    int32_t slots = 0;  // the blade's slot capacity as last given
    int32_t count = 0;  // holders on that blade
};

// Holders and slot capacity per blade of one limit.
class LmtBladeUsage {
public:
    LmtBladeUsage() = default;
    ~LmtBladeUsage();
    LmtBladeUsage(const LmtBladeUsage&) = delete;
    LmtBladeUsage& operator=(const LmtBladeUsage&) = delete;

    // The blade's record, created when new, with its capacity and time refreshed; null for
    // an empty blade text.
    LmtBladeUseInfo* GetBladeUseInfo(const std::string& blade, int slots, long now);
    // Drops one holder from the blade: the new count, or -1 when the blade has no record.
    int DecrBladeRefCount(const std::string& blade);
    // The slot capacity of the blades seen; at most every 300 s first drops blades without
    // holders that were not seen for 600 s.
    int GetTotalSlots(long now);

    int32_t totalSlots = 0;
    long lastSweep = 0;
    std::map<std::string, LmtBladeUseInfo> blades;  // records stay put while they are kept

private:
    // The record last found: a pass tests one blade against every limit of every command,
    // each time as a test and its undo. end() after any erase.
    std::map<std::string, LmtBladeUseInfo>::iterator find(const std::string& blade);
    std::map<std::string, LmtBladeUseInfo>::iterator lastFound_ = blades.end();
};

// One named limit. Guarded by the registry's lock.
class VrdLimit {
public:
    VrdLimit(const std::string& tag, const char* internedKey);
    ~VrdLimit();
    VrdLimit(const VrdLimit&) = delete;
    VrdLimit& operator=(const VrdLimit&) = delete;

    // Tests (unless mode is LmtIncrRestore) and counts one holder. 1 counted, -1 counted by
    // borrowing above a share's nominal part, 0 refused (nothing counted). Reasons go to
    // *trace when given, else to the log at "TRACE".
    int TestAndIncr(const char* owner, const std::string& blade, const char* projects,
                    unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots,
                    long now, const char** shareKeyOut, std::string* trace);
    // The test of TestAndIncr without counting, for a dispatch walk that is not traced:
    // 0 refused, leaving what TestAndIncr leaves when it refuses; 1 (or -1 by borrowing)
    // it would count, leaving what TestAndIncr and UndoTestIncr leave together. Counting
    // one limit changes no other limit's test, so a command's limits may all be tested
    // this way before any is counted. Reports as TestAndIncr's refusal; mode is not LmtIncrRestore.
    int TestBeforeCount(const char* owner, const std::string& blade, const char* projects,
                        unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots, long now);
    // Releases one holder; counts never go below 0. `shareKey` is the label TestAndIncr
    // handed out; null releases no share.
    void DecrOneLimit(const char* owner, const std::string& blade, const char* shareKey,
                      int slots, unsigned long long jid);
    // Records that the blade, of `slots` slots, uses the limit now (GetBladeUseInfo).
    LmtBladeUseInfo* NoteBladeSeen(const std::string& blade, int slots, long now);
    // Takes back a holder that a test in progress just counted, from every count TestAndIncr
    // raised: the counts return to what they were, so no capacity is gained (lastGain stays).
    void UndoTestIncr(const char* owner, const std::string& blade, const char* shareKey,
                      unsigned long long jid);

    // Starts a reconfiguration: state 2, no exceptions, no blade tags, shares unconfigured.
    void MarkForReconfig();
    // Ends one: a limit the configuration no longer names loses its maxima; shares without
    // configuration or holders go.
    void DoOrphanChk();
    // Sets, creates (value -1 or more) or, for value -2, removes one exception.
    void FindOrCreateException(LmtExceptionType type, const std::string& name, int value);
    // What the shares divide: SiteMax when above 0, else the blades' slot total.
    int getSharingBasis(long now);
    void enumerateMaxForTracer(std::string& trace);
    // Appends the limit's listing members; with `counts` the per-owner, blade and job
    // counts too (dropping zero owner and job entries).
    void EnumerateLimitCounts(std::string& out, bool counts);

    std::string name;         // the tag as first met
    const char* key;          // the tag in lower case, interned
    int32_t siteCount = 0;
    int32_t bladeCount = 0;
    int32_t siteMax = -1;
    int32_t bladeMax = -1;
    int32_t ownerMax = -1;
    int32_t jobMax = -1;
    int32_t configState = 0;
    int32_t perHost = 0;
    std::unique_ptr<LimitShareBlock> shares;  // null without shares
    std::map<std::string, int32_t, std::less<>> ownerCounts;  // found by the owner text, not a copy
    std::map<std::string, int32_t> ownerExceptions;
    std::map<std::string, int32_t> bladeExceptions;
    LmtBladeUsage bladeUsage;
    std::map<uint64_t, int32_t> jobCounts;
    std::string taggedBlades;
    // The gain clock at its last gain of capacity; read without the lock by the refusal memo.
    std::atomic<uint64_t> lastGain{0};
    // The answer TestBeforeCount gave the dispatch walk whose serial is walkSerial
    // (VrdWalkDigest), for that many slots and that mode; and the mark of the last limit
    // list checked for repeats. Serials are never reused, so an old one matches no walk.
    uint64_t walkSerial = 0;
    uint64_t listMark = 0;
    int32_t walkSlots = 0;
    int16_t walkMode = 0;
    int16_t walkAnswer = 0;
    // The refusal memo's marks, read and written under the job-set lock: the walk that last
    // noted the limit tested (VrdRefusalView::walkMark), and the class list that last took
    // it in (VrdRefusalClass::limitsMark).
    uint64_t memoWalkMark = 0;
    uint64_t memoClassMark = 0;

private:
    // What testFit found and made for the count that follows.
    struct Fit {
        LmtBladeUseInfo* bladeInfo = nullptr;
        std::map<uint64_t, int32_t>::iterator jobCount;  // end() when jid is 0
        int32_t* ownerCount = nullptr;
        LmtShareParams* share = nullptr;
        const char* shareKey = nullptr;
        bool borrowed = false;
        // The job's entry is looked up, not made, unless a refusal leaves it (TestBeforeCount).
        bool lazyJobEntry = false;
    };
    // TestAndIncr's tests, in its order, making the records it makes before it counts (the
    // blade's use record, the job's and the owner's entries); false when refused, reported
    // to `trace`. With `wantLabel` the share hands out its label.
    bool testFit(const char* owner, const std::string& blade, const char* projects,
                 unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots, long now,
                 bool wantLabel, std::string* trace, Fit& fit);
    // testFit's tests after the job's: the owner's, the blade's and the shares'.
    bool testHolders(const char* owner, const std::string& blade, const char* projects, LmtIncrMode mode,
                     int slots, long now, bool wantLabel, std::string* trace, Fit& fit);
    // Writes one report when a trace is given or the log admits "TRACE".
    void report(std::string* trace, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// One outside tool's check-out: a user on a host holding some limits.
struct LimitExternalSession {
    // Appends the session's record line of the checkpoint and the listing.
    void FormatSessionData(std::string& out) const;

    std::string user;
    std::string host;  // counted as the blade of every held limit
    const char* projects = nullptr;       // interned canonical project text
    std::vector<const char*> heldKeys;    // interned limit keys, in counting order
    std::vector<const char*> shareKeys;   // per held key: the share counted, or null
};

class VrdLimitDict {
public:
    VrdLimitDict();
    ~VrdLimitDict();
    VrdLimitDict(const VrdLimitDict&) = delete;
    VrdLimitDict& operator=(const VrdLimitDict&) = delete;

    void LockLimits() ACQUIRE(lock) { lock.Lock(); }
    void UnlockLimits() RELEASE(lock) { lock.Unlock(); }

    class ScopedLock;

    // Keeps the registry's lock from one limit test to the next on its thread: a dispatch
    // walk tests limits category after category, and taking the lock anew for each test was
    // a good part of a refused test's cost. While a keeper lives, the first ScopedLock of its
    // thread takes the lock and hands it to the keeper, the ones after find it kept; Release
    // (or the keeper's end) gives it up, and must not be called while a guard is in scope.
    // Between two tests the keeper's thread must take no lock that the registry's lock may
    // not be held under, so the owner releases before anything else. On the stack of the
    // thread that made it; a keeper made while another lives on the thread shares that one's
    // lock (its Release and end give it up too).
    class LockKeeper {
    public:
        LockKeeper() : outer_(t_keeper)
        {
            if (outer_ == nullptr) t_keeper = this;
        }
        ~LockKeeper()
        {
            Release();
            if (outer_ == nullptr) t_keeper = nullptr;
        }
        LockKeeper(const LockKeeper&) = delete;
        LockKeeper& operator=(const LockKeeper&) = delete;

        void Release() NO_THREAD_SAFETY_ANALYSIS
        {
            LockKeeper* keeper = outer_ != nullptr ? outer_ : this;
            if (keeper->held_ == nullptr) return;
            keeper->held_->UnlockLimits();
            keeper->held_ = nullptr;
        }

    private:
        friend class ScopedLock;
        VrdLimitDict* held_ = nullptr;
        LockKeeper* outer_;  // the keeper registered for the thread, when not this one
    };

    // Holds the registry's lock for the life of the guard; under a LockKeeper of the thread,
    // the keeper holds it on (a second registry's guard, meanwhile, locks on its own).
    class SCOPED_CAPABILITY ScopedLock {
    public:
        explicit ScopedLock(VrdLimitDict* dict) ACQUIRE(dict->lock) : dict_(dict) { acquire(); }
        ~ScopedLock() RELEASE() { release(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

    private:
        void acquire() NO_THREAD_SAFETY_ANALYSIS
        {
            LockKeeper* keeper = t_keeper;
            if (keeper == nullptr || (keeper->held_ != nullptr && keeper->held_ != dict_)) {
                dict_->LockLimits();
                return;
            }
            kept_ = true;
            if (keeper->held_ == dict_) return;
            dict_->LockLimits();
            keeper->held_ = dict_;
        }
        void release() NO_THREAD_SAFETY_ANALYSIS
        {
            if (!kept_) dict_->UnlockLimits();
        }

        VrdLimitDict* dict_;
        bool kept_ = false;
    };

    // Applies the "Limits" dictionary of "limits.config" (null: empty); locks. Counts are
    // kept. 0, or -1 when a member has an empty name (the members after it are not applied).
    int ConfigureLimitsFromDict(ZmJsonDict* limitsDict) EXCLUDES(lock);
    void configureOneLimitFromDict(const std::string& tag, ZmJsonDict* settings) REQUIRES(lock);
    // Files `key` under the "TaggedBlades" text.
    void addOrUpdateBladeTagsEntry(const std::string& taggedBlades, const char* key) REQUIRES(lock);
    // Appends the keys of the limits whose "TaggedBlades" name `bladeName`; locks. A key
    // may come more than once.
    void FindBladeTags(const std::string& bladeName, std::vector<const char*>& keys) EXCLUDES(lock);

    // Outside sessions; both lock. Check-out holds every limit of `tags` or none: 0 with the
    // session id in `out`, 1 with the reason ("limit exceeded: " and the limit, or the
    // checkpoint failure, after which nothing is held). Check-in: 0 released, 1 no such
    // session, 2 `requester` is given and is not the session's user (nothing changes; pass
    // null for administrators), 3 released but the checkpoint could not be rewritten.
    int ExternalLimitCheckOut(const std::string& tags, const std::string& user,
                              const std::string& host, const std::string* projects,
                              std::string& out) EXCLUDES(lock);
    int ExternalLimitCheckIn(const std::string& session, const std::string* requester = nullptr)
        EXCLUDES(lock);
    // Rewrites the checkpoint with the sessions in memory: 0 or the error number (logged).
    int saveExternalLimitCheckpoint() REQUIRES(lock);
    // Re-counts the checkpoint's sessions without tests (the constructor calls it); damaged
    // files and members are logged and skipped.
    void restoreLimitsFromCheckpoint() REQUIRES(lock);
    void restoreOneExternalLimitSession(const std::string& id, const std::string& user,
                                        const std::string& host, const std::string* projects,
                                        const std::string& tags) REQUIRES(lock);
    // Replaces `out` with the listing JSON; locks. Lists every limit with `full` or
    // `counts`, else only configured or held ones; `counts` adds per-owner, blade and job.
    void EnumerateAllLimits(std::string& out, bool full, bool counts) EXCLUDES(lock);
    void enumerateExternalSessions(std::string& out) REQUIRES(lock);

    // The limit of a tag (matched without regard to case), created when missing.
    VrdLimit* findOrCreateLimitEntry(const std::string& tag) REQUIRES(lock);
    // Resolves every tag of a blank- or comma-separated text, appending to `out`.
    void FindOrCreateLimitEntries(const std::string& tags, std::vector<VrdLimit*>& out)
        REQUIRES(lock);
    // The limit with that interned key, or null.
    VrdLimit* FindLimitByName(const char* key) REQUIRES(lock);

    JxMutex lock{300};
    // By interned key pointer.
    std::map<const char*, std::unique_ptr<VrdLimit>> limits GUARDED_BY(lock);
    // By session id.
    std::map<std::string, std::unique_ptr<LimitExternalSession>> externalSessions GUARDED_BY(lock);
    // " " + "TaggedBlades" text + " " to the keys of the limits it names; rebuilt by each
    // configuration.
    std::map<std::string, std::vector<const char*>> bladeTags GUARDED_BY(lock);
    // Changes with each configuration and differs between registries, so that limit lists
    // resolved earlier are known to be stale.
    uint64_t generation GUARDED_BY(lock) = NextGeneration();
    // Tells this registry from any other, even one later made at the same address.
    const uint64_t serial = NextGeneration();

    static uint64_t NextGeneration() { return s_generations.fetch_add(1) + 1; }

    // A refusal by a limit holds until the limit gains capacity: a release, an exception
    // set, a blade's slots widening what its shares divide (VrdLimit::lastGain, a tick of
    // the gain clock), or any configuration or new registry (the configuration epoch).
    static uint64_t ConfigEpoch() { return s_configEpoch.load(std::memory_order_relaxed); }
    static uint64_t GainClock() { return s_gainClock.load(std::memory_order_relaxed); }
    static uint64_t NextGain() { return s_gainClock.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    static void noteNewConfiguration() { s_configEpoch.fetch_add(1, std::memory_order_relaxed); }

    static inline thread_local LockKeeper* t_keeper = nullptr;
    static inline std::atomic<uint64_t> s_generations{0};
    static inline std::atomic<uint64_t> s_configEpoch{1};
    static inline std::atomic<uint64_t> s_gainClock{1};
};

// The interned canonical project text: ",", then each distinct project name in byte order
// followed by ","; "," for none or a null text.
const char* LmtFindOrCreateProjectString(const std::string* projects);
