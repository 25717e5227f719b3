// ZmUserInfo: a user record's own session operations.
#include "users/ZmUserInfo.h"

#include "users/ZmSearchFilter.h"

ZmUserInfo::~ZmUserInfo()
{
    // The slots are raw pointers, so destroying the map would not release the filters.
    for (auto& [id, stuff] : sessions) stuff.ReleaseFilters();
}

void ZmUserInfo::ZmUserLastSessionStuff::ReleaseFilters()
{
    ZmFilterRecycle(jobFilter, false);
    ZmFilterRecycle(bladeFilter, false);
    // Cleared so that a second call finds null, which ZmFilterRecycle ignores.
    jobFilter = nullptr;
    bladeFilter = nullptr;
}

const char* ZmUserInfo::AddUserSession(const char* sessionId, int64_t time, int validated)
{
    std::string id(sessionId != nullptr ? sessionId : "");
    size_t dash = id.rfind('-');
    // For example, "ann-7-0ab" becomes "ann-7-1ab". An id without a dash, or ending in one, is
    // stored unchanged.
    if (validated && dash != std::string::npos && dash + 1 < id.size()) id[dash + 1] = '1';

    auto [it, added] = sessions.try_emplace(id);
    if (added) it->second.lastActivity = time;
    // Map nodes don't move, so this pointer stays valid until that entry is erased.
    lastSessionId = &it->first;
    return it->first.c_str();
}

int64_t ZmUserInfo::ExistsUserSession(const char* sessionId, int64_t now)
{
    lastSessionId = nullptr;
    if (sessionId == nullptr || *sessionId == '\0') return 0;
    auto it = sessions.find(sessionId);
    if (it == sessions.end()) return 0;
    int64_t previous = it->second.lastActivity;
    it->second.lastActivity = now;
    lastSessionId = &it->first;
    return previous;
}

int ZmUserInfo::SessionExpireChk(int64_t cutoff)
{
    for (auto it = sessions.begin(); it != sessions.end();) {
        // Activity exactly at the cutoff keeps the session.
        if (it->second.lastActivity >= cutoff) {
            ++it;
            continue;
        }
        // Compares key addresses, and must run before the erase frees the key.
        if (lastSessionId == &it->first) lastSessionId = nullptr;
        it->second.ReleaseFilters();
        it = sessions.erase(it);
    }
    return static_cast<int>(sessions.size());
}

bool ZmUserInfo::EraseUserSession(const std::string& sessionId)
{
    auto it = sessions.find(sessionId);
    if (it == sessions.end()) return false;
    // Done first, as lastSessionId would otherwise point to a freed key.
    if (lastSessionId == &it->first) lastSessionId = nullptr;
    it->second.ReleaseFilters();
    sessions.erase(it);
    return true;
}
