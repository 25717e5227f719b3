// Dispatch tiers: the mode table, tier look-up and creation, configuration from the
// "DispatchTiers" and "JobSchedulingMode" settings, and the tier listing.
#include "dispatch/ZmDispatchTierList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

// Keeps the named tiers that rank jobs for dispatch and turns settings text into tiers and back.
// ConfigureTiers drives a reload: it expires every tier, revives or creates those the settings
// name through FindOrCreateTier, gives the rest the default tier's values, then writes the
// listing. The steps share the expired flag and the sorted flag, which puts off sorting until a
// listing is wanted. This table serves both directions, name to mode and mode to name, and its
// loops stop at the SortUnset row.
const ZmJobSortModeInfo kZmJobSortModes[] = {
    {SortPFifo, "P+FIFO", "(Priority + First In First Out)"},
    {SortPRoundRobin, "P+RR", "(Priority + Round Robin)"},
    {SortPActiveCount, "P+ATCL", "(Priority + Active Task Count Leveling)"},
    {SortPActiveCountRR, "P+ATCL+RR", "(Priority + Active Task Count Leveling + RR)"},
    {SortPCheckpoint, "P+CHKPT", "(Priority + Checkpoint Yielding)"},
    {SortUserShare, "USHARE", "(Priority-Weighted Farm Percentage by Owner)"},
    {SortUnset, nullptr, nullptr},
};

namespace {

// Never returns null: a mode without a row, SortUnset included, gets the first row, so callers can
// use the texts unchecked. That row must therefore stay a real mode.
const ZmJobSortModeInfo* modeInfo(ZmJobSortMode mode)
{
    for (const ZmJobSortModeInfo* row = kZmJobSortModes; row->mode != SortUnset; ++row) {
        if (row->mode == mode) return row;
    }
    return &kZmJobSortModes[0];
}

const char* kDefaultTierName = "default";

}  // namespace

ZmDispatchTier::ZmDispatchTier(const char* tierName, float tierPriority, ZmJobSortMode tierMode,
                               bool isConfigItem)
    : name(tierName),
      pauseNote(std::string(kZmTierPauseNotePrefix) + tierName),
      priority(tierPriority),
      mode(tierMode),
      configItem(isConfigItem)
{
}

const char* ZmDispatchTier::GetTierSortModeName() const
{
    return modeInfo(mode)->name;
}

ZmDispatchTierList::ZmDispatchTierList()
{
    tiers.push_back(std::make_unique<ZmDispatchTier>(kDefaultTierName, 50.0f, SortPFifo, true));
    // This raw pointer survives growth and sorting of the vector, because those move the
    // unique_ptrs and not the tiers they own.
    defaultTier = tiers.back().get();
}

ZmDispatchTierList::~ZmDispatchTierList() = default;

ZmJobSortMode ZmDispatchTierList::resolveJobSortMode(const std::string& name)
{
    // The loop has to stop before the last row, whose null name must not be compared with a
    // std::string.
    for (const ZmJobSortModeInfo* row = kZmJobSortModes; row->mode != SortUnset; ++row) {
        if (name == row->name) return row->mode;
    }
    zmLog(kZmLogNotice, "unknown Scheduling Mode '%s'", name.c_str());
    return SortPFifo;
}

ZmDispatchTier* ZmDispatchTierList::FindTierByName(const char* name) const
{
    if (name == nullptr || name[0] == '\0') return nullptr;
    for (const std::unique_ptr<ZmDispatchTier>& tier : tiers) {
        if (tier->name == name) return tier.get();
    }
    return nullptr;
}

// Serves both configuration and plain look-ups. A call with SortUnset, a null priority and false
// changes nothing on an existing tier except that it stops being expired. For a missing name the
// same call makes a tier with the default tier's current priority and mode.
ZmDispatchTier* ZmDispatchTierList::FindOrCreateTier(const char* name, ZmJobSortMode mode,
                                                     float* priority, bool configItem)
{
    if (name == nullptr || name[0] == '\0') name = kDefaultTierName;
    ZmDispatchTier* tier = FindTierByName(name);
    if (tier != nullptr) {
        if (mode != SortUnset) tier->mode = mode;
        if (priority != nullptr) tier->priority = *priority;
        if (configItem) tier->configItem = true;
        tier->expired = false;
        return tier;
    }
    float newPriority = priority != nullptr ? *priority : defaultTier->priority;
    ZmJobSortMode newMode = mode != SortUnset ? mode : defaultTier->mode;
    tiers.push_back(std::make_unique<ZmDispatchTier>(name, newPriority, newMode, configItem));
    // The new tier was appended at the end whatever its priority, so the next listing has to sort
    // again.
    sorted = false;
    return tiers.back().get();
}

