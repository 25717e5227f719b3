// The dashboard's login page code in a real browser: headless Chromium loads a harness page
// from the real engine, which hands a login and password to login.js; the page must show
// the session id, the crews and the verified session.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/Chromium.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/SiteValidatorScript.h"
#include "support/TestUser.h"

namespace {

using zmtest::EngineProcess;
using zmtest::ScratchDir;

std::string HarnessPage(const std::string& login, const std::string& password)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>login harness</title>\n"
           "<script src=\"login.js\"></script></head>\n<body>\n"
           "<dl><dd id=\"status\"></dd><dd id=\"user\"></dd><dd id=\"zsid\"></dd>"
           "<dd id=\"crews\"></dd><dd id=\"access\"></dd><dd id=\"session\"></dd></dl>\n"
           "<script>zmLogin(" + ("\"" + login + "\"") + ", " + ("\"" + password + "\"") +
           ");</script>\n</body></html>\n";
}

// Returns the text between the element's ">" and the next "<". The id must be the tag's last
// attribute, and it goes into the pattern unescaped, so pass plain letters. A missing element and
// an empty one both give "".
std::string Field(const std::string& dom, const std::string& id)
{
    std::smatch m;
    return std::regex_search(dom, m, std::regex("id=\"" + id + "\">([^<]*)<")) ? m[1].str() : "";
}

struct Road {
    const char* name;
    bool pam;  // "internal:PAM" with the PAM test account, else the validator script
};

TEST(LoginBrowser, ChromiumLogsInThroughThePage)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    const std::string chromium = zmtest::findChromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium: install the Debian package \"chromium\" (scripts/setup "
                        "does) or point ZM_CHROMIUM at a Chromium binary";
    const Road roads[] = {{"PAM", true}, {"site validator, a UTF-8 password", false}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const zmtest::PamTestUser& pam = zmtest::PamTestAccount();
        // A plain "continue", not GTEST_SKIP, which would leave the test before the validator road
        // has had its turn.
        if (road.pam && !pam.ok) {
            printf("skipped the PAM road: %s\n", zmtest::kMissingPamTestUser);
            continue;
        }
        const std::string login = road.pam ? pam.name : "ann";
        // A JavaScript string: the validator's password written with an escape.
        const std::string password = road.pam ? pam.password : "s3cr\\u00e9t";

        // Each road gets its own engine, since the password validator is part of the configuration
        // written before the start.
        EngineProcess engine;
        ScratchDir dashboard("zmloginpage");
        // Lets accounts other than the owner of the scratch directory enter and list it.
        chmod(dashboard.path().c_str(), 0755);
        // The page names "login.js" without a path, so the script from the source tree has to lie
        // beside harness.html.
        dashboard.write("login.js",
                        ScratchDir::read(std::string(ZM_TEST_TREE) + "/lib/website/login.js"));
        dashboard.write("harness.html", HarnessPage(login, password));
        std::string validator = "internal:PAM";
        if (!road.pam) {
            validator = engine.siteDir() + "/check-password";
            ASSERT_TRUE(ScratchDir::writeFile(
                validator, zmtest::SiteValidatorScript("\"ann\": \"s3cr\\u00e9t\".encode()")));
            chmod(validator.c_str(), 0755);
        }
        ASSERT_TRUE(engine.SetCrewsConfig(
            "{ \"SitePasswordValidator\": \"" + validator + "\", \"Crews\": { \"ValidLogins\": [\"" +
                login + "\"], \"Wranglers\": [\"" + login + "\"] } }\n"));
        engine.SetSettings("\"ZembrelDashboardDirectory\": \"" + dashboard.path() + "\"");
        ASSERT_TRUE(engine.Start()) << engine.Log();

        ScratchDir scratch("zmloginbrowser");
        const std::string url =
            "http://127.0.0.1:" + std::to_string(engine.port()) + "/harness.html";
        const std::string dom = scratch.file("dom.html"), err = scratch.file("dom.err");
        // The dump is taken after the page has had up to 20000 ms of virtual time. Without that
        // budget the DOM could be printed before the replies to the login had filled the fields.
        int rc = zmtest::runChromium(chromium, scratch,
                                     {"--virtual-time-budget=20000", "--dump-dom", url}, dom, err);
        ASSERT_EQ(rc, 0) << ScratchDir::read(err);
        const std::string text = ScratchDir::read(dom);
        // The 5 added below is the length of "</dl>", which keeps the closing tag in the excerpt.
        // If either tag is missing, the whole dump is printed.
        const size_t from = text.find("<dl>"), to = text.find("</dl>");
        printf("DOM excerpt of the %s login:\n%s\n", road.name,
               from != std::string::npos && to != std::string::npos
                   ? text.substr(from, to + 5 - from).c_str()
                   : text.c_str());

        EXPECT_EQ(Field(text, "status"), "logged in") << text << engine.Log();
        EXPECT_EQ(Field(text, "user"), login);
        EXPECT_TRUE(
            std::regex_match(Field(text, "zsid"), std::regex("[0-9a-f]+-0100007f-1[0-9a-f]+")))
            << text;
        // These are the two crews that the configuration above puts the login in.
        EXPECT_EQ(Field(text, "crews"), "ValidLogins, Wranglers");
        EXPECT_EQ(Field(text, "access"), "jnotes 1, bnotes 1");
        EXPECT_EQ(Field(text, "session"), "session of " + login + " verified");
        EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    }
}

}  // namespace
