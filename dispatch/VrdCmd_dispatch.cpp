// VrdCmd: the dispatch tests of one Ready command against one blade request: matching the
// blade, holding blades for multi-host commands, and testing and counting limits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdDispatchNotes.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdWalkDigest.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmNumberText.h"
#include "foundation/ZmSocket.h"
#include "queue/VrdQueueEditor.h"

namespace {

constexpr int kDefaultBladePort = 9005;

const char* const kMatchedLocal = "_local_";

void trace(VrdRequest* req, const char* text)
{
    if (vrdDispatchTraced(req)) req->TracerLog(text);
}

// One limit counted by the test in progress and what its release needs.
struct CountedLimit {
    VrdLimit* limit;
    const char* shareKey;
};

// Whether no limit occurs twice: a second test of one limit would see the first one's count.
// The caller holds the registry's lock.
bool distinctLimits(const std::vector<VrdLimit*>& limits)
{
    const uint64_t mark = VrdWalkDigest::NextSerial();
    for (VrdLimit* limit : limits) {
        if (limit->listMark == mark) return false;
        limit->listMark = mark;
    }
    return true;
}

// Whether the texts are equal, compared in line eight bytes at a time: a kept limit list is
// checked by every limit test, and its texts are short.
bool sameChars(std::string_view a, std::string_view b)
{
    size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        // The last word may overlap the one before it.
        uint64_t x;
        uint64_t y;
        for (; n > 8; n -= 8, p += 8, q += 8) {
            memcpy(&x, p, 8);
            memcpy(&y, q, 8);
            if (x != y) return false;
        }
        memcpy(&x, p + n - 8, 8);
        memcpy(&y, q + n - 8, 8);
        return x == y;
    }
    for (; n > 0; --n, ++p, ++q) {
        if (*p != *q) return false;
    }
    return true;
}

}  // namespace

int VrdCmd::MatchesRequest(VrdRequest* req, int freeSlots, VrdWalkDigest* digest)
{
    VrdJob* owner = job();
    if (req == nullptr || owner == nullptr) return 0;
    // The expression's first part; the whole text is built only when it is tested (a walk
    // replays most categories' outcomes from its digest).
    std::string_view base = serviceKey != nullptr ? serviceKey : "";
    bool isLocal = false;

    VrdRefusalView* view = req->refusalView.get();
    if (local) {
        const std::string& peer = req->GetPeerName();
        // The spooling host, held blades and connections decide: nothing a class shares.
        if (view != nullptr) view->NoteBladeDependent();
        if (heldRequest != nullptr && heldRequest.get() != req &&
            heldRequest->GetPeerName() == peer) {
            // The same blade asks again: a held connection that has gone ends the gathering.
            const std::string label = "held local request from " + peer;
            if (zmGetSockInvalid(heldRequest->sock, label.c_str())) unsetAssigned(owner);
        }
        if (heldRequest == nullptr) {
            if (peer != owner->spoolHost) {
                vrdNoteRefusal(req, "cmd requires spooling host: " + owner->spoolHost);
                return -1;
            }
            isLocal = true;
        }
    }

    const VrdJobRefResolver* bound = nullptr;
    bool fromServiceKeys = true;  // the expression is the command's and the job's service keys
    const char* boundBlade = Rare().boundBlade;
    const std::string& refId = Rare().refId;
    if (resumePin && boundBlade != nullptr && *boundBlade != '\0') {
        if (view != nullptr) view->NoteBladeDependent();
        if (req->GetPeerName() != boundBlade) {
            vrdNoteRefusal(req, "RemoteCmd -resumepin 1 requires same prior blade");
            return 0;
        }
        base = boundBlade;
        fromServiceKeys = false;
    } else if (!definesId && !refId.empty() && !isLocal) {
        auto it = owner->refResolvers.find(refId);
        if (it == owner->refResolvers.end()) {
            vrdNoteRefusal(req, "'refersto' ID not found: " + refId);
            return -1;
        }
        const VrdJobRefResolver& entry = it->second;
        fromServiceKeys = false;
        if (!entry.boundBlade.empty()) {
            base = entry.boundBlade;
            bound = &entry;
        } else if (entry.tid <= 0) {
            vrdNoteRefusal(req, "cmd 'refersto' not yet bound to a blade: " + refId);
            return -1;
        } else {
            base = entry.serviceKey;
        }
    }

    // The job's service keys join the expression, except for a local command of none.
    const bool withJobKeys = !(isLocal && base.empty()) && owner->serviceKey != nullptr && *owner->serviceKey != '\0';
    if (!(isLocal && base.empty()) && base.empty() && !withJobKeys) {
        vrdNoteRefusal(req, "RemoteCmd requires -service key");
        return -4;
    }
    auto expression = [&]() {
        std::string text(base);
        if (withJobKeys) {
            if (!text.empty()) text += ',';
            text += owner->serviceKey;
        }
        return text;
    };

    int lo = minSlots != 0 ? minSlots : owner->minSlots;
    int hi = maxSlots != 0 ? maxSlots : owner->maxSlots;
    if (lo > hi) std::swap(lo, hi);
    if (freeSlots <= 0) {
        vrdNoteRefusal(req, "no slots actually available");
        return -1;
    }
    if (lo > freeSlots) {
        vrdNoteRefusal(req, "not enough slots available");
        return -1;
    }
    const int slots = hi == 0 ? 1 : std::min(hi, freeSlots);

    if (!isLocal) {
        if (!fromServiceKeys || vrdDispatchTraced(req)) digest = nullptr;
        const VrdWalkDigest::KeyOutcome* known =
            digest != nullptr ? digest->FindKeys(serviceKey, owner->serviceKey) : nullptr;
        if (known != nullptr) {
            // Tested earlier in this walk, and noted with the walk's expressions then.
            if (!known->matched) {
                matchedKeys = std::string_view();
                req->payload = known->text;
                req->number = known->replyCode;
                return 0;
            }
            // Most often the keys this command matched last time.
            if (!sameChars(matchedKeys, known->text)) matchedKeys = known->text;
        } else {
            std::string expr = expression();
            if (view != nullptr) view->NoteExpression(expr);
            matchedKeys = req->TestCmdExprForMatch(expr);
            // Parameters of the request are read anew by every test.
            if (digest != nullptr && expr.find("@.") == std::string::npos) {
                const bool matched = !matchedKeys.empty();
                digest->keys.push_back({serviceKey, owner->serviceKey, matched, req->number,
                                        matched ? std::string(matchedKeys) : req->payload});
            }
            if (matchedKeys.empty()) return 0;
        }
    }

    trace(req, "  matches request");
    slotsInUse = static_cast<uint16_t>(std::min(slots, 0xffff));
    if (isLocal) {
        matchedKeys = kMatchedLocal;
        return CmdMatchLocal;
    }
    if (bound != nullptr) matchedKeys = bound->boundKeys;
    return CmdMatchRemote;
}

