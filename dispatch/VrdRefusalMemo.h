// VrdRefusalMemo: remembers which jobs a kind of blade request was refused and why, so that
// the next dispatch pass of a blade of that kind answers "no" for an unchanged job without
// walking its ready categories again.
//
// A kind of request ("class") is everything of a blade request that a job's command walk
// reads except the blade's name and address: the profile, its provided and required keys,
// the free and total slots, the nimby mode, the test cap and the blade's limit tags. Blades
// of one profile, equally idle, share one class, so one blade's refusals serve the others.
//
// A remembered refusal holds only while none of its inputs can have changed:
//   - the job's dispatch stamp is the same (VrdJob::NoteDispatchChange gives a new one on
//     every change of its ready categories, its commands' states and its references);
//   - when limits refused, none of the limits that refused has gained capacity since
//     (VrdLimit::lastGain; with more than kRefusalMemoLimitsPerEntry of them, no limit at
//     all), the limits were not configured anew, and the pass counts limits the same way;
//   - it is younger than kRefusalMemoMaxAge, so a polling blade still refreshes its use
//     records in the limits it is tested against;
// and the walk itself must not have depended on the blade's identity or on figures that
// change from one request to the next: walks that test local commands or pinned resumes,
// that evaluate "@." parameters, that test a limit with per-blade maxima, or that are
// traced or probe-only are never remembered. A blade whose name or address occurs in an
// expression (or matches a quoted wildcard of one) decides that expression differently
// from the rest of its class: it does not use, nor leave, a refusal whose walk evaluated
// such an expression. Each entry keeps the expressions of its walk as a mask of bits of
// their numbers in the class, so the test costs one AND; bits shared by two expressions
// only make the test stricter.
//
// One memo, owned by the queue editor; every call runs under the job-set lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdWalkDigest.h"

class VrdJob;
class VrdRequest;

// Seconds a remembered refusal is trusted.
constexpr long kRefusalMemoMaxAge = 60;
// Classes and note texts kept; past either, the memo starts over.
constexpr size_t kRefusalMemoMaxClasses = 1024;
constexpr size_t kRefusalMemoMaxNotes = 65536;
// Entries kept per job (one per class recently tested).
constexpr int kRefusalMemoEntriesPerJob = 4;
// Refusing limits an entry names; a walk refused by more relies on the gain clock alone.
constexpr int kRefusalMemoLimitsPerEntry = 2;

// One remembered refusal of one job, kept in the job.
struct VrdRefusalMemoEntry {
    uint64_t jobStamp = 0;     // the job's dispatch stamp then
    uint64_t limitConfig = 0;  // the limits' configuration epoch then; 0 when none took part
    uint64_t gainClock = 0;    // the limits' gain clock then
    uint64_t expressionBits = 0;  // the expressions the walk evaluated (VrdRefusalClass numbers)
    // The limits that refused; all null when more did than fit.
    std::array<VrdLimit*, kRefusalMemoLimitsPerEntry> refusedBy{};
    int64_t recordedAt = 0;
    uint32_t noteId = 0;
    uint8_t mode = 0;         // the LmtIncrMode of the pass, when limits took part
};

// A job's remembered refusals; the classes apart, so that finding a class reads one line
// (the half line the alignment gives them) and its entry one more.
struct alignas(32) VrdRefusalMemoSlots {
    std::array<uint64_t, kRefusalMemoEntriesPerJob> classIds{};  // 0: unused
    std::array<VrdRefusalMemoEntry, kRefusalMemoEntriesPerJob> entries{};
    uint8_t next = 0;  // the entry a new class takes
};

// One kind of blade request and what its remembered walks read.
struct VrdRefusalClass {
    uint64_t id = 0;
    // One expression its remembered walks evaluated, numbered in first-seen order.
    struct Expression {
        std::string folded;                 // lower case, blanks dropped
        std::vector<std::string> patterns;  // its quoted wildcard keys, the same way
    };
    std::vector<Expression> expressions;
    std::unordered_map<std::string, uint32_t> expressionNumbers;  // by the text as evaluated
    // The limits its remembered walks tested, in first-seen order; pointers of `registry`,
    // whose limits are never freed while it lives.
    std::vector<VrdLimit*> limits;
    std::set<VrdLimit*> limitSet;
    // Drawn anew whenever `limits` starts over: a limit whose memoClassMark holds it is in
    // `limits` (another class may have marked it since; the set then answers).
    uint64_t limitsMark = VrdWalkDigest::NextSerial();
    const VrdLimitDict* registry = nullptr;
    uint64_t registrySerial = 0;
};

