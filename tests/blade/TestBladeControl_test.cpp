// The test blade's control interface: what each control request does and answers, the
// answers over a real loopback port in each mode, and a blade's next requests after a wake,
// a nimby change and a sweep.
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZmSocket.h"
#include "support/ScratchDir.h"
#include "TestBlade.h"
#include "TestBladeControl.h"
#include "TestBladeDriver.h"
#include "TestBladeHttp.h"

namespace testblade {
namespace {

// Records what it was asked; "runs" the commands of job 9 with the ids in `running`.
class RecordingBlade : public ControlActions {
public:
    void Wake() override { Add("wake"); }
    void SetNimby(const std::string& value) override { Add("nimby=" + value); }
    int Sweep(unsigned long long jid, const std::string& cids) override
    {
        Add("sweep " + std::to_string(jid) + " " + cids);
        int named = 0;
        for (const std::string& cid : running) {
            if (jid == 9 && ("," + cids + ",").find("," + cid) != std::string::npos) ++named;
        }
        return named;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }

    std::vector<std::string> running = {"6"};

private:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

TEST(TestBladeControl, Requests)
{
    struct Case {
        const char* name;
        const char* target;
        int status;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"wake", "/blade/ctrl?wake=1", 200, {"wake"}},
        {"nimby with the profile stamp", "/blade/ctrl?nimby=ann%2Cbob&pv=12", 200,
         {"nimby=ann,bob"}},
        {"nimby cleared", "/blade/ctrl?nimby=&pv=12", 200, {"nimby="}},
        {"another control request", "/blade/ctrl?bogus=1", 200, {}},
        {"sweep of a running command by cids",
         "/blade/jdelete?reqby=ann&owner=ann&jid=9&cids=5.2,6.1&cid=5,6", 200,
         {"sweep 9 5.2,6.1"}},
        {"sweep by cid alone", "/blade/jdelete?reqby=ann&owner=ann&jid=9&cid=5,6", 200,
         {"sweep 9 5,6"}},
        {"sweep of commands it does not run", "/blade/jdelete?jid=9&cids=7.1&cid=7", 404,
         {"sweep 9 7.1"}},
        {"sweep of another job", "/blade/jdelete?jid=8&cids=6.1&cid=6", 404, {"sweep 8 6.1"}},
        {"sweep without a job", "/blade/jdelete?cids=6.1&cid=6", 404, {}},
        {"sweep without commands", "/blade/jdelete?jid=9", 404, {}},
        {"another path", "/blade/status?printenv=1", 404, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBlade blade;
        EXPECT_EQ(AnswerControl(c.target, blade).status, c.status);
        EXPECT_EQ(blade.Calls(), c.calls);
    }
}

// A refused connection fails the fetch's poll.
constexpr int kRefused = kZmSockPollError;

// Through a real port, as the engine calls it: the statuses of each mode.
TEST(TestBladeControl, PortModes)
{
    struct Case {
        const char* name;
        ControlMode mode;
        const char* path;
        int rc;                          // of the fetch
        std::vector<std::string> calls;  // made on the blade
    };
    const Case cases[] = {
        {"answers", ControlMode::Answer, "/blade/ctrl?wake=1", 0, {"wake"}},
        {"a sweep of nothing it runs", ControlMode::Answer, "/blade/jdelete?jid=9&cids=3.1", 404,
         {"sweep 9 3.1"}},
        {"answers 500 and does nothing", ControlMode::Fail500, "/blade/ctrl?wake=1", 500, {}},
        {"refuses connections", ControlMode::NotListening, "/blade/ctrl?wake=1", kRefused, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBlade blade;
        TestBladeControlServer server(blade, c.mode);
        ASSERT_TRUE(server.ok());
        std::string reply;
        EXPECT_EQ(zmHttpFetchURL(server.Address().c_str(), 0, c.path, reply), c.rc) << reply;
        EXPECT_EQ(blade.Calls(), c.calls);
        const std::vector<std::string> seen = server.Targets();
        EXPECT_EQ(seen.size(), c.mode == ControlMode::NotListening ? 0u : 1u);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0], c.path);
        }
    }
}

// A wake ends the wait at once; a nimby value goes out with the next requests; a swept
// command reports its exit with the signal code and "swept=1", real or simulated.
TEST(TestBladeControl, BladeAfterControlRequests)
{
    for (const bool simulated : {false, true}) {
        SCOPED_TRACE(simulated ? "simulated" : "real command");
        zmtest::ScratchDir dir("testbladectl");
        TestBladeOptions o;
        o.logDir = dir.path();
        o.listenPort = 0;
        o.waitSecs = 60;
        o.runMin = o.runMax = 30;
        TestBlade blade(o, "blade-c", simulated, nullptr, 1);
        const double t0 = 1000;
        blade.Tick(t0);
        BringToWait(blade, t0);
        EXPECT_TRUE(Next(blade, Channel::Work, t0 + 1).none) << "still waiting";

        blade.SetNimby("ann");
        blade.Wake();
        const Sent ask = Next(blade, Channel::Work, t0 + 1);
        EXPECT_EQ(ask.Q("q"), "nextcmd");
        EXPECT_EQ(ask.Q("nimby"), "ann");
        blade.OnReply(Channel::Work, true, Answer(200, Dispatch("[\"sleep\", \"30\"]")), t0 + 1);
        ASSERT_EQ(blade.RunningCount(), 1u);

        EXPECT_EQ(blade.Sweep(9, "5.2,6.1"), 1);
        const Sent report = NextReport(blade, t0 + 2);
        EXPECT_EQ(report.Q("q"), "exitcode");
        EXPECT_EQ(report.Q("cid"), "6");
        EXPECT_EQ(report.Q("rc"), std::to_string(-SIGTERM));
        EXPECT_EQ(report.Q("swept"), "1");
        EXPECT_EQ(blade.Sweep(9, "6.1"), 0) << "no longer runs";

        blade.SetNimby("");
        blade.Wake();
        EXPECT_EQ(Next(blade, Channel::Work, t0 + 3).Q("nimby"), "(absent)");
    }
}

}  // namespace
}  // namespace testblade