VrdRequest* VrdCmd::HoldingCheck(VrdRequest* req, CmdMatchCode how)
{
    int port = req->peerPort;
    if (port < 1) {
        const char* lp = req->DictFind("lp", static_cast<const char*>(nullptr));
        port = lp != nullptr ? atoi(lp) : 0;
        if (port < 1) port = kDefaultBladePort;
    }
    req->peerPort = port;

    if (VrdJob* owner = job()) owner->NoteDispatchChange();  // blades held, references bound
    const std::string& peer = req->GetPeerName();
    std::string text;
    text.reserve(peer.size() + req->peerAddrText.size() + 8);
    text += peer;
    text += '/';
    text += req->peerAddrText;
    text += ':';
    zmAppendSigned(text, port);
    // Nothing below adds to the list while the reference is used.
    const std::string& blade = assignedBlades.emplace_back(std::move(text));
    updateRefersto(req);

    if (how == CmdMatchLocal && heldRequest.get() != req) heldRequest.reset(req);

    int need = minHosts;
    if (need == 0 && ((serviceKey != nullptr && *serviceKey != '\0') || (!definesId && !Rare().refId.empty())))
        need = 1;

    if (need == 0) {
        // req itself goes back to the caller, who dispatches on it.
        if (heldRequest.get() == req)
            (void)heldRequest.release();
        else
            heldRequest.reset();
        return nullptr;
    }
    if (!local || heldRequest == nullptr) return nullptr;

    const int n = static_cast<int>(assignedBlades.size());
    const int total = need + 1;  // the spooling host and `need` further blades
    if (req == heldRequest.get()) {
        zmLog(kZmLogDebug, "holding spooler blade for local cmd: %s", blade.c_str());
    } else {
        zmLog(kZmLogDebug, "holding remote blade (%d/%d), %s", n, total, blade.c_str());
        req->SnapshotCmd(this, 0);
        req->type = VrdRequest::VrdReqHoldCmd;
    }
    VrdRequest* held = heldRequest.get();
    if (n >= total) {
        held->flags |= kVrdReqHoldReleased;
        (void)heldRequest.release();  // released to the caller
    }
    return held;
}

