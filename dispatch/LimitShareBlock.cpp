// LimitShareBlock and LmtShareParams: share configuration, the share test and release.
#include "dispatch/LimitShareBlock.h"

#include <algorithm>
#include <cstring>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

namespace {

constexpr const char* kDefaultShareName = "default";
constexpr const char* kDefaultLabel = ",default,";
constexpr size_t kLabelSize = kLmtShareLabelNameMax + 3;  // ",", name, ",", NUL

// Writes ",name," into label (the name cut to kLmtShareLabelNameMax); returns its length.
size_t makeLabel(const char* name, char* label)
{
    // The cut keeps the text inside a buffer of kLabelSize bytes. The returned length leaves out
    // the NUL, so "fx" gives ",fx," and 4.
    const size_t n = strnlen(name, kLmtShareLabelNameMax);
    label[0] = ',';
    memcpy(label + 1, name, n);
    label[n + 1] = ',';
    label[n + 2] = '\0';
    return n + 2;
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether needle (length n) occurs in text, ignoring letter case.
bool containsNoCase(const char* text, const char* needle, size_t n)
{
    for (; *text != '\0'; ++text) {
        size_t i = 0;
        while (i < n && text[i] != '\0' && lowerAscii(text[i]) == lowerAscii(needle[i])) ++i;
        if (i == n) return true;
        if (text[i] == '\0') return false;
    }
    return n == 0;
}

float readFraction(ZmJsonDict* settings, const char* key, float fallback)
{
    ZmJsonThing* thing = settings->GetThing(key);
    if (thing == nullptr || thing->m_kind != kZmJsonKindNumber) return fallback;
    return static_cast<float>(static_cast<ZmJsonNumber*>(thing)->m_value);
}

void logClamp(const std::string& limitName, const std::string& shareName, const char* what,
              float before, float after)
{
    zmLog(before == 0.0f ? kZmLogTrace : kZmLogInfo, "limit %s, share %s clamped %s to %.3f\n",
          limitName.c_str(), shareName.c_str(), what, after);
}

// Clamps value into [low, high], logging each change.
void clampFraction(const std::string& limitName, const std::string& shareName, const char* what,
                   float& value, float low, float high)
{
    float target = value;
    if (value < low) target = low;
    else if (value > high) target = high;
    if (target == value) return;
    logClamp(limitName, shareName, what, value, target);
    value = target;
}

}  // namespace

// Defined here, where LimitShareBlock is complete: at the struct in the header it is only
// declared, and the unique_ptr member needs the full type to delete it.
LmtShareParams::~LmtShareParams() = default;

void LimitShareBlock::InitShareBlock(const std::string& limitName, ZmJsonDict* shares)
{
    // PrepForReconfig leaves the default share's old values in place, so this -1 is what lets
    // sanitizeShares tell a "default" entry of this configuration from one left over.
    defaultShare.nominal = -1.0f;
    if (shares != nullptr) {
        for (auto& member : shares->m_dict) {
            ZmJsonThing* value = member.second;
            ZmJsonDict* settings = (value != nullptr && value->m_kind == kZmJsonKindDict)
                                       ? static_cast<ZmJsonDict*>(value)
                                       : nullptr;
            findOrCreateShare(limitName, member.first, settings);
        }
    }
    sanitizeShares(limitName);
}

void LimitShareBlock::findOrCreateShare(const std::string& limitName, const std::string& shareName,
                                        ZmJsonDict* settings)
{
    if (settings == nullptr) return;
    float nominal = readFraction(settings, "nominal", -1.0f);
    float reserve = readFraction(settings, "reserve", 0.0f);
    float cap = readFraction(settings, "cap", 1.0f);

    // The order of the clamps settles conflicts: the reserve lifts the nominal part first and the
    // cap cuts it last. With only a reserve of 0.2 given, nominal goes from -1 to 0 and then to
    // 0.2. A "default" entry without a nominal therefore ends at 0 or more and counts as given in
    // sanitizeShares.
    clampFraction(limitName, shareName, "nominal", nominal, 0.0f, 1.0f);
    clampFraction(limitName, shareName, "reserve", reserve, 0.0f, 1.0f);
    clampFraction(limitName, shareName, "nominal", nominal, reserve, 1.0f);
    clampFraction(limitName, shareName, "cap", cap, 0.0f, 1.0f);
    clampFraction(limitName, shareName, "nominal", nominal, 0.0f, cap);

    LmtShareParams* share = &defaultShare;
    // The table compares key pointers, not text, so the key has to be the interned one. An
    // existing entry is reused with its holders and sub-shares, which is how counts survive a
    // reconfiguration.
    if (shareName != kDefaultShareName) share = &table[VrdCmd::FindOrCreateKey(shareName)];
    share->nominal = nominal;
    share->reserve = reserve;
    share->cap = cap;
    share->configured = 1;

    ZmJsonThing* sub = settings->GetThing("Shares");
    if (sub == nullptr || sub->m_kind != kZmJsonKindDict) return;
    ZmJsonDict* subDict = static_cast<ZmJsonDict*>(sub);
    if (subDict->m_dict.empty()) return;
    if (share->subShares == nullptr) share->subShares = std::make_unique<LimitShareBlock>();
    share->subShares->InitShareBlock(limitName + ":" + shareName, subDict);
}

void LimitShareBlock::sanitizeShares(const std::string& limitName)
{
    const bool defaultGiven = defaultShare.nominal >= 0.0f;
    float sum = defaultGiven ? defaultShare.nominal : 0.0f;
    for (auto& entry : table) {
        if (entry.second.configured && entry.second.nominal > 0.0f) sum += entry.second.nominal;
    }
    if (sum > 1.0f) {
        zmLog(kZmLogInfo, "limit %s total sharing nominal is greater than 1.0, rescaling all",
              limitName.c_str());
        // With two shares at 0.6 and no default given, sum is 1.2 and the factor 0.833, so both
        // end at 0.5 and the default share gets 0. Reserves shrink by the same factor to stay in
        // proportion to the nominal parts; caps are left alone.
        const float factor = 1.0f / sum;
        for (auto& entry : table) {
            entry.second.nominal *= factor;
            entry.second.reserve *= factor;
        }
        if (defaultGiven) {
            defaultShare.nominal *= factor;
            defaultShare.reserve *= factor;
        }
        sum = 1.0f;
    }
    if (!defaultGiven) {
        // Named shares of 0.3 and 0.4 leave 0.3 for the default share, whose cap lets it borrow up
        // to the whole basis.
        defaultShare.nominal = sum < 1.0f ? 1.0f - sum : 0.0f;
        defaultShare.cap = 1.0f;
        defaultShare.reserve = 0.0f;
    }
    if (!zmLogTestLogLevel(kZmLogDebug)) return;
    std::string named;
    for (auto& entry : table) {
        named += ZmStrings::StringPrintf("%s=%.2f/%.2f/%.2f ", entry.first, entry.second.reserve,
                                         entry.second.nominal, entry.second.cap);
    }
    zmLog(kZmLogDebug, "limit share %s: %sdefault=%.2f/%.2f/%.2f\n", limitName.c_str(),
          named.c_str(), defaultShare.reserve, defaultShare.nominal, defaultShare.cap);
}

void LimitShareBlock::PrepForReconfig()
{
    for (auto& entry : table) {
        // The entry itself stays, because holders still counted in it are released through it
        // later. findOrCreateShare sets the mark again for shares that are still named.
        entry.second.configured = 0;
        entry.second.nominal = -1.0f;
        if (entry.second.subShares != nullptr) entry.second.subShares->PrepForReconfig();
    }
    // The default share keeps its values, but the shares below it are reconfigured too.
    if (defaultShare.subShares != nullptr) defaultShare.subShares->PrepForReconfig();
}

namespace {

// Tidies a share's sub-share block, deleting it when no named share is left in it.
void tidySubShares(LmtShareParams& share)
{
    // This helper and TidyAfterConfig call each other down the tree, so a block's inner blocks are
    // tidied before it is decided whether the block itself goes.
    if (share.subShares == nullptr || share.subShares->TidyAfterConfig()) return;
    share.subShares.reset();
}

}  // namespace

bool LimitShareBlock::TidyAfterConfig()
{
    for (auto it = table.begin(); it != table.end();) {
        // A dropped share that still has holders is kept, and goes at a later tidy once its count
        // is 0.
        if (!it->second.configured && it->second.holders == 0) {
            it = table.erase(it);
            continue;
        }
        tidySubShares(it->second);
        ++it;
    }
    tidySubShares(defaultShare);
    return !table.empty();
}

LmtShareParams* LimitShareBlock::TestSharing(const std::string& limitName, const char* projects,
                                             int slots, int basis, LmtIncrMode mode,
                                             bool& borrowed, const char** shareKey,
                                             std::string* trace)
{
    borrowed = false;
    if (shareKey != nullptr) *shareKey = nullptr;

    // Holders of shares dropped from the configuration count as the default share's.
    long stale = 0;
    for (auto& entry : table) {
        if (!entry.second.configured) stale += entry.second.holders;
    }

    char label[kLabelSize];
    size_t labelLen = 0;
    LmtShareParams* chosen = nullptr;
    if (projects != nullptr) {
        for (auto& entry : table) {
            if (!entry.second.configured) continue;
            labelLen = makeLabel(entry.first, label);
            // The commas make this a whole-name match: ",fx," occurs in ",film,fx," but not in
            // ",vfx,". When the text names several shares, the first in table order wins.
            if (containsNoCase(projects, label, labelLen)) {
                chosen = &entry.second;
                break;
            }
        }
    }
    long count;
    if (chosen != nullptr) {
        count = chosen->holders;
    } else {
        chosen = &defaultShare;
        labelLen = strlen(kDefaultLabel);
        memcpy(label, kDefaultLabel, labelLen + 1);
        count = static_cast<long>(defaultShare.holders) + stale;
    }

    // Fractions are worked in single precision, like the configured parts they meet, so
    // that a share at exactly its part compares equal to it.
    const int b = std::max(basis, 1);
    const float fb = static_cast<float>(b);
    const float u = static_cast<float>(count + slots) / fb;
    float occupancy = static_cast<float>(stale) / fb;
    bool reserveHeld = false;
    for (auto& entry : table) {
        const LmtShareParams& share = entry.second;
        if (!share.configured) continue;
        const float used = static_cast<float>(share.holders) / fb;
        // Another share's unused reserve counts as taken, while the chosen share counts at its
        // real use and can draw on its own reserve. At basis 10, a share with reserve 0.3 and 1
        // holder adds 0.3 when another share is chosen, but 0.1 when it is the chosen one.
        if (&share != chosen && used <= share.reserve) {
            occupancy += share.reserve;
            reserveHeld = true;
        } else {
            occupancy += used;
        }
    }
    const bool fits = static_cast<float>(slots) / fb + occupancy <= 1.0f;

    // The verdict covers the pool and the nominal part; a holder shown as "nomfail" can still be
    // accepted by borrowing or in LmtIncrRestore mode.
    if (trace != nullptr) {
        const char* verdict = fits ? (u <= chosen->nominal ? "nomPASS" : "nomfail")
                                   : (reserveHeld ? "allUsed+reserve" : "allUsed");
        *trace += ZmStrings::StringPrintf(
            "limit: %s share=%s  n=%.2f  b=%d c=%d u=%.4f -> %s\n", limitName.c_str(), label + 1,
            chosen->nominal, b, static_cast<int>(chosen->holders) + slots, u, verdict);
    }
    if (!fits) return nullptr;
    // With nominal 0.25, cap 0.5 and basis 20, a count of 5 (0.25) passes, 6 (0.3) has to borrow
    // and is refused in LmtIncrNominal mode, and 11 (0.55) is over the cap. LmtIncrRestore skips
    // both bounds and leaves borrowed false, but must still have passed the pool test above.
    if (u > chosen->nominal && mode != LmtIncrRestore) {
        if (mode == LmtIncrNominal || u > chosen->cap) return nullptr;
        borrowed = true;
    }
    // label is a local buffer, so the caller gets the interned text, which it can keep until the
    // release.
    if (shareKey != nullptr) *shareKey = VrdCmd::FindOrCreateKey(std::string(label, labelLen));
    return chosen;
}

void LimitShareBlock::DecrShareFromBlock(const char* text)
{
    LmtShareParams* share = &defaultShare;
    char label[kLabelSize];
    if (text != nullptr && strcmp(text, kDefaultLabel) != 0) {
        bool found = false;
        const size_t textLen = strlen(text);
        // The label a test handed out names exactly the share it counted in.
        for (auto& entry : table) {
            // The exact comparison comes first so that, with shares "fx" and "FX", the label
            // ",FX," releases the share it was counted in; the pass below ignores case and could
            // stop at the other one.
            if (makeLabel(entry.first, label) == textLen && strcmp(label, text) == 0) {
                share = &entry.second;
                found = true;
                break;
            }
        }
        for (auto it = table.begin(); !found && it != table.end(); ++it) {
            const size_t n = makeLabel(it->first, label);
            if (containsNoCase(text, label, n)) {
                share = &it->second;
                found = true;
            }
        }
    }
    // holders is an unsigned 31-bit field, so taking 1 from 0 would wrap to 2147483647 and make
    // the share look full.
    if (share->holders > 0) share->holders = share->holders - 1;
}
