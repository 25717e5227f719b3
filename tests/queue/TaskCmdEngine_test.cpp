// Task skips and command retries on the real engine over real sockets: a spooled job's task
// is skipped while the job is live, and a job that the start-up scan left unloaded (nothing
// ready, one task failed) is loaded by the retry and its task made ready again, in memory and
// in the task rows.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, the jobs' owner

const char kJob[] =
    "{\"title\": \"shots\", \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]},\n"
    "   {\"title\": \"Frame 2\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"2\"]}]}]}\n";

class TaskCmdEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        const char crews[] = "{ \"Crews\": { \"ValidLogins\": [\"tess\"] } }\n";
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine_.siteDir() + "/crews.config", crews));
        ASSERT_TRUE(Start()) << engine_.Log();
    }

    bool Start() { return engine_.Start({std::string("--testsession=tess@") + kSessionId}); }

    std::string Sql(const std::string& sql) { return engine_.PsqlText(sql); }
    // Waits until sql answers want (state SQL runs after the reply); the last answer.
    std::string SqlBecomes(const std::string& sql, const std::string& want)
    {
        return engine_.PsqlBecomes(sql, want, 5);
    }

    // One "/queue" action by tess: the status and the body without the HTTP layer's CRLF.
    int Queue(const std::string& query, std::string& body)
    {
        const int status =
            engine_.Get("/Zembrel/queue?" + query + "&zsid=" + kSessionId, &body);
        if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
            body.resize(body.size() - 2);
        return status;
    }

    std::string TaskStates(const std::string& jid)
    {
        return Sql("SELECT string_agg(tid || ':' || state, ' ' ORDER BY tid) FROM ONLY task"
                   " WHERE jid = " + jid + " AND tid > 0");
    }

    zmtest::EngineProcess engine_;
};

TEST_F(TaskCmdEngine, SkipOfALiveJobAndRetryOfAnUnloadedOne)
{
    const std::string reply = engine_.Exchange(
        zmtest::PostRequest("/Zembrel/spool?jobOwner=tess", kJob, "application/json"));
    ASSERT_EQ(zmtest::StatusOf(reply), 200) << reply;
    const std::string jid = zmtest::JidOf(zmtest::BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    ASSERT_TRUE(engine_.WaitForLog("job Loaded J" + jid)) << engine_.Log();
    ASSERT_EQ(SqlBecomes("SELECT count(*) FROM ONLY task WHERE jid = " + jid +
                             " AND tid > 0 AND state = 'ready'",
                         "2"),
              "2");

    std::string body;
    EXPECT_EQ(Queue("q=tskip&jid=" + jid + "&tid=1", body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": " + jid + "}\n");
    const std::string skipped = SqlBecomes(
        "SELECT state FROM ONLY task WHERE jid = " + jid + " AND tid = 1", "done");
    EXPECT_EQ(skipped, "done") << TaskStates(jid);

    // Task 2 failed and nothing is left ready: the next start-up scan loads nothing of the
    // job. (The rows change under the live job, which writes none of them on its way out.)
    std::string out;
    ASSERT_EQ(engine_.Psql("UPDATE task SET state = 'error' WHERE jid = " + jid +
                               " AND tid = 2;\n"
                               "UPDATE command SET state = 'error' WHERE jid = " + jid +
                               " AND tid = 2;\n"
                               "UPDATE job SET numready = 0, numactive = 0 WHERE jid = " + jid +
                               ";\n",
                           out),
              0)
        << out;
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    const size_t restart = engine_.Log().size();  // the log goes on across runs
    ASSERT_TRUE(Start()) << engine_.Log();
    for (int i = 0; i < 200 && engine_.Log().find("runnable subset=", restart) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(engine_.Log().find("runnable subset=", restart), std::string::npos);
    EXPECT_EQ(engine_.Log().find("job Loaded J" + jid, restart), std::string::npos)
        << engine_.Log();

    EXPECT_EQ(Queue("q=tretry&jid=" + jid + "&tid=2", body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": " + jid + "}\n");
    const size_t loaded = engine_.Log().find("job Loaded J" + jid + " for tess retry cmd", restart);
    EXPECT_NE(loaded, std::string::npos) << engine_.Log();
    EXPECT_EQ(SqlBecomes("SELECT state FROM ONLY task WHERE jid = " + jid + " AND tid = 2",
                         "ready"),
              "ready")
        << TaskStates(jid);

    // The job is live now: a second retry does not load it again.
    EXPECT_EQ(Queue("q=tretry&jid=" + jid + "&tid=2", body), 200) << body;
    EXPECT_EQ(engine_.Log().find("job Loaded J" + jid, loaded + 1), std::string::npos)
        << engine_.Log();
}

}  // namespace
