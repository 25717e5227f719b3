// VrdUsers: session ids, session recall and verification (every login mode), and the
// challenge record.
#include "users/VrdUsers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/ZmJson.h"  // the job-edit policies die with the registry
#include "foundation/ZmLog.h"
#include "foundation/ZmRandom.h"
#include "users/ZmUserInfo.h"

namespace {

// More held challenges than this and all are forgotten at the next issue.
constexpr size_t kMaxHeldChallenges = 10000;
// Unconsumed challenges one address may hold.
constexpr size_t kMaxChallengesPerAddress = 64;
// A session idle for longer has its directory touched when it is verified again.
constexpr int64_t kSessionTouchSeconds = 3600;
// A session idle for longer is gone (14 days).
constexpr int64_t kSessionExpireSeconds = 1209600;
// The random digits that end the third field of a session id.
constexpr size_t kSessionRandomDigits = 16;
// The third field: marker, at least four serial digits, the random digits; up to 32 digits
// are read so that ids of other lengths (older ones) still restore.
constexpr size_t kMinNewThirdField = 1 + 4 + kSessionRandomDigits;
constexpr size_t kMaxThirdField = 32;

int64_t systemClock()
{
    return static_cast<int64_t>(time(nullptr));
}

int hexValue(char ch)
{
    int c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one lower-case or upper-case hexadecimal field of at most maxDigits digits ending at
// `end` (or the text's end); value receives the low 64 bits.
bool parseHexField(const char*& p, char end, size_t maxDigits, unsigned long long& value)
{
    const char* start = p;
    value = 0;
    for (; *p != '\0' && *p != end; ++p) {
        int d = hexValue(*p);
        if (d < 0 || static_cast<size_t>(p - start) >= maxDigits) return false;
        value = value * 16 + static_cast<unsigned long long>(d);
    }
    return p != start;
}

// Splits a session id of three hexadecimal fields joined by '-': its address field, and
// where its third field starts and how long it is.
bool parseSessionId(const char* sessionId, unsigned long long& address, size_t& thirdAt,
                    size_t& thirdLength)
{
    const char* p = sessionId;
    unsigned long long created, third;
    if (!parseHexField(p, '-', 16, created) || *p++ != '-') return false;
    if (!parseHexField(p, '-', 16, address) || *p++ != '-') return false;
    const char* start = p;
    if (!parseHexField(p, '\0', kMaxThirdField, third) || *p != '\0') return false;
    thirdAt = static_cast<size_t>(start - sessionId);
    thirdLength = static_cast<size_t>(p - start);
    return true;
}

}  // namespace

VrdUsers::VrdUsers(const std::string& usersDir) : usersDir(usersDir), clockNow(systemClock) {}

bool VrdUsers::unsafePathName(std::string_view name)
{
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

bool VrdUsers::unsafeLogin(std::string_view name)
{
    if (unsafePathName(name) || name == "_shared_") return true;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

VrdUsers::~VrdUsers()
{
    clearCrewMaps();
}

std::string VrdUsers::MakeSessionId(int64_t created, unsigned long long address, uint32_t serial)
{
    unsigned char random[kSessionRandomDigits / 2];
    zmFillRandom(random, sizeof random);
    char buf[96];
    int n = snprintf(buf, sizeof buf, "%llx-%.8llx-0%.4x", static_cast<unsigned long long>(created),
                     address, serial);
    for (unsigned char byte : random) n += snprintf(buf + n, sizeof buf - n, "%02x", byte);
    return std::string(buf, static_cast<size_t>(n));
}

std::string VrdUsers::MaskedSessionId(std::string_view sessionId)
{
    std::string id(sessionId);
    unsigned long long address;
    size_t thirdAt, thirdLength;
    if (parseSessionId(id.c_str(), address, thirdAt, thirdLength) &&
        thirdLength >= kMinNewThirdField)
        return id.substr(0, id.size() - kSessionRandomDigits) + "...";
    // Without random digits the whole id is the secret (a test session's, an older one).
    return zmLogSafeText(zmLogMaskedSecret(sessionId));
}

VrdUsers::Credentials::~Credentials()
{
    explicit_bzero(challenge, sizeof challenge);
    explicit_bzero(secret, sizeof secret);
}

void VrdUsers::DecodeCredentials(const char* text, Credentials& out)
{
    char decoded[Credentials::kMaxBytes + 1];
    size_t n = 0;
    for (const char* p = text != nullptr ? text : ""; n < Credentials::kMaxBytes; p += 2) {
        int hi = hexValue(p[0]);
        int lo = hi < 0 ? -1 : hexValue(p[1]);
        if (lo < 0 || (hi == 0 && lo == 0)) break;
        decoded[n++] = static_cast<char>(hi * 16 + lo);
    }
    decoded[n] = '\0';
    const std::string_view all(decoded, n);
    const size_t first = all.find('|');
    const size_t last = all.rfind('|');
    const size_t challengeLength = first == std::string_view::npos ? n : first;
    memcpy(out.challenge, decoded, challengeLength);
    out.challenge[challengeLength] = '\0';
    size_t secretLength = 0;
    if (last != std::string_view::npos) {
        secretLength = n - last - 1;
        memcpy(out.secret, decoded + last + 1, secretLength);
    }
    out.secret[secretLength] = '\0';
    explicit_bzero(decoded, sizeof decoded);
}

void VrdUsers::MemorizeIssuedChallenge(const char* challenge, unsigned long long address)
{
    if (challenge == nullptr) return;
    JxScopedLock lock(validatorLock);
    if (issuedChallenges.size() > kMaxHeldChallenges) {
        issuedChallenges.clear();
        challengesByAddress.clear();
    }
    auto [it, added] = issuedChallenges.emplace(challenge, address);
    if (!added) return;
    std::deque<std::string>& held = challengesByAddress[address];
    if (held.size() >= kMaxChallengesPerAddress) {
        issuedChallenges.erase(held.front());
        held.pop_front();
    }
    held.push_back(it->first);
}

void VrdUsers::forgetChallenge(std::map<std::string, unsigned long long>::iterator it)
{
    auto byAddress = challengesByAddress.find(it->second);
    if (byAddress != challengesByAddress.end()) {
        std::deque<std::string>& held = byAddress->second;
        for (auto h = held.begin(); h != held.end(); ++h) {
            if (*h != it->first) continue;
            held.erase(h);
            break;
        }
        if (held.empty()) challengesByAddress.erase(byAddress);
    }
    issuedChallenges.erase(it);
}

const char* VrdUsers::RecallUserForSession(const char* sessionId, unsigned long long address)
{
    if (sessionId == nullptr || *sessionId == '\0') return nullptr;
    unsigned long long idAddress;
    size_t thirdAt, thirdLength;
    if (!parseSessionId(sessionId, idAddress, thirdAt, thirdLength) || idAddress != address)
        return nullptr;
    JxScopedLock lock(userMapLock);
    auto it = sessionIndex.find(sessionId);
    return it != sessionIndex.end() ? it->second.c_str() : nullptr;
}

const char* VrdUsers::storedSessionId(ZmUserInfo* user, const char* sessionId)
{
    std::string id(sessionId);
    auto it = user->sessions.find(id);
    if (it != user->sessions.end()) return it->first.c_str();
    const size_t dash = id.rfind('-');
    if (dash == std::string::npos || dash + 1 >= id.size()) return nullptr;
    id[dash + 1] = '1';
    it = user->sessions.find(id);
    return it != user->sessions.end() ? it->first.c_str() : nullptr;
}

ZmUserInfo* VrdUsers::VerifyUserLogin(const char* login, const char* sessionId,
                                      const char* credentials, int64_t now, UserCreationMode mode,
                                      unsigned long long address, const char** sessionIdOut)
{
    if (login == nullptr || unsafeLogin(login)) return nullptr;
    if (sessionId != nullptr && *sessionId == '\0') sessionId = nullptr;

    ZmUserInfo* user = nullptr;
    {
        JxScopedLock lock(userMapLock);
        auto it = userMap.find(login);
        if (it != userMap.end()) user = it->second.get();
    }

    if (user == nullptr) {
        if (mode == RecallSessionMode || mode == RenewLoginMode) return nullptr;
        if (sessionId == nullptr) return nullptr;
        user = generateUserContext(login, credentials, sessionId, address, now);
        if (user == nullptr) return nullptr;
        if (sessionIdOut != nullptr) {
            JxScopedLock lock(userMapLock);
            *sessionIdOut = storedSessionId(user, sessionId);
        }
        return user;
    }

    // Banned or no longer valid at the last load: no login, and no session of it counts.
    if (user->level == 0) {
        zmLog(kZmLogDebug, "user '%s' unknown in last crews.config", login);
        return nullptr;
    }

    if (mode == TestLoginMode || mode == CredentialLoginMode) {
        if (sessionId == nullptr) return nullptr;
        int validated = 0;
        if (mode == CredentialLoginMode &&
            !checkSitePassword(login, credentials, address, &validated)) {
            zmLog(kZmLogDebug, "system pw check denied for previous user '%s'", login);
            return nullptr;
        }
        const char* stored;
        bool touch = false;
        {
            JxScopedLock lock(userMapLock);
            const char* existing =
                mode == TestLoginMode ? storedSessionId(user, sessionId) : nullptr;
            if (existing != nullptr) {
                user->ExistsUserSession(existing, now);
                stored = existing;
                touch = true;
            } else {
                stored = addUserSession(user, sessionId, now, validated);
            }
        }
        if (touch) ResetSessionActivityTime(login, stored);
        if (sessionIdOut != nullptr) *sessionIdOut = stored;
        return user;
    }

    // The caller's id may be the record's own key (a stored id handed back), which an
    // expiry below frees.
    const std::string id(sessionId != nullptr ? sessionId : "");
    sessionId = sessionId != nullptr ? id.c_str() : nullptr;
    int64_t previous = 0;
    const char* stored = nullptr;
    {
        JxScopedLock lock(userMapLock);
        previous = user->ExistsUserSession(sessionId, now);
        if (previous != 0 && user->lastSessionId != nullptr) stored = user->lastSessionId->c_str();
        // Expiry is not left to the next reload: an idle session ends when it is next seen.
        if (previous != 0 && now - previous > kSessionExpireSeconds) {
            user->EraseUserSession(sessionId);
            previous = 0;
            stored = nullptr;
        }
    }
    if (previous == 0) {
        zmLog(kZmLogDebug, "invalid session (%s) for %s",
              MaskedSessionId(sessionId != nullptr ? sessionId : "").c_str(), login);
        return nullptr;
    }
    if (now - previous > kSessionTouchSeconds) ResetSessionActivityTime(login, sessionId);
    if (sessionIdOut != nullptr) *sessionIdOut = stored;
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
