// "/btrack" on the real engine over a real socket: pulses (refused 412 until the blade
// carries the current profile stamp, registered either way), "bcount", "bnames", the blade
// row in the database, nimby changes resolved to the blade's address, and "delist" as
// guest and as administrator.
#include <gtest/gtest.h>

#include <string>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"

namespace {

// An administrator's test session, made at start-up for 127.0.0.1.
constexpr char kAdminSessionId[] = "5f00-100007f-1";

// The blade's name holds both quote characters; its registry key is the name, "/" and
// 127.0.0.1.
constexpr char kBladeParam[] = "hnm=o%27brien%22s";
constexpr char kBladeKeyParam[] = "id=o%27brien%22s%2F127.0.0.1";

std::string Get(const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
}

std::string Pulse(const std::string& stampHeader)
{
    return Get(std::string("/Zembrel/btrack?q=bpulse&") + kBladeParam +
                   "&sa=3,8,5&nCPUs=8&note=starting&bvers=1.0&hboot=1700000000",
               stampHeader);
}

TEST(BladeTrackEngine, PulseCountNamesAndDelist)
{
    zmtest::EngineProcess engine;
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        engine.siteDir() + "/crews.config",
        "{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n"));
    ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdminSessionId}))
        << engine.Log();

    const std::string config = engine.Exchange(Get("/config/blade.config"));
    ASSERT_EQ(zmtest::StatusOf(config), 200) << config;
    const std::string stamp = zmtest::HeaderValue(config, "X-Zembrel-Lmt");
    ASSERT_NE(stamp, "(absent)") << config;

    const std::string admin = std::string("&zsid=") + kAdminSessionId;
    struct Exchange {
        const char* name;
        std::string raw;
        int status;
        const char* body;  // a part of the body
    };
    const Exchange exchanges[] = {
        {"count of none", Get("/Zembrel/btrack?q=bcount"), 200, "\"bladecount\": 0\n}"},
        {"names of none", Get("/Zembrel/btrack?q=bnames"), 200, "\"bladenames\": [\n]\n}"},
        {"pulse without a stamp registers, then refuses", Pulse(""), 412,
         "{ \"rc\": 41201, \"msg\": \"blade profile out of date: o'brien\\\"s\",\n"
         "\"refreshprofile\": 1 }"},
        {"pulse with a stale stamp", Pulse("X-Zembrel-Blade: 12\r\n"), 412,
         "\"refreshprofile\": 1"},
        {"pulse with the current stamp", Pulse("X-Zembrel-Blade: " + stamp + "\r\n"), 200,
         "{\"rc\": 0}"},
        {"count of one", Get("/Zembrel/btrack?q=bcount"), 200, "\"bladecount\": 1\n}"},
        {"names escaped", Get("/Zembrel/btrack?q=bnames"), 200,
         "\"bladenames\": [\n \"o'brien\\\"s\"\n]\n}"},
        // A nimby change for a registered blade goes on to "asyncAction" with its profile
        // and address, where a guest is refused; an unknown blade is refused at once.
        {"nimby of a registered blade reaches the blade-side actions",
         Get("/Zembrel/ctrl?q=battribute&nimby=1&b=o%27brien%22s%2F127.0.0.1:9005"), 200,
         "{\"rc\": 44, \"msg\": \"request denied by profile \"}"},
        {"nimby of an unknown blade",
         Get("/Zembrel/ctrl?q=battribute&nimby=1&b=nosuch%2F127.0.0.2"), 400,
         "nosuch/127.0.0.2 - no such blade registered"},
        {"unknown query", Get("/Zembrel/btrack?q=bogus"), 400,
         "{\"rc\": 9, \"msg\": \"unknown BladeInfo request\"}"},
        {"delist without an id", Get("/Zembrel/btrack?q=delist" + admin), 400,
         "{\"rc\": 41, \"msg\": \"delist id not provided\"}"},
        {"delist by a guest", Get(std::string("/Zembrel/btrack?q=delist&") + kBladeKeyParam), 403,
         "Zembrel permission denied for: blade delist"},
        {"count after the refusal", Get("/Zembrel/btrack?q=bcount"), 200, "\"bladecount\": 1\n}"},
        {"delist by an administrator",
         Get(std::string("/Zembrel/btrack?q=delist&") + kBladeKeyParam + admin), 200,
         "{\"rc\": 0, \"msg\": \"OK\", \"dbrc\": 0}"},
        {"count after delisting", Get("/Zembrel/btrack?q=bcount"), 200, "\"bladecount\": 0\n}"},
        {"delist again: database only",
         Get(std::string("/Zembrel/btrack?q=delist&") + kBladeKeyParam + admin), 404,
         "{\"rc\": 41, \"msg\": \"(db only)\"}"},
    };
    std::string rows;
    for (const Exchange& e : exchanges) {
        const std::string reply = engine.Exchange(e.raw);
        EXPECT_EQ(zmtest::StatusOf(reply), e.status) << e.name << "\n" << reply;
        EXPECT_NE(zmtest::BodyOf(reply).find(e.body), std::string::npos) << e.name << "\n"
                                                                         << reply;
        if (std::string(e.name) == "count of one") {
            // The first pulse was written at once.
            ASSERT_EQ(engine.Psql("SELECT name || '|' || ipaddr || '|' || numslots || '|' || "
                                  "numcpu || '|' || status || '|' || version || '|' || "
                                  "EXTRACT(EPOCH FROM boottime)::bigint FROM ONLY blade",
                                  rows),
                      0)
                << rows;
            EXPECT_EQ(rows, "o'brien\"s|127.0.0.1|8|8|starting|1.0|1700000000\n");
        }
    }
    ASSERT_EQ(engine.Psql("SELECT count(*) || ',' || (SELECT count(*) FROM blade_archive) "
                          "FROM ONLY blade",
                          rows),
              0)
        << rows;
    EXPECT_EQ(rows, "0,1\n");
    EXPECT_TRUE(engine.WaitForLog("delist prior blade info: o'brien\"s/127.0.0.1 by ada@"))
        << engine.Log();
}

}  // namespace