// One blade request's use of the memo during its pass, kept in the request; also records
// what the walk in progress read.
struct VrdRefusalView {
    std::shared_ptr<VrdRefusalClass> cls;
    uint64_t memoEpoch = 0;  // the memo's start-over count when the view was made
    // The arguments the class was found for.
    bool nimbyLocalOnly = false;
    int freeSlots = 0;
    int bladeSlots = 0;
    int maxTests = 0;
    std::vector<const char*> bladeLimitKeys;
    // The class's expressions checked so far against the blade's name and address, and the
    // bits of those the blade decides differently.
    size_t expressionsChecked = 0;
    uint64_t collidingBits = 0;
    size_t limitsRefreshed = 0;  // class limits whose blade use this request has refreshed

    // The walk in progress.
    bool walkUsable = true;
    bool walkTestedLimits = false;
    std::vector<std::string> walkExpressions;
    std::vector<VrdLimit*> walkLimits;
    // Drawn anew by each walk: a limit whose memoWalkMark holds it is in walkLimits. Walks
    // do not interleave (each runs whole under the job-set lock).
    uint64_t walkMark = VrdWalkDigest::NextSerial();
    std::vector<VrdLimit*> walkRefusers;

    void BeginWalk();
    // Called by the command tests as they read their inputs.
    void NoteExpression(const std::string& expression);
    void NoteLimitTested(VrdLimit* limit);
    void NoteLimitRefused(VrdLimit* limit);
    void NoteBladeDependent() { walkUsable = false; }
};

class VrdRefusalMemo {
public:
    VrdRefusalMemo() = default;
    VrdRefusalMemo(const VrdRefusalMemo&) = delete;
    VrdRefusalMemo& operator=(const VrdRefusalMemo&) = delete;

    // The request's view for these arguments, made or renewed as needed; null when the memo
    // must not serve this request (disabled, traced, probe-only, no blade identity).
    VrdRefusalView* ViewFor(VrdRequest* req, bool nimbyLocalOnly, int freeSlots, int bladeSlots,
                            int maxTests, const std::vector<const char*>& bladeLimitKeys);
    // The remembered refusal note of `job` for this view, or null. On the request's first use
    // of remembered limit refusals its blade's use records are refreshed in those limits.
    const std::string* Lookup(VrdJob* job, VrdRefusalView* view, VrdRequest* req, LmtIncrMode mode,
                              long now, VrdLimitDict* limits);
    // Remembers the walk just ended (refused with `note`) when it is usable and the job did
    // not change during it.
    void Record(VrdJob* job, VrdRefusalView* view, VrdRequest* req, uint64_t stampAtStart,
                LmtIncrMode mode, long now, const std::string& note, VrdLimitDict* limits);
    // Forgets everything (ids are never reused, so entries left in jobs never match).
    void Clear();

    // A new, never used job dispatch stamp.
    static uint64_t NextJobStamp();

    bool enabled = true;
    // Whether a walk tests a requirement its categories share once (VrdWalkDigest); off,
    // every category is tested in full, as a reference for the shortcut.
    bool shareWalkTests = true;
    uint64_t hits = 0;
    uint64_t records = 0;

private:
    uint32_t noteIdFor(const std::string& note);
    // The bits of the class's expressions that the request's blade decides differently.
    uint64_t collidingBits(VrdRefusalView* view, VrdRequest* req);
    void refreshBladeUse(VrdRefusalView* view, VrdRequest* req, VrdLimitDict* limits, long now);

    bool current(const VrdRefusalView* view) const { return view != nullptr && view->memoEpoch == startOvers; }

    uint64_t nextClassId = 1;
    uint64_t startOvers = 0;  // note ids of an earlier epoch name other texts
    std::unordered_map<std::string, std::shared_ptr<VrdRefusalClass>> classes;
    std::vector<std::string> notes;
    std::unordered_map<std::string, uint32_t> noteIds;
    std::string keyScratch;
};
