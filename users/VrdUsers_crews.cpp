// VrdUsers: the crews of "crews.config" (the crew table, its review and membership tests),
// the access level of a login, the crew listings, the password validator setting, and the
// start-up test session.
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"
#include "foundation/ZmUserLookup.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// Turns the parsed crew configuration into linked crew objects and answers membership and access
// questions from them. RebuildCrewDefs validates the input, swaps in the validator setting under
// validatorLock, fills and reviews the crew table under crewsLock, then has user records
// re-levelled under userMapLock. Review reduces raw entries to plain names, flags, pointers to
// other crews and an exclusions crew; HasMember and the JSON listings walk that form, so review
// has to come first. A membership test can write the shared system-login caches, which is why even
// plain queries need crewsLock.
const char kNoCrewsMessage[] =
    "'Crews' dictionary not found in crews.config, it is required. Upgrade to 1.6+ format?";
const char kNoValidLoginsMessage[] = "ValidLogins not found in crews.config, it is required";
const char kValidLogins[] = "ValidLogins";
const char kBannedLogins[] = "BannedLogins";
const char kPwExemptLogins[] = "PwExemptLogins";

// Bit 0 of the registry's flags: the validator setting asked for no session cookie.
constexpr unsigned kNoCookieFlag = 1;

const char kNoValidatorSevere[] =
    "no SitePasswordValidator in crews.config: dashboard logins are not password-checked";

// "internal_nocookie:" and "external_nocookie:" set the no-cookie flag; "external:" and
// "external_nocookie:" name a validator program by its command alone.
std::string rewritePrefix(std::string setting, bool& noCookie)
{
    noCookie = false;
    // rfind with position 0 tests for a leading match. Both no-cookie prefixes are 18 characters
    // long, so external_nocookie:/bin/chk becomes /bin/chk with noCookie true, while
    // internal_nocookie:x becomes internal:x.
    if (setting.rfind("internal_nocookie:", 0) == 0) {
        setting.replace(0, 18, "internal:");
        noCookie = true;
    } else if (setting.rfind("external_nocookie:", 0) == 0) {
        setting.erase(0, 18);
        noCookie = true;
    } else if (setting.rfind("external:", 0) == 0) {
        setting.erase(0, 9);
    }
    return setting;
}

// The setting handed to zmAuthenticate: expanded from the environment, then its prefix read.
std::string rewriteValidator(std::string setting, bool& noCookie)
{
    // Expansion comes before the prefix test, so an environment variable may supply the prefix as
    // well as the rest.
    if (!setting.empty()) ZmEnvSubst(setting);
    return rewritePrefix(std::move(setting), noCookie);
}

// A crew name or entry as a JSON string. Names come from the configuration reader, which
// keeps an undecoded \u escape as its marker: it is written back as it was.
void appendQuoted(std::string& out, const std::string& text, bool negated = false)
{
    out += negated ? "\"-" : "\"";
    zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', true);
    out += '"';
}

}  // namespace

// Out of line, where the exclusions crew's type is complete.
VrdUsers::vrduCrewDef::~vrduCrewDef() = default;

