// Blade-side actions through the real engine, to test blades on loopback. Nimby changes:
// "battribute" on "/ctrl", resolved by the blade registry and passed on by "asyncAction" to
// blades whose control ports answer, answer 500, or refuse; the caller gets rc 0 "ok", 1 or
// 44, and the blade that answered sends the new value from then on. Wakes: an idle blade
// that would wait a minute before asking again takes new work at once. Sweeps: deleting a
// job whose command runs on a blade kills it there, or, with "ZEMBREL_NO_SWEEP" set, ends
// it in the engine with -222 while the blade is left alone.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestBladeFarm.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"

namespace {

using testblade::ControlMode;
using testblade::TestBladeFarm;
using testblade::TestBladeOptions;

// A test session for 127.0.0.1, made at start-up, of the one login that may change nimby.
constexpr char kSessionId[] = "5f00-100007f-1";

// One test blade with real commands, on a thread of its own until Stop.
struct RunningBlade {
    RunningBlade(int enginePort, const std::string& name, ControlMode mode,
                 const zmtest::ScratchDir& dir, double waitSecs = 0.2)
    {
        TestBladeOptions o;
        o.port = enginePort;
        o.name = name;
        o.logDir = dir.path();
        o.eventLog = dir.file(name + ".events");
        o.listenPort = 0;
        o.control = mode;
        o.waitSecs = waitSecs;
        o.pulseSecs = waitSecs + 0.1;
        farm = std::make_unique<TestBladeFarm>(o);
        thread = std::thread([this] { farm->Run(); });
    }
    void Stop()
    {
        farm->Stop();
        if (thread.joinable()) thread.join();
    }
    ~RunningBlade() { Stop(); }

    std::unique_ptr<TestBladeFarm> farm;
    std::thread thread;
};

std::string Get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
}

