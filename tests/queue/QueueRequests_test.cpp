// "/Zembrel/queue" on the real engine over real sockets: one table of action x caller ->
// status and exact reply, with job rows put into the engine's own database by psql.
//
// One test session id serves every caller; its login "tess" changes role between engine
// runs on the same site and database (a plain login, then a wrangler, then an
// administrator who finally bans herself by reloading "crews.config"). Without the
// session id the caller is a guest.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ZmJson.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

constexpr char kSessionId[] = "5f00-100007f-1";

enum Stage { kPlain, kWrangler, kAdmin, kBanned };

const char* const kCrews[] = {
    // kPlain
    "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }\n",
    // kWrangler
    "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"], \"Wranglers\": [\"tess\"] } }\n",
    // kAdmin
    "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"], \"Administrators\": [\"tess\"] } }\n",
    // kBanned: still a record, now of level 0
    "{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"], \"BannedLogins\": [\"tess\"] } }\n",
};

// Jobs: 12 tess's, 14 ann's, 15 ann's locked by tess, 16 tess's locked by ann, 17 tess's
// locked by tess, 18 and 20 tess's and 19 ann's to be deleted; 13 and 999 do not exist.
// Archived: 900001.. tess's, 900002 ann's.
constexpr char kJobRows[] =
    "INSERT INTO job (jid, owner) VALUES (12, 'tess'), (14, 'ann'), (15, 'ann'), (16, 'tess'),"
    " (17, 'tess'), (18, 'tess'), (19, 'ann'), (20, 'tess');\n"
    "INSERT INTO joblock (jid, lockowner) VALUES (15, 'tess'), (16, 'ann'), (17, 'tess');\n"
    "INSERT INTO job_archive (jid, owner) VALUES (900001, 'tess'), (900002, 'ann'),"
    " (900003, 'tess'), (900004, 'tess');\n";

// One job's reply object.
std::string JobLine(int rc, const std::string& msg, const std::string& jid)
{
    return "{ \"rc\": " + std::to_string(rc) + ", \"msg\": \"" + msg + "\", \"jid\": " + jid +
           " }";
}

// A one-job reply as the engine sends it (the HTTP layer adds CRLF).
std::string Job(int rc, const std::string& msg, const std::string& jid)
{
    return JobLine(rc, msg, jid) + "\n\r\n";
}

// The reply of several job ids.
std::string Multi(int rc, const std::string& msg, const std::string& first,
                  const std::string& second)
{
    return "{ \"rc\": " + std::to_string(rc) + ", \"jid\": 0, \"msg\": \"" + msg +
           "\", \"rclist\": [\n  " + first + ",\n  " + second + "\n ]\n}\n\r\n";
}

// A deletion's own reply object.
std::string Retire(const std::string& jid)
{
    return "{\"rc\": 0, \"msg\": \"job retire initiated\", \"jid\": " + jid + "}";
}

std::string Plain(int rc, const std::string& msg)
{
    return "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"" + msg + "\"}\n\r\n";
}

struct QueueCase {
    Stage stage;
    bool guest;          // sent without the session id
    const char* caller;  // for the failure message
    const char* query;   // after "/Zembrel/queue"
    int status;
    std::string body;
    const char* check = nullptr;  // SQL whose answer must become `want`
    const char* want = nullptr;
};

const std::string kUnknown13 =
    JobLine(403, "operation not supported on archived or unknown jid: jdelete", "13");

