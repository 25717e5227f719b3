// Deleting, restarting and interrupting spooled jobs on the real engine with its real
// database: a deletion moves the job's rows into the archive, a restart resets them and the
// job is loaded again, an interrupt pauses the job in its row. Without a blade every action
// takes effect at once; a job running on the test blade (a process of its own) is swept and
// retired or restarted by the prune once its command has ended, and an eject all of the
// blade runs its command again.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/ZmSystem.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, a plain login

const char kJob[] =
    "{\"title\": \"shots\", \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]},\n"
    "   {\"title\": \"Frame 2\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"2\"]}]}]}\n";

class JobLifecycleEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }\n"));
        ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine_.Log();
    }

    // Spools a job of tess's and waits until the queue editor has it; its id.
    std::string SpoolLoaded()
    {
        const std::string reply = engine_.Exchange(zmtest::PostRequest(
            "/Zembrel/spool?jobOwner=tess&blocking=1", kJob, "application/json"));
        EXPECT_EQ(StatusOf(reply), 200) << reply;
        const std::string jid = JidOf(BodyOf(reply));
        EXPECT_FALSE(jid.empty()) << reply;
        EXPECT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for tess")) << engine_.Log();
        return jid;
    }

    // "/Zembrel/queue" with tess's session: the status, the body in *body.
    int Queue(const std::string& query, std::string* body)
    {
        return engine_.Get("/Zembrel/queue?" + query + "&zsid=" + kSessionId, body);
    }

    std::string Sql(const std::string& sql) { return engine_.PsqlText(sql); }
    // Waits until sql answers want (state SQL runs after the reply); the last answer.
    std::string SqlBecomes(const std::string& sql, const std::string& want)
    {
        return engine_.PsqlBecomes(sql, want, 10);
    }

    zmtest::EngineProcess engine_;
};

// The test blade program beside this test program, started with args; killed and reaped
// when the object goes.
class BladeProcess {
public:
    static std::string Path()
    {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return std::string();
        std::string path(self, size_t(n));
        return path.substr(0, path.rfind('/') + 1) + "zembrel-test-blade";
    }
    explicit BladeProcess(const std::vector<std::string>& args)
    {
        const std::string path = Path();
        pid_ = fork();
        if (pid_ != 0) return;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    ~BladeProcess()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

TEST_F(JobLifecycleEngine, DeleteAndRetireMoveTheJobToTheArchive)
{
    for (const char* action : {"jdelete", "jretire"}) {
        SCOPED_TRACE(action);
        const std::string jid = SpoolLoaded();
        std::string body;
        EXPECT_EQ(Queue(std::string("q=") + action + "&jid=" + jid, &body), 200) << body;
        EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"job retire initiated\", \"jid\": " + jid +
                            "}\n\r\n");
        EXPECT_EQ(SqlBecomes("SELECT deleteblame FROM ONLY job_archive WHERE jid = " + jid, "tess"),
                  "tess");
        EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job WHERE jid = " + jid), "0");
        EXPECT_EQ(Sql("SELECT count(*) FROM ONLY task_archive WHERE jid = " + jid), "2");
        // Gone from the queue as well: the job is now only an archived one.
        EXPECT_EQ(Queue("q=jinterrupt&jid=" + jid, &body), 403);
        EXPECT_EQ(body, "{ \"rc\": 403, \"msg\": \"operation not supported on archived or "
                        "unknown jid: jinterrupt\", \"jid\": " + jid + " }\n\r\n");
    }
}

TEST_F(JobLifecycleEngine, RestartResetsTheRowsAndTheJobComesBack)
{
    const std::string jid = SpoolLoaded();
    Sql("UPDATE job SET elapsedsecs = 42, starttime = now() WHERE jid = " + jid);
    std::string body;
    EXPECT_EQ(Queue("q=jrestart&jid=" + jid, &body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"job restart initiated\", \"jid\": " + jid + "}\n\r\n");
    EXPECT_EQ(SqlBecomes("SELECT elapsedsecs, starttime IS NULL FROM ONLY job WHERE jid = " + jid,
                         "0|t"),
              "0|t");
    // The state recorder reloads it once the restart SQL has run.
    EXPECT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for unknown")) << engine_.Log();
    EXPECT_EQ(Queue("q=undelete&jid=" + jid, &body), 500);
    EXPECT_NE(body.find("already current job, jid=" + jid), std::string::npos) << body;
    EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job_archive WHERE jid = " + jid), "0");
}

TEST_F(JobLifecycleEngine, InterruptPausesTheJob)
{
    const std::string jid = SpoolLoaded();
    std::string body;
    EXPECT_EQ(Queue("q=jinterrupt&jid=" + jid, &body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"job interrupt started\", \"jid\": " + jid + "}\n\r\n");
    EXPECT_EQ(Sql("SELECT pausetime IS NOT NULL FROM ONLY job WHERE jid = " + jid), "t");
    EXPECT_TRUE(engine_.WaitForLog("job interrupt+pause /tess/J" + jid + " by tess"))
        << engine_.Log();
    // Only the named tasks: nothing is paused by it.
    const std::string other = SpoolLoaded();
    EXPECT_EQ(Queue("q=jinterrupt&jid=" + other + "&tid=1", &body), 200) << body;
    EXPECT_EQ(Sql("SELECT pausetime IS NULL FROM ONLY job WHERE jid = " + other), "t");
}

// Deleted or restarted while its command runs: parked and swept; once the command has
// ended, the prune retires the job, or restarts it and it is loaded again.
TEST_F(JobLifecycleEngine, RunningJobIsRetiredOrRestartedOnceItsCommandEnds)
{
    if (access(BladeProcess::Path().c_str(), X_OK) != 0) GTEST_SKIP() << "no test blade";
    zmtest::ScratchDir dir("zmlifeblade");
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId, "--debug"}))
        << engine_.Log();
    BladeProcess blade({"--engine=127.0.0.1:" + std::to_string(engine_.port()),
                        "--name=lifeblade", "--lp=0", "--logdir=" + dir.path(), "--wait=0.2",
                        "--pulse=1", "--duration=90"});

