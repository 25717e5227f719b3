// VrdQueueEditor: the blade-profile summaries of "blade.config", their stamp, and one blade's
// profile data for its work request.
#include <cstdio>
#include <string>
#include <vector>

#include "dispatch/VrdProfileSummary.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"

namespace {

// Turns a parsed blade configuration into a map of profile summaries keyed by profile name, and
// answers lookups from that map. CacheBladeProfiles builds a complete new map aside and swaps it
// in at the end, so a configuration without a profile list leaves the cached one in place.
// FetchProfileInfo only reads the map, and finds nothing until a first build or after
// deleteProfileSummaries. Jobs being loaded are handed the same map together with its stamp.
const char* const kMissingProfilesMessage = "blade.config missing 'BladeProfiles' list!";

// The cast relies on the kind tag alone, so T must be the class that belongs to the kind passed. A
// null dictionary, a missing key and a wrong kind all give null; the dictionary keeps ownership of
// the result.
template <class T>
T* memberOfKind(ZmJsonDict* dict, const char* key, int kind)
{
    ZmJsonThing* thing = dict != nullptr ? dict->GetThing(key) : nullptr;
    return thing != nullptr && thing->m_kind == kind ? static_cast<T*>(thing) : nullptr;
}

}  // namespace

// The map holds plain pointers, so the summaries have to go before the map that lists them.
void VrdQueueEditor::ProfileSummaryMapDeleter::operator()(VrdProfileSummaryMap* map) const
{
    for (auto& [name, summary] : *map) delete summary;
    delete map;
}

void VrdQueueEditor::deleteProfileSummaries()
{
    profileSummaries.reset();
}

int VrdQueueEditor::CacheBladeProfiles(ZmJsonDict* config, std::string& message, long when)
{
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%lx", static_cast<unsigned long>(when) & 0xffffffUL);

    ZmJsonList* profiles = memberOfKind<ZmJsonList>(config, "BladeProfiles", kZmJsonKindList);
    if (profiles == nullptr) {
        message = kMissingProfilesMessage;
        return -1;
    }
    // Formatted before "Access" is taken out of the defaults below, so the text handed back still
    // contains it.
    message.clear();
    config->FormatAsJSON(message, nullptr);

    float defaultUDI = 0.0f;
    ZmJsonList* defaultProvides = nullptr;
    ZmJsonDict* sharedAccess = nullptr;
    if (ZmJsonDict* defaults = memberOfKind<ZmJsonDict>(config, "ProfileDefaults", kZmJsonKindDict)) {
        if (ZmJsonNumber* udi = memberOfKind<ZmJsonNumber>(defaults, "UDI", kZmJsonKindNumber))
            defaultUDI = static_cast<float>(udi->m_value);
        defaultProvides = memberOfKind<ZmJsonList>(defaults, "Provides", kZmJsonKindList);
        // Unlike the other lookups this one detaches the value from the config, so a value of the
        // wrong kind must be deleted here.
        ZmJsonThing* access = defaults->GetThing("Access", true);
        if (access != nullptr && access->m_kind == kZmJsonKindDict) {
            sharedAccess = static_cast<ZmJsonDict*>(access);
            VrdProfileSummary::SetSharedSummaryData(sharedAccess);
        } else {
            delete access;
        }
    }

    std::unique_ptr<VrdProfileSummaryMap, ProfileSummaryMapDeleter> fresh(new VrdProfileSummaryMap);
    for (ZmJsonThing* item : profiles->m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindDict) continue;
        auto* profile = static_cast<ZmJsonDict*>(item);
        ZmJsonString* name = memberOfKind<ZmJsonString>(profile, "ProfileName", kZmJsonKindString);
        if (name == nullptr) continue;
        auto* summary = new VrdProfileSummary(profile, sharedAccess, defaultProvides, defaultUDI);
        // The first profile of a name keeps it.
        if (!fresh->emplace(name->m_text, summary).second) delete summary;
    }

    // The assignment frees the previous map and its summaries, so pointers taken from it end here.
    profileSummaries = std::move(fresh);
    // Compared before the stamp is overwritten: the serial moves only when the stamp differs,
    // though the summaries are rebuilt either way.
    if (profileStamp != stamp) ++profileStampSerial;
    profileStamp = stamp;
    return 0;
}

// Returns 1 when the profile is known, otherwise 0 with the outputs untouched. Keys given by the
// blade replace the profile's own key list; the UDI comes from the profile in both cases.
int VrdQueueEditor::FetchProfileInfo(const char* profileName, const char* bladeKeys, float& udi,
                                     std::string& keyList, std::vector<int>& offsets)
{
    if (profileName == nullptr || profileSummaries == nullptr) return 0;
    auto it = profileSummaries->find(profileName);
    if (it == profileSummaries->end()) return 0;
    const VrdProfileSummary* summary = it->second;
    udi = summary->udi;

    if (bladeKeys != nullptr) {
        ZmTokenList tokens;
        zmTokenize(bladeKeys, tokens, ",", kZmTokenTrim, '\'', '\\');
        // A key text without tokens leaves keyList and offsets as the caller had them, and the
        // answer is still 1.
        if (!tokens.empty()) {
            std::vector<const char*> keys;
            keys.reserve(tokens.size());
            for (const std::string& token : tokens) keys.push_back(token.c_str());
            keyList.clear();
            offsets.clear();
            VrdProfileSummary::FindRequiredKeyOffsets(keys, keyList, offsets);
        }
        return 1;
    }
    keyList = summary->keyList;
    offsets = summary->requiredOffsets;
    return 1;
}