// Reduces the raw entries in place, depth first. path holds the crews under review, such as /A/B/,
// and an entry naming one of them is dropped; that cuts cycles, so the recursion of HasMember over
// subcrews ends. banned, when given, must belong to a crew already reviewed, because it is read
// while other name sets are being edited.
void VrdUsers::vrduCrewDef::ReviewCrewNames(CrewTable& table, std::string& path,
                                            std::set<std::string>* banned)
{
    if (flags & kReviewed) return;
    for (auto it = names.begin(); it != names.end();) {
        const std::string& entry = *it;
        if (entry.empty()) {
            zmLogCStr(kZmLogInfo, "crew list contains a zero-length name string");
        } else if (entry[0] == '-') {
            // The minus is stripped and the rest is reviewed later as an ordinary entry, so
            // -@syslogins or -$Temps excludes a whole group.
            if (exclusions == nullptr) exclusions = std::make_unique<vrduCrewDef>(owner);
            exclusions->names.insert(entry.substr(1));
        } else if (entry == "@syslogins") {
            flags |= kSysLogins;
        } else if (entry == "@externlogins") {
            flags |= kExternLogins;
        } else {
            // A bare name that matches a crew is taken as that crew; the dollar sign matters when
            // there is no such crew, making the entry a logged notice instead of a login name.
            const bool dollar = entry[0] == '$';
            std::string name = dollar ? entry.substr(1) : entry;
            if (dollar && name.empty()) name = "(empty)";
            auto found = table.find(name);
            if (found != table.end()) {
                if (path.find("/" + name + "/") == std::string::npos) {
                    const size_t mark = path.size();
                    path += name + "/";
                    found->second->ReviewCrewNames(table, path, banned);
                    subcrews.push_back(found->second.get());
                    path.resize(mark);
                }
            } else if (dollar) {
                zmLog(kZmLogNotice, "can't read $%s, crew name '%s' is not defined",
                      name.c_str(), name.c_str());
            } else if (banned == nullptr || banned->count(entry) == 0) {
                ++it;  // a plain login name stays
                continue;
            }
        }
        it = names.erase(it);
    }
    // Exclusions are reviewed without the banned set: stripping a banned login from them would
    // weaken the exclusion.
    if (exclusions != nullptr && !exclusions->names.empty())
        exclusions->ReviewCrewNames(table, path, nullptr);
    flags |= kReviewed;
}

// Logins matched by the exclusions crew are refused before anything else. Then come listed names,
// the job's owner, system accounts, subcrews, and last the kExternLogins flag, which admits
// whoever is left. Subcrews get no jobOwner, so an @owner entry counts just in the crew asked
// directly.
bool VrdUsers::vrduCrewDef::HasMember(const char* login, bool loud, const char* jobOwner)
{
    if (login == nullptr) return false;
    if (exclusions != nullptr && exclusions->HasMember(login, false, nullptr)) return false;
    if (names.count(login) != 0) return true;
    if (jobOwner != nullptr && strcmp(login, jobOwner) == 0) {
        if (exclusions != nullptr && exclusions->names.count("@owner") != 0) return false;
        if (names.count("@owner") != 0) return true;
    }
    owner->AssertCrewsLockHeld();
    if ((flags & kSysLogins) && owner->sysLoginMisses.count(login) == 0) {
        if (owner->sysLoginHits.count(login) != 0) return true;
        // Answers 1 and 0 are cached until the next rebuild; another result is not, so the lookup
        // is tried again next time.
        int found = ZmLookupUser(login, nullptr, nullptr, nullptr, loud);
        if (found == 1) {
            owner->sysLoginHits.insert(login);
            return true;
        }
        if (found == 0) owner->sysLoginMisses.insert(login);
    }
    for (vrduCrewDef* crew : subcrews) {
        if (crew->HasMember(login, false, nullptr)) return true;
    }
    return (flags & kExternLogins) != 0;
}

// count runs on through the recursion, so separators stay right across nested crews: names a and
// b, a subcrew with c and an exclusion d give "a", "b", "c", "-d".
void VrdUsers::vrduCrewDef::EnumerateAsJSON(std::string& out, int& count, bool negated) const
{
    auto separate = [&] {
        if (count++ > 0) out += ", ";
    };
    for (const std::string& name : names) {
        separate();
        appendQuoted(out, name, negated);
    }
    if (flags & kSysLogins) {
        separate();
        out += negated ? "\"-@syslogins\"" : "\"@syslogins\"";
    }
    for (const vrduCrewDef* crew : subcrews) crew->EnumerateAsJSON(out, count, negated);
    if (exclusions != nullptr) exclusions->EnumerateAsJSON(out, count, true);
}

