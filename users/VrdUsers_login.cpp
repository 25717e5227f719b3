// VrdUsers: logins, the site password check, session ends and the restoring of sessions.
#include <sys/stat.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmAuthenticate.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmLog.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// Sessions idle for longer are dropped at a load, and their directories culled (14 days).
constexpr int64_t kSessionExpireSeconds = 1209600;
// 127.0.0.1 as the network-order value the session id's second field shows.
constexpr unsigned long long kLoopbackAddress = 0x0100007f;

// Logged when exactly one side is set up for passwords: kNoValidator completes the text when
// credentials came but no validator is configured, kNoCredentials in the opposite case.
const char kPoliciesDisagree[] = "Site password policies disagree: password hashing %s";
const char kNoCredentials[] = "returns null, but backend validator is defined";
const char kNoValidator[] = "is enabled, but backend validator is undefined";
const char kUnissuedChallenge[] = "received login request with unissued challenge";
const char kMismatchedHost[] = "login challenge from mismatched host";

void makeDirectory(const std::string& path)
{
    mkdir(path.c_str(), 0755);  // an existing one is fine
}

}  // namespace

// Without credentials and without a validator the login passes with *validated left at 0. With a
// validator, an exempt login passes with 1 whatever credentials came. Otherwise both must be
// present, and the challenge inside the credentials has to be recorded in issuedChallenges for the
// same address before zmAuthenticate is asked. The locks here are taken one after another, not
// nested.
bool VrdUsers::checkSitePassword(const char* login, const char* credentials,
                                 unsigned long long address, int* validated)
{
    int unused = 0;
    if (validated == nullptr) validated = &unused;
    *validated = 0;
    if (login == nullptr) return false;
    // A present but empty credential text is a credential (one that cannot pass).
    const bool given = credentials != nullptr;
    // A copy, so zmAuthenticate can run later without validatorLock held and a rebuild in between
    // cannot change the text.
    std::string validator;
    {
        JxScopedLock lock(validatorLock);
        validator = sitePasswordValidator;
    }
    if (!given && validator.empty()) return true;
    if (!validator.empty()) {
        bool exempt;
        {
            JxScopedLock lock(crewsLock);
            exempt = pwExemptLogins != nullptr && pwExemptLogins->HasMember(login, false, nullptr);
        }
        if (exempt) {
            *validated = 1;
            return true;
        }
    }
    if (!given || validator.empty()) {
        zmLog(kZmLogNotice, kPoliciesDisagree, given ? kNoValidator : kNoCredentials);
        return false;
    }

    Credentials decoded;
    DecodeCredentials(credentials, decoded);
    std::string reason;
    {
        JxScopedLock lock(validatorLock);
        auto it = issuedChallenges.find(decoded.challenge);
        if (it == issuedChallenges.end()) {
            reason = kUnissuedChallenge;
        } else {
            // Used up either way: a challenge serves one attempt.
            if (it->second != address) reason = kMismatchedHost;
            forgetChallenge(it);
        }
    }
    if (reason.empty()) {
        const char* refusal = zmAuthenticate(validator.c_str(), decoded.challenge, login,
                                             decoded.secret);
        if (refusal != nullptr) reason = refusal;
    }
    // Wiped before either return below; explicit_bzero is used because a plain memset on a buffer
    // about to go out of use may be optimised away.
    explicit_bzero(decoded.secret, sizeof decoded.secret);
    if (!reason.empty()) {
        zmLog(reason[0] == '-' ? kZmLogDebug : kZmLogNotice, "login denied for '%s' %s",
              zmLogSafeText(login).c_str(), zmLogSafeText(reason).c_str());
        return false;
    }
    *validated = 1;
    return true;
}