namespace {

// The text the limit names of a test are split from, and whether "ostravyn" is among them.
bool limitListText(const std::string& owner, const char* cmdTags, const char* jobTags,
                   std::string_view matchedKeys, const std::vector<const char*>& bladeLimitKeys,
                   std::string& text)
{
    // Quoted, so that an owner name with blanks stays one limit name.
    text = " \"" + owner + "\"";
    if (cmdTags != nullptr && *cmdTags != '\0') {
        text += ' ';
        text += cmdTags;
    }
    if (jobTags != nullptr && *jobTags != '\0') {
        text += ' ';
        text += jobTags;
    }
    if (!matchedKeys.empty()) {
        text += ' ';
        text += matchedKeys;
    }
    for (const char* key : bladeLimitKeys) {
        if (key == nullptr || *key == '\0') continue;
        const std::string framed = std::string(" ") + key + " ";
        if (text.find(framed) == std::string::npos) text += framed;
    }
    return (text + " ").find(" ostravyn ") != std::string::npos;
}

// Whether the kept list was resolved from these inputs; the pointers first, the texts last.
bool keptListHolds(const VrdCmdLimitList& list, uint64_t generation, const char* cmdTags, const char* jobTags,
                   const std::vector<const char*>& bladeKeys, const std::string& owner, std::string_view keys)
{
    if (list.generation != generation || list.cmdTags != cmdTags || list.jobTags != jobTags) return false;
    if (list.bladeKeys.size() != bladeKeys.size()) return false;
    const char* const* kept = list.bladeKeys.begin();
    for (size_t i = 0; i < bladeKeys.size(); ++i) {
        if (kept[i] != bladeKeys[i]) return false;
    }
    return sameChars(list.owner, owner) && sameChars(list.matchedKeys, keys);
}

// Leaves a limit's refusal on the request. A walk's categories refused by one limit leave one
// text, so it is written only when it is not there already.
void noteLimitRefusal(VrdRequest* req, const VrdLimit* limit)
{
    static constexpr char kPrefix[] = "limit exceeded: ";
    constexpr size_t kPrefixSize = sizeof kPrefix - 1;
    const std::string_view held = req->payload;
    if (held.size() != kPrefixSize + limit->name.size() || memcmp(held.data(), kPrefix, kPrefixSize) != 0 ||
        !sameChars(held.substr(kPrefixSize), limit->name)) {
        req->payload.assign(kPrefix, kPrefixSize).append(limit->name);
    }
    req->number = kVrdReplyRefused;
}

}  // namespace

bool VrdCmd::collectLimitList(const std::string& owner, const char* jobTags,
                              std::vector<const char*>& bladeLimitKeys, bool useMatchedKeys,
                              VrdLimitDict* limits, std::vector<VrdLimit*>& out)
{
    if (limits == nullptr) {
        std::string text;
        return limitListText(owner, limitTags, jobTags,
                             useMatchedKeys ? std::string_view(matchedKeys) : std::string_view(), bladeLimitKeys,
                             text);
    }
    const VrdCmdLimitList& list = resolveLimitList(owner, jobTags, bladeLimitKeys, useMatchedKeys, limits);
    out.insert(out.end(), list.limits.begin(), list.limits.end());
    return list.hasOstravyn;
}

const VrdCmdLimitList& VrdCmd::resolveLimitList(const std::string& owner, const char* jobTags,
                                                const std::vector<const char*>& bladeLimitKeys,
                                                bool useMatchedKeys, VrdLimitDict* limits)
{
    const std::string_view keys = useMatchedKeys ? std::string_view(matchedKeys) : std::string_view();
    if (limitList != nullptr &&
        keptListHolds(*limitList, limits->generation, limitTags, jobTags, bladeLimitKeys, owner, keys))
        return *limitList;

    if (limitList == nullptr) limitList = std::make_unique<VrdCmdLimitList>();
    VrdCmdLimitList& list = *limitList;
    std::string text;
    list.hasOstravyn = limitListText(owner, limitTags, jobTags, keys, bladeLimitKeys, text);
    // Kept by the thread: the list is resolved into it, then kept in place.
    static thread_local std::vector<VrdLimit*> found;
    found.clear();
    limits->FindOrCreateLimitEntries(text, found);
    list.limits.assign(found.data(), found.size());
    // Limits are never removed from their registry, so the pointers stay valid while its
    // generation does.
    list.generation = limits->generation;
    list.cmdTags = limitTags;
    list.jobTags = jobTags;
    list.owner = owner;
    list.matchedKeys = keys;
    list.bladeKeys.assign(bladeLimitKeys.data(), bladeLimitKeys.size());
    list.distinct = distinctLimits(found);
    return list;
}

