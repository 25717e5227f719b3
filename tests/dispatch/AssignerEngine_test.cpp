// "/task" on the real engine over real sockets, the way a blade speaks it: work requests
// (stale stamp, probe, dispatch), status and exit reports with their exact replies and the
// rows they leave, and a drain that waits for the running commands.
#include <gtest/gtest.h>

#include <string>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"

namespace {

// An administrator's test session, made at start-up for 127.0.0.1.
constexpr char kAdminSessionId[] = "5f00-100007f-1";

// Two independent one-command tasks the stock "Default" profile runs.
constexpr char kTwoCommandJob[] =
    R"({"title": "pair", "subtasks": [
        {"title": "one", "cmds": [{"argv": ["/bin/true"], "service": "linux"}]},
        {"title": "two", "cmds": [{"argv": ["/bin/true"], "service": "linux"}]}]})";

// "Connection: close" makes the end of the connection mark the end of the reply. Extra headers
// must each bring their own "\r\n", because the one added here is the empty line that ends the
// request.
std::string Get(const std::string& target, const std::string& headers = "")
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// The number after "\"key\": " in a JSON text, or -1.
long NumberOf(const std::string& body, const std::string& key)
{
    // Takes the first match in the text. The 4 covers the two quotes, the colon and the space, so
    // for "cid" the number starts 7 characters after the match. A value that is not a number reads
    // as 0, so callers that need an id check for more than 0.
    const size_t at = body.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atol(body.c_str() + at + key.size() + 4);
}

// Gives each test its own running engine with one loaded job of two commands, and keeps the two
// values that later requests must repeat: the configuration stamp and the job id.
class AssignerEngine : public ::testing::Test {
protected:
    // The steps depend on each other: the crews file must exist before the engine starts, and the
    // stamp must be known before a blade request is made. The checks are fatal, as the later steps
    // mean nothing without the earlier ones.
    void SetUp() override
    {
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n"));
        ASSERT_TRUE(engine_.Start({std::string("--testsession=ada@") + kAdminSessionId}))
            << engine_.Log();
        // The stamp is read from the reply that delivers the blade configuration and is sent back
        // as X-Zembrel-Blade, the way a blade shows which configuration it holds.
        const std::string config = engine_.Exchange(Get("/config/blade.config"));
        stamp_ = zmtest::HeaderValue(config, "X-Zembrel-Lmt");
        ASSERT_NE(stamp_, "(absent)") << config;
        const std::string spooled = engine_.Exchange(zmtest::PostRequest(
            "/Zembrel/spool?jobOwner=ada&blocking=1", kTwoCommandJob, "application/json"));
        jid_ = zmtest::JidOf(zmtest::BodyOf(spooled));
        ASSERT_FALSE(jid_.empty()) << spooled;
        // The job id in the spool reply is not taken as proof that the engine has the job. Waiting
        // for the log line keeps the first work request from finding an empty backlog.
        ASSERT_TRUE(engine_.WaitForLog("job Loaded J" + jid_)) << engine_.Log();
    }

    std::string Task(const std::string& query, bool withStamp = true)
    {
        return engine_.Exchange(Get("/Zembrel/task?" + query,
                                    withStamp ? "X-Zembrel-Blade: " + stamp_ + "\r\n" : ""));
    }
    // Further parameters are appended as they are, so they must begin with "&".
    std::string NextCmd(const std::string& extra = "")
    {
        return Task("q=nextcmd&hnm=b1&pnm=Default&sa=2,2,0" + extra);
    }
    // Sends rev=1, which suits a command on its first run. A report with another rev is answered
    // with -91 and changes nothing.
    std::string Exit(long cid, const char* rc = "0")
    {
        return Task("q=exitcode&jid=" + jid_ + "&tid=1&cid=" + std::to_string(cid) +
                    "&rev=1&rc=" + rc);
    }
    // The output is returned with its line end, so expected values are written as "done\n".
    std::string Sql(const std::string& sql)
    {
        std::string out;
        EXPECT_EQ(engine_.Psql(sql, out), 0) << out;
        return out;
    }

    zmtest::EngineProcess engine_;
    std::string stamp_;
    std::string jid_;
};

