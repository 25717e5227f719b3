// VrdRequest: the blade request helpers: the blade's profile data, UDI, service-key test,
// "blade.config" stamp check, STUN reply fill, wake address and exit line.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdSvckeyMatcher.h"
#include "engine/VrdRequest.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

namespace {

// Answers a blade's request from its parameters and the job set's profile data. The profile name,
// UDI, key matcher and port are worked out on first need and then kept on the request, so the
// order of the first calls matters. Refusals and replies are left in payload and number for the
// caller to send. Profile data belongs to the queue editor and is read under its job set lock.
constexpr int kDefaultBladePort = 9005;
constexpr int64_t kReplyWholeMessage = 10;
constexpr int64_t kReplyRefused = 404;
constexpr int64_t kReplyProfileOutOfDate = 41201;
constexpr size_t kWakeHostInfoSize = 32;

const char* const kStunPlaceholder = "AAA.AAA.AAA.AAA";
const char* const kNoMatchReason =
    "the cmd service key expression evaluates to 'No Match' for this blade's current properties";
const char* const kOutOfDatePrefix = "blade profile out of date: ";

// The value of a parameter when present and not empty, else null.
const std::string* nonEmptyParam(const ZmRequestMap& map, const char* key)
{
    auto it = map.find(std::string_view(key));
    return it != map.end() && !it->second.empty() ? &it->second : nullptr;
}

}  // namespace

// The first call that finds "pnm" settles the result, and later calls return the name without
// fetching. A call with an editor therefore has to come before TestCmdExprForMatch, which passes
// null and would fix the name with no profile keys loaded.
const char* VrdRequest::GetProfileInfo(VrdQueueEditor* editor)
{
    if (profileName != nullptr) return profileName->c_str();
    if (requestMap.empty()) return "";

    const std::string* svckeys = nonEmptyParam(requestMap, "svckeys");
    const std::string* pnm = nonEmptyParam(requestMap, "pnm");
    if (pnm == nullptr) return "";
    // Points into requestMap, so the "pnm" entry must stay in place as long as the request uses
    // profileName.
    profileName = pnm;
    if (editor != nullptr) {
        editor->AssertJobSetLockHeld();
        editor->FetchProfileInfo(pnm->c_str(), svckeys != nullptr ? svckeys->c_str() : nullptr, udi,
                                 providedKeys, requiredKeyOffsets);
        // The blade's own "udi" replaces the profile's value.
        flags &= static_cast<uint8_t>(~kVrdReqProfileResolved);
        // With the flag cleared, GetUDI reads the parameter again instead of returning the fetched
        // value at once. Setting the flag afterwards makes the profile's value final when the
        // blade sent no "udi".
        GetUDI();
        flags |= kVrdReqProfileResolved;
    }
    return profileName->c_str();
}

float VrdRequest::GetUDI()
{
    if ((flags & kVrdReqProfileResolved) == 0) {
        if (const std::string* text = nonEmptyParam(requestMap, "udi")) {
            udi = strtof(text->c_str(), nullptr);
            flags |= kVrdReqProfileResolved;
        }
    }
    return udi;
}

// Returns the matched keys whatever the outcome. A result below 1 writes the reason to payload and
// 404 to number; a match leaves both as they were, so values from an earlier refusal remain.
std::string& VrdRequest::TestCmdExprForMatch(std::string& expression)
{
    const bool traced = tracer != nullptr || zmLogTestLogLevel(kZmLogTrace);
    // One matcher serves all expressions tested for this request, so the blade's keys are
    // assembled once.
    if (svckeyMatcher == nullptr) {
        const std::string& peer = GetPeerName();
        svckeyMatcher = std::make_unique<VrdSvckeyMatcher>(
            requestMap, peer, peerAddrText, GetProfileInfo(nullptr), providedKeys,
            requiredKeyOffsets);
        if (traced) TracerLog("  full blade provides:", svckeyMatcher->keyText.c_str());
    }
    if (traced) TracerLog("  service key expr:", expression.c_str());

    const int32_t result = svckeyMatcher->TestForMatch(expression);
    if (result < 1) {
        // Built in place: a dispatch pass writes one refusal for nearly every command it tests.
        payload.assign("  ");
        // The matcher's own message wins. Without one, -3 gives "unknown error -3 ..." and 0 gives
        // the fixed 'No Match' reason.
        if (!svckeyMatcher->message.empty()) {
            payload += svckeyMatcher->message;
        } else if (result < 0) {
            char text[96];
            snprintf(text, sizeof text, "unknown error %d evaluating service key expression", result);
            payload += text;
        } else {
            payload += kNoMatchReason;
        }
        number = kReplyRefused;
        if (traced) TracerLog(payload.c_str());
    }
    return svckeyMatcher->matchedKeys;
}

const char* VrdRequest::ValidateBladeConfig(VrdQueueEditor* editor)
{
    auto it = requestMap.find("_ZembrelBlade_");
    if (it != requestMap.end() && !it->second.empty()) {
        const std::string& stamp = it->second;
        // A stamp starting with '*' is accepted without comparison, even when no editor exists.
        if (stamp[0] == '*') return stamp.c_str();
        bool current = false;
        if (editor != nullptr) {
            // A caller that passes an editor already holds its lock; otherwise the global editor's
            // lock is taken here. With neither editor the stamp counts as out of date.
            editor->AssertJobSetLockHeld();
            current = stamp == editor->profileStamp;
        } else if (VrdQueueEditor* own = VrdQueueEditor::s_theQueueEditor) {
            JxScopedLock hold(own->jobSetLock);
            current = stamp == own->profileStamp;
        }
        if (current) return stamp.c_str();
    }
    payload = kOutOfDatePrefix + GetPeerName();
    if (tracer != nullptr || zmLogTestLogLevel(kZmLogTrace)) TracerLog(payload.c_str());
    number = kReplyProfileOutOfDate;
    return nullptr;
}

int VrdRequest::SetTmpPayloadSubstSTUN(const std::string& reply)
{
    number = kReplyWholeMessage;
    payload = reply;
    // Just the first placeholder is replaced. On -1 the payload already holds the unchanged reply
    // and number is set.
    const size_t at = payload.find(kStunPlaceholder);
    if (at == std::string::npos) return -1;
    // Exactly as long as the placeholder, so the reply's length fields stay right.
    char address[16];
    snprintf(address, sizeof address, "%-15s", peerAddrText.c_str());
    payload.replace(at, 15, address, 15);
    return 0;
}

// The buffer must hold at least 32 bytes. The chosen port is stored in peerPort, so later calls
// skip the parameter.
const char* VrdRequest::FmtWakeHostInfo(char* buffer)
{
    if (peerPort <= 0) {
        const std::string* lp = nonEmptyParam(requestMap, "lp");
        const long port = lp != nullptr ? strtol(lp->c_str(), nullptr, 10) : 0;
        // "7000" is used as given, while "abc", "0" or a figure above INT_MAX falls back to 9005.
        peerPort = port > 0 && port <= INT_MAX ? static_cast<int>(port) : kDefaultBladePort;
    }
    snprintf(buffer, kWakeHostInfoSize, "%s:%d", peerAddrText.c_str(), peerPort);
    return buffer;
}

void VrdRequest::LogLastCmdExitStatus()
{
    if (cmdSnapshot == nullptr) return;
    cmdSnapshot->GenerateExitStatusLogEntry(GetPeerName());
}
