// Shuffles, attribute edits and notes on the real engine over real sockets, its own
// PostgreSQL started through zembrel-dbctl: the owner's requests, then another login's on
// the same site and database. The jobs are put into the database by psql and loaded by the
// start-up scan of the next engine run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

constexpr char kSessionId[] = "5f00-100007f-2";
// Sessions survive a restart through their directories: the second login needs an id of its
// own.
constexpr char kOtherSessionId[] = "5f00-100007f-3";
constexpr char kCrews[] = "{ \"Crews\": { \"ValidLogins\": [\"ann\", \"bob\"] } }\n";

// Jobs 7701 and 7702 of ann, in this queue order, each with one ready command.
constexpr char kRows[] =
    "INSERT INTO job (jid, owner, pil, priority) VALUES (7701, 'ann', 10, 1), (7702, 'ann', 20, 1);\n"
    "INSERT INTO task (jid, tid, cids, state) VALUES (7701, 1, '{1}', 'ready'),"
    " (7702, 1, '{1}', 'ready');\n"
    "INSERT INTO command (jid, cid, tid, argv, tags, state) VALUES"
    " (7701, 1, 1, '{r}', '{t}', 'ready'), (7702, 1, 1, '{r}', '{t}', 'ready');\n";

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class JobEditsEngine : public ::testing::Test {
protected:
    // Starts a run of the engine on the site with the login's session.
    void StartAs(const char* login)
    {
        if (Engine().Running()) {
            ASSERT_EQ(Engine().Stop(SIGTERM), 0) << Engine().Log();
        }
        const bool first = !started_;
        started_ = true;
        current_ = first ? nullptr : site_.Twin();
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(site_.siteDir() + "/crews.config", kCrews));
        session_ = std::string(login) == "ann" ? kSessionId : kOtherSessionId;
        ASSERT_TRUE(Engine().Start({std::string("--testsession=") + login + "@" + session_}))
            << Engine().Log();
    }
    zmtest::EngineProcess& Engine() { return current_ ? *current_ : site_; }

    int Get(const std::string& query, std::string* body)
    {
        return Engine().Get(query + "&zsid=" + session_, body);
    }
    // The answer of sql once it is `want`, waiting for work that runs after the reply.
    std::string Eventually(const std::string& sql, const std::string& want)
    {
        std::string out;
        for (int i = 0; i < 100; ++i) {
            if (Engine().Psql(sql, out) != 0) return "psql failed: " + out;
            if (Trim(out) == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Trim(out);
    }

    zmtest::EngineProcess site_;
    std::unique_ptr<zmtest::EngineProcess> current_;
    bool started_ = false;
    std::string session_;
};

TEST_F(JobEditsEngine, OwnerEditsThenAnotherLogin)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    StartAs("ann");
    if (HasFatalFailure()) return;
    std::string out;
    ASSERT_EQ(Engine().Psql(kRows, out), 0) << out;
    StartAs("ann");  // the start-up scan loads both jobs
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Engine().WaitForLog("job queue load:  runnable subset=2")) << Engine().Log();

    std::string body;
    // One job shuffled: the fallback reply with the shuffle's status; rows and note follow.
    EXPECT_EQ(Get("/Zembrel/queue?q=jshuffle&jid=7702", &body), 200);
    EXPECT_EQ(body, "{ \"rc\": 0, \"msg\": \"unknown status\", \"jid\": 7702 }\n\r\n");
    EXPECT_EQ(Eventually("SELECT string_agg(jid || ':' || pil, ' ' ORDER BY jid) FROM ONLY job "
                         "WHERE jid IN (7701, 7702)",
                         "7701:20 7702:10"),
              "7701:20 7702:10");
    EXPECT_EQ(Eventually("SELECT author || '/' || notetext FROM note WHERE itemid = '7702'",
                         "ann/shuffle user jobs"),
              "ann/shuffle user jobs");

    EXPECT_EQ(Get("/Zembrel/queue?q=jattr&jid=7701&set_priority=5&pause=1", &body), 200);
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"attribute updated\", \"attr\": \"pause,priority\", "
                    "\"jid\": 7701}\n\r\n");
    EXPECT_EQ(Eventually("SELECT priority || ' ' || (pausetime IS NOT NULL) FROM ONLY job "
                         "WHERE jid = 7701",
                         "5 true"),
              "5 true");
    EXPECT_EQ(Eventually("SELECT notetext FROM note WHERE itemid = '7701'",
                         "edit attribute pause,priority"),
              "edit attribute pause,priority");
    EXPECT_EQ(Get("/Zembrel/queue?q=jattr&jid=7701&set_owner=bob", &body), 404);
    EXPECT_EQ(body, "{\"rc\": 500, \"msg\": \"jattr edit by ann failed /ann/J7701 - job edit "
                    "failed -- unsupported job attribute edit for J7701\", \"jid\": 7701}\n\r\n");
    EXPECT_EQ(Get("/Zembrel/queue?q=cattr&jid=7701&cid=1&set_maxslots=2", &body), 200) << body;
    EXPECT_EQ(Eventually("SELECT maxslots FROM ONLY command WHERE jid = 7701 AND cid = 1", "2"),
              "2");

    // The JSON form, posted.
    const std::string json = "{\"title\": \"t\", \"tags\": [\"a\", \"b\"]}";
    const std::string reply = Engine().Exchange(
        std::string("POST /Zembrel/queue?q=jattr&jid=7702&zsid=") + kSessionId +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
    EXPECT_NE(reply.find("\"attr\": \"tags,title\""), std::string::npos) << reply;
    EXPECT_EQ(Eventually("SELECT title || ' ' || tags::text FROM ONLY job WHERE jid = 7702",
                         "t {a,b}"),
              "t {a,b}");

    EXPECT_EQ(Get("/Zembrel/note?q=add&itemtype=job&itemid=7701&notetype=comment&notetext=hello",
                  &body),
              200);
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"OK note action\"}\r\n");
    // Stored before the answer.
    ASSERT_EQ(Engine().Psql("SELECT noteid FROM note WHERE notetext = 'hello' AND author = 'ann'",
                            out),
              0)
        << out;
    const std::string noteId = Trim(out);
    ASSERT_FALSE(noteId.empty());

    // Another login: no edit of ann's job, no removal of her note.
    StartAs("bob");
    if (HasFatalFailure()) return;
    EXPECT_EQ(Get("/Zembrel/note?q=remove&noteid=" + noteId, &body), 403);
    EXPECT_EQ(body, "{\"rc\": 403, \"msg\": \"note remove permission denied\"}\n\r\n");
    EXPECT_EQ(Eventually("SELECT count(*) FROM note WHERE noteid = " + noteId, "1"), "1");
    EXPECT_EQ(Get("/Zembrel/queue?q=jattr&jid=7701&set_priority=9", &body), 403);
    EXPECT_EQ(body, "{\"rc\": 403, \"msg\": \"Job Edit permission denied to bob for J7701\", "
                    "\"jid\": 7701}\n\r\n");
    EXPECT_TRUE(Engine().Running());
}

}  // namespace