// Only marks the tiers; priority, pause and mode stay until RevertExpiredToDefault, so a tier
// named again in between keeps its pause.
void ZmDispatchTierList::markTiersExpired()
{
    for (const std::unique_ptr<ZmDispatchTier>& tier : tiers) {
        tier->expired = true;
        tier->configItem = false;
    }
}

// The expired mark stays set, which keeps these tiers out of the listing until a look-up revives
// them. If the default tier is itself expired, it is assigned its own values and does not change.
void ZmDispatchTierList::RevertExpiredToDefault()
{
    bool reverted = false;
    for (const std::unique_ptr<ZmDispatchTier>& tier : tiers) {
        if (!tier->expired) continue;
        tier->priority = defaultTier->priority;
        tier->paused = defaultTier->paused;
        tier->mode = defaultTier->mode;
        reverted = true;
    }
    if (reverted) sorted = false;
}

int ZmDispatchTierList::ConfigureTiers(std::string& tiersText, std::string& modeText)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(tiersText.c_str(), error));
    // Valid JSON that is not an object is refused as well. The check comes before
    // markTiersExpired, so a bad setting leaves the tiers as they were.
    if (parsed == nullptr || parsed->m_kind != kZmJsonKindDict) {
        zmLog(kZmLogNotice, "error parsing DispatchTiers: %s", error.c_str());
        enumerateTiersAsList(tiersText);
        return EINVAL;
    }

    markTiersExpired();
    ZmJobSortMode fallbackMode = resolveJobSortMode(modeText);
    // Read once before the loop, so the result does not depend on the order of the entries: if the
    // default tier goes from 50 to 80 here, an entry without a priority gets 50 wherever it
    // stands.
    float fallbackPriority = defaultTier->priority;

    for (auto& [key, value] : static_cast<ZmJsonDict*>(parsed.get())->m_dict) {
        // A tier whose value is not an object is not looked up, so it stays expired and is
        // reverted below.
        if (value == nullptr || value->m_kind != kZmJsonKindDict) continue;
        ZmJsonDict* entry = static_cast<ZmJsonDict*>(value);
        ZmJobSortMode mode = fallbackMode;
        ZmJsonThing* scheduling = entry->GetThing("scheduling");
        if (scheduling != nullptr && scheduling->m_kind == kZmJsonKindString) {
            mode = resolveJobSortMode(static_cast<ZmJsonString*>(scheduling)->m_text);
        }
        float priority = fallbackPriority;
        ZmJsonThing* given = entry->GetThing("priority");
        if (given != nullptr && given->m_kind == kZmJsonKindNumber) {
            priority = static_cast<float>(static_cast<ZmJsonNumber*>(given)->m_value);
        }
        FindOrCreateTier(key.c_str(), mode, &priority, true);
    }

    // Has to follow the loop, so that expired tiers copy the default tier's new values and not its
    // old ones.
    RevertExpiredToDefault();
    enumerateTiersAsList(tiersText);
    const ZmJobSortModeInfo* info = modeInfo(defaultTier->mode);
    // For P+FIFO this gives "P+FIFO (Priority + First In First Out)".
    modeText = std::string(info->name) + " " + info->meaning;
    return 0;
}

void ZmDispatchTierList::enumerateTiersAsList(std::string& out)
{
    if (!sorted) {
        // The stable sort keeps tiers of equal priority in their previous order, so repeated
        // listings do not shuffle them.
        std::stable_sort(tiers.begin(), tiers.end(),
                         [](const std::unique_ptr<ZmDispatchTier>& a,
                            const std::unique_ptr<ZmDispatchTier>& b) {
                             return a->priority > b->priority;
                         });
        sorted = true;
    }
    out = "{\n \"tiers\": [";
    bool any = false;
    for (const std::unique_ptr<ZmDispatchTier>& tier : tiers) {
        if (tier->expired) continue;
        if (any) out += ",";
        any = true;
        out += "\n  {\"name\": \"";
        // Tier names come from job records too; they must not break the listing's JSON.
        zmAppendSimpleEscapedString(out, tier->name.c_str(), tier->name.size(), '"', false);
        // The name is appended outside this buffer because its length has no limit. What remains
        // is bounded: a finite float printed with %.3f takes at most 44 characters, and the
        // longest mode name has 9.
        char rest[192];
        snprintf(rest, sizeof(rest),
                 "\", \"priority\": %.3f, \"paused\": %d, \"scheduling\": \"%s\", "
                 "\"configItem\": %d }",
                 static_cast<double>(tier->priority), tier->paused ? 1 : 0,
                 tier->GetTierSortModeName(), tier->configItem ? 1 : 0);
        out += rest;
    }
    if (any) out += "\n";
    out += " ]\n}\n";
}
