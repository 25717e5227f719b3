// External limit sessions ("/Zembrel/queue?q=limitclient") on the real engine over real
// sockets: a hold survives a SIGTERM restart and a kill -9 restart (the limit stays counted,
// the session stays listed), another login may not release it, its own login can.
//
// The engine takes one test session id, so each restart names the caller of that run: ann
// holds, bob tries to release and to hold the full limit, ann releases.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "support/EngineProcess.h"
#include "support/ScratchDir.h"

namespace {

// Sessions survive a restart through their directories: each login has an id of its own.
constexpr char kSessionId[] = "5f00-100007f-1";
constexpr char kOtherSessionId[] = "5f00-100007f-2";

std::string SessionOf(const std::string& reply)
{
    const std::string key = "\"session\": \"";
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    const size_t end = reply.find('"', at + key.size());
    return reply.substr(at + key.size(), end - at - key.size());
}

class LimitClientEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"ann\", \"bob\"] } }\n"));
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/limits.config",
            "{ \"Limits\": { \"lic\": { \"SiteMax\": 1 } } }\n"));
    }

    // Starts the engine with the test session of `login`.
    void StartAs(const char* login)
    {
        session_ = std::string(login) == "ann" ? kSessionId : kOtherSessionId;
        ASSERT_TRUE(engine_.Start({std::string("--testsession=") + login + "@" + session_}))
            << engine_.Log();
    }

    // One limit-client request by the run's caller: the body without the HTTP layer's CRLF.
    std::string LimitClient(const std::string& query)
    {
        std::string body;
        EXPECT_EQ(engine_.Get("/Zembrel/queue?q=limitclient&" + query + "&zsid=" + session_,
                              &body),
                  200);
        if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
            body.resize(body.size() - 2);
        return body;
    }

    // The limits listing with counts and every limit.
    std::string Limits()
    {
        std::string body;
        EXPECT_EQ(engine_.Get("/Zembrel/queue?q=limits&full=1&counts=1", &body), 200);
        return body;
    }

    std::string Checkpoint()
    {
        return zmtest::ScratchDir::read(engine_.dataDir() + "/caches/extlimits.txt");
    }

    zmtest::EngineProcess engine_;
    std::string session_;
};

TEST_F(LimitClientEngine, HoldSurvivesRestartsAndOnlyItsLoginReleasesIt)
{
    StartAs("ann");
    if (HasFatalFailure()) return;
    const std::string held = LimitClient("hold=lic");
    const std::string session = SessionOf(held);
    ASSERT_FALSE(session.empty()) << held;
    EXPECT_EQ(held, "{\"rc\": 0, \"msg\": \"OK\", \"session\": \"" + session + "\"}");
    EXPECT_NE(Checkpoint().find("\"" + session + "\": {\n      \"u\": \"ann\""), std::string::npos)
        << Checkpoint();

    struct Restart {
        const char* name;
        int signal;
        const char* caller;  // of the next run
    } restarts[] = {{"SIGTERM", SIGTERM, "bob"}, {"kill -9", SIGKILL, "bob"}};
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.name);
        const int status = engine_.Stop(r.signal);
        EXPECT_EQ(status, r.signal == SIGKILL ? 128 + SIGKILL : 0) << engine_.Log();
        StartAs(r.caller);
        if (HasFatalFailure()) return;

        // Still counted: the full limit refuses a new hold, and the session is listed.
        EXPECT_EQ(LimitClient("hold=lic"), "{\"rc\": 1, \"msg\": \"limit exceeded: lic\"}");
        const std::string listing = Limits();
        EXPECT_NE(listing.find(session), std::string::npos) << listing;
        EXPECT_NE(listing.find("\"site\": 1"), std::string::npos) << listing;
        // Not bob's to end.
        EXPECT_EQ(LimitClient("release=" + session),
                  "{\"rc\": 2, \"msg\": \"extlimit release denied\"}");
    }

    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    StartAs("ann");
    if (HasFatalFailure()) return;
    EXPECT_EQ(LimitClient("release=" + session), "{\"rc\": 0, \"msg\": \"extlimit released\"}");
    EXPECT_EQ(LimitClient("release=" + session),
              "{\"rc\": 1, \"msg\": \"extlimit session not found\"}");
    EXPECT_EQ(Checkpoint().find(session), std::string::npos) << Checkpoint();
    const std::string again = LimitClient("hold=lic");
    EXPECT_FALSE(SessionOf(again).empty()) << again;
    const std::string log = engine_.Log();
    EXPECT_NE(log.find("extlimit released: " + session), std::string::npos) << log;
}

}  // namespace
