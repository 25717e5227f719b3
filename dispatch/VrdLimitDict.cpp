// VrdLimitDict, VrdLimit and LmtBladeUsage: finding and configuring limits, blade tags, and
// counting holders. Outside sessions are in VrdLimitDict_external.cpp, the listing in
// VrdLimitDict_listing.cpp.
#include "dispatch/VrdLimitDict.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <tuple>

#include "dispatch/LimitShareBlock.h"
#include "dispatch/VrdCmd.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"

namespace {

// Limit tags and project lists are split alike: blanks and commas separate, letters are
// lower-cased, double quotes group and the backslash escapes.
constexpr const char* kTagSeparators = " \t\r\n,";

// Seconds, like the clock values they are compared with. After a sweep at 1000 the next one can
// run at 1301.
constexpr long kBladeSweepInterval = 300;
constexpr long kBladeIdleAge = 600;

// A number setting truncated toward zero into 32 bits; `fallback` when absent or no number.
int32_t readInt(ZmJsonDict* settings, const char* key, int32_t fallback)
{
    ZmJsonThing* thing = settings->GetThing(key);
    if (thing == nullptr || thing->m_kind != kZmJsonKindNumber) return fallback;
    const double value = static_cast<ZmJsonNumber*>(thing)->m_value;
    // NaN would fail both range tests below and reach the cast, whose result would be undefined.
    if (std::isnan(value)) return fallback;
    // Out-of-range values saturate instead of overflowing the conversion.
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    // 2.9 becomes 2 and -1.9 becomes -1.
    return static_cast<int32_t>(value);
}

// Null stands for both a missing value and one of another kind, so callers need a single test.
ZmJsonDict* asDict(ZmJsonThing* thing)
{
    return (thing != nullptr && thing->m_kind == kZmJsonKindDict) ? static_cast<ZmJsonDict*>(thing) : nullptr;
}

}  // namespace

// ---- LmtBladeUsage ----

LmtBladeUsage::~LmtBladeUsage() = default;

// Finds or creates the blade's record and refreshes its slots and time. The pointer stays valid
// until the sweep in GetTotalSlots erases the record, which a holder or a recent lastSeen
// prevents.
LmtBladeUseInfo* LmtBladeUsage::GetBladeUseInfo(const std::string& blade, int slots, long now)
{
    // No blade named means no record, and callers take null as "skip the blade and share tests".
    if (blade.empty()) return nullptr;
    auto found = find(blade);
    if (found == blades.end()) lastFound_ = found = blades.try_emplace(blade).first;
    LmtBladeUseInfo& info = found->second;
    // Adding the difference keeps the total equal to the sum over the records: a blade going from
    // 8 to 12 slots adds 4.
    totalSlots += slots - info.slots;
    info.slots = slots;
    info.lastSeen = now;
    return &info;
}

int LmtBladeUsage::GetTotalSlots(long now)
{
    // Between sweeps the running total is returned as it stands, blades gone idle included.
    if (now - lastSweep <= kBladeSweepInterval) return totalSlots;
    lastSweep = now;
    for (auto it = blades.begin(); it != blades.end();) {
        const LmtBladeUseInfo& info = it->second;
        // A blade with holders stays however old its record is. One without holders goes once it
        // was last seen more than kBladeIdleAge ago.
        if (info.count != 0 || info.lastSeen >= now - kBladeIdleAge) {
            ++it;
            continue;
        }
        totalSlots -= info.slots;
        it = blades.erase(it);
        // The remembered iterator may point at the erased node, so it is reset to the "nothing
        // remembered" value.
        lastFound_ = blades.end();
    }
    return totalSlots;
}

// Remembers the last hit, because one test or release tends to ask for the same blade repeatedly.
// A miss leaves the remembered entry alone.
std::map<std::string, LmtBladeUseInfo>::iterator LmtBladeUsage::find(const std::string& blade)
{
    if (lastFound_ != blades.end() && lastFound_->first == blade) return lastFound_;
    auto it = blades.find(blade);
    if (it != blades.end()) lastFound_ = it;
    return it;
}

