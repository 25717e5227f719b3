// The test blade against the real engine over loopback: it reads the engine's own
// "blade.config" reply (stamp, profiles) and keeps asking, without failing, while "/task" and
// "/btrack" are not served yet.
#include <gtest/gtest.h>

#include "TestBladeFarm.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"

namespace testblade {
namespace {

TEST(TestBladeEngine, TakesStampAndProfileFromEngine)
{
    zmtest::EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const std::string reply =
        engine.Exchange("GET /Zembrel/config?blade.config HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string name = "\r\nX-Zembrel-Lmt: ";
    const size_t at = reply.find(name);
    ASSERT_NE(at, std::string::npos) << reply;
    const size_t from = at + name.size();
    const std::string lmt = reply.substr(from, reply.find("\r\n", from) - from);

    zmtest::ScratchDir dir("testblade");
    TestBladeOptions o;
    o.port = engine.port();
    o.name = "engine-blade";
    o.logDir = dir.path();
    o.listenPort = 0;
    o.waitSecs = 0.1;
    o.pulseSecs = 0.2;
    o.duration = 2;  // the fetch and a few pulses and polls take well under this
    TestBladeFarm farm(o);
    ASSERT_EQ(farm.Run(), 0);

    EXPECT_EQ(farm.Blade(0).Stamp(), lmt);
    EXPECT_EQ(farm.Blade(0).Profile(), "Default");
    EXPECT_EQ(farm.Blade(0).RunningCount(), 0u);
    EXPECT_TRUE(engine.Running());
}

}  // namespace
}  // namespace testblade