// The access level is checked before the password, and userMapLock is taken after both, so a slow
// validator does not hold up other users of the map. The returned record belongs to userMap; null
// means refused.
ZmUserInfo* VrdUsers::generateUserContext(const char* login, const char* credentials,
                                          const char* sessionId, unsigned long long address,
                                          int64_t now)
{
    if (login == nullptr || sessionId == nullptr || unsafeLogin(login)) return nullptr;
    const int level = validateUserForLogin(login, true);
    if (level == 0) {
        zmLog(kZmLogDebug, "user '%s' unknown in last crews.config", login);
        return nullptr;
    }
    int validated = 0;
    if (!checkSitePassword(login, credentials, address, &validated)) {
        zmLog(kZmLogDebug, "login failed: '%s'", login);
        return nullptr;
    }
    JxScopedLock lock(userMapLock);
    // Another login of the same name may have made the record meanwhile; requests may hold
    // it already, so it stays.
    std::unique_ptr<ZmUserInfo>& user = userMap[login];
    if (user == nullptr) user = std::make_unique<ZmUserInfo>(login, level);
    addUserSession(user.get(), sessionId, now, validated);
    zmLog(kZmLogTrace, "new user context: '%s'", login);
    return user.get();
}

// hostOrSessionId is the session id in TestLoginMode and the host otherwise. A renewal with a
// known user skips the password check and just adds a new id; other logins go through
// VerifyUserLogin. Null means denied, and the denial has been logged.
const char* VrdUsers::NewLoginSession(const char* login, const char* credentials,
                                      const char* hostOrSessionId, VrdRequest* request,
                                      UserCreationMode mode, ZmUserInfo* user)
{
    const int64_t time = request != nullptr ? static_cast<int64_t>(request->creationTime)
                                            : clockNow();
    const unsigned long long address = request != nullptr ? request->peerAddr : kLoopbackAddress;
    const char* host = mode == TestLoginMode ? "localhost"
                                             : (hostOrSessionId != nullptr ? hostOrSessionId : "");
    auto denied = [&]() -> const char* {
        zmLog(kZmLogNotice, "login DENIED for: '%s@%s'",
              zmLogSafeText(login != nullptr ? login : "").c_str(), zmLogSafeText(host).c_str());
        return nullptr;
    };
    // login becomes a directory name under usersDir further down, so unfit names stop here; the
    // same goes for the caller's id in test mode.
    if (login == nullptr || unsafeLogin(login)) return denied();
    if (request == nullptr && mode != TestLoginMode) return denied();

    std::string id;
    if (mode == TestLoginMode) {
        if (hostOrSessionId == nullptr || unsafePathName(hostOrSessionId)) return denied();
        id = hostOrSessionId;
    } else {
        // fetch_add returns the old value, so a counter at 0 gives serial 1. The atomic step gives
        // concurrent logins different serials, and the cast wraps at 32 bits.
        const auto serial = static_cast<uint32_t>(sessionSerial.fetch_add(1) + 1);
        id = MakeSessionId(time, address, serial);
    }

    const char* stored = nullptr;
    if (mode == RenewLoginMode && user != nullptr) {
        // A rebuild may have set the level to 0 since the session began, and a banned login must
        // not renew itself.
        if (user->level == 0) {
            zmLog(kZmLogDebug, "user '%s' unknown in last crews.config", login);
            return denied();
        }
        // The new id is as password-validated as the one it renews.
        const int validated = request->GetLoginWithPasswordFromSession() != nullptr ? 1 : 0;
        {
            JxScopedLock lock(userMapLock);
            stored = addUserSession(user, id.c_str(), time, validated);
        }
        request->sessionId = stored;
    } else {
        ZmUserInfo* record = VerifyUserLogin(login, id.c_str(), credentials, time, mode, address,
                                             &stored);
        if (record == nullptr || stored == nullptr) return denied();
        if (request != nullptr) request->user = record;
    }
    // The id alone is the credential: the log hides its random digits.
    zmLog(kZmLogNotice, "login accepted for: '%s@%s [%s]'", login, zmLogSafeText(host).c_str(),
          MaskedSessionId(stored).c_str());

    makeDirectory(usersDir);
    const std::string base = usersDir + login;
    // Ordered from outer to inner, as mkdir creates no parents. The session's directory is what
    // restorePriorUserSessions later finds: its name is the id and its modification time the last
    // activity. usersDir is joined without a separator and so has to end in one.
    for (const std::string& dir : {base, base + "/sessions", base + "/sessions/" + stored,
                                   base + "/filters", base + "/preferences"}) {
        makeDirectory(dir);
    }
    return stored;
}

