// VrdUsers: the job-edit decision, with the built-in policy only (the job owner, wranglers
// and administrators; a lock holds off everyone but its holder and administrators).
#include <cstring>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

bool VrdUsers::CheckJobEditAccess(const char* action, const char* owner, const VrdRequest* request,
                                  const char* policy, const char* lockHolder)
{
    const char* login = request != nullptr ? request->GetLogin() : nullptr;
    auto deny = [&](const std::string& reason) {
        zmLog(kZmLogInfo, "job edit %s/%s as %s access denied by crew policy: %s",
              zmLogSafeText(action != nullptr ? action : "").c_str(),
              zmLogSafeText(owner != nullptr ? owner : "").c_str(),
              zmLogSafeText(login != nullptr ? login : "").c_str(), zmLogSafeText(reason).c_str());
        return false;
    };
    const std::string policyName = policy != nullptr ? policy : "default";
    // A record of level 0 (banned, or gone from ValidLogins) passes no access check at all.
    if (request != nullptr && request->user != nullptr && request->user->level.load() == 0)
        return deny(policyName);
    if (owner == nullptr || *owner == '\0' || login == nullptr) return deny(policyName);
    const bool admin = request->CheckAccessAtLevel(ZmAccessAdmin, nullptr, nullptr) == 200;
    if (lockHolder != nullptr && *lockHolder != '\0' && strcmp(lockHolder, login) != 0 && !admin)
        return deny(std::string("job locked by ") + lockHolder);
    if (strcmp(login, owner) == 0) return true;
    if (request->CheckAccessAtLevel(ZmUrlAccessMode(ZmAccessWrangler | ZmAccessAdmin), nullptr,
                                    nullptr) == 200)
        return true;
    return deny(policyName);
}