// Follows one command from request to exit. The steps share the engine's state and cannot be
// reordered: the probe counts two waiting commands because nothing has been handed out yet, and
// the reports need the command id from the dispatch.
TEST_F(AssignerEngine, WorkRequestsAndReports)
{
    // The same request as NextCmd makes, but without the stamp header. It gets 412 and a hint to
    // refresh the profile, not a command.
    const std::string stale = Task("q=nextcmd&hnm=b1&pnm=Default&sa=2,2,0", false);
    EXPECT_EQ(zmtest::StatusOf(stale), 412) << stale;
    EXPECT_NE(stale.find("\"refreshprofile\": 1"), std::string::npos) << stale;

    // A probe reports the backlog and hands out nothing, so both commands still wait for the real
    // request that follows.
    const std::string probe = NextCmd("&onlyprobe=1");
    EXPECT_EQ(zmtest::StatusOf(probe), 404) << probe;
    EXPECT_NE(probe.find("\"msg\": \"backlog probe\", \"backlog\": 2"), std::string::npos)
        << probe;

    const std::string dispatch = NextCmd();
    ASSERT_EQ(zmtest::StatusOf(dispatch), 200) << dispatch << engine_.Log();
    const std::string body = zmtest::BodyOf(dispatch);
    EXPECT_EQ(std::to_string(NumberOf(body, "jid")), jid_) << body;
    const long cid = NumberOf(body, "cid");
    ASSERT_GT(cid, 0) << body;
    EXPECT_EQ(NumberOf(body, "rev"), 1) << body;
    EXPECT_EQ(Sql("SELECT state FROM ONLY command WHERE jid=" + jid_ + " AND cid=" +
                  std::to_string(cid)),
              "active\n");

    struct Report {
        const char* name;
        std::string query;
        int status;
        std::string body;  // the whole body: texts end with a line end, the acknowledgement not
    };
    const std::string ids = "jid=" + jid_ + "&tid=1&cid=" + std::to_string(cid);
    // The order is part of the test. The report with rev 5 comes while the command still runs, so
    // its -91 is due to the wrong run. The accepted exit follows, and the same report sent once
    // more gets -91 because the command is no longer active.
    const Report reports[] = {
        {"status with new logs", "q=cstatus&" + ids + "&rev=1&flg=1", 200, "OK\r\n"},
        {"status of no command", "q=cstatus&jid=" + jid_ + "&cid=99", 404,
         "jid/cid not found or no longer active\r\n"},
        {"status without cid", "q=cstatus&jid=" + jid_, 400,
         "{\"rc\": 400, \"msg\": \"incomplete task-status report\"}\n\r\n"},
        {"exit without jid", "q=exitcode&cid=1&rc=0", 400,
         "{\"rc\": 400, \"msg\": \"bad task-exit report\"}\n\r\n"},
        {"exit of another run", "q=exitcode&" + ids + "&rev=5&rc=0", 200,
         "{ \"rc\": -91, \"note\": \"status received, but cannot be applied\" }\r\n"},
        {"exit applied", "q=exitcode&" + ids + "&rev=1&rc=0&flg=1", 200,
         "{ \"rc\": 0, \"note\": \"status recvd\" }"},
        {"the same exit again", "q=exitcode&" + ids + "&rev=1&rc=0", 200,
         "{ \"rc\": -91, \"note\": \"status received, but cannot be applied\" }\r\n"},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.name);
        const std::string reply = Task(r.query);
        EXPECT_EQ(zmtest::StatusOf(reply), r.status) << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), r.body);
    }
    // The acknowledgement left after the exit's rows were written.
    EXPECT_EQ(Sql("SELECT state FROM ONLY command WHERE jid=" + jid_ + " AND cid=" +
                  std::to_string(cid)),
              "done\n");
    // Exactly one of the job's two tasks is finished; the other never received a report.
    EXPECT_EQ(Sql("SELECT count(*) FROM ONLY task WHERE jid=" + jid_ + " AND state='done'"),
              "1\n");
}

// Both commands are handed out before the drain starts, so it has two to wait for and reports
// "ncmds": 2.
TEST_F(AssignerEngine, DrainEndsAfterTheLastCommandAndTheNextRequest)
{
    const long first = NumberOf(zmtest::BodyOf(NextCmd()), "cid");
    const long second = NumberOf(zmtest::BodyOf(NextCmd()), "cid");
    ASSERT_GT(first, 0) << engine_.Log();
    ASSERT_GT(second, 0) << engine_.Log();

    const std::string drain = Task(std::string("q=drain_exit&zsid=") + kAdminSessionId);
    EXPECT_EQ(zmtest::StatusOf(drain), 200) << drain;
    EXPECT_NE(drain.find("\"msg\": \"OK drain started\", \"ncmds\": 2"), std::string::npos)
        << drain;

    struct Step {
        // Traced through the steps: with two commands running the engine refuses work and stays
        // up, after the first exit it does the same with one left, and after the second exit the
        // next request is its last.
        long exitOf;  // 0: none
        bool ends;    // the work request after it ends the engine
    };
    for (const Step& s : {Step{0, false}, Step{first, false}, Step{second, true}}) {
        SCOPED_TRACE(s.exitOf);
        if (s.exitOf != 0) {
            const std::string ack = Exit(s.exitOf);
            EXPECT_EQ(zmtest::BodyOf(ack), "{ \"rc\": 0, \"note\": \"status recvd\" }") << ack;
        }
        // This request is also what lets the engine end once no command is left, so it comes after
        // the exit report and before the check. It still gets the refusal as its reply, even in
        // the last step.
        const std::string refused = NextCmd();
        EXPECT_NE(refused.find("engine is draining for exit"), std::string::npos) << refused;
        if (s.ends) {
            EXPECT_EQ(engine_.WaitForExit(60), 0) << engine_.Log();
        } else {
            EXPECT_TRUE(engine_.Running());
        }
    }
}

}  // namespace
