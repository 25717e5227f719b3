// The login reply on the general reply shipper: a login with credentials or the renewal of
// the caller's session, its body byte for byte and its two cookies, over the password
// policies of "crews.config". Requests go through the real intake (parse, then the session
// lookup) on socket pairs; the registry is a real one in the bare engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmJson.h"
#include "queue/VrdShipper.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"

class VrdEventMasterTestPeer {
public:
    static void SetUsers(VrdEventMaster* engine, std::unique_ptr<VrdUsers> users)
    {
        engine->users = std::move(users);
    }
};

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order

// A validator program that reads the credential and accepts it: the road under test here is
// the reply, not the password check.
const char kNoValidator[] = R"({ "Crews": {
    "ValidLogins": ["ann", "bob", "pat"], "Administrators": ["ann"] } })";
const char kValidator[] = R"({ "SitePasswordValidator": "cat >/dev/null",
  "Crews": { "ValidLogins": ["ann", "bob", "pat"], "Administrators": ["ann"],
             "PwExemptLogins": ["pat"] } })";
const char kNoCookie[] = R"({ "SitePasswordValidator": "external_nocookie:cat >/dev/null",
  "Crews": { "ValidLogins": ["ann", "bob", "pat"], "Administrators": ["ann"],
             "PwExemptLogins": ["pat"] } })";

class LoginRig {
public:
    LoginRig()
    {
        VrdEventMasterTestPeer::SetUsers(engine, std::make_unique<VrdUsers>(dir.path() + "/"));
    }
    ~LoginRig() { VrdEventMasterTestPeer::SetUsers(engine, nullptr); }

    void Configure(const char* crews)
    {
        std::string error, message;
        std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(crews, error, "crews.config", nullptr,
                                                           nullptr, nullptr, kZmJsonConfigFile));
        ASSERT_TRUE(parsed != nullptr && parsed->m_kind == kZmJsonKindDict) << error;
        ASSERT_EQ(engine->GetUsers()->RebuildCrewDefs(static_cast<ZmJsonDict*>(parsed.get()),
                                                      message),
                  0)
            << message;
    }

    // A fresh credential text for a challenge issued to 127.0.0.1.
    std::string Credential()
    {
        VrdRequest issuer(-1, kLoopback, engine);
        std::string challenge;
        issuer.AppendChallengeStr(challenge);
        static const char kHex[] = "0123456789abcdef";
        std::string c;
        for (unsigned char b : challenge + "|x") {
            c += kHex[b >> 4];
            c += kHex[b & 15];
        }
        return c;
    }

    // Sends "GET /monitor?<query>" with the extra header lines through the intake and the
    // login reply; the whole reply.
    std::string Ask(const std::string& query, const std::string& headers = "")
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
        auto* request = new VrdRequest(fds[0], kLoopback, engine);
        request->requestText = "GET /monitor?" + query + " HTTP/1.0\r\n" + headers + "\r\n";
        if (!request->ParseRequest() || !request->LocateCredentials()) {
            delete request;
        } else {
            request->type = VrdRequest::VrdReqLogin;
            shipper.HandleRequest(request, nullptr);  // replies and deletes it
        }
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(fds[1]);
        return got;
    }

    zmtest::ScratchDir dir{"zmloginreply"};
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    VrdShipper shipper{"generalReply", engine, 0, false, nullptr};
};

std::string BodyOf(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string body = reply.substr(at + 4);
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
    return body;
}

// Every cookie the reply sets: "name=value lifetime-in-days; ...".
std::string CookiesOf(const std::string& reply)
{
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    static const std::regex kLine("Set-Cookie: ([^=]+)=([^;]*); (expires=([^;]+); )?path=/");
    std::string out;
    for (std::sregex_iterator it(head.begin(), head.end(), kLine), end; it != end; ++it) {
        long days = 0;
        if ((*it)[4].matched) {
            tm when{};
            strptime((*it)[4].str().c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &when);
            days = std::lround(double(timegm(&when) - time(nullptr)) / 86400.0);
        }
        if (!out.empty()) out += "; ";
        out += (*it)[1].str() + "=" + (*it)[2].str() + " " + std::to_string(days);
    }
    return out;
}

std::string ZsidOf(const std::string& body)
{
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"zsid\": \"([^\"]+)\"")) ? m[1].str() : "";
}

std::string FailureBody(const std::string& host)
{
    return "{\n\"rc\": 1, \"login\": \"failed\",\n \"host\": \"" + host +
           "\",\n \"user\": null,\n \"zsid\": null\n}\n";
}

std::string SuccessBody(const std::string& user, const std::string& zsid,
                        const std::string& crews)
{
    return "{\n \"rc\": 0, \"login\": \"ok\",\n \"host\": \"127.0.0.1\",\n \"user\": \"" + user +
           "\",\n \"zsid\": \"" + zsid + "\",\n \"crews\": [" + crews +
           "],\n \"access\": {\n   \"jnotes\": 1,\n   \"bnotes\": 1\n },\n \"engine\": \"" +
           g_zmVersion + "\",\n \"protocol\": \"sv-1.6\"\n}\n";
}

