// The monitor's query dispatch: which queries become prepared replies on "generalReply"
// (with which code, body and log level), which are handed to the login reply, which answer
// 501 for now, and that internal requests are never answered.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmJson.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/MonLister.h"
#include "users/VrdUsers.h"

class VrdEventMasterTestPeer {
public:
    static void Wire(VrdEventMaster* engine, VrdShipper* general, std::unique_ptr<VrdUsers> users)
    {
        engine->generalReply = general;
        engine->users = std::move(users);
    }
};

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order

// "type code level | payload" of every request the shipper is handed.
class Arrivals : public zmtest::ArrivalLog {
public:
    void Add(VrdRequest* request)
    {
        std::string seen = std::to_string(int(request->type));
        if (request->path != nullptr && *request->path == "/marker") seen = "/marker";
        if (request->type == VrdRequest::VrdReqReply) {
            seen += " " + std::to_string(request->number) + " " +
                    std::to_string(request->dispositionLevel) + " | " + request->payload;
        }
        delete request;
        Push(seen);
    }
};

class KeepingShipper : public VrdShipper {
public:
    KeepingShipper() : VrdShipper("generalReply", nullptr, 1, false, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

// The service name comes from the environment, which clients are not shown.
const char kCrews[] = R"({ "SitePasswordValidator": "internal:PAM:${ZM_MONITOR_TEST_SERVICE}",
  "Crews": { "ValidLogins": ["ann", "pat"], "Administrators": ["ann"],
             "PwExemptLogins": ["pat"] } })";
const char kShownValidator[] = "internal:PAM:${ZM_MONITOR_TEST_SERVICE}";

void Rebuild(VrdUsers& users, const char* crews)
{
    setenv("ZM_MONITOR_TEST_SERVICE", "hidden-service", 1);
    std::string error, message;
    std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(crews, error, "crews.config", nullptr,
                                                       nullptr, nullptr, kZmJsonConfigFile));
    ASSERT_TRUE(parsed != nullptr) << error;
    EXPECT_EQ(users.RebuildCrewDefs(static_cast<ZmJsonDict*>(parsed.get()), message), 0)
        << message;
}

// Handlers stay listed (and their workers alive) for the life of the program: one rig.
class MonitorRig {
public:
    static MonitorRig& Get()
    {
        static MonitorRig* rig = [] {
            auto* made = new MonitorRig;
            // The rig outlives the tests (its threads may still run); its directory does not.
            static const std::string path = made->dir.path();
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            });
            return made;
        }();
        return *rig;
    }

    MonitorRig()
    {
        auto users = std::make_unique<VrdUsers>(dir.path() + "/");
        Rebuild(*users, kCrews);
        VrdEventMasterTestPeer::Wire(engine, &shipper, std::move(users));
    }

    // Hands the monitor a client request "GET /monitor?<query>" (internal: one without a
    // connection) and returns what the client received directly (empty for none).
    std::string Send(const std::string& query, bool internal, const std::string& headers = "")
    {
        if (internal) {
            monitor.HandleRequest(new VrdRequest("/monitor", query.c_str(), 0.0, engine), nullptr);
            return "";
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
        auto* request = new VrdRequest(fds[0], kLoopback, engine);
        request->requestText = "GET /monitor?" + query + " HTTP/1.0\r\n" + headers + "\r\n";
        EXPECT_TRUE(request->ParseRequest() && request->LocateCredentials());
        monitor.HandleRequest(request, nullptr);
        std::string got;
        char buf[4096];
        ssize_t n;
        // The shipper frees what it is given; either way the client's end closes.
        while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(fds[1]);
        return got;
    }

    std::vector<std::string> Shipped() { return shipper.got.Take(shipper); }

    zmtest::ScratchDir dir{"zmmonitor"};
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    KeepingShipper shipper;
    MonLister monitor{"monitor", engine, nullptr};
};

struct DispatchCase {
    const char* name;
    std::string query;
    bool internal;
    const char* headers;
    std::string shipped;  // what reached the shipper; empty: nothing
    const char* direct;   // in what the client got directly; null: nothing
};