int LmtBladeUsage::DecrBladeRefCount(const std::string& blade)
{
    auto it = find(blade);
    // -1 keeps an unknown blade apart from 0, which UndoTestIncr reads as the blade's last holder
    // leaving.
    if (it == blades.end()) return -1;
    LmtBladeUseInfo& info = it->second;
    if (info.count > 0) info.count--;
    info.lastSeen = time(nullptr);
    return info.count;
}

// ---- VrdLimit ----

VrdLimit::VrdLimit(const std::string& tag, const char* internedKey) : name(tag), key(internedKey) {}

VrdLimit::~VrdLimit() = default;

// The text goes to the caller's trace string when there is one, otherwise to the log at trace
// level. With neither wanted, the formatting is skipped.
void VrdLimit::report(std::string* trace, const char* format, ...)
{
    if (trace == nullptr && !zmLogTestLogLevel(kZmLogTrace)) return;
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters and still terminated.
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (trace != nullptr) trace->append(buf);
    else zmLogCStr(kZmLogTrace, buf);
}

// Runs the tests from cheap to costly: zero caps, SiteMax, JobMax, then owner, blade and shares in
// testHolders. No holder is counted here; `fit` collects the entries TestAndIncr will raise.
// LmtIncrRestore passes the caps, so holders that already exist can be counted again even above a
// lowered limit.
bool VrdLimit::testFit(const char* owner, const std::string& blade, const char* projects,
                       unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots, long now,
                       bool wantLabel, std::string* trace, Fit& fit)
{
    const bool testing = mode != LmtIncrRestore;
    // Done ahead of the tests so that a refused blade's slots still enter the total the shares are
    // divided from.
    fit.bladeInfo = NoteBladeSeen(blade, bladeSlots, now);
    fit.jobCount = jobCounts.end();
    if (testing && trace != nullptr) enumerateMaxForTracer(*trace);

    const char* const whoText = owner != nullptr ? owner : "";
    // Zero blocks everyone, a negative cap means unlimited. BladeMax is left to testHolders, where
    // an exception for the blade can replace it.
    if (testing && (siteMax == 0 || ownerMax == 0 || jobMax == 0)) {
        report(trace, "  limit max set to zero?  blocks '%s' for %s", name.c_str(), whoText);
        return false;
    }
    // Per-launch counting: with SiteMax 10 the eleventh holder is refused. Per-host limits compare
    // bladeCount in testHolders instead.
    if (testing && siteMax > 0 && siteCount >= siteMax && perHost == 0) {
        report(trace, "  limit SiteMax %d/%d blocks '%s' for %s/%llu", siteCount, siteMax, name.c_str(), whoText,
               jid);
        return false;
    }
    if (jid != 0) {
        bool added = false;
        // A lazy test only looks the job up, so a fit does not leave a new entry behind.
        if (fit.lazyJobEntry) {
            fit.jobCount = jobCounts.find(jid);
        } else {
            std::tie(fit.jobCount, added) = jobCounts.try_emplace(jid, 0);
        }
        // An entry just added holds 0 and cannot have reached JobMax, since a JobMax of 0 was
        // refused above.
        if (!added && fit.jobCount != jobCounts.end() && testing && jobMax >= 0 && fit.jobCount->second >= jobMax) {
            report(trace, "  limit JobMax %d/%d blocks '%s' for %s/%llu", fit.jobCount->second, jobMax,
                   name.c_str(), whoText, jid);
            return false;
        }
    }
    if (testHolders(owner, blade, projects, mode, slots, now, wantLabel, trace, fit)) return true;
    // A refusal from here on leaves the job's entry, as a count's test makes it first.
    if (jid != 0 && fit.jobCount == jobCounts.end()) jobCounts.try_emplace(jid, 0);
    return false;
}