// Ends the session in memory first, then on disk; a directory left behind could be picked up again
// by restorePriorUserSessions while still recent. Removal runs outside userMapLock, and a name
// unfit for a path skips it.
void VrdUsers::EndSession(const char* login, const char* sessionId)
{
    if (login == nullptr || sessionId == nullptr) return;
    // Copies: the caller's texts may be the session entry's own key.
    const std::string name(login);
    const std::string id(sessionId);
    {
        JxScopedLock lock(userMapLock);
        auto indexed = sessionIndex.find(id);
        if (indexed != sessionIndex.end()) {
            auto record = userMap.find(indexed->second);
            if (record != userMap.end()) record->second->EraseUserSession(id);
            sessionIndex.erase(indexed);
        }
    }
    if (unsafePathName(name) || unsafePathName(id)) return;
    ZmRemoveDirectory((usersDir + name + "/sessions/" + id).c_str());
}

// Runs with userMapLock held and crewsLock free, since validateUserForLogin takes the latter.
// Known records are re-levelled first, then sessions found on disk are added.
void VrdUsers::restorePriorUserSessions()
{
    const int64_t now = clockNow();
    for (auto& [name, user] : userMap) {
        // A login no longer valid falls to 0 but keeps its record, because requests may still
        // point to it; renewal and CheckJobEditAccess refuse level 0.
        user->level = validateUserForLogin(name.c_str(), false);
        user->SessionExpireChk(now - kSessionExpireSeconds);
    }

    std::list<std::string> logins;
    if (ZmGetDirectoryEntries(usersDir.c_str(), logins, kZmDirTakeDirs | kZmDirSortAscending,
                              nullptr) > 0)
        zmLogCStr(kZmLogDebug, "scanning prior user sessions");
    for (const std::string& login : logins) {
        if (unsafeLogin(login)) continue;  // "_shared_" among them
        const int level = validateUserForLogin(login.c_str(), false);
        if (level == 0) continue;  // left on disk: the login may become valid again
        const std::string dir = usersDir + login + "/sessions";
        std::list<std::string> ids;
        std::list<long> times;
        ZmGetDirectoryEntries(dir.c_str(), ids, kZmDirTakeDirs | kZmDirSortAscending, &times);
        auto mtime = times.begin();
        for (const std::string& id : ids) {
            // times runs parallel to ids, so it advances before the continue below. A missing time
            // counts as 0, which makes the session look long expired.
            const int64_t activity = mtime != times.end() ? *mtime++ : 0;
            const std::string shown = MaskedSessionId(id);
            // Idle for exactly 1209600 seconds is kept, 1209601 is culled.
            if (now - activity > kSessionExpireSeconds) {
                ZmRemoveDirectory((dir + "/" + id).c_str());
                zmLog(kZmLogTrace, "cull expired session:  %s - %s\n", login.c_str(),
                      shown.c_str());
                continue;
            }
            // The record is made here, not before the loop, so a new login whose sessions have all
            // expired gets none.
            std::unique_ptr<ZmUserInfo>& user = userMap[login];
            if (user == nullptr) user = std::make_unique<ZmUserInfo>(login.c_str(), level);
            // A directory's name and time tell nothing of a password check, so the session goes in
            // with validated 0.
            addUserSession(user.get(), id.c_str(), activity, 0);
            zmLog(kZmLogTrace, "retaining prior session:  %s - %s\n", login.c_str(),
                  shown.c_str());
        }
    }
    zmLog(kZmLogDebug, "recently active user accounts found: %d", static_cast<int>(userMap.size()));
}