    struct Case {
        const char* action;
        const char* text;
        bool archived;  // else loaded again
    };
    const Case cases[] = {
        {"jdelete", "job retire initiated", true},
        {"jrestart", "job restart initiated", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string reply = engine_.Exchange(zmtest::PostRequest(
            "/Zembrel/spool?jobOwner=tess&blocking=1",
            "{\"title\": \"long\", \"service\": \"linux\", \"subtasks\": [{\"title\": "
            "\"Sleep\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"3\"]}]}]}\n",
            "application/json"));
        ASSERT_EQ(StatusOf(reply), 200) << reply;
        const std::string jid = JidOf(BodyOf(reply));
        ASSERT_FALSE(jid.empty()) << reply;
        ASSERT_EQ(SqlBecomes("SELECT state FROM ONLY command WHERE jid = " + jid, "active"),
                  "active")
            << engine_.Log();

        std::string body;
        EXPECT_EQ(Queue(std::string("q=") + c.action + "&jid=" + jid, &body), 200) << body;
        EXPECT_EQ(body, std::string("{\"rc\": 0, \"msg\": \"") + c.text + "\", \"jid\": " +
                            jid + "}\n\r\n");
        // The head, then the command's entry on its blade.
        EXPECT_TRUE(engine_.WaitForLog("sweep job: reqby=tess&owner=tess&jid=" + jid +
                                       " /1.1,127.0.0.1:"))
            << engine_.Log();
        if (c.archived) {
            std::string archived;
            for (int i = 0; i < 300 && archived != "tess"; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                archived = Sql("SELECT deleteblame FROM ONLY job_archive WHERE jid = " + jid);
            }
            EXPECT_EQ(archived, "tess") << engine_.Log();
            EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job WHERE jid = " + jid), "0");
        } else {
            EXPECT_TRUE(engine_.WaitForLog("job Loaded J" + jid + " for unknown")) << engine_.Log();
            EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job_archive WHERE jid = " + jid), "0");
        }
    }
}

// Eject all on the blade: its command is swept and marked for requeue, so that its exit
// sends it back to wait and it runs again.
TEST_F(JobLifecycleEngine, EjectAllRequeuesTheBladesCommands)
{
    if (access(BladeProcess::Path().c_str(), X_OK) != 0) GTEST_SKIP() << "no test blade";
    zmtest::ScratchDir dir("zmlifeeject");
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
    ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId, "--debug"}))
        << engine_.Log();
    BladeProcess blade({"--engine=127.0.0.1:" + std::to_string(engine_.port()),
                        "--name=ejectblade", "--lp=0", "--logdir=" + dir.path(), "--wait=0.2",
                        "--pulse=1", "--duration=90"});
    const std::string reply = engine_.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1",
        "{\"title\": \"long\", \"service\": \"linux\", \"subtasks\": [{\"title\": "
        "\"Sleep\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"2\"]}]}]}\n",
        "application/json"));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_EQ(SqlBecomes("SELECT state FROM ONLY command WHERE jid = " + jid, "active"), "active")
        << engine_.Log();

    std::string body;
    EXPECT_EQ(Queue("q=ejectall&blade=ejectblade:9005", &body), 200) << body;
    EXPECT_EQ(body, "{ \"rc\": 0, \"msg\": \"1 of 1 command retries permitted\" }\n\r\n");
    EXPECT_TRUE(engine_.WaitForLog("sweep job: reqby=tess%40127.0.0.1&owner=tess&jid=" + jid +
                                   " /1,127.0.0.1:"))
        << engine_.Log();
    // Its exit sends it back to wait; the blade then runs it a second time.
    EXPECT_EQ(SqlBecomes("SELECT count(*) FROM ONLY invocation WHERE jid = " + jid, "2"), "2")
        << engine_.Log();
}

}  // namespace