bool VrdLimit::testHolders(const char* owner, const std::string& blade, const char* projects, LmtIncrMode mode,
                           int slots, long now, bool wantLabel, std::string* trace, Fit& fit)
{
    const bool testing = mode != LmtIncrRestore;
    const std::string_view who = owner != nullptr ? owner : "";
    const char* const whoText = owner != nullptr ? owner : "";
    LmtBladeUseInfo* const bladeInfo = fit.bladeInfo;
    // An exception replaces the general cap rather than adding to it, so -1 there lifts the cap
    // for that owner.
    int ownerCap = ownerMax;
    if (testing && !ownerExceptions.empty()) {
        auto exception = ownerExceptions.find(std::string(who));
        if (exception != ownerExceptions.end()) ownerCap = exception->second;
    }
    int bladeCap = bladeMax;
    if (testing && !blade.empty() && !bladeExceptions.empty()) {
        auto exception = bladeExceptions.find(blade);
        if (exception != bladeExceptions.end()) bladeCap = exception->second;
    }
    // A null owner is counted under the empty name. The entry is made at 0 even if a later test
    // refuses, and fit.ownerCount points into it so that counting needs no second lookup.
    auto ownerEntry = ownerCounts.find(who);
    if (ownerEntry == ownerCounts.end()) ownerEntry = ownerCounts.emplace(who, 0).first;
    fit.ownerCount = &ownerEntry->second;
    if (testing && ownerCap >= 0 && *fit.ownerCount >= ownerCap) {
        report(trace, "  limit OwnerMax %d/%d blocks '%s' for %s", *fit.ownerCount, ownerCap, name.c_str(),
               whoText);
        return false;
    }
    if (bladeInfo != nullptr && testing) {
        // Per-host counting charges SiteMax for blades, not launches. With SiteMax 2 and two
        // blades in use, a third blade is refused while another launch on either of the two
        // passes.
        if (perHost == 1 && bladeInfo->count == 0 && siteMax > 0 && bladeCount >= siteMax) {
            report(trace, "  limit SiteMax %d/%d (per-host) blocks '%s' for %s", bladeCount, siteMax, name.c_str(),
                   whoText);
            return false;
        }
        // A cap of 0 blocks even a blade without holders; a negative one does not block.
        if (bladeCap == 0 || (bladeCap > 0 && bladeInfo->count >= bladeCap)) {
            report(trace, "  limit BladeMax %d/%d blocks '%s' for %s", bladeInfo->count, bladeCap, name.c_str(),
                   blade.c_str());
            return false;
        }
    }

    // Shares are tested and counted only for holders on a blade.
    if (bladeInfo != nullptr && shares != nullptr) {
        // getSharingBasis may sweep idle blades, but bladeInfo survives: testFit stamped its
        // record with this same `now`.
        fit.share = shares->TestSharing(name, projects, slots, getSharingBasis(now), mode, fit.borrowed,
                                        wantLabel ? &fit.shareKey : nullptr, trace);
        // In restore mode the holder is still counted, only without a share. The null key makes
        // the later release leave the shares alone.
        if (fit.share == nullptr) {
            fit.borrowed = false;
            fit.shareKey = nullptr;
        }
        if (testing && fit.share == nullptr) {
            report(trace, "  limit '%s' over quota (%s) for %s", name.c_str(), projects != nullptr ? projects : "",
                   whoText);
            return false;
        }
    }
    return true;
}

