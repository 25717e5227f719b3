// VrdUsers: the job-edit policies of "crews.config" and the decision whether a caller may
// edit a job.
#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// The rule when the file names no policies: the owner, the wranglers and the administrators.
const char kBuiltinPolicies[] =
    R"({  "defaultPolicy": {     "default":  ["@owner", "Wranglers", "Administrators"]   }})";
const char kDefaultPolicy[] = "defaultPolicy";
// Action names are looked up by at most this many leading characters.
constexpr size_t kMaxActionName = 127;

std::string lowerCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Actions are asked for in lower case. Of two names that differ only in case, the one
// written in lower case wins, else the first in byte order.
void lowerActionNames(ZmJsonDict* policy)
{
    ZmJsonMembers lowered;
    for (auto& [name, value] : policy->m_dict) {
        std::string key = lowerCase(name);
        auto [at, inserted] = lowered.emplace(key, value);
        if (inserted) continue;
        if (key == name) std::swap(at->second, value);
        delete value;
    }
    policy->m_dict.clear();
    policy->m_dict.swap(lowered);
}

// Takes key out of config; a value that is not a dictionary is discarded.
ZmJsonDict* takeDict(ZmJsonDict* config, const char* key)
{
    ZmJsonThing* thing = config != nullptr ? config->GetThing(key, true) : nullptr;
    if (thing == nullptr || thing->m_kind == kZmJsonKindDict)
        return static_cast<ZmJsonDict*>(thing);
    delete thing;
    return nullptr;
}

// The dictionary under key, or null (no dictionary, no such key, or not a dictionary).
ZmJsonDict* dictMember(ZmJsonDict* dict, const char* key)
{
    ZmJsonThing* thing = dict != nullptr ? dict->GetThing(key) : nullptr;
    if (thing == nullptr || thing->m_kind != kZmJsonKindDict) return nullptr;
    return static_cast<ZmJsonDict*>(thing);
}

ZmJsonDict* builtinPolicies()
{
    std::string error;
    ZmJsonThing* parsed = ZmJsonParseBuf(kBuiltinPolicies, error);
    if (parsed != nullptr && parsed->m_kind == kZmJsonKindDict)
        return static_cast<ZmJsonDict*>(parsed);
    delete parsed;
    return new ZmJsonDict;
}

}  // namespace

ZmJsonDict* mkJobEditPolicies(ZmJsonDict* config)
{
    ZmJsonDict* policies = takeDict(config, "JobEditAccessPolicies");
    if (policies == nullptr) {
        if (ZmJsonDict* single = takeDict(config, "JobEditAccess"); single != nullptr) {
            policies = new ZmJsonDict;
            policies->m_dict[kDefaultPolicy] = single;
        }
    }
    if (policies == nullptr) policies = builtinPolicies();
    for (auto& [name, policy] : policies->m_dict) {
        if (policy != nullptr && policy->m_kind == kZmJsonKindDict)
            lowerActionNames(static_cast<ZmJsonDict*>(policy));
    }
    return policies;
}

bool VrdUsers::CheckJobEditAccess(const char* action, const char* owner,
                                  const VrdRequest* request, const char* policy,
                                  const char* lockHolder)
{
    JxScopedLock lock(crewsLock);
    const char* login = request != nullptr ? request->GetLogin() : nullptr;
    if (action == nullptr) action = "";
    auto hasAccess = [&](int bits) {
        return request != nullptr &&
               request->CheckAccessAtLevel(static_cast<ZmUrlAccessMode>(bits), nullptr,
                                           nullptr) == 200;
    };
    // Owner, policy and lock holder come from the job's row, the action from the request.
    auto deny = [&](const char* reason) {
        zmLog(kZmLogInfo, "job edit %s/%s as %s access denied by crew policy: %s",
              zmLogSafeText(action).c_str(), zmLogSafeText(owner != nullptr ? owner : "").c_str(),
              zmLogSafeText(login != nullptr ? login : "(guest)").c_str(),
              zmLogSafeText(reason).c_str());
        return false;
    };
    const char* reason = policy != nullptr ? policy : "default";

    // A record whose login is banned or no longer valid passes no check, "@owner" included.
    if (request != nullptr && request->user != nullptr && request->user->level.load() == 0)
        return deny(reason);
    if (owner == nullptr || *owner == '\0' || login == nullptr) return deny(reason);
    if (lockHolder != nullptr && strcmp(lockHolder, login) != 0 && !hasAccess(ZmAccessAdmin))
        return deny((std::string("job locked by ") + lockHolder).c_str());

    ZmJsonDict* rules = policy != nullptr ? dictMember(jobEditPolicies.get(), policy) : nullptr;
    const bool namedFound = rules != nullptr;
    if (rules == nullptr) rules = dictMember(jobEditPolicies.get(), kDefaultPolicy);
    if (policy != nullptr && !namedFound) {
        zmLog(kZmLogInfo, "job edit policy '%s' not found, %s defaultPolicy",
              zmLogSafeText(policy).c_str(), rules != nullptr ? "using" : "ALSO missing");
    }

    if (rules != nullptr) {
        const std::string key = lowerCase(std::string(action).substr(0, kMaxActionName));
        ZmJsonThing* entries = rules->GetThing(key.c_str());
        if (entries == nullptr) entries = rules->GetThing("default");
        if (entries != nullptr && entries->m_kind == kZmJsonKindList) {
            for (ZmJsonThing* item : static_cast<ZmJsonList*>(entries)->m_list) {
                if (item == nullptr || item->m_kind != kZmJsonKindString) continue;
                const std::string& entry = static_cast<ZmJsonString*>(item)->m_text;
                if (!entry.empty() && CrewHasMember(entry.c_str(), login, owner)) return true;
            }
        }
    } else if (policy == nullptr) {
        if (strcmp(login, owner) == 0 || hasAccess(ZmAccessWrangler | ZmAccessAdmin)) return true;
    }

    if (hasAccess(ZmAccessAdmin)) return true;
    if (policy != nullptr && rules == nullptr) {
        zmLog(kZmLogInfo,
              "job edit policy '%s' requires JobEditAccessPolicies entries in crews.config",
              zmLogSafeText(policy).c_str());
    }
    return deny(reason);
}
