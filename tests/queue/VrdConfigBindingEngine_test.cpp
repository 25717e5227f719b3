// The configuration binding on the real engine over real sockets: "q=reconfigure" rebinds
// "blade.config", "limits.config" and the dispatch tiers, a refused "blade.config" keeps the
// profiles in force, "dispatchctrl" pauses and resumes tiers, and the queue editor takes its
// wake-cache settings from "UDIWakeCacheParameters".
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/EngineProcess.h"
#include "support/ScratchDir.h"

namespace {

constexpr char kAdminSessionId[] = "5f00-100007f-1";
const std::string kAdminAuth = std::string("&zsid=") + kAdminSessionId;

const char kFirstProfiles[] =
    "{ \"BladeProfiles\": [ { \"ProfileName\": \"first\", \"Provides\": [\"linux\"] } ] }\n";
const char kSecondProfiles[] =
    "{ \"BladeProfiles\": [ { \"ProfileName\": \"second\", \"Provides\": [\"gpu\"] } ] }\n";
const char kRefusedProfiles[] = "{ \"BladeProfiles\": { \"ProfileName\": \"third\" } }\n";

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string BodyOf(const std::string& reply)
{
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

class ConfigBindingEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.SetSettings("  \"DispatchTiers\": {\"default\": {}, \"rush\": {\"priority\": 80}},\n"
                           "  \"UDIWakeCacheParameters\": [7, 3, 9],");
        Write("crews.config",
              "{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n");
        Write("blade.config", kFirstProfiles);
        Write("limits.config", "{ \"Limits\": { \"lic\": { \"SiteMax\": 2 } } }\n");
        ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdminSessionId, "--trace"}))
            << engine.Log();
    }

    void Write(const char* name, const std::string& text)
    {
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine.siteDir() + "/" + name, text)) << name;
    }

    std::string ServedBladeConfig()
    {
        return BodyOf(engine.Exchange(
            "GET /config/blade.config HTTP/1.1\r\nConnection: close\r\n\r\n"));
    }

    // One "dispatchctrl" by the administrator; waits for its audit line.
    void Pause(const std::string& tier, int pause)
    {
        const std::string verb = pause != 0 ? "PAUSE" : "UNPAUSE";
        const std::string line = verb + " tier=" + tier + " dispatching from ada@127.0.0.1";
        const size_t before = Occurrences(engine.Log(), line);
        std::string body;
        EXPECT_EQ(engine.Get("/Zembrel/ctrl?q=dispatchctrl&pause=" + std::to_string(pause) +
                                 "&tier=" + tier + kAdminAuth,
                             &body),
                  200) << body;
        EXPECT_EQ(body, "{\n\"rc\": 0, \"msg\": \"" + verb + " tier=" + tier +
                            " dispatching\"\n}\r\n");
        for (int i = 0; i < 100 && Occurrences(engine.Log(), line) == before; ++i) usleep(50000);
        EXPECT_EQ(Occurrences(engine.Log(), line), before + 1) << engine.Log();
    }

    size_t UnknownTierLines(const std::string& tier)
    {
        return Occurrences(engine.Log(), "unknown tier name in pause request: '" + tier + "'");
    }

    zmtest::EngineProcess engine;
};

TEST_F(ConfigBindingEngine, ReconfigureRebindsProfilesLimitsAndTiers)
{
    EXPECT_EQ(ServedBladeConfig(), kFirstProfiles);
    Pause("late", 1);
    EXPECT_EQ(UnknownTierLines("late"), 1u);

    // New profiles, a limits file without "Limits", and a new tier "late".
    Write("blade.config", kSecondProfiles);
    Write("limits.config", "{ \"Other\": {} }\n");
    std::string settings = zmtest::ScratchDir::read(engine.siteDir() + "/zembrel.config");
    const size_t at = settings.find("\"rush\"");
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, 6, "\"late\"");
    Write("zembrel.config", settings);

    std::string body;
    EXPECT_EQ(engine.Get("/Zembrel/ctrl?q=reconfigure" + kAdminAuth, &body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"OK reloaded\"}\n\r\n");
    EXPECT_EQ(ServedBladeConfig(), kSecondProfiles);
    EXPECT_TRUE(engine.WaitForLog("no 'Limits' entry in limits.config!")) << engine.Log();

    // "late" is a tier now; "rush", no longer configured, is still known (expired).
    Pause("late", 1);
    Pause("late", 0);
    Pause("rush", 1);
    EXPECT_EQ(UnknownTierLines("late"), 1u);
    EXPECT_EQ(UnknownTierLines("rush"), 0u);

    // A refused "blade.config" leaves the profiles in force.
    Write("blade.config", kRefusedProfiles);
    EXPECT_NE(engine.Get("/Zembrel/ctrl?q=reconfigure&file=blade.config" + kAdminAuth, &body), 200)
        << body;
    EXPECT_NE(body.find("blade.config missing 'BladeProfiles' list!"), std::string::npos) << body;
    EXPECT_EQ(ServedBladeConfig(), kSecondProfiles);
    EXPECT_TRUE(engine.Running());
}

TEST_F(ConfigBindingEngine, DispatchctrlPausesAndResumesTiers)
{
    struct Case {
        const char* tier;
        int pause;
    };
    const Case cases[] = {{"rush", 1}, {"rush", 0}, {"default", 1}, {"default", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tier) + " " + std::to_string(c.pause));
        Pause(c.tier, c.pause);
    }
    EXPECT_EQ(UnknownTierLines("rush"), 0u);
    EXPECT_EQ(UnknownTierLines("default"), 0u);

    // The queue editor took its wake-cache settings from the engine's.
    EXPECT_NE(engine.Log().find("udi wake config: [7, 3, 9]"), std::string::npos);

    // An unknown tier only logs; a tier pause needs an administrator.
    Pause("nosuch", 1);
    EXPECT_EQ(UnknownTierLines("nosuch"), 1u);
    std::string body;
    EXPECT_EQ(engine.Get("/Zembrel/ctrl?q=dispatchctrl&pause=1&tier=rush", &body), 403) << body;
}

}  // namespace
