// VrdUsers: blade-profile access, the crew test that the "Access" rules of "blade.config"
// profiles ask for, and the same test for the "crews" of a site menu entry.
#include <cstring>

#include "foundation/ZmJson.h"
#include "foundation/ZmText.h"
#include "users/VrdUsers.h"

// Answers whether a login passes a list of crew entries, taken from a profile's access dictionary
// or from a site menu entry. Both list checks hold crewsLock over the whole walk, because
// CrewHasMember looks in crewTable without locking, so its callers must already hold it. An entry
// can be the login itself, @owner or a crew name, with or without a leading $.
bool VrdUsers::CrewHasMember(const char* entry, const char* login, const char* owner)
{
    if (entry == nullptr || *entry == '\0' || login == nullptr || *login == '\0') return false;
    if (ZmStrMatch(login, entry)) return true;
    if (owner != nullptr && strcmp(entry, "@owner") == 0 && strcmp(login, owner) == 0) return true;
    if (*entry == '$') ++entry;
    auto crew = crewTable.find(entry);
    return crew != crewTable.end() && crew->second->HasMember(login, false, owner);
}

bool VrdUsers::CheckProfileAccess(ZmJsonDict* access, const char* login, std::list<std::string>* crews)
{
    if (access == nullptr) return false;
    ZmJsonThing* entries = nullptr;
    // NimbyCrews counts only when no crews list is passed; if it is missing or not a list, Crews
    // decides.
    if (crews == nullptr) entries = access->GetThing("NimbyCrews");
    if (entries == nullptr || entries->m_kind != kZmJsonKindList) entries = access->GetThing("Crews");
    if (entries == nullptr || entries->m_kind != kZmJsonKindList) return false;

    JxScopedLock hold(&crewsLock);
    for (ZmJsonThing* item : static_cast<ZmJsonList*>(entries)->m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindString) continue;
        const std::string& entry = static_cast<ZmJsonString*>(item)->m_text;
        if (entry.empty() || !CrewHasMember(entry.c_str(), login, nullptr)) continue;
        // When crews names some, membership alone is not enough: the matching entry must also be
        // among them, otherwise the walk goes on.
        if (crews == nullptr || crews->empty()) return true;
        for (const std::string& given : *crews) {
            if (ZmStrMatch(given.c_str(), entry.c_str())) return true;
        }
    }
    return false;
}

bool VrdUsers::CheckMenuCrews(const ZmJsonList& crews, const char* login)
{
    JxScopedLock hold(&crewsLock);
    for (ZmJsonThing* item : crews.m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindString) continue;
        const std::string& entry = static_cast<ZmJsonString*>(item)->m_text;
        // An empty entry admits everyone here, even a null login; CheckProfileAccess skips it.
        if (entry.empty() || CrewHasMember(entry.c_str(), login, nullptr)) return true;
    }
    return false;
}
