// The periodic command validation on the real engine: a blade that went silent while running
// a command no longer vouches for it, so the engine ends that command with -222; the command
// of a blade that keeps pulsing stays active. Takes one to four minutes: the shortest
// validation interval is 60 seconds, and commands are checked only once they have run longer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BladeThread.h"
#include "foundation/ZmSystem.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using testblade::TestBladeOptions;

// Two one-command tasks that run far longer than the test.
constexpr char kLongJob[] =
    R"({"title": "long", "subtasks": [
        {"title": "one", "cmds": [{"argv": ["/bin/sleep", "900"], "service": "linux"}]},
        {"title": "two", "cmds": [{"argv": ["/bin/sleep", "900"], "service": "linux"}]}]})";

// A blade of one slot with real commands; destroying it kills them unreported.
std::unique_ptr<testblade::BladeThread> StartBlade(int enginePort, const std::string& name,
                                                  const std::string& dir)
{
    TestBladeOptions o;
    o.port = enginePort;
    o.name = name;
    o.slots = 1;
    o.logDir = dir;
    o.eventLog = dir + "/events.log";
    o.listenPort = 0;
    o.waitSecs = 0.2;
    o.pulseSecs = 2;
    return std::make_unique<testblade::BladeThread>(o);
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(ValidationEngine, SilentBladesCommandEndsLostOthersStay)
{
    if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
        GTEST_SKIP() << zmtest::kMissingTestUser;
    zmtest::EngineProcess engine;
    engine.SetSettings("  \"timerActiveTaskValidation\": 60,\n  \"CmdAutoRetryAttempts\": 0");
    ASSERT_TRUE(engine.Start()) << engine.Log();
    zmtest::ScratchDir dirA("bladeA"), dirB("bladeB");

    const std::string reply = engine.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1", kLongJob, "application/json"));
    const std::string jid = zmtest::JidOf(zmtest::BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;

    auto sql = [&](const std::string& text) {
        std::string out;
        EXPECT_EQ(engine.Psql(text, out), 0) << out;
        return Trimmed(out);
    };
    // The command a blade runs, by its name in the invocation rows.
    auto cmdOn = [&](const char* blade) {
        return sql("SELECT cid FROM ONLY invocation JOIN blade USING (bladeid) WHERE jid=" + jid +
                   " AND name='" + blade + "' AND stoptime IS NULL");
    };
    auto stateOf = [&](const std::string& cid) {
        return sql("SELECT state FROM ONLY command WHERE jid=" + jid + " AND cid=" + cid);
    };
    auto silent = StartBlade(engine.port(), "bladeA", dirA.path());
    auto pulsing = StartBlade(engine.port(), "bladeB", dirB.path());
    ASSERT_TRUE(testblade::WaitUntil([&] { return !cmdOn("bladeA").empty() && !cmdOn("bladeB").empty(); }, 30))
        << engine.Log();
    const std::string lost = cmdOn("bladeA"), kept = cmdOn("bladeB");
    silent.reset();  // its command dies unreported, its pulses stop

    EXPECT_TRUE(testblade::WaitUntil([&] { return stateOf(lost) == "error"; }, 240)) << engine.Log();
    EXPECT_EQ(sql("SELECT exitcode FROM ONLY command WHERE jid=" + jid + " AND cid=" + lost),
              "222");
    EXPECT_EQ(stateOf(kept), "active");
    EXPECT_EQ(pulsing->busy(), 1u);
}

}  // namespace
