// VrdRefusalMemo: classes of blade requests, the per-request view and the entries kept in
// each job.
#include "dispatch/VrdRefusalMemo.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "dispatch/VrdJob.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

namespace {

std::atomic<uint64_t> s_jobStamps{0};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lower case, blanks dropped: the matcher drops blanks inside key names and compares keys
// without regard to case, so a name occurs in an expression only as a run of this text.
std::string foldedText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!isBlank(c)) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The quoted keys of a folded expression that hold a wildcard.
void quotedWildcards(const std::string& folded, std::vector<std::string>& out)
{
    // A quote is closed only by the same character. An unclosed one takes the rest of the text as
    // its key and ends the search. For example, 'ab*','c' yields ab* alone.
    for (size_t i = 0; i < folded.size(); ++i) {
        const char quote = folded[i];
        if (quote != '\'' && quote != '"') continue;
        const size_t end = folded.find(quote, i + 1);
        const std::string inner = folded.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        if (inner.find_first_of("*?") != std::string::npos) out.push_back(inner);
        if (end == std::string::npos) break;
        i = end;
    }
}

// Whether a remembered limit refusal still holds: nothing configured anew, and no limit that
// refused has gained capacity since.
bool limitsStillRefuse(const VrdRefusalMemoEntry& entry)
{
    if (entry.limitConfig != VrdLimitDict::ConfigEpoch()) return false;
    // Record fills the names from the front or leaves them all null, so the first one tells which
    // case this is. Without names, a gain by any limit ends the refusal.
    if (entry.refusedBy[0] == nullptr) return entry.gainClock == VrdLimitDict::GainClock();
    for (const VrdLimit* limit : entry.refusedBy) {
        if (limit != nullptr && limit->lastGain.load(std::memory_order_relaxed) > entry.gainClock) return false;
    }
    return true;
}

// The mask bit of the class's expression number n.
uint64_t expressionBit(size_t n)
{
    // Numbers 64 apart share a bit, such as 1 and 65. A shared bit can only cause an extra walk,
    // not a wrong refusal.
    return uint64_t{1} << (n % 64);
}

}  // namespace

// Resets only what belongs to one walk; the class and the collisions found so far stay. The fresh
// mark makes the marks of earlier walks in the limits stale, so none of them has to be cleared.
void VrdRefusalView::BeginWalk()
{
    walkUsable = true;
    walkTestedLimits = false;
    walkExpressions.clear();
    walkLimits.clear();
    walkMark = VrdWalkDigest::NextSerial();
    walkRefusers.clear();
}

void VrdRefusalView::NoteExpression(const std::string& expression)
{
    // Parameters of the request change between requests of one blade.
    if (expression.find("@.") != std::string::npos) walkUsable = false;
    // Record drops an unusable walk, so nothing more is collected for it.
    if (!walkUsable) return;
    if (std::find(walkExpressions.begin(), walkExpressions.end(), expression) == walkExpressions.end())
        walkExpressions.push_back(expression);
}

void VrdRefusalView::NoteLimitTested(VrdLimit* limit)
{
    walkTestedLimits = true;
    if (limit->bladeMax >= 0 || limit->perHost != 0 || !limit->bladeExceptions.empty()) walkUsable = false;
    // The mark left in the limit replaces a search of the list: a limit tested in ten categories
    // of one walk is listed at the first test and skipped at the other nine.
    if (!walkUsable || limit->memoWalkMark == walkMark) return;
    limit->memoWalkMark = walkMark;
    walkLimits.push_back(limit);
}

void VrdRefusalView::NoteLimitRefused(VrdLimit* limit)
{
    if (std::find(walkRefusers.begin(), walkRefusers.end(), limit) == walkRefusers.end())
        walkRefusers.push_back(limit);
}

