// The login page's logout in a real browser: headless Chromium logs in through login.js
// against the real engine, then logs out; the page shows it and the engine has ended the
// session and removed its directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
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

// Logs in, notes the session, logs out.
const char kHarnessPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>logout harness</title>\n"
    "<script src=\"login.js\"></script></head>\n<body>\n"
    "<dl><dd id=\"status\"></dd><dd id=\"user\"></dd><dd id=\"zsid\"></dd><dd id=\"crews\"></dd>"
    "<dd id=\"access\"></dd><dd id=\"session\"></dd><dd id=\"was\"></dd></dl>\n"
    "<script>zmLogin(\"ann\", \"pw\").then(function (reply) {\n"
    "  zmShow(\"was\", reply && reply.zsid ? reply.zsid : \"none\");\n"
    "  return zmLogout();\n"
    "});</script>\n</body></html>\n";

// Gives the text up to the next "<" of the element with this id, and "" both when it is empty and
// when it is missing. The id must be the last attribute in the tag, as it is in the harness page.
std::string Field(const std::string& dom, const std::string& id)
{
    std::smatch m;
    return std::regex_search(dom, m, std::regex("id=\"" + id + "\">([^<]*)<")) ? m[1].str() : "";
}

// The entries of a directory other than "." and "..".
int EntryCount(const std::string& dir)
{
    // Returns -1 when the directory can't be opened, so a result of 0 says that it is still there
    // and empty.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    // Files and directories count alike. The name is compared before the next readdir call, which
    // may overwrite the entry.
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    closedir(d);
    return n;
}

TEST(LogoutBrowser, ChromiumLogsOutThroughThePage)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    const std::string chromium = zmtest::findChromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium: install the Debian package \"chromium\" (scripts/setup "
                        "does) or point ZM_CHROMIUM at a Chromium binary";
    EngineProcess engine;
    ScratchDir dashboard("zmlogoutpage");
    // Gives accounts other than the owner the right to enter and list the directory the page is
    // served from.
    chmod(dashboard.path().c_str(), 0755);
    dashboard.write("login.js",
                    ScratchDir::read(std::string(ZM_TEST_TREE) + "/lib/website/login.js"));
    dashboard.write("harness.html", kHarnessPage);
    const std::string validator = engine.siteDir() + "/check-password";
    // The login and password are the ones written into the harness page, so the two must be
    // changed together.
    ASSERT_TRUE(ScratchDir::writeFile(
        validator, zmtest::SiteValidatorScript("\"ann\": b\"pw\"")));
    chmod(validator.c_str(), 0755);
    ASSERT_TRUE(engine.SetCrewsConfig("{ \"SitePasswordValidator\": \"" + validator +
                                      "\", \"Crews\": { \"ValidLogins\": [\"ann\"] } }\n"));
    // The settings have to be in place before the start, and the port for the page's address is
    // asked for after it.
    engine.SetSettings("\"ZembrelDashboardDirectory\": \"" + dashboard.path() + "\"");
    ASSERT_TRUE(engine.Start()) << engine.Log();

    ScratchDir scratch("zmlogoutbrowser");
    const std::string url = "http://127.0.0.1:" + std::to_string(engine.port()) + "/harness.html";
    const std::string dom = scratch.file("dom.html"), err = scratch.file("dom.err");
    // The logout is chained to the login's promise, so the virtual time budget must cover both
    // exchanges. The DOM is dumped after that, which is why the fields show the state after the
    // logout.
    ASSERT_EQ(zmtest::runChromium(chromium, scratch,
                                  {"--virtual-time-budget=20000", "--dump-dom", url}, dom, err),
              0)
        << ScratchDir::read(err);
    const std::string text = ScratchDir::read(dom);

    // The page copies the id to "was" before it logs out, because the "zsid" field is empty
    // afterwards. If the login failed, the field reads "none", which the pattern below rejects.
    const std::string zsid = Field(text, "was");
    EXPECT_TRUE(std::regex_match(zsid, std::regex("[0-9a-f]+-0100007f-1[0-9a-f]+"))) << text;
    EXPECT_EQ(Field(text, "status"), "logged out") << text << engine.Log();
    // A missing field would read as "" too; the status check before it is what shows that the
    // page's logout ran.
    EXPECT_EQ(Field(text, "zsid"), "");
    EXPECT_TRUE(engine.WaitForLog("logout request: ann@", 10)) << engine.Log();
    // Zero also requires that the user's "sessions" directory itself remains, since one that can't
    // be opened counts as -1.
    EXPECT_EQ(EntryCount(engine.dataDir() + "/users/ann/sessions"), 0)
        << "session directory" << zsid << "\n" << engine.Log();
    // Sends the noted id once more, now from the test and not the browser. An emptied page field
    // would only show that the browser forgot the id; 424 shows that the engine no longer accepts
    // it.
    const int status = engine.Get("/Zembrel/monitor?q=version&zsid=" + zsid);
    EXPECT_EQ(status, 424) << "the session no longer verifies";
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

}  // namespace
