// Site menus through the real engine: a logged-in user runs an entry of the site's
// "menus.config", whose program gets its arguments byte for byte and runs in the site
// configuration directory; the crews of the site's "crews.config" refuse others.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::StatusOf;

// SetUp ties each id to its login through --testsession, and a request that carries the id as zsid
// acts as that user; without zsid it is a guest.
constexpr char kAdaSession[] = "5f00-100007f-1";  // administrator
constexpr char kBobSession[] = "5f00-100007f-2";

// Each argument framed, after the working directory.
const char kScript[] =
    "#!/bin/sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "pwd -P\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

// A raw string, so the backslashes reach the file and are undone by the JSON parser: q\"uo\\te
// arrives at the script as q"uo\te, and \n and \t as a real newline and tab. The comma after the
// entry is part of the test text too.
const char kMenus[] = R"({
    "tools": [
        {"title": "show args", "crews": ["Administrators"],
         "exec": ["./menu-args", "two words", "q\"uo\\te", "new\nline", "tab\there", "'s'"]},
    ],
})";

class SiteMenusEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZM_SKIP_WITHOUT_TEST_USER();
        ASSERT_TRUE(engine.SetCrewsConfig(
            "{ \"Crews\": { \"ValidLogins\": [\"ada\", \"bob\"], "
            "\"Administrators\": [\"ada\"] } }\n"));
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine.siteDir() + "/menus.config", kMenus));
        const std::string script = engine.siteDir() + "/menu-args";
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(script, kScript));
        // The entry names "./menu-args" directly, so the file needs its execute bits, and the
        // relative path resolves just because the program starts in the site directory.
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdaSession,
                                  std::string("--testsession=bob@") + kBobSession}))
            << engine.Log();
    }

    std::string Menu(const std::string& query) const
    {
        return engine.Exchange("GET /Zembrel/menu?" + query +
                               " HTTP/1.1\r\nConnection: close\r\n\r\n");
    }

    zmtest::EngineProcess engine;
};

// A denied crew and an unknown title still answer 200, so the body is what tells a refusal from a
// run. Bob is a valid login outside "Administrators", which separates the crew check from the
// login check.
TEST_F(SiteMenusEngine, RefusalsUseTheSiteFiles)
{
    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"guest", "id=tools:show%20args", 424, "{\"rc\": 1, \"msg\": \"missing login\"}"},
        {"not in the crew", std::string("id=tools:show%20args&zsid=") + kBobSession, 200,
         "requested menu denied by crew access"},
        {"unknown title", std::string("id=tools:other&zsid=") + kAdaSession, 200,
         "requested menu title not found"},
    };
    for (const Case& c : cases) {
        const std::string reply = Menu(c.query);
        EXPECT_EQ(StatusOf(reply), c.status) << c.name << "\n" << reply;
        EXPECT_EQ(BodyOf(reply), c.body) << c.name;
    }
    EXPECT_TRUE(engine.WaitForLog("menu 'show args' denied bob by crews")) << engine.Log();
}

TEST_F(SiteMenusEngine, RunsTheEntryInTheSiteDirectory)
{
    const std::string reply = Menu(std::string("id=tools:show%20args&zsid=") + kAdaSession);
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_EQ(zmtest::HeaderValue(reply, "Content-Type"), "text/plain") << reply;
    char resolved[PATH_MAX];
    // The script prints its directory with pwd -P, which resolves symbolic links, so the expected
    // path has to be resolved the same way.
    ASSERT_NE(realpath(engine.siteDir().c_str(), resolved), nullptr);
    // The script ends every argument with a newline, yet the expected body has none after ['s'].
    EXPECT_EQ(BodyOf(reply), std::string(resolved) +
                                 "\n[two words]\n[q\"uo\\te]\n[new\nline]\n[tab\there]\n['s']")
        << reply;
}

}  // namespace