uint64_t VrdRefusalMemo::NextJobStamp()
{
    // The counter starts at 0 and the result is one more, so the first stamp is 1 and an unused
    // entry's stamp of 0 matches no stamp drawn here.
    return s_jobStamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

void VrdRefusalMemo::Clear()
{
    // Makes every existing view stale through current(), since its class is no longer in the map.
    // The view's shared pointer keeps that class alive until the view is renewed. The next class
    // id is not reset, so ids still stored in jobs match no later class.
    ++startOvers;
    classes.clear();
    notes.clear();
    noteIds.clear();
}

VrdRefusalView* VrdRefusalMemo::ViewFor(VrdRequest* req, bool nimbyLocalOnly, int freeSlots, int bladeSlots,
                                        int maxTests, const std::vector<const char*>& bladeLimitKeys)
{
    if (!enabled || req == nullptr) return nullptr;
    if (req->tracer != nullptr || zmLogTestLogLevel(kZmLogTrace)) return nullptr;
    if ((req->moreFlags & kVrdReqProbeOnly) != 0) return nullptr;
    VrdRefusalView* view = req->refusalView.get();
    // The limit keys are compared as pointers. Equal texts at other addresses only cause a
    // rebuild, which finds the same class again because the key below is made of the texts.
    if (current(view) && view->cls != nullptr && view->nimbyLocalOnly == nimbyLocalOnly &&
        view->freeSlots == freeSlots && view->bladeSlots == bladeSlots && view->maxTests == maxTests &&
        view->bladeLimitKeys == bladeLimitKeys) {
        return view;
    }
    if (req->GetPeerName().empty()) return nullptr;

    // Everything the walk reads of the request but its name and address.
    const char* profile = req->GetProfileInfo(nullptr);
    // The parts are joined by newlines in a fixed order. With 3 free of 8 slots, 50 tests and the
    // nimby flag off, the figures read "3 8 50 a". The string is a member so that its storage is
    // reused from call to call.
    keyScratch.clear();
    keyScratch += profile != nullptr ? profile : "";
    keyScratch += '\n';
    keyScratch += req->providedKeys;
    keyScratch += '\n';
    for (int offset : req->requiredKeyOffsets) {
        keyScratch += std::to_string(offset);
        keyScratch += ',';
    }
    keyScratch += '\n';
    keyScratch += std::to_string(freeSlots) + ' ' + std::to_string(bladeSlots) + ' ' + std::to_string(maxTests) +
                  (nimbyLocalOnly ? " n" : " a");
    for (const char* key : bladeLimitKeys) {
        keyScratch += '\n';
        keyScratch += key != nullptr ? key : "";
    }

    std::shared_ptr<VrdRefusalClass>& cls = classes[keyScratch];
    if (cls == nullptr) {
        // The lookup has already inserted the new class, so the 1025th one gets here. Clear
        // destroys the element that cls refers to, so cls must not be touched again. The repeated
        // call finds an empty map and cannot get here a second time.
        if (classes.size() > kRefusalMemoMaxClasses) {
            Clear();
            return ViewFor(req, nimbyLocalOnly, freeSlots, bladeSlots, maxTests, bladeLimitKeys);
        }
        cls = std::make_shared<VrdRefusalClass>();
        cls->id = nextClassId++;
    }
    if (view == nullptr) {
        req->refusalView = std::make_unique<VrdRefusalView>();
        view = req->refusalView.get();
    }
    *view = VrdRefusalView();
    view->cls = cls;
    // Ties the view to the present epoch, so that current() turns it down after the next Clear.
    view->memoEpoch = startOvers;
    view->nimbyLocalOnly = nimbyLocalOnly;
    view->freeSlots = freeSlots;
    view->bladeSlots = bladeSlots;
    view->maxTests = maxTests;
    view->bladeLimitKeys = bladeLimitKeys;
    return view;
}

uint64_t VrdRefusalMemo::collidingBits(VrdRefusalView* view, VrdRequest* req)
{
    VrdRefusalClass& cls = *view->cls;
    // Expressions are only ever appended to a class, so the check resumes where it stopped: with 3
    // of 5 checked, only numbers 3 and 4 are tested.
    if (view->expressionsChecked == cls.expressions.size()) return view->collidingBits;
    const std::string name = foldedText(req->GetPeerName());
    const std::string addr = foldedText(req->peerAddrText);
    for (; view->expressionsChecked < cls.expressions.size(); ++view->expressionsChecked) {
        const VrdRefusalClass::Expression& expression = cls.expressions[view->expressionsChecked];
        // This is a plain substring search, so a blade named "ab1" also collides with an
        // expression that names "ab12". That costs a walk but cannot give a wrong answer.
        bool collides = (!name.empty() && expression.folded.find(name) != std::string::npos) ||
                        (!addr.empty() && expression.folded.find(addr) != std::string::npos);
        for (const std::string& pattern : expression.patterns) {
            if (collides) break;
            collides = ZmStrMatch(name.c_str(), pattern.c_str()) || ZmStrMatch(addr.c_str(), pattern.c_str());
        }
        if (collides) view->collidingBits |= expressionBit(view->expressionsChecked);
    }
    return view->collidingBits;
}

// A blade's tests of a limit record its slots and when it was last seen; a remembered
// refusal skips those tests, so the request records itself once in its class's limits.
void VrdRefusalMemo::refreshBladeUse(VrdRefusalView* view, VrdRequest* req, VrdLimitDict* limits, long now)
{
    VrdRefusalClass& cls = *view->cls;
    if (view->limitsRefreshed == cls.limits.size() || limits == nullptr) return;
    // The class's limit pointers belong to one registry. The serial is compared as well because a
    // later registry could be created at the same address.
    if (cls.registry != limits || cls.registrySerial != limits->serial) return;
    const std::string& peer = req->GetPeerName();
    VrdLimitDict::ScopedLock hold(limits);
    // The count kept in the view lets each limit be refreshed once per view; later calls handle
    // only the limits the class has learned since.
    for (; view->limitsRefreshed < cls.limits.size(); ++view->limitsRefreshed)
        cls.limits[view->limitsRefreshed]->NoteBladeSeen(peer, view->bladeSlots, now);
}

const std::string* VrdRefusalMemo::Lookup(VrdJob* job, VrdRefusalView* view, VrdRequest* req, LmtIncrMode mode,
                                          long now, VrdLimitDict* limits)
{
    if (!current(view)) return nullptr;
    const uint64_t classId = view->cls->id;
    VrdRefusalMemoSlots& slots = job->refusalMemo;
    for (size_t i = 0; i < slots.classIds.size(); ++i) {
        // Class ids start at 1, so an unused slot's 0 does not match. Record keeps a class in one
        // slot at most, so the first match decides.
        if (slots.classIds[i] != classId) continue;
        const VrdRefusalMemoEntry& entry = slots.entries[i];
        // An entry recorded at 100 serves until 159 and is refused at 160. A time before 100,
        // after the clock was set back, is refused too.
        if (entry.jobStamp != job->dispatchStamp || now - entry.recordedAt >= kRefusalMemoMaxAge ||
            now < entry.recordedAt || entry.noteId >= notes.size()) {
            return nullptr;
        }
        // A zero configuration means the walk tested no limits, so neither the counting mode nor
        // any gain matters to it.
        if (entry.limitConfig != 0 && (entry.mode != static_cast<uint8_t>(mode) || !limitsStillRefuse(entry)))
            return nullptr;
        // The blade's collisions are known once it was checked against every expression.
        const uint64_t colliding = view->expressionsChecked == view->cls->expressions.size()
                                       ? view->collidingBits
                                       : collidingBits(view, req);
        if ((entry.expressionBits & colliding) != 0) return nullptr;
        if (entry.limitConfig != 0) {
            refreshBladeUse(view, req, limits, now);
            // A first record of this blade in a limit may widen what its shares divide.
            if (!limitsStillRefuse(entry)) return nullptr;
        }
        ++hits;
        // Points into the notes vector, so it may be used only until the next Record or Clear.
        return &notes[entry.noteId];
    }
    return nullptr;
}

uint32_t VrdRefusalMemo::noteIdFor(const std::string& note)
{
    auto found = noteIds.find(note);
    if (found != noteIds.end()) return found->second;
    const uint32_t id = static_cast<uint32_t>(notes.size());
    notes.push_back(note);
    noteIds.emplace(note, id);
    return id;
}

void VrdRefusalMemo::Record(VrdJob* job, VrdRefusalView* view, VrdRequest* req, uint64_t stampAtStart,
                            LmtIncrMode mode, long now, const std::string& note, VrdLimitDict* limits)
{
    if (!current(view) || !view->walkUsable || job->dispatchStamp != stampAtStart) return;
    if (view->walkTestedLimits && limits == nullptr) return;
    // At the cap a text already stored can still be recorded; only a new one forces the start
    // over.
    if (notes.size() >= kRefusalMemoMaxNotes && noteIds.find(note) == noteIds.end()) {
        // Starting over leaves this request's class behind; it is found anew next pass.
        Clear();
        return;
    }
    VrdRefusalClass& cls = *view->cls;

    // The class learns what this walk read before anyone relies on the entry.
    uint64_t bits = 0;
    for (const std::string& expression : view->walkExpressions) {
        auto [found, added] =
            cls.expressionNumbers.emplace(expression, static_cast<uint32_t>(cls.expressions.size()));
        if (added) {
            VrdRefusalClass::Expression entry;
            entry.folded = foldedText(expression);
            quotedWildcards(entry.folded, entry.patterns);
            cls.expressions.push_back(std::move(entry));
        }
        bits |= expressionBit(found->second);
    }
    // A refusal decided by this blade's own name is not one for its class.
    if ((bits & collidingBits(view, req)) != 0) return;
    if (view->walkTestedLimits) {
        // The stored pointers belong to another registry, so the list starts over. The new mark
        // invalidates those this class left in limits before.
        if (cls.registry != limits || cls.registrySerial != limits->serial) {
            cls.registry = limits;
            cls.registrySerial = limits->serial;
            cls.limits.clear();
            cls.limitSet.clear();
            cls.limitsMark = VrdWalkDigest::NextSerial();
        }
        for (VrdLimit* limit : view->walkLimits) {
            if (limit->memoClassMark == cls.limitsMark) continue;
            if (cls.limitSet.insert(limit).second) cls.limits.push_back(limit);
            limit->memoClassMark = cls.limitsMark;
        }
    }

    VrdRefusalMemoSlots& slots = job->refusalMemo;
    // The size stands for "not found". A class already present overwrites its own entry; otherwise
    // the slots are taken in turn, so a fifth class replaces the first.
    size_t index = slots.classIds.size();
    for (size_t i = 0; i < slots.classIds.size(); ++i) {
        if (slots.classIds[i] == cls.id) index = i;
    }
    if (index == slots.classIds.size()) {
        index = slots.next;
        slots.next = static_cast<uint8_t>((slots.next + 1) % slots.classIds.size());
    }
    slots.classIds[index] = cls.id;
    VrdRefusalMemoEntry* slot = &slots.entries[index];
    slot->jobStamp = stampAtStart;
    slot->limitConfig = view->walkTestedLimits ? VrdLimitDict::ConfigEpoch() : 0;
    slot->gainClock = VrdLimitDict::GainClock();
    slot->expressionBits = bits;
    // The slot may hold names from an earlier refusal. With three refusers none is copied, and all
    // stay null so that the gain clock alone decides.
    slot->refusedBy.fill(nullptr);
    if (view->walkRefusers.size() <= slot->refusedBy.size())
        std::copy(view->walkRefusers.begin(), view->walkRefusers.end(), slot->refusedBy.begin());
    slot->recordedAt = now;
    // The note id is an index into the notes, and equal texts share one. The cap was checked
    // above, so no Clear can come between taking the id and storing it.
    slot->noteId = noteIdFor(note);
    slot->mode = static_cast<uint8_t>(mode);
    ++records;
}