// Returns 0 when refused, 1 when counted, and -1 when counted on a borrowed share. A nonzero
// result must be matched by one DecrOneLimit or UndoTestIncr with the same owner, blade, job and
// share key.
int VrdLimit::TestAndIncr(const char* owner, const std::string& blade, const char* projects,
                          unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots,
                          long now, const char** shareKeyOut, std::string* trace)
{
    // Cleared before the test so that a refusal cannot leave an old key with the caller.
    if (shareKeyOut != nullptr) *shareKeyOut = nullptr;
    Fit fit;
    if (!testFit(owner, blade, projects, jid, mode, slots, bladeSlots, now, true, trace, fit)) return 0;

    // From here nothing can refuse, so the site, owner, job, share and blade counts rise together.
    siteCount++;
    ++*fit.ownerCount;
    if (jid != 0) fit.jobCount->second++;
    if (fit.share != nullptr) fit.share->holders = fit.share->holders + 1;
    bool reuse = false;
    if (fit.bladeInfo != nullptr) {
        // Read before the increment below, which would make a first holder look like reuse.
        reuse = fit.bladeInfo->count > 0;
        // bladeCount is the number of blades with holders, so it rises only on a blade's first
        // one.
        if (fit.bladeInfo->count == 0) bladeCount++;
        fit.bladeInfo->count++;
    }
    if (shareKeyOut != nullptr) *shareKeyOut = fit.shareKey;
    report(trace, "  limits %s '%s' for %s/%llu (%s) %s", (perHost == 1 && reuse) ? "host-reuse" : "incr",
           name.c_str(), owner != nullptr ? owner : "", jid, blade.c_str(),
           (fit.share != nullptr && projects != nullptr) ? projects : "");
    return fit.borrowed ? -1 : 1;
}

int VrdLimit::TestBeforeCount(const char* owner, const std::string& blade, const char* projects,
                              unsigned long long jid, LmtIncrMode mode, int slots, int bladeSlots, long now)
{
    // No label asked for: the share's holders are not touched, as a count and its undo
    // leave them. A refusal leaves what TestAndIncr's refusal leaves; a fit makes no job
    // entry, as a count and its undo leave none below 1.
    Fit fit;
    fit.lazyJobEntry = true;
    if (!testFit(owner, blade, projects, jid, mode, slots, bladeSlots, now, false, nullptr, fit)) return 0;
    // The undo's release of the blade's holder stamps the blade record.
    if (fit.jobCount != jobCounts.end() && fit.jobCount->second < 1) jobCounts.erase(fit.jobCount);
    if (fit.bladeInfo != nullptr) fit.bladeInfo->lastSeen = time(nullptr);
    // Same codes as TestAndIncr, with no holder counted.
    return fit.borrowed ? -1 : 1;
}

LmtBladeUseInfo* VrdLimit::NoteBladeSeen(const std::string& blade, int slots, long now)
{
    // Compared after the record is updated: a new blade with 8 slots raises the total and marks a
    // gain, seeing it again with 8 does not.
    const int before = bladeUsage.totalSlots;
    LmtBladeUseInfo* info = bladeUsage.GetBladeUseInfo(blade, slots, now);
    // More slots seen widen what the shares divide when no SiteMax fixes it.
    if (bladeUsage.totalSlots > before && shares != nullptr && siteMax <= 0) lastGain = VrdLimitDict::NextGain();
    return info;
}

// The release of a real holder: the counts drop first, then the limit gets a new gain number.
// UndoTestIncr alone leaves the gain number unchanged.
void VrdLimit::DecrOneLimit(const char* owner, const std::string& blade, const char* shareKey, int slots,
                            unsigned long long jid)
{
    (void)slots;
    if (zmLogTestLogLevel(kZmLogTrace)) {
        zmLog(kZmLogTrace, "limits decr '%s' for %s/J%llu (%s, %s)", name.c_str(), owner != nullptr ? owner : "",
              jid, shareKey != nullptr ? shareKey : "", blade.c_str());
    }
    UndoTestIncr(owner, blade, shareKey, jid);
    lastGain = VrdLimitDict::NextGain();
}

