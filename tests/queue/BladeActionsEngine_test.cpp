// Nimby changes through the real engine: "battribute" on "/ctrl", resolved by the blade
// registry and passed on by "asyncAction" to test blades on loopback whose control ports
// answer, answer 500, or refuse. The caller gets rc 0 "ok", 1 or 44; the blade that answered
// sends the new value from then on.
#include <gtest/gtest.h>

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
                 const zmtest::ScratchDir& dir)
    {
        TestBladeOptions o;
        o.port = enginePort;
        o.name = name;
        o.logDir = dir.path();
        o.eventLog = dir.file(name + ".events");
        o.listenPort = 0;
        o.control = mode;
        o.waitSecs = 0.2;
        o.pulseSecs = 0.3;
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
    std::string names;
    for (int i = 0; i < 200; ++i) {
        names = zmtest::BodyOf(engine.Exchange(Get("/Zembrel/btrack?q=bnames")));
        if (names.find("bl-on") != std::string::npos && names.find("bl-500") != std::string::npos &&
            names.find("bl-off") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(names.find("bl-off"), std::string::npos) << names << engine.Log();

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
    EXPECT_TRUE(engine.Running());
}

}  // namespace