void VrdUsers::AppendUserCrews(const char* login, std::string& out)
{
    JxScopedLock lock(crewsLock);
    bool first = true;
    for (auto& [name, crew] : crewTable) {
        if (!crew->HasMember(login, false, nullptr)) continue;
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, name);
    }
}

void VrdUsers::EnumerateAllCrewsAsJSON(std::string& out) const
{
    JxScopedLock lock(crewsLock);
    out += "{\n";
    bool first = true;
    for (const auto& [name, crew] : crewTable) {
        if (!first) out += ",\n";
        first = false;
        out += ' ';
        appendQuoted(out, name);
        out += ": [";
        int count = 0;
        crew->EnumerateAsJSON(out, count, false);
        out += ']';
    }
    out += "\n}\n";
}

bool VrdUsers::GetPasswordValidator(std::string* out)
{
    JxScopedLock lock(validatorLock);
    if (sitePasswordValidator.empty()) return false;
    if (out != nullptr) *out += shownPasswordValidator;
    return true;
}

bool VrdUsers::NoCookieMode()
{
    JxScopedLock lock(validatorLock);
    return (flags & kNoCookieFlag) != 0;
}

// Makes absent crews and sets the three shortcuts. The pointers aim at the heap objects, not at
// table slots, so later insertions into crewTable leave them valid.
void VrdUsers::mkDefaultCrews()
{
    for (const char* name : {kValidLogins, kBannedLogins, kPwExemptLogins}) {
        if (crewTable.count(name) == 0) crewTable[name] = std::make_unique<vrduCrewDef>(this);
    }
    validLogins = crewTable[kValidLogins].get();
    bannedLogins = crewTable[kBannedLogins].get();
    pwExemptLogins = crewTable[kPwExemptLogins].get();
}

void VrdUsers::clearCrewMaps()
{
    crewTable.clear();
    // These pointed into the table just emptied. The login caches go too, so system accounts are
    // looked up afresh under the new configuration.
    validLogins = bannedLogins = pwExemptLogins = nullptr;
    jobEditPolicies.reset();
    sysLoginHits.clear();
    sysLoginMisses.clear();
}