struct ReplyCase {
    const char* name;
    const char* crews;
    const char* session;  // a login that first gets a session, sent as "zsid"; null: none
    const char* query;    // "$C" becomes a fresh credential text
    const char* user;     // the login of the success body; null: the failure body
    bool sessionCookie;   // success: "ZembrelSID" holds the new id (else it is cleared)
    bool renewed;         // success: a new id for the first session's record
    const char* logged;   // a line the log must hold; null: not checked
};

TEST(LoginReply, BodiesAndCookies)
{
    LoginRig rig;
    const char* ann = R"("Administrators", "ValidLogins")";
    const char* bob = R"("ValidLogins")";
    const char* pat = R"("PwExemptLogins", "ValidLogins")";
    const ReplyCase cases[] = {
        {"no login and no session: failure", kNoValidator, nullptr, "q=login", nullptr, false,
         false, "login request from: (u_failed)@127.0.0.1"},
        {"no validator, no credentials: logged in, session cookie cleared", kNoValidator,
         nullptr, "q=login&user=bob", "bob", false, false, "login request from: bob@127.0.0.1"},
        {"no validator, an empty \"c\" counts as credentials: refused", kNoValidator, nullptr,
         "q=login&user=bob&c=", nullptr, false, false,
         "is enabled, but backend validator is undefined"},
        {"\"register\" is \"login\"", kNoValidator, nullptr, "q=register&user=ann", "ann", false,
         false, nullptr},
        {"validator and a credential: logged in with the session cookie", kValidator, nullptr,
         "q=login&user=ann&c=$C", "ann", true, false, nullptr},
        {"validator, no credentials, no session: refused", kValidator, nullptr,
         "q=login&user=bob", nullptr, false, false,
         "returns null, but backend validator is defined"},
        {"validator, an exempt login without credentials", kValidator, nullptr,
         "q=login&user=pat", "pat", true, false, nullptr},
        {"a verified session without credentials is renewed", kValidator, "ann",
         "q=login&user=ann", "ann", true, true, nullptr},
        {"renewal of the record's own login when \"user\" is missing", kValidator, "bob",
         "q=login", "bob", true, true, nullptr},
        {"a session of another login: failure", kValidator, "ann", "q=login&user=bob", nullptr,
         false, false, nullptr},
        {"no-cookie mode: the session is ignored, refused", kNoCookie, "ann", "q=login&user=ann",
         nullptr, false, false, "login DENIED for: 'ann@127.0.0.1'"},
        {"no-cookie mode: a credential logs in, session cookie cleared", kNoCookie, nullptr,
         "q=login&user=ann&c=$C", "ann", false, false, nullptr},
    };
    for (const ReplyCase& k : cases) {
        SCOPED_TRACE(k.name);
        rig.Configure(k.crews);
        std::string first;
        if (k.session != nullptr) {
            std::string query = std::string("q=login&user=") + k.session;
            if (k.crews != kNoValidator) query += "&c=" + rig.Credential();
            // The no-cookie mode ignores sessions: they are made under the cookie mode.
            if (k.crews == kNoCookie) rig.Configure(kValidator);
            first = ZsidOf(BodyOf(rig.Ask(query)));
            ASSERT_FALSE(first.empty());
            rig.Configure(k.crews);
        }
        std::string query = k.query;
        if (size_t at = query.find("$C"); at != std::string::npos)
            query.replace(at, 2, rig.Credential());
        if (!first.empty()) query += "&zsid=" + first;

        zmtest::LogCapture log(kZmLogDebug);
        const std::string reply = rig.Ask(query);
        const std::string body = BodyOf(reply);
        EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << reply;
        EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
        if (k.user == nullptr) {
            EXPECT_EQ(body, FailureBody("127.0.0.1"));
            EXPECT_EQ(CookiesOf(reply), "");
        } else {
            const std::string zsid = ZsidOf(body);
            const char* crews = strcmp(k.user, "ann") == 0   ? ann
                                : strcmp(k.user, "pat") == 0 ? pat
                                                             : bob;
            EXPECT_EQ(body, SuccessBody(k.user, zsid, crews));
            EXPECT_EQ(CookiesOf(reply), std::string("ZembrelUser=") + k.user + " 90; ZembrelSID=" +
                                            (k.sessionCookie ? zsid + " 90" : "expired -1000"));
            EXPECT_EQ(!first.empty() && zsid != first, k.renewed) << zsid << " / " << first;
        }
        if (k.logged != nullptr) {
            EXPECT_NE(log.Text().find(k.logged), std::string::npos) << log.Text();
        }
    }
}

// Client text in "host" and "user" stays inside its JSON strings.
TEST(LoginReply, HostIsEscaped)
{
    LoginRig rig;
    rig.Configure(kNoValidator);
    const std::string reply = rig.Ask("q=login&hnm=a%22b%5Cc");
    EXPECT_EQ(BodyOf(reply), FailureBody("a\\\"b\\\\c"));
}

}  // namespace
