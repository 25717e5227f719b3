// Logins against the real engine over HTTP: challenges from "gentoken", credential logins
// checked by a site validator program (and by PAM), the reply bodies and cookies, the
// session carried by later requests, renewal, refusals, a restart and a ban by reload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include "engine/VrdVersion.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/SiteValidatorScript.h"
#include "support/TestUser.h"

namespace {

using zmtest::EngineProcess;
using zmtest::ScratchDir;

// The logins of the validator script, and every system login for PAM.
std::string CrewsConfig(const std::string& validator, const char* banned)
{
    // The banned text lands inside the brackets as raw JSON, so the caller supplies the quotes:
    // "\"ann\"" gives ["ann"], and "" gives an empty list.
    return std::string("{ \"SitePasswordValidator\": \"") + validator +
           "\",\n  \"Crews\": { \"ValidLogins\": [\"ann\", \"bob\", \"@syslogins\"],\n"
           "  \"Administrators\": [\"bob\"], \"BannedLogins\": [" + banned + "] } }\n";
}

// Two lower-case digits per byte, the high half first: "a|" becomes "617c". The loop reads
// unsigned bytes because a negative char would give a negative index into the digits.
std::string Hex(const std::string& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : text) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The secret of the site's password hash: a marker, then per password byte the hex of that
// byte XOR the challenge byte.
std::string Secret(const std::string& password, const std::string& challenge)
{
    // The challenge must be at least as long as the password, as it is indexed by password
    // position. For the password "a" and a challenge starting with "0", 61 XOR 30 is 51, so the
    // secret is "x51".
    std::string xored;
    for (size_t i = 0; i < password.size(); ++i) xored += char(password[i] ^ challenge[i]);
    return "x" + Hex(xored);
}

// One exchange from the given local address (127.0.0.2 is another client on this host).
std::string ExchangeFrom(int port, const char* local, const std::string& raw)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return "";
    // The port stays 0 from the initialiser, so the system picks a free one and repeated exchanges
    // from one address don't compete for a port.
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, local, &me.sin_addr);
    sockaddr_in engine{};
    engine.sin_family = AF_INET;
    engine.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &engine.sin_addr);
    std::string got;
    // bind comes before connect, else the system would choose the source address itself and the
    // engine would not see the one asked for. A failure in this chain leaves the result empty.
    if (bind(sock, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
        connect(sock, reinterpret_cast<sockaddr*>(&engine), sizeof engine) == 0 &&
        zmtest::SendAll(sock, raw)) {
        // Limits each wait for data to 20 seconds. The loop reads until the engine closes the
        // connection, which is why the requests ask for "Connection: close"; on a timeout read
        // returns -1 and what has arrived so far is returned.
        timeval limit{20, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        ssize_t n;
        while ((n = read(sock, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    }
    close(sock);
    return got;
}

// Builds the requests a login page would send and takes the challenge out of the reply. It keeps a
// reference, so the engine object must outlive it, and it asks for the port at each request, so
// one client goes on working after the engine is stopped and started again.
class LoginClient {
public:
    explicit LoginClient(const EngineProcess& engine) : engine_(engine) {}

    // Extra headers must each end in "\r\n", because the blank line that closes the header block
    // is added straight after them.
    std::string Get(const std::string& target, const char* from = "127.0.0.1",
                    const std::string& headers = "")
    {
        return ExchangeFrom(engine_.port(), from,
                            "GET " + target + " HTTP/1.0\r\nConnection: close\r\n" + headers +
                                "\r\n");
    }
    // A form POST to "/Zembrel/monitor": credentials never travel in the URL.
    std::string Post(const std::string& form, const std::string& headers = "")
    {
        // Content-Length is the byte count of the form as given. Nothing is escaped here, so the
        // caller passes values that are already fit for a form body.
        return ExchangeFrom(engine_.port(), "127.0.0.1",
                            "POST /Zembrel/monitor HTTP/1.0\r\nConnection: close\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\n" + headers +
                                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" +
                                form);
    }
    // The engine remembers which address a challenge was issued to, so "from" must match the
    // address of the login that answers it, unless a refusal is wanted. Gives "" when the reply
    // holds no challenge.
    std::string Challenge(const char* from = "127.0.0.1")
    {
        std::smatch m;
        const std::string body = zmtest::BodyOf(Get("/Zembrel/monitor?q=gentoken", from));
        return std::regex_search(body, m, std::regex("\"challenge\": \"([^\"]+)\"")) ? m[1].str()
                                                                                      : "";
    }
    // "c" for login and password against challenge.
    static std::string Credential(const std::string& challenge, const std::string& password)
    {
        // The secret is already hex after its marker and is encoded a second time here. With
        // challenge "0a" and password "a" the text is "0a|x51", sent as "30617c783531". Being
        // plain hex, it needs no escaping in the form.
        return Hex(challenge + "|" + Secret(password, challenge));
    }
    // Fetches a new challenge for every login, since the engine refuses one that has been answered
    // before. The other query name used by the tests is "register".
    std::string Login(const std::string& login, const std::string& password,
                      const char* q = "login")
    {
        return Post(std::string("q=") + q + "&user=" + login + "&c=" +
                    Credential(Challenge(), password));
    }

private:
    const EngineProcess& engine_;
};

// A refusal carries null without quotes, which the pattern doesn't match, so "" means that no
// session was given.
std::string ZsidOf(const std::string& reply)
{
    std::smatch m;
    const std::string body = zmtest::BodyOf(reply);
    return std::regex_search(body, m, std::regex("\"zsid\": \"([^\"]+)\"")) ? m[1].str() : "";
}

// Every cookie the reply sets, "name=value; ..." (lifetimes are the unit test's).
std::string CookiesOf(const std::string& reply)
{
    // Cuts the reply at the blank line so that text in the body can't count as a cookie. The
    // pattern stops at the first ";", which drops the attributes, and the cookies keep the order
    // of the reply, on which the comparisons rely.
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    static const std::regex kLine("Set-Cookie: ([^;]*);");
    std::string out;
    for (std::sregex_iterator it(head.begin(), head.end(), kLine), end; it != end; ++it)
        out += (out.empty() ? "" : "; ") + (*it)[1].str();
    return out;
}

// Compared byte for byte, and the same for every refusal tested here: the client isn't told the
// reason, which the tests look for in the log instead.
const char kFailureBody[] =
    "{\n\"rc\": 1, \"login\": \"failed\",\n \"host\": \"127.0.0.1\",\n \"user\": null,\n"
    " \"zsid\": null\n}";

// The whole body is compared, so spacing and order count. The crews are passed as raw JSON, quotes
// included, in the order the engine lists them: for bob "Administrators" comes before
// "ValidLogins", although the configuration has them the other way round.
std::string SuccessBody(const std::string& user, const std::string& zsid,
                        const std::string& crews)
{
    return "{\n \"rc\": 0, \"login\": \"ok\",\n \"host\": \"127.0.0.1\",\n \"user\": \"" + user +
           "\",\n \"zsid\": \"" + zsid + "\",\n \"crews\": [" + crews +
           "],\n \"access\": {\n   \"jnotes\": 1,\n   \"bnotes\": 1\n },\n \"engine\": \"" +
           g_zmVersion + "\",\n \"protocol\": \"sv-1.6\"\n}";
}

// GoogleTest builds a new fixture for each test, so sessions, challenges and crews don't carry
// over from one to the next. SetUp prepares the validator script and the settings but leaves the
// engine stopped, as each test first chooses its banned logins and validator through StartWith.
class LoginEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZM_SKIP_WITHOUT_TEST_USER();
        validator_ = engine_.siteDir() + "/check-password";
        ASSERT_TRUE(ScratchDir::writeFile(
            validator_, zmtest::SiteValidatorScript("\"ann\": b\"s3cret\", \"bob\": b\"b0b-pw\"")));
        // The engine runs the validator as a program, so the file needs its execute bits.
        chmod(validator_.c_str(), 0755);
        engine_.SetSettings("\"EngineLogVerbosity\": \"DEBUG\"");
    }
    // Writes the site's "crews.config" (validator: the script when empty) and starts.
    bool StartWith(const char* banned, const std::string& validator = "")
    {
        // The crews must be on disk first, because the engine reads them as it starts.
        WriteCrews(banned, validator);
        return engine_.Start();
    }
    // Also used while the engine is running; the test then asks for a reload so that the new crews
    // count.
    void WriteCrews(const char* banned, const std::string& validator = "")
    {
        EXPECT_TRUE(engine_.SetCrewsConfig(
            CrewsConfig(validator.empty() ? validator_ : validator, banned)));
    }

    EngineProcess engine_;
    LoginClient client_{engine_};
    std::string validator_;
};

TEST_F(LoginEngine, ValidatorLoginReplyAndSession)
{
    ASSERT_TRUE(StartWith("")) << engine_.Log();
    const std::string reply = client_.Login("ann", "s3cret");
    const std::string zsid = ZsidOf(reply);
    // The later steps all reuse this id, so an empty one ends the test here.
    ASSERT_FALSE(zsid.empty()) << reply << engine_.Log();
    EXPECT_EQ(zmtest::StatusOf(reply), 200);
    EXPECT_EQ(zmtest::BodyOf(reply), SuccessBody("ann", zsid, "\"ValidLogins\""));
    EXPECT_EQ(CookiesOf(reply), "ZembrelUser=ann; ZembrelSID=" + zsid);
    EXPECT_TRUE(std::regex_match(zsid, std::regex("[0-9a-f]+-0100007f-1[0-9a-f]{4,}[0-9a-f]*")))
        << zsid;
    EXPECT_TRUE(engine_.WaitForLog("login accepted for: 'ann@127.0.0.1")) << engine_.Log();

    // "register" is "login".
    const std::string registered = client_.Login("bob", "b0b-pw", "register");
    EXPECT_EQ(zmtest::BodyOf(registered),
              SuccessBody("bob", ZsidOf(registered), "\"Administrators\", \"ValidLogins\""));

    // The session rides on "zsid" or on the cookie: a renewal reports its user.
    struct Carrier {
        const char* name;
        std::string form, headers;
    };
    const Carrier carriers[] = {
        {"zsid parameter", "q=login&user=ann&zsid=" + zsid, ""},
        {"session cookie", "q=login", "Cookie: ZembrelUser=ann; ZembrelSID=" + zsid + "\r\n"},
    };
    // The cookie carrier sends no "user" in its form, yet the reply must name ann. A refused
    // renewal would leave "fresh" empty and so differ from the old id; the body comparison before
    // it is what catches that case.
    for (const Carrier& k : carriers) {
        SCOPED_TRACE(k.name);
        const std::string renewed = client_.Post(k.form, k.headers);
        const std::string fresh = ZsidOf(renewed);
        EXPECT_EQ(zmtest::BodyOf(renewed), SuccessBody("ann", fresh, "\"ValidLogins\""));
        EXPECT_NE(fresh, zsid);
    }
    // The renewed id keeps the old one working.
    EXPECT_FALSE(ZsidOf(client_.Post("q=login&user=ann&zsid=" + zsid)).empty());

    // From another address the id is a stale session: 424 under "/Zembrel/".
    const std::string elsewhere = client_.Get("/Zembrel/monitor?q=version&zsid=" + zsid,
                                              "127.0.0.2");
    EXPECT_EQ(zmtest::StatusOf(elsewhere), 424) << elsewhere;

    // A restart restores the session from its directory.
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    ASSERT_TRUE(engine_.Start()) << engine_.Log();
    const std::string restored = client_.Post("q=login&user=ann&zsid=" + zsid);
    EXPECT_EQ(zmtest::BodyOf(restored), SuccessBody("ann", ZsidOf(restored), "\"ValidLogins\""))
        << engine_.Log();
}

struct Refusal {
    const char* name;
    const char* login;
    const char* password;
    int challengeUse;  // 0 fresh, 1 a used one, 2 one issued to 127.0.0.2, 3 none sent
    const char* line;  // the reason's log line
};

TEST_F(LoginEngine, RefusalsAreTheFailureBody)
{
    ASSERT_TRUE(StartWith("")) << engine_.Log();
    // Spent by a login with the right password, so that the later row with this challenge can fail
    // for the reuse alone.
    const std::string used = client_.Challenge();
    client_.Post("q=login&user=ann&c=" + LoginClient::Credential(used, "s3cret"));
    const Refusal refusals[] = {
        {"wrong password", "ann", "guess", 0, "login denied for 'ann' - by site validator"},
        {"login not in crews", "zed", "s3cret", 0, "user 'zed' unknown in last crews.config"},
        {"challenge answered twice", "ann", "s3cret", 1,
         "login denied for 'ann' received login request with unissued challenge"},
        {"challenge of another address", "ann", "s3cret", 2,
         "login denied for 'ann' login challenge from mismatched host"},
        {"no credentials with a validator", "ann", "", 3,
         "password hashing returns null, but backend validator is defined"},
    };
    for (const Refusal& k : refusals) {
        SCOPED_TRACE(k.name);
        std::string form = std::string("q=login&user=") + k.login;
        if (k.challengeUse != 3) {
            const std::string challenge = k.challengeUse == 0   ? client_.Challenge()
                                          : k.challengeUse == 1 ? used
                                                                : client_.Challenge("127.0.0.2");
            form += "&c=" + LoginClient::Credential(challenge, k.password);
        }
        const std::string reply = client_.Post(form);
        EXPECT_EQ(zmtest::StatusOf(reply), 200) << reply;
        EXPECT_EQ(zmtest::BodyOf(reply), kFailureBody);
        EXPECT_EQ(CookiesOf(reply), "");
        // The first line tells the reason, the second is the general denial with login and host;
        // both are expected for each row.
        EXPECT_TRUE(engine_.WaitForLog(k.line, 5)) << engine_.Log();
        EXPECT_TRUE(engine_.WaitForLog(std::string("login DENIED for: '") + k.login + "@127.0.0.1'",
                                       5));
    }
}

TEST_F(LoginEngine, BannedAfterReload)
{
    ASSERT_TRUE(StartWith("")) << engine_.Log();
    // Both sessions are opened before the ban: ann's to show that it stops working, bob's because
    // he is in "Administrators" and his session carries the reload request.
    const std::string annSession = ZsidOf(client_.Login("ann", "s3cret"));
    const std::string bobSession = ZsidOf(client_.Login("bob", "b0b-pw"));
    ASSERT_FALSE(annSession.empty()) << engine_.Log();
    ASSERT_FALSE(bobSession.empty()) << engine_.Log();

    WriteCrews("\"ann\"");
    // The new crews file has to be written before this request. The assertion on 200 matters for
    // what follows, since without a reload ann's refusals could not be expected.
    const std::string reload = client_.Get("/Zembrel/ctrl?q=reconfigure&zsid=" + bobSession);
    ASSERT_EQ(zmtest::StatusOf(reload), 200) << reload;

    EXPECT_EQ(zmtest::BodyOf(client_.Login("ann", "s3cret")), kFailureBody);
    // Her old session no longer makes her the requester: no renewal either.
    EXPECT_EQ(zmtest::BodyOf(client_.Post("q=login&user=ann&zsid=" + annSession)), kFailureBody);
    // Bob still gets in, which shows that ann is refused for the ban and not because the reload
    // broke logins altogether.
    EXPECT_FALSE(ZsidOf(client_.Login("bob", "b0b-pw")).empty());
}

// The accepted case has no reason line. Its null pointer is not used, since the log is searched in
// the refusal branch alone.
struct PamCase {
    const char* name;
    std::string login, password;
    bool accepted;
    const char* line;  // the refusal's reason in the log
};

// "internal:PAM" checks another account than the engine's owner, through the helper the
// engine forked before it dropped root.
TEST_F(LoginEngine, PamLogins)
{
    ZM_SKIP_WITHOUT_PAM_TEST_USER();
    const zmtest::PamTestUser& pam = zmtest::PamTestAccount();
    // The JSON quotes are part of the text, as the crews configuration takes its banned list raw.
    const std::string banned = "\"" + pam.name + "\"";
    ASSERT_TRUE(StartWith("", "internal:PAM")) << engine_.Log();
    // By their log lines the two refusals come from different places: the wrong password from PAM
    // itself, the unknown account from the crews check, although it is sent with a valid account's
    // password.
    const PamCase cases[] = {
        {"right password", pam.name, pam.password, true, nullptr},
        {"wrong password", pam.name, pam.password + "x", false, "authenticate failed (pam,"},
        {"unknown account", "zm-no-such-login", pam.password, false,
         "user 'zm-no-such-login' unknown in last crews.config"},
    };
    for (const PamCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string reply = client_.Login(k.login, k.password);
        EXPECT_EQ(zmtest::StatusOf(reply), 200);
        if (k.accepted) {
            EXPECT_EQ(zmtest::BodyOf(reply), SuccessBody(k.login, ZsidOf(reply), "\"ValidLogins\""));
        } else {
            EXPECT_EQ(zmtest::BodyOf(reply), kFailureBody);
            EXPECT_TRUE(engine_.WaitForLog(k.line, 5)) << engine_.Log();
        }
    }

    // Banned (the engine reads its crews again at start): the right password is refused.
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    // StartWith rewrites the crews before starting, so this run knows the ban from the beginning
    // and needs no reload request.
    ASSERT_TRUE(StartWith(banned.c_str(), "internal:PAM")) << engine_.Log();
    EXPECT_EQ(zmtest::BodyOf(client_.Login(pam.name, pam.password)), kFailureBody);
}

}  // namespace
