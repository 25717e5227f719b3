// VrdRequest: intake of a client request (completion, size cap, parse) and its credentials.
#include <cstring>

#include "engine/VrdRequest.h"
#include "users/VrdUsers.h"

namespace {

// Takes a request from raw bytes to a parsed map and a known user. IsComplete keeps the length
// counters that ReplyIfTooLarge also reads, ParseRequest fills requestMap and path, and
// LocateCredentials then needs both. When ReplyIfTooLarge returns true, or one of the last two
// returns false, a reply has already been made and handling should stop.
constexpr const char* kParseError = "error parsing http request";
constexpr const char* kParseErrorBody =
    "<html><head><title>Zembrel HTTP Error</title></head><body><p><hr noshade><p>The central "
    "<b>Zembrel</b> server was unable to understand this request. <p><hr noshade></body></html>";
constexpr const char* kRequestTooLargeBody = "{\"rc\": 413, \"msg\": \"request too large\"}\n";
constexpr const char* kReloginBody = "{\"rc\": 401, \"msg\": \"Zembrel relogin required.\"}";
// The two login cookies; a stale session has them expired.
constexpr const char* kUserCookie = "ZembrelUser";
constexpr const char* kSessionCookie = "ZembrelSID";
constexpr int kExpireCookieDays = -1000;

const std::string* findValue(const ZmRequestMap& map, const char* key)
{
    auto it = map.find(std::string_view(key));
    return it != map.end() ? &it->second : nullptr;
}

}  // namespace

// Called again as bytes arrive, with its progress kept in the request's fields. A headerLength of
// 0 means the end of the header is not yet known, so no content length can be derived.
bool VrdRequest::IsComplete()
{
    unsigned long header = headerLength;
    unsigned long contentLength = header != 0 ? expectedLength - header : 0;
    unsigned long searched = headerSearched;
    unsigned long extra = 0;
    bool whole = ZmHttpIsRequestComplete(requestText, contentLength, header, searched, extra);
    headerLength = header;
    headerSearched = searched;
    // The stored figure is header plus content: 200 and 50 give 250, and the next call subtracts
    // 200 to get 50 back. A sum that would overflow is held at the largest value, so a huge
    // content length cannot wrap to a small one.
    expectedLength = contentLength > ~0UL - header ? ~0UL : header + contentLength;
    if (whole && extra > 0 && zmLogTestLogLevel(kZmLogTrace)) {
        // The surplus bytes lie at the end of the text and may hold a password or session id, so
        // they are masked before logging.
        std::string masked =
            MaskCredentials(std::string_view(requestText).substr(requestText.size() - extra));
        zmLog(kZmLogTrace, "extra request content '%s'", zmLogSafeText(masked).c_str());
    }
    return whole;
}

bool VrdRequest::ReplyIfTooLarge()
{
    unsigned long contentLength = headerLength != 0 ? expectedLength - headerLength : 0;
    if (!ZmHttpIsRequestTooLarge(requestText, contentLength, headerLength)) return false;
    zmLog(kZmLogInfo, "request from %s exceeds %lu bytes, refused",
          zmLogSafeText(GetPeerName()).c_str(),
          g_zmHttpMaxRequestBytes);
    Reply(kRequestTooLargeBody, strlen(kRequestTooLargeBody), 413);
    return true;
}

