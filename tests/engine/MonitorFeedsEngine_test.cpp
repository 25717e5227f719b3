// Long polls on the real engine: a subscribe is held until a spooled job or a queue action
// answers it with its entries; the refusals of an incomplete subscribe.
#include <gtest/gtest.h>


#include <memory>
#include <string>

#include "foundation/ZmSystem.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/LongPoll.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, a plain login

// One subtask with one command, so a single spool yields a single job id for the test to follow.
const char kJob[] =
    "{\"title\": \"shots\", \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]}]}\n";

using HeldClient = zmtest::LongPoll;

// Each test gets its own engine process: the fixture writes the configuration, starts the engine
// and lets the tests reach it over HTTP. LongPoll clients keep a subscribe open while other
// requests change the queue.
class MonitorFeedsEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A root run needs the unprivileged account. Where it does not exist the test is skipped,
        // which leaves the run green instead of failing it over the machine's setup.
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        // Written before Start, so that the logins are in place when the engine comes up.
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }\n"));
        ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine_.Log();
    }

    // The query goes into the target as it is, so a caller must percent-encode what needs it.
    std::string Subscription(const std::string& query) const
    {
        return "/Zembrel/monitor?q=subscribe&zsid=" + std::string(kSessionId) + "&" + query;
    }

    zmtest::EngineProcess engine_;
};

TEST_F(MonitorFeedsEngine, SubscribeIsHeldUntilAJobChanges)
{
    // The start-up notices answer the first subscribes; once they are out one waits.
    std::unique_ptr<HeldClient> held;
    std::string early = "none yet";
    // An answered poll is used up, so each round opens a fresh one. The loop stops at the first
    // poll that stays silent for its whole read, or after ten answered rounds.
    for (int i = 0; i < 10 && !early.empty(); ++i) {
        held = std::make_unique<HeldClient>(engine_.port(), Subscription("jids=0"));
        ASSERT_TRUE(held->ok());
        early = held->ReadFor(1000);
    }
    // Tells the two ways out of the loop apart: after ten answered rounds early still holds the
    // last reply.
    ASSERT_EQ(early, "") << "a subscribe without entries waits";
    HeldClient& first = *held;

    const std::string reply = engine_.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1", kJob, "application/json"));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    const std::string spooled = first.ReadFor(10000);
    EXPECT_EQ(StatusOf(spooled), 200) << spooled;
    const std::string body = BodyOf(spooled);
    // rfind with position 0 can match at the very start alone, so this is a prefix test that does
    // not search the rest of the body.
    EXPECT_EQ(body.rfind("{\n\"mbox\": [\n  [\"j\", \"", 0), 0u) << body;
    // The commas around the id keep a longer number that contains it, such as 14 for job 4, from
    // matching.
    EXPECT_NE(body.find("\"," + jid + ",\"tess\", "), std::string::npos) << body;
    EXPECT_NE(body.find("\n],\n\"trigger\": \"updates\"\n}"), std::string::npos) << body;
    // Waits until the job is loaded before the second subscribe, whose check for silence needs the
    // job's loading to be over.
    ASSERT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for tess")) << engine_.Log();

    // A queue action on the job reaches a subscriber of that job.
    HeldClient second(engine_.port(), Subscription("jids=" + jid));
    ASSERT_TRUE(second.ok());
    // Shows that the second poll is really held. An entry already waiting would answer here, and
    // the later read would then say nothing about the interrupt.
    EXPECT_EQ(second.ReadFor(500), "") << "nothing pending for the job";
    std::string body2;
    EXPECT_EQ(engine_.Get("/Zembrel/queue?q=jinterrupt&jid=" + jid + "&zsid=" + kSessionId,
                          &body2),
              200)
        << body2;
    const std::string answered = second.ReadFor(10000);
    EXPECT_EQ(StatusOf(answered), 200) << answered << engine_.Log();
    EXPECT_NE(BodyOf(answered).find("," + jid + ","), std::string::npos) << answered;
}

TEST_F(MonitorFeedsEngine, IncompleteSubscribes)
{
    struct Case {
        std::string path;
        const char* message;
    };
    // The first row has a session but no jids, the second has jids but no session, so each refusal
    // has a single cause.
    const Case cases[] = {
        {Subscription("stats=0"), "incomplete subscribe (mailbox) request, no jids"},
        {"/Zembrel/monitor?q=subscribe&jids=4", "incomplete subscribe, no mailbox login name"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        std::string body;
        EXPECT_EQ(engine_.Get(k.path, &body), 400);
        // Compares the whole body with its closing line ends, so text added before or after the
        // message fails too.
        EXPECT_EQ(body, std::string("{\"rc\": 400, \"msg\": \"") + k.message + "\"}\n\r\n");
    }
}

}  // namespace