const QueueCase kCases[] = {
    // Requests refused before any job is looked at.
    {kPlain, true, "guest", "", 400, Plain(400, "missing q action in Queue request")},
    {kPlain, true, "guest", "?q=", 400, Plain(400, "missing q action in Queue request")},
    {kPlain, false, "owner", "?q=jdelete&jid=x12", 400,
     Plain(400, "incomplete job queue request parameters")},
    {kPlain, false, "owner", "?q=jdelete", 400,
     Plain(400, "incomplete job queue request parameters")},
    {kPlain, true, "guest", "?q=load&jid=1&owner=x", 403,
     Plain(403, "Zembrel permission denied for: load")},
    {kAdmin, false, "administrator", "?q=expanded&jid=12&tid=1&cid=1", 403,
     Plain(403, "Zembrel permission denied for: expanded")},
    {kAdmin, false, "administrator", "?q=startupLoadComplete", 403,
     Plain(403, "Zembrel permission denied for: startupLoadComplete")},
    {kAdmin, false, "administrator", "?q=prune", 403, Plain(403, "Zembrel permission denied for: prune")},
    {kPlain, true, "guest", "?q=ejectall", 400, Plain(1, "missing blade-id in ejectall request")},
    {kPlain, true, "guest", "?q=ejectall&blade=b1", 424,
     Plain(2, "missing login zsid in ejectall request")},
    {kPlain, false, "owner", "?q=ejectall&blade=b1:9005", 200,
     "{ \"rc\": 0, \"msg\": \"0 of 0 command retries permitted\" }\n\r\n"},

    // The job-edit check of each action; granted ones reach operations not built yet.
    {kPlain, true, "guest", "?q=jdelete&jid=12", 403, Job(403, "job action failed: jdelete", "12")},
    {kPlain, false, "owner", "?q=jdelete&jid=18", 200, Retire("18") + "\n\r\n",
     "SELECT count(*) FROM ONLY job_archive WHERE jid=18", "1"},
    {kPlain, false, "other user", "?q=jdelete&jid=14", 403,
     Job(403, "job action failed: jdelete", "14")},
    {kPlain, false, "lock holder, not owner", "?q=jretire&jid=15", 403,
     Job(403, "job action failed: jretire", "15")},
    {kPlain, false, "owner, locked by another", "?q=jdelete&jid=16", 403,
     Job(403, "job action failed: jdelete", "16")},
    {kPlain, false, "owner and lock holder", "?q=jrestart&jid=17", 200,
     "{\"rc\": 0, \"msg\": \"job restart initiated\", \"jid\": 17}\n\r\n"},
    {kWrangler, false, "wrangler", "?q=jdelete&jid=19", 200, Retire("19") + "\n\r\n",
     "SELECT count(*) FROM ONLY job_archive WHERE jid=19", "1"},
    {kWrangler, false, "wrangler, locked by another", "?q=jretract&jid=16", 403,
     Job(403, "job action failed: jretract", "16")},
    {kAdmin, false, "administrator, locked by another", "?q=jdelete&jid=16", 200,
     Retire("16") + "\n\r\n", "SELECT count(*) FROM ONLY job_archive WHERE jid=16", "1"},
    {kBanned, false, "banned record", "?q=jdelete&jid=12", 403,
     Job(403, "job action failed: jdelete", "12")},
    {kBanned, false, "banned record", "?q=jinterrupt&jid=12", 403,
     Job(403, "interrupt J12 JobEditAccess denied", "12")},

    {kPlain, false, "other user", "?q=jretry&jid=14", 403,
     Job(403, "retry J14 all error JobEditAccess denied", "14")},
    {kPlain, false, "other user", "?q=tretry&jid=14&tid=3", 403,
     Job(403, "retry J14/T3 JobEditAccess denied", "14")},
    // The job is loaded for the retry and the skip; its own reply is sent unchanged.
    {kPlain, false, "owner", "?q=jretry&jid=12&tsubset=3", 200,
     "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 12}\n\r\n"},
    {kPlain, false, "other user", "?q=jskip&jid=14&tid=2", 403,
     Job(403, "skip J14/T2 JobEditAccess denied", "14")},
    {kPlain, false, "owner", "?q=tskip&jid=12&tid=2", 200,
     "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": 12}\n\r\n"},
    {kPlain, true, "guest", "?q=jinterrupt&jid=14", 403,
     Job(403, "interrupt J14 JobEditAccess denied", "14")},
    {kPlain, false, "other user", "?q=jattr&jid=14&set_title=x", 403,
     "{\"rc\": 403, \"msg\": \"Job Edit permission denied to tess for J14\", \"jid\": 14}\n\r\n"},

    // Several job ids: all failed, mixed, all succeeded.
    {kPlain, false, "owner", "?q=jdelete&jid=14,13", 207,
     Multi(207, "actions on all jids failed", JobLine(403, "job action failed: jdelete", "14"),
           kUnknown13)},
    {kPlain, false, "owner", "?q=jdelete&jid=20,13", 207,
     Multi(207, "mixed successes and failures", Retire("20"), kUnknown13)},
    {kPlain, false, "owner", "?q=jshuffle&jid=12%2013", 207,
     Multi(207, "mixed successes and failures", JobLine(0, "OK", "12"),
           JobLine(403, "operation not supported on archived or unknown jid: jshuffle", "13"))},
    // All shuffled jobs accepted: the reply of several ids comes from the jobs alone, not
    // from the shuffle (17 is not loaded, so it cannot reorder them).
    {kPlain, false, "owner", "?q=jshuffle&jid=12,%2717%27", 200,
     Multi(0, "OK", JobLine(0, "OK", "12"), JobLine(0, "OK", "17"))},
    // One job, not loaded: the shuffle's plain message leaves the fallback reply.
    {kPlain, false, "owner", "?q=jshuffle&jid=17", 400, Job(400, "unknown status", "17")},

    // Early stops end the request: rc 400, status 403, later job ids untouched.
    {kPlain, false, "owner", "?q=tskip&jid=12,13", 403,
     Job(400, "missing task-id for skip request", "12")},
    {kPlain, false, "owner", "?q=cattr&jid=12&cid=", 403,
     Job(400, "missing cmd-id for cattr request", "12")},
    {kAdmin, false, "administrator", "?q=jshuffle&jid=12,14", 403,
     Job(400, "mismatched job owners for jshuffle", "14")},
    {kPlain, false, "other user", "?q=jshuffle&jid=14", 403,
     Job(400, "permission denied for jshuffle", "14")},
    {kPlain, false, "owner", "?q=bo%22gus&jid=12,13", 403,
     Job(400, "unknown queue edit request: bo\\\"gus", "12")},
    {kPlain, false, "owner", "?q=bo%22gus&jid=13", 403,
     Job(403, "operation not supported on archived or unknown jid: bo\\\"gus", "13")},

    // Restore: archived rows are judged by their own owner, then undeleted in order.
    {kPlain, false, "owner", "?q=undelete&jid=900001", 200, Job(0, "OK", "900001"),
     "SELECT count(*) FROM ONLY job WHERE jid=900001", "1"},
    {kPlain, false, "other user", "?q=undelete&jid=900002", 403,
     Job(403, " JobEditAccess denied", "900002"),
     "SELECT count(*) FROM ONLY job_archive WHERE jid=900002", "1"},
    {kPlain, true, "guest", "?q=jrestore&jid=900003", 403,
     Job(403, " JobEditAccess denied", "900003")},
    {kWrangler, false, "wrangler", "?q=unretire&jid=900002", 200, Job(0, "OK", "900002"),
     "SELECT count(*) FROM ONLY job WHERE jid=900002", "1"},
    {kBanned, false, "banned record", "?q=undelete&jid=900004", 403,
     Job(403, " JobEditAccess denied", "900004")},
    {kPlain, false, "owner", "?q=undelete&jid=999", 403,
     Job(403, "operation not supported on archived or unknown jid: undelete", "999")},
    {kPlain, false, "owner", "?q=undelete&jid=0", 403, Job(403, "job action failed: undelete", "0")},
};

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class QueueRequests : public ::testing::Test {
protected:
    // Starts the engine of the stage with tess's session; the first one also gets the rows.
    void StartStage(Stage stage)
    {
        if (Engine().Running()) {
            ASSERT_EQ(Engine().Stop(SIGTERM), 0) << Engine().Log();
        }
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(site_.siteDir() + "/crews.config",
                                                  kCrews[stage]));
        current_ = stage == kPlain ? nullptr : site_.Twin();
        zmtest::EngineProcess& engine = current_ ? *current_ : site_;
        ASSERT_TRUE(engine.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine.Log();
        if (stage == kPlain) {
            std::string out;
            ASSERT_EQ(engine.Psql(kJobRows, out), 0) << out;
        }
    }

    zmtest::EngineProcess& Engine() { return current_ ? *current_ : site_; }

    zmtest::EngineProcess site_;
    std::unique_ptr<zmtest::EngineProcess> current_;
};