void VrdLimit::UndoTestIncr(const char* owner, const std::string& blade, const char* shareKey,
                            unsigned long long jid)
{
    const std::string_view who = owner != nullptr ? owner : "";
    // The blade stops counting when its last holder leaves. With two holders the first release
    // returns 1 and bladeCount stays, the second returns 0 and lowers it.
    if (!blade.empty() && bladeCount > 0 && bladeUsage.DecrBladeRefCount(blade) == 0) bladeCount--;
    if (siteCount > 0) siteCount--;
    auto ownerIt = ownerCounts.find(who);
    // Owner entries stay in the table at 0, unlike job entries, which are erased below so that
    // finished jobs do not pile up.
    if (ownerIt != ownerCounts.end() && ownerIt->second > 0) ownerIt->second--;
    if (jid != 0) {
        auto jobIt = jobCounts.find(jid);
        if (jobIt != jobCounts.end() && --jobIt->second < 1) jobCounts.erase(jobIt);
    }
    // A holder counted without a share must not take one from a share.
    if (shares != nullptr && shareKey != nullptr) shares->DecrShareFromBlock(shareKey);
}

// First step of a reload. State 2 means "not yet named by the new configuration":
// configureOneLimitFromDict turns it into 1, and DoOrphanChk handles the limits still at 2. The
// holder counts are untouched, so running holders stay counted across the reload.
void VrdLimit::MarkForReconfig()
{
    configState = 2;
    ownerExceptions.clear();
    bladeExceptions.clear();
    taggedBlades.clear();
    if (shares != nullptr) shares->PrepForReconfig();
}

void VrdLimit::DoOrphanChk()
{
    if (configState == 2) {
        // A limit the configuration no longer names keeps its object and counts but loses its
        // caps.
        siteMax = ownerMax = bladeMax = jobMax = -1;
        perHost = 0;
        configState = 0;
    }
    // Closes what PrepForReconfig opened; a false result means the block is to be dropped.
    if (shares != nullptr && !shares->TidyAfterConfig()) {
        shares.reset();
    }
}

// -2 removes the name's exception, or does nothing if there is none. -1 is stored and means
// unlimited, 0 blocks the name, and a positive value is its cap.
void VrdLimit::FindOrCreateException(LmtExceptionType type, const std::string& exceptionName, int value)
{
    lastGain = VrdLimitDict::NextGain();
    std::map<std::string, int32_t>& table = type == LmtOwnerException ? ownerExceptions : bladeExceptions;
    auto it = table.find(exceptionName);
    if (it != table.end()) {
        if (value == -2) table.erase(it);
        else it->second = value;
        return;
    }
    if (value >= -1) table[exceptionName] = value;
}

// The amount the shares divide: a SiteMax of 50 gives 50, while without one three known blades of
// 8 slots give 24.
int VrdLimit::getSharingBasis(long now)
{
    return siteMax > 0 ? siteMax : bladeUsage.GetTotalSlots(now);
}

void VrdLimit::enumerateMaxForTracer(std::string& trace)
{
    char buf[160];
    // The text starts with the quote that closes the limit's name. The name is appended
    // separately, so its length is not bound by this buffer.
    snprintf(buf, sizeof buf, "'  SiteMax: %d, OwnerMax: %d, BladeMax: %d, JobMax: %d  (%s)\n", siteMax, ownerMax,
             bladeMax, jobMax, perHost == 1 ? "perHost" : "perLaunch");
    trace += "limit '";
    trace += name;
    trace += buf;
}

// ---- VrdLimitDict ----

VrdLimitDict::VrdLimitDict()
{
    // Refusals remembered against another registry's limits no longer hold.
    noteNewConfiguration();
    JxScopedLock hold(lock);
    restoreLimitsFromCheckpoint();
}

VrdLimitDict::~VrdLimitDict()
{
    // Remembered refusals must not outlive the limits they refer to.
    noteNewConfiguration();
    // The registry owns the limits, so VrdLimit pointers handed out earlier end here.
    limits.clear();
    externalSessions.clear();
    bladeTags.clear();
}

