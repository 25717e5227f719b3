// VrdUsers: session recall and verification for request intake, and the challenge record.
#include "users/VrdUsers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/ZmJson.h"  // the job-edit policies die with the registry
#include "foundation/ZmLog.h"
#include "users/ZmUserInfo.h"

namespace {

// More held challenges than this and all are forgotten at the next issue.
constexpr size_t kMaxHeldChallenges = 10000;
// A session idle for longer has its directory touched when it is verified again.
constexpr int64_t kSessionTouchSeconds = 3600;

// Reads one lower-case or upper-case hexadecimal field ending at `end` (or the text's end).
bool parseHexField(const char*& p, char end, unsigned long long& value)
{
    const char* start = p;
    value = 0;
    for (; *p != '\0' && *p != end; ++p) {
        int c = static_cast<unsigned char>(*p);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (p - start >= 16) return false;
        value = value * 16 + static_cast<unsigned long long>(d);
    }
    return p != start;
}

// The session id's address field when the id is three hexadecimal fields joined by '-'.
bool sessionAddressOf(const char* sessionId, unsigned long long& address)
{
    const char* p = sessionId;
    unsigned long long created, serial;
    if (!parseHexField(p, '-', created) || *p++ != '-') return false;
    if (!parseHexField(p, '-', address) || *p++ != '-') return false;
    return parseHexField(p, '\0', serial) && *p == '\0';
}

}  // namespace

VrdUsers::VrdUsers(const std::string& usersDir) : usersDir(usersDir) {}

bool VrdUsers::unsafePathName(std::string_view name)
{
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

VrdUsers::~VrdUsers()
{
    clearCrewMaps();
}

void VrdUsers::MemorizeIssuedChallenge(const char* challenge, unsigned long long address)
{
    if (challenge == nullptr) return;
    JxScopedLock lock(validatorLock);
    if (issuedChallenges.size() > kMaxHeldChallenges) issuedChallenges.clear();
    issuedChallenges.emplace(challenge, address);
}

const char* VrdUsers::RecallUserForSession(const char* sessionId, unsigned long long address)
{
    if (sessionId == nullptr || *sessionId == '\0') return nullptr;
    unsigned long long idAddress;
    if (!sessionAddressOf(sessionId, idAddress) || idAddress != address) return nullptr;
    JxScopedLock lock(userMapLock);
    auto it = sessionIndex.find(sessionId);
    return it != sessionIndex.end() ? it->second.c_str() : nullptr;
}

ZmUserInfo* VrdUsers::VerifyUserLogin(const char* login, const char* sessionId,
                                      const char* /*credentials*/, int64_t now,
                                      UserCreationMode mode, unsigned long long /*address*/,
                                      const char** sessionIdOut)
{
    if (login == nullptr) return nullptr;
    if (sessionId != nullptr && *sessionId == '\0') sessionId = nullptr;
    if (mode != RecallSessionMode && mode != RenewLoginMode) return nullptr;

    ZmUserInfo* user = nullptr;
    int64_t previous = 0;
    {
        JxScopedLock lock(userMapLock);
        auto it = userMap.find(login);
        if (it == userMap.end()) return nullptr;
        user = it->second.get();
        previous = user->ExistsUserSession(sessionId, now);
        if (previous != 0 && sessionIdOut != nullptr)
            *sessionIdOut = user->lastSessionId != nullptr ? user->lastSessionId->c_str()
                                                           : nullptr;
    }
    if (previous == 0) {
        zmLog(kZmLogDebug, "invalid session (%s) for %s",
              zmLogMaskedSecret(sessionId != nullptr ? sessionId : "").c_str(),
              zmLogSafeText(login).c_str());
        return nullptr;
    }
    if (now - previous > kSessionTouchSeconds) ResetSessionActivityTime(login, sessionId);
    return user;
}

const char* VrdUsers::addUserSession(ZmUserInfo* user, const char* sessionId, int64_t time,
                                     int validated)
{
    const char* stored = user->AddUserSession(sessionId, time, validated);
    sessionIndex.emplace(stored, user->name);
    return stored;
}

void VrdUsers::ResetSessionActivityTime(const char* login, const char* sessionId)
{
    if (login == nullptr || sessionId == nullptr) return;
    if (unsafePathName(login) || unsafePathName(sessionId)) return;
    std::string path = usersDir + login + "/sessions/" + sessionId + "/touch";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0200);
    if (fd < 0) return;
    close(fd);
    unlink(path.c_str());
}
