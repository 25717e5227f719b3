// Job scripts through the whole road on the real engine and its real database: spooler,
// incoming file, the staging function and module, turnstile, queue editor load. Nothing is
// stubbed here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "foundation/ZmSystem.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, an administrator here

// Frame 1 and Frame 2 wait for nothing, while Movie waits for both through its instances. That
// gives the numbers checked after the load: three tasks, two ready and one blocked. The two
// instances add no task rows of their own.
const char kJsonJob[] =
    "{\"title\": \"shots\", \"tags\": [\"render\"],\n"
    " \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]},\n"
    "   {\"title\": \"Frame 2\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"2\"]}]},\n"
    "   {\"title\": \"Movie\", \"subtasks\": [{\"instance\": \"Frame 1\"}, "
    "{\"instance\": \"Frame 2\"}],\n"
    "    \"cmds\": [{\"argv\": [\"mkmovie\", \"out.mov\"], \"local\": 1}]}]}\n";

// One set of expected rows serves both forms, so a change here needs the same change in kJsonJob.
const char kTextJob[] =
    "# the same job\n"
    "Job -title shots -tags {render} -subtasks {\n"
    "    Task {Frame 1} -cmds { RemoteCmd {render -f 1} }\n"
    "    Task {Frame 2} -cmds { RemoteCmd {render -f 2} }\n"
    "    Task Movie -subtasks { Instance {Frame 1}  Instance {Frame 2} } -cmds {\n"
    "        Cmd {mkmovie out.mov}\n"
    "    }\n"
    "}\n";

const char kBrokenJob[] =
    "Job -title broken -subtasks {\n"
    "    Task {A} -frames 12\n"
    "}\n"
    "# long enough to be a job text at all\n";

std::string Post(const std::string& query, const std::string& type, const std::string& body)
{
    return zmtest::PostRequest("/Zembrel/spool?" + query, body, type);
}

// GoogleTest builds a new fixture object for each test, so each has an engine of its own and may
// kill it without harm to the others.
class SpoolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // PostgreSQL refuses to run as root, so a root run needs an unprivileged account to go on.
        // A skip here also keeps the test body from running.
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"tess\"], \"Administrators\": [\"tess\"] } }\n"));
        ASSERT_TRUE(start()) << engine_.Log();
    }

    // Serves the restart after a kill as well. The session id is passed again each time, so that
    // kSessionId still names tess in requests to the new process.
    bool start() { return engine_.Start({std::string("--testsession=tess@") + kSessionId}); }

    // Strips the final newlines, so that a single value compares as "0". A failing statement is
    // recorded but does not end the test, because ASSERT cannot be used in a function that returns
    // a value.
    std::string Sql(const std::string& sql)
    {
        std::string text;
        EXPECT_EQ(engine_.Psql(sql, text), 0) << text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    zmtest::EngineProcess engine_;
};

TEST_F(SpoolEndToEnd, BothFormsAreStagedAndLoaded)
{
    struct Case {
        const char* type;
        const char* body;
    };
    const Case cases[] = {{"application/json", kJsonJob},
                          {"application/zembrel-spool", kTextJob}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // With blocking=1 the reply waits for the staging, so the rows can be queried at once
        // without polling.
        const std::string reply =
            engine_.Exchange(Post("jobOwner=tess&blocking=1", c.type, c.body));
        ASSERT_EQ(StatusOf(reply), 200) << reply;
        const std::string jid = JidOf(BodyOf(reply));
        ASSERT_FALSE(jid.empty()) << reply;
        EXPECT_EQ(BodyOf(reply), "{\"rc\": 0, \"msg\": \"job script accepted, jid: " + jid +
                                     "\", \"jid\": " + jid + "}");

        // Committed before the reply; loaded by the queue editor right after.
        EXPECT_EQ(Sql("SELECT owner, title, numtasks, numready FROM ONLY job WHERE jid = " + jid),
                  "tess|shots|3|2");
        // Folding the rows into one string in id order checks their number, order and content in a
        // single comparison.
        EXPECT_EQ(Sql("SELECT string_agg(tid || ':' || title || ':' || state, ',' ORDER BY tid) "
                      "FROM task WHERE jid = " + jid),
                  "1:Frame 1:ready,2:Frame 2:ready,3:Movie:blocked");
        EXPECT_EQ(Sql("SELECT string_agg(cid || ':' || array_to_string(argv, ' ') || ':' || "
                      "array_to_string(tags, ' '), ',' ORDER BY cid) FROM command WHERE jid = " +
                      jid),
                  "1:render -f 1:render,2:render -f 2:render,3:mkmovie out.mov:render");
        EXPECT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for tess")) << engine_.Log();

        // The job is live: an undelete is refused as such.
        std::string body;
        EXPECT_EQ(engine_.Get("/Zembrel/queue?q=undelete&jid=" + jid + "&zsid=" + kSessionId,
                              &body),
                  500);
        EXPECT_NE(body.find("attempt to unarchive an already current job, jid=" + jid),
                  std::string::npos)
            << body;

        // The staged file is gone once the rows are in.
        const std::string file = engine_.dataDir() + "/incoming/j." + jid;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
    }
}

TEST_F(SpoolEndToEnd, BrokenScriptIsRefusedWithTheReadersMessage)
{
    // The client has to wait here: without blocking the reply is sent as accepted before the
    // script's fault is known.
    const std::string reply = engine_.Exchange(
        Post("jobOwner=tess&blocking=1", "application/zembrel-spool", kBrokenJob));
    EXPECT_EQ(StatusOf(reply), 500) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    EXPECT_NE(BodyOf(reply).find("job script line 2: unknown name '-frames' for Task"),
              std::string::npos)
        << reply;
    // The job id is handed out before the script is read, so a refused job has an id but must
    // leave no rows.
    EXPECT_EQ(Sql("SELECT count(*) FROM job WHERE jid = " + jid), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM task WHERE jid = " + jid), "0");
}

TEST_F(SpoolEndToEnd, JobSpooledJustBeforeAKillIsLiveAfterRestart)
{
    // Sent without blocking, so the kill may fall before, during or after the staging.
    const std::string reply =
        engine_.Exchange(Post("jobOwner=tess", "application/json", kJsonJob));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    engine_.Stop(SIGKILL);

    // Staged or not when the engine died, the job comes back: the start-up scan loads what
    // was committed, the recovery stages what was not.
    ASSERT_TRUE(start()) << engine_.Log();
    std::string body;
    int status = 0;
    // Status 500 is the goal, since an undelete is refused once the job is live. About 20 seconds
    // of pauses are allowed; after that the checks below fail with the last body received.
    for (int i = 0; i < 200 && status != 500; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status =
            engine_.Get("/Zembrel/queue?q=undelete&jid=" + jid + "&zsid=" + kSessionId, &body);
    }
    EXPECT_EQ(status, 500) << body << engine_.Log();
    EXPECT_NE(body.find("already current job, jid=" + jid), std::string::npos) << body;
    // Exactly one row: the scan and the recovery must not both bring the job in.
    EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job WHERE jid = " + jid), "1");
}

}  // namespace