// Works in three passes under the lock: mark the limits, apply the settings, then strip those left
// unnamed. The last pass also runs for an empty dictionary, which therefore lifts the caps of all
// limits.
int VrdLimitDict::ConfigureLimitsFromDict(ZmJsonDict* limitsDict)
{
    JxScopedLock hold(lock);
    generation = NextGeneration();
    noteNewConfiguration();
    for (auto& entry : limits) entry.second->MarkForReconfig();
    // Each configuration states every blade tag anew, so tags a reload dropped stop counting.
    bladeTags.clear();

    int rc = 0;
    if (limitsDict == nullptr || limitsDict->m_dict.empty()) {
        zmLog(kZmLogInfo, "empty 'Limits' dictionary in limits.config!");
    } else {
        for (auto& member : limitsDict->m_dict) {
            if (member.first.empty()) {
                // An empty tag ends the reading with -1. Settings applied before it stay in force,
                // and DoOrphanChk still runs.
                rc = -1;
                break;
            }
            ZmJsonDict* settings = asDict(member.second);
            if (settings == nullptr) {
                zmLog(kZmLogInfo, "no limit settings found for tag '%s'", member.first.c_str());
                // An existing limit skipped here is still marked 2, so the orphan check clears its
                // caps.
                continue;
            }
            configureOneLimitFromDict(member.first, settings);
        }
    }
    for (auto& entry : limits) entry.second->DoOrphanChk();
    return rc;
}

void VrdLimitDict::configureOneLimitFromDict(const std::string& tag, ZmJsonDict* settings)
{
    VrdLimit* limit = findOrCreateLimitEntry(tag);
    // An absent or non-numeric maximum becomes -1, which means unlimited.
    limit->siteMax = readInt(settings, "SiteMax", -1);
    limit->ownerMax = readInt(settings, "OwnerMax", -1);
    limit->bladeMax = readInt(settings, "BladeMax", -1);
    limit->jobMax = readInt(settings, "JobMax", -1);
    ZmJsonThing* counting = settings->GetThing("SiteMaxCounting");
    // Case does not matter for "perHost"; other values, and a missing setting, count per launch.
    limit->perHost = (counting != nullptr && counting->m_kind == kZmJsonKindString &&
                      strcasecmp(static_cast<ZmJsonString*>(counting)->m_text.c_str(), "perHost") == 0)
                         ? 1
                         : 0;
    // Keeps DoOrphanChk from resetting the maxima just read.
    limit->configState = 1;
    zmLog(kZmLogTrace, "limit: '%s' [%d, %d, %d, %d] %s", limit->key, limit->siteMax, limit->ownerMax,
          limit->bladeMax, limit->jobMax, limit->perHost == 1 ? "(per-host)" : "");

    const struct {
        const char* key;
        LmtExceptionType type;
    } exceptionKeys[] = {{"OwnerExceptions", LmtOwnerException}, {"BladeExceptions", LmtBladeException}};
    for (const auto& kind : exceptionKeys) {
        ZmJsonDict* exceptions = asDict(settings->GetThing(kind.key));
        if (exceptions == nullptr) continue;
        for (auto& member : exceptions->m_dict) {
            ZmJsonThing* value = member.second;
            // A value that is no number becomes -2, so it sets no exception.
            const int number = (value != nullptr && value->m_kind == kZmJsonKindNumber)
                                   ? static_cast<int>(readInt(exceptions, member.first.c_str(), -2))
                                   : -2;
            limit->FindOrCreateException(kind.type, member.first, number);
        }
    }

    ZmJsonThing* tagged = settings->GetThing("TaggedBlades");
    if (tagged != nullptr && tagged->m_kind == kZmJsonKindList) {
        std::string text;
        for (ZmJsonThing* element : static_cast<ZmJsonList*>(tagged)->m_list) {
            if (element == nullptr || element->m_kind != kZmJsonKindString) continue;
            // List elements are joined with blanks, the separator FindBladeTags relies on: b1 and
            // b2 become " b1 b2".
            text += ' ';
            text += static_cast<ZmJsonString*>(element)->m_text;
        }
        limit->taggedBlades = text;
    } else if (tagged != nullptr && tagged->m_kind == kZmJsonKindString) {
        limit->taggedBlades = static_cast<ZmJsonString*>(tagged)->m_text;
    }
    if (!limit->taggedBlades.empty()) addOrUpdateBladeTagsEntry(limit->taggedBlades, limit->key);

    ZmJsonDict* sharesDict = asDict(settings->GetThing("Shares"));
    // An existing share block is not dropped here; DoOrphanChk decides on it through
    // TidyAfterConfig.
    if (sharesDict == nullptr || sharesDict->m_dict.empty()) return;
    // A block from an earlier configuration is reused, since its shares carry the holder counts.
    if (limit->shares == nullptr) limit->shares = std::make_unique<LimitShareBlock>();
    limit->shares->InitShareBlock(limit->key, sharesDict);
}

