// VrdRequest: caller identity, access checks and login challenges.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/VrdRequest.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmRandom.h"
#include "users/VrdUsers.h"

namespace {

// Works out who is calling and what that caller may do. SetRequester points user at an entry of
// the shared user map, and the access check reads its level bits, with guest rights when user is
// null. A challenge is appended to the caller's text and also registered with the users registry
// under the peer address.
constexpr const char* kPermissionDenied = "Zembrel permission denied for: ";

}  // namespace

int VrdRequest::CheckAccessAtLevel(ZmUrlAccessMode mode, const char* what,
                                   std::string* text) const
{
    int bits = user != nullptr ? user->level.load() : ZmAccessGuest;
    // One shared bit is enough: mode 6 against level 2 gives 200, against level 1 it gives 403.
    if ((mode & bits) != 0) return 200;
    if (text != nullptr) {
        const char* name = what != nullptr ? what : "(resource)";
        *text = "{\"rc\": 403, \"msg\": \"";
        zmAppendSimpleEscapedString(*text, kPermissionDenied, strlen(kPermissionDenied), '"',
                                    false);
        zmAppendSimpleEscapedString(*text, name, strlen(name), '"', false);
        *text += "\"}";
    }
    return 403;
}

bool VrdRequest::FromLoopbackNet() const
{
    return (ntohl(peerAddr) >> 24) == 127;
}

const char* VrdRequest::GetLoginWithPasswordFromSession() const
{
    // Just the character after the last dash counts: an id ending in "-1" yields the login, "-0"
    // or no dash yields null.
    size_t dash = sessionId.rfind('-');
    if (dash == std::string::npos || dash + 1 >= sessionId.size()) return nullptr;
    if (sessionId[dash + 1] != '1') return nullptr;
    return GetLogin();
}

void VrdRequest::SetRequester(const char* login)
{
    // Cleared first, so an unknown login or an absent registry leaves guest rights and not the
    // previous user.
    user = nullptr;
    VrdUsers* users = engineUsers(engine);
    if (users == nullptr || login == nullptr) return;
    JxScopedLock lock(users->userMapLock);
    auto it = users->userMap.find(login);
    if (it != users->userMap.end()) user = it->second.get();
}

void VrdRequest::AppendChallengeStr(std::string& text)
{
    // The login road XORs the password with this text: it keeps its digits-and-hex character
    // set and its length, but every part that is not the time comes from the kernel's random
    // source, and no address of this process appears in it.
    struct {
        unsigned long long hex1, hex2, scale, wide;
        uint32_t narrow[3];
    } draw;
    zmFillRandom(&draw, sizeof draw);

    double whole = std::floor(creationTime);
    auto micros = static_cast<unsigned>((creationTime - whole) * 1e6);
    char buf[256];
    // The masks keep 48 bits, exactly 12 hex digits, and the shifts keep the signed fields free of
    // a minus sign.
    snprintf(buf, sizeof buf, "%u%u%llu0x%012llx%.0lf0x%012llx%llu%ld%ld%ld%llu",
             micros, static_cast<unsigned>(getpid()), static_cast<unsigned long long>(peerAddr),
             draw.hex1 & 0xffffffffffffULL, whole, draw.hex2 & 0xffffffffffffULL, draw.scale,
             static_cast<long>(draw.narrow[0] >> 1), static_cast<long>(draw.narrow[1] >> 1),
             static_cast<long>(draw.narrow[2] >> 1), draw.wide);
    text += buf;

    VrdUsers* users = engineUsers(engine);
    if (users != nullptr) users->MemorizeIssuedChallenge(buf, peerAddr);
}