// Returns 0 on success, or 1 with message set. The required parts are checked before anything is
// changed, so a refused file leaves the previous crews and validator in force.
int VrdUsers::RebuildCrewDefs(ZmJsonDict* config, std::string& message)
{
    ZmJsonThing* crews = config != nullptr ? config->GetThing("Crews") : nullptr;
    if (crews == nullptr || crews->m_kind != kZmJsonKindDict) {
        message = kNoCrewsMessage;
        return 1;
    }
    ZmJsonDict* crewDict = static_cast<ZmJsonDict*>(crews);
    ZmJsonThing* valid = crewDict->GetThing(kValidLogins);
    if (valid == nullptr || valid->m_kind != kZmJsonKindList) {
        message = kNoValidLoginsMessage;
        return 1;
    }

    {
        ZmJsonThing* given = config->GetThing("SitePasswordValidator");
        std::string setting;
        if (given != nullptr && given->m_kind == kZmJsonKindString)
            setting = static_cast<ZmJsonString*>(given)->m_text;
        bool noCookie = false;
        bool shownNoCookie = false;
        JxScopedLock lock(validatorLock);
        sitePasswordValidator = rewriteValidator(setting, noCookie);
        // Expanded values may be secrets (a program's key, say): the log and the dashboard
        // see the setting as written.
        shownPasswordValidator = rewritePrefix(setting, shownNoCookie);
        flags = noCookie ? (flags | kNoCookieFlag) : (flags & ~kNoCookieFlag);
        zmLog(kZmLogDebug, "password validator: %s",
              sitePasswordValidator.empty() ? "(not enabled)"
                                            : zmLogSafeText(shownPasswordValidator).c_str());
        if (sitePasswordValidator.empty()) zmLogCStr(kZmLogSevere, kNoValidatorSevere);
    }

    {
        JxScopedLock lock(crewsLock);
        clearCrewMaps();
        mkDefaultCrews();
        jobEditPolicies.reset(mkJobEditPolicies(config));
        for (auto& [name, value] : crewDict->m_dict) {
            // A crew made by mkDefaultCrews is filled in place; replacing the object would leave
            // validLogins and its fellows dangling. A value that is not a list still yields a
            // crew, with no names from it.
            std::unique_ptr<vrduCrewDef>& crew = crewTable[name];
            if (crew == nullptr) crew = std::make_unique<vrduCrewDef>(this);
            if (value == nullptr || value->m_kind != kZmJsonKindList) continue;
            for (ZmJsonThing* item : static_cast<ZmJsonList*>(value)->m_list) {
                if (item != nullptr && item->m_kind == kZmJsonKindString)
                    crew->names.insert(static_cast<ZmJsonString*>(item)->m_text);
            }
        }

        std::string path = std::string("/") + kBannedLogins + "/";
        // BannedLogins goes first because its reduced names filter the crews reviewed after it.
        // Logins banned through a subcrew are not in that set; levelOfLogin catches them by asking
        // HasMember.
        bannedLogins->ReviewCrewNames(crewTable, path, nullptr);
        std::set<std::string>* banned = bannedLogins->names.empty() ? nullptr
                                                                     : &bannedLogins->names;
        for (auto& [name, crew] : crewTable) {
            if (crew->flags & vrduCrewDef::kReviewed) continue;
            path = "/" + name + "/";
            crew->ReviewCrewNames(crewTable, path, banned);
        }
        zmLog(kZmLogDebug, "valid logins: %s%s%d enumerated",
              (validLogins->flags & vrduCrewDef::kSysLogins) ? "native system logins + " : "",
              (validLogins->flags & vrduCrewDef::kExternLogins) ? "externally validated logins + "
                                                                 : "",
              static_cast<int>(validLogins->names.size()));
    }

    // Records made under the previous crews take the levels of the new ones.
    {
        // crewsLock has been released by now: restorePriorUserSessions takes it again through
        // validateUserForLogin while userMapLock is held, so the order is userMapLock, then
        // crewsLock.
        JxScopedLock lock(userMapLock);
        restorePriorUserSessions();
    }
    message.clear();
    return 0;
}

// The caller holds crewsLock. A login that is banned or not valid gets 0 even if listed in
// Administrators; beyond that the highest match wins, so a login in both Administrators and
// Wranglers gets 15, and one in neither gets 3.
int VrdUsers::levelOfLogin(const char* login, bool loud)
{
    if (login == nullptr || validLogins == nullptr) return 0;
    if (bannedLogins != nullptr && bannedLogins->HasMember(login, loud, nullptr)) return 0;
    if (!validLogins->HasMember(login, loud, nullptr)) return 0;
    auto admins = crewTable.find("Administrators");
    if (admins != crewTable.end() && admins->second->HasMember(login, false, nullptr)) return 15;
    auto wranglers = crewTable.find("Wranglers");
    if (wranglers != crewTable.end() && wranglers->second->HasMember(login, false, nullptr))
        return 7;
    return 3;
}

int VrdUsers::validateUserForLogin(const char* login, bool loud)
{
    JxScopedLock lock(crewsLock);
    return levelOfLogin(login, loud);
}

// Splits at the first @, so bob@s1 asks for session s1 for bob. The result is ignored, as
// NewLoginSession logs a refusal itself.
void VrdUsers::SetupTestSession(std::string& text)
{
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        zmLogCStr(kZmLogNotice, "error - test session syntax error");
        return;
    }
    const std::string login = text.substr(0, at);
    const std::string sessionId = text.substr(at + 1);
    NewLoginSession(login.c_str(), nullptr, sessionId.c_str(), nullptr, TestLoginMode, nullptr);
}