bool VrdRequest::ParseRequest()
{
    if (IsTraced()) TracerLog("parse http request");
    // An HTTP tracer gets the request block even for a quiet request; the quiet flag silences just
    // the block that the log level alone would cause.
    bool wantBlock = (tracer != nullptr && tracer->type == VrdReqTraceHttp) ||
                     (!(moreFlags & kVrdReqQuiet) && zmLogTestLogLevel(kZmLogTrace));
    if (wantBlock) TracerBlock(MaskCredentials(requestText).c_str(), nullptr, false);

    if (!ZmHttpExtractRequest(requestText, requestMap)) {
        if (IsTraced()) TracerLog(kParseError);
        if (zmLogTestLogLevel(kZmLogDebug))
            zmLog(kZmLogDebug, "%s: %s", kParseError,
                  zmLogSafeText(MaskCredentials(requestText)).c_str());
        Reply(kParseErrorBody, strlen(kParseErrorBody), 400);
        return false;
    }

    auto zero = requestMap.find("0");
    if (zero != requestMap.end()) {
        if (zero->second.empty()) zero->second = "/";
        // Points into requestMap, so later edits to entry "0" change path as well, and that entry
        // must not be erased.
        path = &zero->second;
    }
    // A job id may be written "J123"; one leading J is dropped, so the digit test in
    // ResolveListFilter accepts it as 123.
    auto jid = requestMap.find("jid");
    if (jid != requestMap.end() && !jid->second.empty() && jid->second[0] == 'J')
        jid->second.erase(0, 1);

    if (engine != nullptr) {
        std::string origin = engineAllowedOrigin(engine);
        const std::string* clientOrigin = findValue(requestMap, "_HttpOrigin_");
        // The configured value is sent back, not the client's Origin.
        if (!origin.empty() && clientOrigin != nullptr && !clientOrigin->empty())
            allowedOrigin = origin;
    }
    return true;
}

// Explicit parameters take precedence over cookies, each of the two on its own. A false result
// means the relogin reply was sent; true does not mean a user was found, since guests pass too.
bool VrdRequest::LocateCredentials()
{
    std::string id = DictFind("zsid", "");
    std::string login = DictFind("user", "");
    if (login.empty()) {
        if (const std::string* cookie = findValue(requestMap, "_HttpCookie:ZembrelUser"))
            login = *cookie;
    }
    if (id.empty()) {
        if (const std::string* cookie = findValue(requestMap, "_HttpCookie:ZembrelSID"))
            id = *cookie;
    }

    VrdUsers* users = engineUsers(engine);
    if (!id.empty()) {
        // Without a users registry no session can be recalled, so a given id is handled as
        // unknown.
        const char* owner =
            users != nullptr ? users->RecallUserForSession(id.c_str(), peerAddr) : nullptr;
        if (owner != nullptr) {
            // The session's owner replaces whatever login the client named, so a valid session
            // cannot be used under another name.
            login = owner;
            sessionId = id;
        } else {
            zmLog(kZmLogInfo, "unknown session, %s@%s %s, relogin requested",
                  login.empty() ? "unknown" : zmLogSafeText(login).c_str(), peerAddrText.c_str(),
                  std::string(kVrdCredentialMask).c_str());
            SetReplyCookie(kUserCookie, "expired", kExpireCookieDays);
            SetReplyCookie(kSessionCookie, "expired", kExpireCookieDays);
            // API calls get an error they can act on, while other paths carry on as guest with the
            // cookies expired. RemapRequest strips this prefix from path, so the test has to run
            // before it.
            if (path != nullptr && path->find("/Zembrel/") != std::string::npos) {
                Reply(kReloginBody, strlen(kReloginBody), 424);
                return false;
            }
            // Clearing the id keeps the refused session out of the login check below.
            id.clear();
        }
    }

    // A login name alone proves nothing: without a recalled session user is not set here.
    if (!login.empty() && !id.empty() && users != nullptr) {
        user = users->VerifyUserLogin(login.c_str(), id.c_str(), nullptr,
                                      static_cast<int64_t>(handlingTime),
                                      VrdUsers::RecallSessionMode, 0, nullptr);
    }
    // "tolerated" covers guests and failed checks alike; the request goes on with guest rights.
    const char* outcome = user != nullptr ? "accepted" : "tolerated";
    const char* shown = login.empty() ? "(guest)" : login.c_str();
    std::string maskedId(id.empty() ? std::string_view() : kVrdCredentialMask);
    zmLog(kZmLogTrace, "user credentials: %s '%s#%s'", outcome, zmLogSafeText(shown).c_str(),
          maskedId.c_str());
    if (IsTraced()) TracerLog(outcome, shown);
    return true;
}