TEST(MonLister, QueryDispatch)
{
    MonitorRig& rig = MonitorRig::Get();
    const std::string version =
        std::string("3 10201 2 | {\"rc\": 0, \"version\": \"") + g_zmVersion + "\"}\n";
    VrdRequest opener(-1, kLoopback, rig.engine);
    const char* session = rig.engine->GetUsers()->NewLoginSession(
        "pat", nullptr, "127.0.0.1", &opener, VrdUsers::CredentialLoginMode, nullptr);
    ASSERT_NE(session, nullptr);
    const std::string pat = std::string("&zsid=") + session;
    const DispatchCase cases[] = {
        {"no q", "x=1", false, "", "3 400 2 | bad monitor request, unspecified query", nullptr},
        {"an empty q", "q=", false, "", "3 400 2 | bad monitor request, unspecified query",
         nullptr},
        {"names are exact", "q=Jobs", false, "", "3 400 2 | unknown monitor query: Jobs", nullptr},
        {"version", "q=version", false, "", version, nullptr},
        {"login goes to the login reply", "q=login&user=ann", false, "", "28", nullptr},
        {"register is login", "q=register&user=ann", false, "", "28", nullptr},
        {"crews need a login", "q=crewdetails", false, "",
         "3 403 2 | {\"rc\": 403, \"msg\": \"Zembrel permission denied for: crewdetails\"}",
         nullptr},
        {"crew listing", "q=crewdetails" + pat, false, "",
         "3 10201 2 | {\n \"Administrators\": [\"ann\"],\n \"BannedLogins\": [],\n"
         " \"PwExemptLogins\": [\"pat\"],\n \"ValidLogins\": [\"ann\", \"pat\"]\n}\n",
         nullptr},
        {"login scheme with the user cookie", "q=loginscheme", false,
         "Cookie: ZembrelUser=ann\r\n",
         std::string("3 10201 2 | {\"ZembrelUser\": \"ann\", \"validation\": \"") +
             kShownValidator + "\"}\n",
         nullptr},
        {"a bulletin is freed without a reply", "q=bulletin&tstate=1,1,0,\"A\"", false, "", "",
         nullptr},
        {"so is an internal one", "q=bulletin", true, "", "", nullptr},
        {"an internal request is never answered", "q=version", true, "", "", nullptr},
        {"nor is an internal unknown query", "q=nosuch", true, "", "", nullptr},
    };
    for (const DispatchCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string got = rig.Send(k.query, k.internal, k.headers);
        const std::vector<std::string> shipped = rig.Shipped();
        EXPECT_EQ(shipped, !k.shipped.empty() ? std::vector<std::string>{k.shipped}
                                              : std::vector<std::string>{});
        if (k.direct == nullptr) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(k.direct), std::string::npos) << got;
        }
    }
}

// The TRACE line of every request: the query and who sent it.
TEST(MonLister, TraceLineNamesQueryAndPeer)
{
    MonitorRig& rig = MonitorRig::Get();
    zmtest::LogCapture log(kZmLogTrace);
    rig.Send("q=version", false);
    rig.Send("", true);
    rig.Shipped();
    EXPECT_NE(log.Text().find("handle 'version' for 127.0.0.1"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("handle '(empty)' for (internal request)"), std::string::npos)
        << log.Text();
}

// A challenge of the kind the login road XORs with, and the scheme beside it.
TEST(MonLister, GenTokenGivesAFreshChallenge)
{
    MonitorRig& rig = MonitorRig::Get();
    rig.Send("q=gentoken", false);
    rig.Send("q=gentoken", false);
    const std::vector<std::string> shipped = rig.Shipped();
    ASSERT_EQ(shipped.size(), 2u);
    const std::regex form(
        R"re(3 10201 2 \| \{"challenge": "([0-9a-fx]{40,})", "validation": "internal:PAM:\$\{ZM_MONITOR_TEST_SERVICE\}"\}\n)re");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(shipped[0], first, form)) << shipped[0];
    ASSERT_TRUE(std::regex_match(shipped[1], second, form)) << shipped[1];
    EXPECT_NE(first[1].str(), second[1].str());
}

// A session opened with a checked password needs no hashing: the scheme is empty for it.
TEST(MonLister, LoginSchemeOfAPasswordSession)
{
    MonitorRig& rig = MonitorRig::Get();
    VrdRequest opener(-1, kLoopback, rig.engine);
    const char* stored = rig.engine->GetUsers()->NewLoginSession(
        "pat", nullptr, "127.0.0.1", &opener, VrdUsers::CredentialLoginMode, nullptr);
    ASSERT_NE(stored, nullptr);
    const std::string zsid = stored;
    rig.Send("q=loginscheme&zsid=" + zsid, false);
    rig.Send("q=gentoken&zsid=" + zsid, false);
    const std::vector<std::string> shipped = rig.Shipped();
    ASSERT_EQ(shipped.size(), 2u);
    EXPECT_EQ(shipped[0], "3 10201 2 | {\"ZembrelUser\": \"\", \"validation\": \"\"}\n");
    EXPECT_NE(shipped[1].find(", \"validation\": \"\"}\n"), std::string::npos) << shipped[1];
}

}  // namespace
