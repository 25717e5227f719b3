// VrdProfileSummary: the digest of one blade profile and the shared access rules.
#include "dispatch/VrdProfileSummary.h"

#include <cstring>

#include "foundation/ZmJson.h"

ZmJsonDict* VrdProfileSummary::s_sharedAccess = nullptr;

VrdProfileSummary::VrdProfileSummary(ZmJsonDict* profile, ZmJsonDict* sharedAccess,
                                     ZmJsonList* defaultProvides, float defaultUDI)
{
    // Set before the null test, so even a summary without a profile has the shared rules; its
    // rating then stays 0 and no default applies.
    access = sharedAccess;
    if (profile == nullptr) return;

    // The entry leaves the profile and belongs to this pointer; if it is not a dictionary it is
    // deleted when the constructor returns, and the shared rules stay in force.
    std::unique_ptr<ZmJsonThing> own(profile->GetThing("Access", true));
    if (own != nullptr && own->m_kind == kZmJsonKindDict) {
        ownAccess.reset(static_cast<ZmJsonDict*>(own.release()));
        access = ownAccess.get();
    }

    ZmJsonThing* rating = profile->GetThing("UDI");
    udi = rating != nullptr && rating->m_kind == kZmJsonKindNumber
              ? static_cast<float>(static_cast<ZmJsonNumber*>(rating)->m_value)
              : defaultUDI;

    keyList = ",";
    ZmJsonThing* provides = profile->GetThing("Provides");
    ZmJsonList* list = provides != nullptr && provides->m_kind == kZmJsonKindList
                           ? static_cast<ZmJsonList*>(provides)
                           : defaultProvides;
    if (list == nullptr) return;
    // Borrowed text of the list's strings, used up before the constructor returns.
    std::vector<const char*> keys;
    for (ZmJsonThing* item : list->m_list) {
        if (item != nullptr && item->m_kind == kZmJsonKindString)
            keys.push_back(static_cast<ZmJsonString*>(item)->m_text.c_str());
    }
    if (!keys.empty()) FindRequiredKeyOffsets(keys, keyList, requiredOffsets);
}

// Out of line, where the access dictionary's type is complete.
VrdProfileSummary::~VrdProfileSummary() = default;

void VrdProfileSummary::FindRequiredKeyOffsets(std::vector<const char*> keys, std::string& keyList,
                                               std::vector<int>& offsets)
{
    if (keyList.empty()) keyList = ",";
    for (const char* key : keys) {
        if (key == nullptr) continue;
        const char* paren = strchr(key, '(');
        if (paren == nullptr) {
            keyList += key;
        } else {
            // The list ends in a comma here, so its last index is the comma in front of this name.
            // For "a" and "b(R)" the list is ",a," when the second key comes up, offset 2 is
            // stored and the list becomes ",a,b,".
            if (strchr(paren + 1, 'R') != nullptr) offsets.push_back(static_cast<int>(keyList.size()) - 1);
            keyList.append(key, static_cast<size_t>(paren - key));
        }
        keyList += ',';
    }
}

void VrdProfileSummary::SetSharedSummaryData(ZmJsonDict* access)
{
    // Passing the dictionary already held must not delete it. Summaries that fell back to the old
    // one still point to it, so they must not be used afterwards.
    if (s_sharedAccess != access) delete s_sharedAccess;
    s_sharedAccess = access;
}
