// VrdShipper: the login reply (a login with credentials, or the renewal of a verified
// session), with its two session cookies.
#include <cstring>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdShipper.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

constexpr char kUserCookie[] = "ZembrelUser";
constexpr char kSessionCookie[] = "ZembrelSID";
constexpr int kCookieDays = 90;
constexpr int kExpireCookieDays = -1000;

// A text between double quotes. Logins and host names come from the client: escaped, the
// reply stays JSON whatever they hold.
void appendQuoted(std::string& out, const char* text)
{
    out += '"';
    zmAppendSimpleEscapedString(out, text, strlen(text), '"', false);
    out += '"';
}

std::string failureBody(const char* host)
{
    std::string body = "{\n\"rc\": 1, \"login\": \"failed\",\n \"host\": ";
    appendQuoted(body, host);
    body += ",\n \"user\": null,\n \"zsid\": null\n}\n";
    return body;
}

std::string successBody(const char* host, const char* login, const char* sessionId,
                        const std::string& crews, bool jnotes, bool bnotes)
{
    std::string body = "{\n \"rc\": 0, \"login\": \"ok\",\n \"host\": ";
    appendQuoted(body, host);
    body += ",\n \"user\": ";
    appendQuoted(body, login);
    body += ",\n \"zsid\": ";
    appendQuoted(body, sessionId);
    body += ",\n \"crews\": [" + crews + "],\n \"access\": {\n   \"jnotes\": ";
    body += jnotes ? '1' : '0';
    body += ",\n   \"bnotes\": ";
    body += bnotes ? '1' : '0';
    body += "\n },\n \"engine\": ";
    appendQuoted(body, g_zmVersion);
    body += ",\n \"protocol\": ";
    appendQuoted(body, g_zmSubscriptionProtocolVersion);
    body += "\n}\n";
    return body;
}

}  // namespace

void VrdShipper::handleLoginRequest(VrdRequest* request)
{
    // A copy: the login may be the request's record's name, and the login replaces the
    // request's record.
    std::string loginText;
    const char* given = request->DictFind("user", static_cast<const char*>(nullptr));
    if (given == nullptr || *given == '\0') given = request->GetLogin();
    if (given != nullptr) loginText = given;
    const char* login = loginText.empty() ? nullptr : loginText.c_str();
    const char* credentials = request->DictFind("c", static_cast<const char*>(nullptr));
    const std::string host = request->GetPeerName();
    zmLog(kZmLogDebug, "login request from: %s@%s",
          login != nullptr ? zmLogSafeText(login).c_str() : "(u_failed)",
          zmLogSafeText(host).c_str());

    VrdUsers* users = master != nullptr ? master->GetUsers() : nullptr;
    const bool validator = users != nullptr && users->GetPasswordValidator(nullptr);
    const bool noCookie = users != nullptr && users->NoCookieMode();
    // Without a session cookie the client's id proves nothing: it must log in afresh.
    const std::string sessionId = validator && noCookie ? std::string() : request->sessionId;

    const char* stored = nullptr;
    if (login != nullptr && users != nullptr) {
        if (credentials != nullptr || sessionId.empty()) {
            stored = users->NewLoginSession(login, credentials, host.c_str(), request,
                                            VrdUsers::CredentialLoginMode, nullptr);
        } else if (request->user != nullptr && request->user->name == login) {
            stored = users->NewLoginSession(login, nullptr, host.c_str(), request,
                                            VrdUsers::RenewLoginMode, request->user);
        }
    }
    if (stored == nullptr) {
        const std::string body = failureBody(host.c_str());
        request->Reply(body.data(), body.size(), kZmHttpJson);
        return;
    }
    // The text stays valid only until the session ends, which another thread may do.
    const std::string zsid = stored;

    std::string crews;
    users->AppendUserCrews(login, crews);
    const bool jnotes = users->CheckJobEditAccess("jnotes", login, request, nullptr, nullptr);
    const bool bnotes = users->CheckJobEditAccess("bnotes", login, request, nullptr, nullptr);
    const std::string body =
        successBody(host.c_str(), login, zsid.c_str(), crews, jnotes, bnotes);

    request->SetReplyCookie(kUserCookie, login, kCookieDays);
    if (validator && !noCookie)
        request->SetReplyCookie(kSessionCookie, zsid.c_str(), kCookieDays);
    else
        request->SetReplyCookie(kSessionCookie, "expired", kExpireCookieDays);
    request->Reply(body.data(), body.size(), kZmHttpJson);
}