TEST_F(QueueRequests, ActionByCallerTable)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    for (Stage stage : {kPlain, kWrangler, kAdmin, kBanned}) {
        if (stage == kBanned) {
            // The administrator reloads crews that ban her: her record stays, at level 0.
            ASSERT_TRUE(zmtest::ScratchDir::writeFile(site_.siteDir() + "/crews.config",
                                                      kCrews[kBanned]));
            std::string body;
            ASSERT_EQ(Engine().Get(std::string("/Zembrel/ctrl?q=reconfigure&file=crews.config"
                                               "&zsid=") + kSessionId, &body),
                      200)
                << body;
        } else {
            StartStage(stage);
            if (HasFatalFailure()) return;
        }
        for (const QueueCase& c : kCases) {
            if (c.stage != stage) continue;
            std::string target = std::string("/Zembrel/queue") + c.query;
            if (!c.guest) target += std::string(*c.query != '\0' ? "&" : "?") + "zsid=" + kSessionId;
            SCOPED_TRACE(std::string(c.caller) + ": " + target);
            std::string body;
            EXPECT_EQ(Engine().Get(target, &body), c.status) << body;
            EXPECT_EQ(body, c.body);
            if (c.check == nullptr) continue;
            // The undelete runs on the state recorder, after the reply.
            std::string out;
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(Engine().Psql(c.check, out), 0) << out;
                if (Trim(out) == c.want) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(Trim(out), c.want) << c.check;
        }
    }
    EXPECT_TRUE(Engine().Running());
    const std::string log = Engine().Log();
    EXPECT_NE(log.find("job action jdelete by tess@"), std::string::npos);
    EXPECT_NE(log.find("job queue: rc=400, J17 unknown status"), std::string::npos) << log;
}

// "limits": JSON through the reply shipper; a second request within 2 seconds is served the
// listing built first, whatever its flags.
TEST_F(QueueRequests, LimitsListing)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    StartStage(kPlain);
    if (HasFatalFailure()) return;
    std::string body;
    ASSERT_EQ(Engine().Get("/Zembrel/queue?q=limits", &body), 200) << body;
    std::string error;
    ZmJsonThing* parsed =
        ZmJsonParseBuf(body.c_str(), error, "limits", nullptr, nullptr, nullptr, 0);
    EXPECT_NE(dynamic_cast<ZmJsonDict*>(parsed), nullptr) << error << "\n" << body;
    delete parsed;
    std::string again;
    ASSERT_EQ(Engine().Get("/Zembrel/queue?q=limits&full=1", &again), 200);
    EXPECT_EQ(again, body);
}

}  // namespace