int VrdCmd::TestAndIncrLimits(VrdJob* owner, VrdRequest* req, std::vector<const char*>& bladeLimitKeys,
                              int bladeSlots, LmtIncrMode mode, bool /*flag*/, VrdWalkDigest* digest)
{
    const bool probe = (req->moreFlags & kVrdReqProbeOnly) != 0;
    VrdLimitDict* registry = vrdLimitsRegistry();
    if (registry == nullptr || owner == nullptr) return probe ? 3 : 1;

    VrdLimitDict::ScopedLock hold(registry);
    // Kept by the thread: a dispatch pass tests limits for nearly every command it reaches.
    static thread_local std::vector<CountedLimit> counted;
    counted.clear();
    const VrdCmdLimitList& list =
        resolveLimitList(owner->owner, owner->limitTags, bladeLimitKeys, req != heldRequest.get(), registry);
    const auto& limits = list.limits;
    const bool hasOstravyn = list.hasOstravyn;
    const bool tracing = vrdDispatchTraced(req);
    const std::string& peer = req->GetPeerName();
    const long now = static_cast<long>(req->handlingTime);
    const bool holdsLimits = !heldLimits.empty();
    // "ostravyn" on the first blade of a dispatch, "qorin" on each further one.
    auto skipped = [&](const VrdLimit* limit) {
        return hasOstravyn && strcmp(limit->key, holdsLimits ? "ostravyn" : "qorin") == 0;
    };

    // Most tests refuse: every limit is tested first without counting, so that a refusal
    // counts and takes back nothing. Traced tests and probes count as they test.
    if (digest != nullptr && !probe && !tracing && list.distinct) {
        for (VrdLimit* limit : limits) {
            if (skipped(limit)) continue;
            // An answer of this walk was noted with the walk's limits when it was found.
            int r = 0;
            if (!digest->FindLimit(limit, slotsInUse, mode, r)) {
                if (req->refusalView != nullptr) req->refusalView->NoteLimitTested(limit);
                r = limit->TestBeforeCount(owner->owner.c_str(), peer, owner->projectKey, owner->jid, mode,
                                           slotsInUse, bladeSlots, now);
                digest->KeepLimit(limit, slotsInUse, mode, r);
                if (r == 0 && req->refusalView != nullptr) req->refusalView->NoteLimitRefused(limit);
            }
            if (r == 0) {
                noteLimitRefusal(req, limit);
                return 0;
            }
        }
        // They all fit: counted below, which changes what the walk's answers saw.
        digest->ForgetLimits();
    }

    bool passed = true;
    bool borrowed = false;
    std::string report;
    for (VrdLimit* limit : limits) {
        if (skipped(limit)) continue;
        if (req->refusalView != nullptr) req->refusalView->NoteLimitTested(limit);
        const char* shareKey = nullptr;
        report.clear();
        const int r = limit->TestAndIncr(owner->owner.c_str(), peer, owner->projectKey, owner->jid, mode,
                                         slotsInUse, bladeSlots, now, &shareKey,
                                         tracing ? &report : nullptr);
        if (!report.empty()) req->TracerLog(report.c_str());
        if (r == 0) {
            if (req->refusalView != nullptr) req->refusalView->NoteLimitRefused(limit);
            noteLimitRefusal(req, limit);
            trace(req, req->payload.c_str());
            passed = false;
            break;
        }
        counted.push_back({limit, shareKey});
        if (r == -1) borrowed = true;
    }

    int result;
    if (!passed || probe || (borrowed && mode == LmtIncrDeferBorrow)) {
        // Undo exactly what this test counted, share included.
        for (const CountedLimit& c : counted)
            c.limit->UndoTestIncr(owner->owner.c_str(), peer, c.shareKey, owner->jid);
        result = !passed ? 0 : borrowed ? -2 : 3;
    } else {
        for (const CountedLimit& c : counted) {
            LimitsCmdReference_t held;
            held.limitKey = c.limit->key;
            held.shareKey = c.shareKey;
            held.bladeHost = peer;
            heldLimits.push_back(std::move(held));
        }
        trace(req, "  limits passed, assigning");
        result = 1;
    }
    return result;
}