void VrdLimitDict::addOrUpdateBladeTagsEntry(const std::string& taggedBlades, const char* key)
{
    // The outer blanks let the first and last names match like the middle ones. Limits with the
    // same blade text share one entry.
    bladeTags[" " + taggedBlades + " "].push_back(key);
}

// Appends the keys of the limits tagged for this blade and leaves what `keys` already holds.
void VrdLimitDict::FindBladeTags(const std::string& bladeName, std::vector<const char*>& keys)
{
    const std::string framed = " " + bladeName + " ";
    JxScopedLock hold(lock);
    for (const auto& entry : bladeTags) {
        // Matching with the blanks included finds whole names: "b1" is found in " b1 b2 " but not
        // in " b10 b2 ". Case counts.
        if (entry.first.find(framed) == std::string::npos) continue;
        keys.insert(keys.end(), entry.second.begin(), entry.second.end());
    }
}

// Spellings that differ in case share one limit: after "Mat", a request for "MAT" returns the same
// object, whose name stays "Mat".
VrdLimit* VrdLimitDict::findOrCreateLimitEntry(const std::string& tag)
{
    std::string lower(tag);
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const char* key = VrdCmd::FindOrCreateKey(lower);
    // The lookup creates an empty slot for a new key, and the next line fills it at once.
    std::unique_ptr<VrdLimit>& limit = limits[key];
    if (limit == nullptr) limit = std::make_unique<VrdLimit>(tag, key);
    return limit.get();
}

// Appends to `out`, creating limits for tags not known yet. Takes no lock itself.
void VrdLimitDict::FindOrCreateLimitEntries(const std::string& tags, std::vector<VrdLimit*>& out)
{
    ZmTokenSet tokens;
    zmTokenize(tags, tokens, kTagSeparators, kZmTokenLower, '"', '\\');
    for (const std::string& tag : tokens) out.push_back(findOrCreateLimitEntry(tag));
}

// Expects the lower-cased key as the registry stores it, and returns null for an unknown one
// instead of creating a limit.
VrdLimit* VrdLimitDict::FindLimitByName(const char* key)
{
    auto it = limits.find(key);
    return it != limits.end() ? it->second.get() : nullptr;
}

// Brings a project list into one canonical form, so lists that differ in order, case, separators
// or repeats get the same key: "B, a b" becomes ",a,b,". A null or empty list becomes ",".
const char* LmtFindOrCreateProjectString(const std::string* projects)
{
    if (projects == nullptr) return VrdCmd::FindOrCreateKey(std::string(","));
    ZmTokenList tokens;
    zmTokenize(*projects, tokens, kTagSeparators, kZmTokenLower, '"', '\\');
    // Sorting makes the key independent of order and puts repeats side by side, which the
    // comparison with the last token needs.
    std::sort(tokens.begin(), tokens.end());
    std::string text = ",";
    const std::string* last = nullptr;
    for (const std::string& token : tokens) {
        if (token.empty() || (last != nullptr && *last == token)) continue;
        text += token;
        text += ',';
        last = &token;
    }
    return VrdCmd::FindOrCreateKey(text);
}
