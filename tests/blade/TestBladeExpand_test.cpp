// An expanding command that exits 0: the test blade posts its result to "/Zembrel/spool" in
// place of the exit report, and reports rc 1 when the post fails.
#include <string>

#include <gtest/gtest.h>

#include "support/ScratchDir.h"
#include "TestBlade.h"
#include "TestBladeDriver.h"

namespace testblade {
namespace {

struct Case {
    const char* name;
    const char* expands;  // the dispatch's JSON value
    const char* script;   // run by sh -c in the command's directory
    int postStatus;       // the engine's answer to the post; 0: no whole answer
    const char* posted;   // the body posted; null: no post, an exit report instead
    const char* rc;       // of the exit report (after a failed post, or instead of one)
};

TEST(TestBladeExpand, ResultPostedInPlaceOfTheExitReport)
{
    const Case cases[] = {
        {"the output is posted", "1", "printf 'OUT {x}'", 200, "OUT {x}", nullptr},
        {"the named file is posted", "\"out.json\"", "printf 'FILE' > out.json; echo noise",
         200, "FILE", nullptr},
        {"a refused post is reported rc 1", "1", "printf OUT", 500, "OUT", "1"},
        {"a post without an answer is reported rc 1", "1", "printf OUT", 0, "OUT", "1"},
        {"a failing expand command reports its exit", "1", "exit 3", 200, nullptr, "3"},
        {"a command that does not expand reports its exit", "0", "printf OUT", 200, nullptr,
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmtest::ScratchDir dir("testbladexp");
        TestBladeOptions o;
        o.logDir = dir.path();
        o.listenPort = 0;
        TestBlade blade(o, "blade-x", false, nullptr, 1);
        const double t0 = 1000;
        blade.Tick(t0);
        BringToWait(blade, t0);
        blade.Wake();
        ASSERT_EQ(Next(blade, Channel::Work, t0).Q("q"), "nextcmd");
        const std::string argv = std::string("[\"sh\", \"-c\", \"") + c.script + "\"]";
        blade.OnReply(Channel::Work, true, Answer(200, Dispatch(argv, c.expands, dir.path())), t0);

        Sent sent = NextReport(blade, t0);
        if (c.posted != nullptr) {
            EXPECT_EQ(sent.method + " " + sent.path, "POST /Zembrel/spool");
            EXPECT_EQ(sent.body, c.posted);
            const std::map<std::string, std::string> want = {
                {"expanded", "1"}, {"jid", "9"}, {"tid", "2"}, {"cid", "6"}, {"rev", "1"},
                {"blocking", "1"}};
            EXPECT_EQ(sent.query, want);
            if (c.postStatus != 0)
                blade.OnReply(Channel::Report, true, Answer(c.postStatus, "{\"rc\": 0}"), t0);
            else
                blade.OnReply(Channel::Report, false, HttpReply(), t0);
            sent = Next(blade, Channel::Report, t0);
        }
        if (c.rc == nullptr) {
            EXPECT_TRUE(sent.none) << "nothing more to report: " << sent.path;
            EXPECT_EQ(blade.PendingExits(), 0u);
            continue;
        }
        EXPECT_EQ(sent.Q("q"), "exitcode");
        EXPECT_EQ(sent.Q("rc"), c.rc);
        EXPECT_EQ(sent.Q("cid"), "6");
    }
}

}  // namespace
}  // namespace testblade