// Waits until the blade registry names every one of names; false when it does not in time.
bool WaitForBlades(const zmtest::EngineProcess& engine, const std::vector<std::string>& names)
{
    for (int i = 0; i < 200; ++i) {
        const std::string listed = zmtest::BodyOf(engine.Exchange(Get("/Zembrel/btrack?q=bnames")));
        bool all = true;
        for (const std::string& name : names) all = all && listed.find(name) != std::string::npos;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until the registry holds blade's profile: a blade is listed from its first request,
// and names its profile only in the requests after it has fetched its configuration. A nimby
// ask without a login is refused, and the refusal names the profile the registry holds.
bool WaitForProfile(const zmtest::EngineProcess& engine, const std::string& blade,
                    const std::string& profile)
{
    const std::string ask = "/Zembrel/ctrl?q=battribute&nimby=&b=" + blade + "%2F127.0.0.1";
    const std::string refusal = "request denied by profile " + profile + "\"";
    for (int i = 0; i < 200; ++i) {
        if (zmtest::BodyOf(engine.Exchange(Get(ask))).find(refusal) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(BladeActionsEngine, NimbyThroughTheRegistry)
{
    zmtest::EngineProcess engine;
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        engine.siteDir() + "/crews.config",
        "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }\n"));
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        engine.siteDir() + "/blade.config",
        "{ \"BladeProfiles\": [ { \"ProfileName\": \"render\", \"Provides\": [\"linux\"],"
        " \"Access\": { \"Crews\": [\"*\"], \"NimbyCrews\": [\"tess\"] } } ] }\n"));
    ASSERT_TRUE(engine.Start({std::string("--testsession=tess@") + kSessionId}))
        << engine.Log();

    zmtest::ScratchDir dir("bladeactions");
    RunningBlade answering(engine.port(), "bl-on", ControlMode::Answer, dir);
    RunningBlade failing(engine.port(), "bl-500", ControlMode::Fail500, dir);
    RunningBlade refusing(engine.port(), "bl-off", ControlMode::NotListening, dir);
    ASSERT_TRUE(WaitForBlades(engine, {"bl-on", "bl-500", "bl-off"})) << engine.Log();
    for (const char* blade : {"bl-on", "bl-500", "bl-off"})
        ASSERT_TRUE(WaitForProfile(engine, blade, "render")) << blade << "\n" << engine.Log();

    const std::string tess = std::string("&zsid=") + kSessionId;
    struct Case {
        const char* name;
        std::string target;
        std::string body;  // the start of the reply's body
    };
    const Case cases[] = {
        {"a blade that answers", "/Zembrel/ctrl?q=battribute&nimby=ann&b=bl-on%2F127.0.0.1" + tess,
         "{\"rc\": 0, \"msg\": \"ok\"}"},
        {"a blade that answers 500",
         "/Zembrel/ctrl?q=battribute&nimby=ann&b=bl-500%2F127.0.0.1" + tess,
         "{\"rc\": 1, \"msg\": \"control failure\\n, http to blade failed\"}"},
        {"a blade that refuses", "/Zembrel/ctrl?q=battribute&nimby=ann&b=bl-off%2F127.0.0.1" + tess,
         "{\"rc\": 1, \"msg\": \""},
        {"a caller outside \"NimbyCrews\"", "/Zembrel/ctrl?q=battribute&nimby=bob&b=bl-on%2F127.0.0.1",
         "{\"rc\": 44, \"msg\": \"request denied by profile render\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = engine.Exchange(Get(c.target));
        EXPECT_EQ(zmtest::StatusOf(reply), 200) << reply;
        EXPECT_EQ(zmtest::BodyOf(reply).compare(0, c.body.size(), c.body), 0) << reply;
    }
    EXPECT_TRUE(engine.WaitForLog("rc=0 ok, reqd by tess@127.0.0.1")) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("(render), rc=44 request denied by profile , reqd by unknown@"))
        << engine.Log();

    answering.Stop();
    failing.Stop();
    EXPECT_EQ(answering.farm->Blade(0).Nimby(), "ann");
    EXPECT_EQ(failing.farm->Blade(0).Nimby(), "") << "a blade answering 500 does nothing";
    refusing.Stop();
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

// Refused once for an empty queue, the blade waits 60 s; the job spooled meanwhile wakes it.
TEST(BladeActionsEngine, WakeReachesAnIdleBlade)
{
    zmtest::EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    zmtest::ScratchDir dir("bladewake");
    RunningBlade idle(engine.port(), "bl-idle", ControlMode::Answer, dir, 60);
    ASSERT_TRUE(WaitForBlades(engine, {"bl-idle"})) << engine.Log();
    // Past its first refusal, and past the wake cache's first round after the start.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ(zmtest::ScratchDir::read(dir.file("bl-idle.events")), "");

    const std::string job =
        "{\"title\": \"wake\", \"subtasks\": [{\"title\": \"one\", \"cmds\": "
        "[{\"argv\": [\"/bin/sleep\", \"0.1\"], \"service\": \"linux\"}]}]}\n";
    const std::string reply = engine.Exchange(
        zmtest::PostRequest("/Zembrel/spool?jobOwner=tess&blocking=1", job, "application/json"));
    ASSERT_EQ(zmtest::StatusOf(reply), 200) << reply;
    bool started = false;
    for (int i = 0; i < 150 && !started; ++i) {
        started = zmtest::ScratchDir::read(dir.file("bl-idle.events")).find("start") !=
                  std::string::npos;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(started) << "no command within 15 s\n" << engine.Log();
    idle.Stop();
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

// The job's id in the spool reply's body, empty when refused.
std::string SpoolSleeper(const zmtest::EngineProcess& engine)
{
    const std::string job =
        "{\"title\": \"long\", \"subtasks\": [{\"title\": \"Sleep\", \"cmds\": "
        "[{\"argv\": [\"/bin/sleep\", \"30\"], \"service\": \"linux\"}]}]}\n";
    const std::string reply = engine.Exchange(
        zmtest::PostRequest("/Zembrel/spool?jobOwner=tess&blocking=1", job, "application/json"));
    EXPECT_EQ(zmtest::StatusOf(reply), 200) << reply;
    return zmtest::JidOf(zmtest::BodyOf(reply));
}

// True once text shows up in the file within secs.
bool FileShows(const std::string& path, const std::string& text, int secs)
{
    for (int i = 0; i < secs * 10; ++i) {
        if (zmtest::ScratchDir::read(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(BladeActionsEngine, DeletedRunningJobIsSwept)
{
    struct Case {
        const char* name;
        const char* noSweep;  // "ZEMBREL_NO_SWEEP" of the engine; null: unset
        bool killed;          // by the blade; else ended by the engine with -222
    };
    const Case cases[] = {
        {"sweeping", nullptr, true},
        {"no-sweep mode", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noSweep != nullptr)
            setenv("ZEMBREL_NO_SWEEP", c.noSweep, 1);
        else
            unsetenv("ZEMBREL_NO_SWEEP");
        zmtest::EngineProcess engine;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine.siteDir() + "/crews.config",
                                                  "{ \"Crews\": { \"ValidLogins\": [\"tess\"] } }\n"));
        ASSERT_TRUE(engine.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine.Log();
        unsetenv("ZEMBREL_NO_SWEEP");
        zmtest::ScratchDir dir("bladesweep");
        RunningBlade blade(engine.port(), "bl-sweep", ControlMode::Answer, dir);
        const std::string events = dir.file("bl-sweep.events");
        const std::string jid = SpoolSleeper(engine);
        ASSERT_FALSE(jid.empty());
        ASSERT_TRUE(FileShows(events, " start " + jid + ".1.", 15)) << engine.Log();

        std::string body;
        EXPECT_EQ(engine.Get("/Zembrel/queue?q=jdelete&jid=" + jid + "&zsid=" + kSessionId, &body),
                  200)
            << body;
        std::string archived;
        for (int i = 0; i < 150 && archived != "tess\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            engine.Psql("SELECT deleteblame FROM ONLY job_archive WHERE jid = " + jid, archived);
        }
        EXPECT_EQ(archived, "tess\n") << "retired once its command ended\n" << engine.Log();
        if (c.killed) {
            EXPECT_TRUE(FileShows(events, " end " + jid + ".1.1 rc=-15", 5)) << engine.Log();
        } else {
            EXPECT_TRUE(engine.WaitForLog("no-sweep mode, skip 127.0.0.1:")) << engine.Log();
            EXPECT_EQ(zmtest::ScratchDir::read(events).find(" end "), std::string::npos)
                << "the blade was left alone";
        }
        blade.Stop();
        EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    }
}

}  // namespace
