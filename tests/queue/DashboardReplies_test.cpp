// The dashboard's database replies on a shipper in the test process with the real schema's
// "dashboard" session: job details and their flat form, task details and job packages of a
// job in the database, the refusal texts, gzip, blade details with the probe of a small
// blade server on loopback, and the engine log.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/HandlerThreadData.h"
#include "foundation/ZmJson.h"
#include "queue/VrdShipper.h"
#include "support/BladeStatusServer.h"
#include "support/EditorRig.h"
#include "support/LogCapture.h"
#include "support/Gunzip.h"

namespace {

using zmtest::EditorRig;

// Job 8601 (ann's): T1 "frames" with T2 (done, run on b1) and T3 (active, 40%), and T4
// "comp", an instance of T1; C3 is the job's own command. Job 8602 is archived.
const char kRows[] = R"SQL(
DELETE FROM ONLY job WHERE jid BETWEEN 8600 AND 8699;
DELETE FROM ONLY job_archive WHERE jid BETWEEN 8600 AND 8699;
DELETE FROM ONLY task_archive WHERE jid BETWEEN 8600 AND 8699;
DELETE FROM note WHERE itemtype = 'job' AND itemid LIKE '86__';
DELETE FROM blade WHERE name IN ('b1', 'b0');
INSERT INTO job (jid, owner, title, cids) VALUES (8601, 'ann', 'render', '{3}');
INSERT INTO task (jid, tid, ptid, ptids, ants, cids, title, state, haslogs, progress) VALUES
  (8601, 1, 0, '{0}', '{}', '{}', 'frames', 'active', false, 0),
  (8601, 2, 1, '{1}', '{}', '{1}', 'frame 1', 'done', true, 100),
  (8601, 3, 1, '{1}', '{}', '{2}', 'frame 2', 'active', false, 40),
  (8601, 4, 0, '{0}', '{1}', '{}', 'comp', 'blocked', false, 0);
INSERT INTO command (jid, cid, tid, iid, state, argv, exitcode) VALUES
  (8601, 1, 2, 1, 'done', '{render,1}', 0), (8601, 2, 3, 1, 'active', '{render,2}', 0),
  (8601, 3, 0, 0, 'blocked', '{cleanup}', 0);
INSERT INTO blade (name, ipaddr, port) VALUES ('b1', '127.0.0.1', 9), ('b0', '127.0.0.1', 0);
INSERT INTO invocation (jid, cid, iid, tid, bladeid, current, starttime, stoptime, exitcode,
                        endstate)
  SELECT 8601, 1, 1, 2, bladeid, true, now(), now(), 0, 'done' FROM blade WHERE name = 'b1';
INSERT INTO invocation (jid, cid, iid, tid, bladeid, current, starttime)
  SELECT 8601, 2, 1, 3, bladeid, true, now() FROM blade WHERE name = 'b1';
INSERT INTO note (notetype, author, itemtype, itemid, notetext)
  VALUES ('comment', 'ann', 'job', '8601', 'looks good');
INSERT INTO job_archive (jid, owner, title, deletetime) VALUES (8602, 'bob', 'old', now());
INSERT INTO task_archive (jid, tid, title, state) VALUES (8602, 1, 'only', 'done');
)SQL";

// On bad JSON the test is marked as failed but goes on with a null tree, which `At` accepts and
// answers with "-". The caller owns the tree and must keep it while reading from it.
std::unique_ptr<ZmJsonThing> Parse(const std::string& text)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(text.c_str(), error));
    EXPECT_NE(tree, nullptr) << error << "\n" << text;
    return tree;
}

// The value at a dotted path ("tasks.0.children.1.tid") as compact JSON; "-" when absent.
std::string At(ZmJsonThing* thing, const std::string& path)
{
    size_t start = 0;
    // "tasks.0.title" goes from a dictionary to a list to a dictionary. After the last step
    // `start` lies one past the end of the path, which stops the loop; a step that finds nothing
    // makes `thing` null and stops it early.
    while (thing != nullptr && start <= path.size()) {
        size_t end = path.find('.', start);
        if (end == std::string::npos) end = path.size();
        const std::string step = path.substr(start, end - start);
        if (thing->m_kind == kZmJsonKindDict) {
            thing = static_cast<ZmJsonDict*>(thing)->GetThing(step.c_str());
        } else if (thing->m_kind == kZmJsonKindList) {
            auto& list = static_cast<ZmJsonList*>(thing)->m_list;
            // A step that is no number reads as 0, and a negative one turns into a huge index that
            // falls outside the list and counts as absent.
            const size_t index = size_t(atoi(step.c_str()));
            thing = index < list.size() ? list[index] : nullptr;
        } else {
            // A plain value has nothing below it, so a path that goes on from here is absent.
            thing = nullptr;
        }
        start = end + 1;
    }
    if (thing == nullptr) return "-";
    std::string out;
    // Strings keep their quotes in this form, which is why the tests expect "\"ann\"" for text and
    // "40" for a number.
    thing->FormatAsJSON(out, nullptr);
    return out;
}

using zmtest::Gunzip;

class DashboardReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.ok()) << zmtest::PgServer::Shared().error();
        // Runs before each test and first deletes the rows of the one before, so a test may change
        // them freely, as the blade test does with a port. An empty answer means that no statement
        // failed.
        ASSERT_EQ(rig.Psql(kRows), "");
        // A session of its own for each test, opened after the rows are in place.
        ASSERT_EQ(dashboard.Connect("dashboard"), 0) << dashboard.LastError().text;
    }

    // Runs a request of `type` from a client through the switch, on a worker with the
    // dashboard session (or none); the reply's body, status in *status.
    std::string Ask(VrdRequest::VrdRequestType type, const std::string& query, int* status,
                    bool withSession = true, const char* acceptEncoding = nullptr)
    {
        VrdRequest* request = rig.Client("/monitor", query, "ann");
        request->type = type;
        // A fixed time, because blade details repeat it as their timestamp, 1700000000.
        request->handlingTime = 1700000000.0;
        // Set only when a case asks for an encoding; without it the replies come back plain and
        // can be compared as text.
        if (acceptEncoding != nullptr) request->requestMap["_OutEncode_"] = acceptEncoding;
        // The session travels with the worker and not with the shipper, so a null here is enough
        // to reach the answers for a missing database connection.
        HandlerThreadData worker(&shipper, withSession ? &dashboard : nullptr, 0);
        // The switch runs on this thread, so the reply has been written by the time it is read
        // below.
        shipper.HandleRequest(request, &worker);
        return rig.Answer(status);
    }

    // Calls a function of the schema directly, so the expected replies are built from what the
    // database gives and do not have to be spelled out here.
    std::string Function(const std::string& call)
    {
        return rig.Psql("SELECT " + call);
    }

    // Shared by all tests and declared first, because the initializer of `shipper` reads the
    // engine from it and members are set up in the order of their declaration.
    EditorRig& rig = EditorRig::Get();
    ZmDatabase dashboard;
    VrdShipper shipper{"uiListReply", rig.engine, 0, false, nullptr};
};

// The refusal has a line end of its own and then the one that closes the reply. The text goes in
// unescaped, so it must not contain quotes.
std::string Refusal(int rc, const std::string& text)
{
    return "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"" + text + "\"}\n\r\n";
}

TEST_F(DashboardReplies, DetailsOfAJob)
{
    struct Case {
        const char* name;
        VrdRequest::VrdRequestType type;
        const char* query;
        int status;
        // Only the values named here are checked, so a reply may hold more; a "-" states that
        // something must be absent.
        std::vector<std::pair<const char*, const char*>> values;  // path, compact JSON
    };
    // T2 and T3 sit below T1, so the tree has two roots and "tasks.2" is absent, while in the flat
    // form the same path is T3 with its parent's id. T4 has no children of its own; its tie to T1
    // shows only as the link [1,4,"instance"]. Links are given unless "graph=0", notes only with
    // "notes=1". Task 0 stands for the job itself and brings C3, which has not run and so has no
    // runs.
    const Case cases[] = {
        {"the tree with its links, no notes", VrdRequest::VrdReqJobTree, "jid=8601", 200,
         {{"rc", "0"}, {"jid", "8601"}, {"jinfo.owner", "\"ann\""}, {"jinfo.state", "\"active\""},
          {"tasks.0.title", "\"frames\""}, {"tasks.0.children.0.tid", "2"},
          {"tasks.0.children.0.state", "\"done\""}, {"tasks.0.children.1.progress", "40"},
          {"tasks.1.tid", "4"}, {"tasks.1.children", "[]"}, {"tasks.2", "-"},
          {"graph", "[[0,1,\"child\"],[1,2,\"child\"],[1,3,\"child\"],[0,4,\"child\"],"
                    "[1,4,\"instance\"]]"},
          {"notes", "-"}}},
        {"notes without links", VrdRequest::VrdReqJobTree, "jid=8601&graph=0&notes=1", 200,
         {{"graph", "-"}, {"notes.0.author", "\"ann\""}, {"notes.0.notetext", "\"looks good\""},
          {"notes.1", "-"}}},
        {"the flat form", VrdRequest::VrdReqJobTree, "jid=8601&flat=1&notes=1", 200,
         {{"tasks.2.tid", "3"}, {"tasks.2.ptid", "1"}, {"tasks.2.children", "-"},
          {"tasks.3.ants", "[1]"}, {"graph.4", "[1,4,\"instance\"]"},
          {"notes.0.notetype", "\"comment\""}}},
        {"an archived job", VrdRequest::VrdReqJobTree, "jid=8602", 200,
         {{"jinfo.state", "\"deleted\""}, {"tasks.0.title", "\"only\""}}},
        {"a task with its commands and runs", VrdRequest::VrdReqTaskDetails, "jid=8601&tid=2",
         kZmHttpJson,
         {{"tid", "2"}, {"owner", "\"ann\""}, {"task.state", "\"done\""},
          {"task.haslogs", "1"}, {"cmds.0.cid", "1"}, {"cmds.0.argv", "[\"render\",\"1\"]"},
          {"cmds.0.runs.0.blade", "\"b1\""}, {"cmds.0.runs.0.endstate", "\"done\""},
          {"cmds.1", "-"}}},
        {"task 0 is the job with its own commands", VrdRequest::VrdReqTaskDetails,
         "jid=8601&tid=0", kZmHttpJson,
         {{"task.tid", "0"}, {"task.title", "\"render\""}, {"cmds.0.cid", "3"},
          {"cmds.0.runs", "[]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const std::string body = Ask(c.type, c.query, &status);
        // Task details are listed with the JSON variant of the status, which reaches the client as
        // an ordinary 200.
        EXPECT_EQ(status, c.status == kZmHttpJson ? 200 : c.status) << body;
        auto tree = Parse(body);
        for (const auto& [path, value] : c.values) EXPECT_EQ(At(tree.get(), path), value) << path;
    }
}

TEST_F(DashboardReplies, RefusalsAndFailures)
{
    struct Case {
        const char* name;
        VrdRequest::VrdRequestType type;
        const char* query;
        bool session;
        int status;
        // The position of the "..." sets how much is compared; a body without it must match to the
        // last character.
        std::string body;  // whole, or with "..." the beginning of a 500's text
    };
    // Job 0 and task -1 count as missing, though task 0 is valid, as the details above show.
    // "x8601" is not read as a number, so it is missing too. The missing session gives 500 and not
    // 400, since the request itself was fine. Job 8699 lies in the range that the rows clear, so
    // it cannot exist; the database then raises an error, which is passed on as a 500 naming the
    // failed query.
    const Case cases[] = {
        {"task details without a job", VrdRequest::VrdReqTaskDetails, "tid=1", true, 400,
         Refusal(400, "bad TaskDetails request, missing jid")},
        {"task details with job 0", VrdRequest::VrdReqTaskDetails, "jid=0&tid=1", true, 400,
         Refusal(400, "bad TaskDetails request, missing jid")},
        {"task details without a task", VrdRequest::VrdReqTaskDetails, "jid=8601", true, 400,
         Refusal(400, "bad TaskDetails request, missing tid")},
        {"a negative task", VrdRequest::VrdReqTaskDetails, "jid=8601&tid=-1", true, 400,
         Refusal(400, "bad TaskDetails request, missing tid")},
        {"task details without a session", VrdRequest::VrdReqTaskDetails, "jid=8601&tid=1",
         false, 500, Refusal(500, "no database connection")},
        {"a package without a job", VrdRequest::VrdReqJobPackage, "jid=", true, 400,
         Refusal(400, "bad jpkg request, missing jid")},
        {"a package without a session", VrdRequest::VrdReqJobPackage, "jid=8601", false, 500,
         Refusal(500, "no database connection")},
        {"a tree without a job", VrdRequest::VrdReqJobTree, "graph=1", true, 400,
         Refusal(400, "missing jid in request")},
        {"a job id that is no number", VrdRequest::VrdReqJobTree, "jid=x8601", true, 400,
         Refusal(400, "missing jid in request")},
        {"a tree without a session", VrdRequest::VrdReqJobTree, "jid=8601", false, 500,
         Refusal(500, "no database connection")},
        {"a list without a session", VrdRequest::VrdReqJobList, "", false, 500,
         Refusal(500, "no database connection")},
        {"an unknown job's tree", VrdRequest::VrdReqJobTree, "jid=8699", true, 500,
         "{\"rc\": 500, \"msg\": \"QueryDB(listjtree,dashboard) psql error..."},
        {"an unknown task", VrdRequest::VrdReqTaskDetails, "jid=8601&tid=99", true, 500,
         "{\"rc\": 500, \"msg\": \"QueryDB(taskdetail,dashboard) psql error..."},
        {"an unknown job's package", VrdRequest::VrdReqJobPackage, "jid=8699", true, 500,
         "{\"rc\": 500, \"msg\": \"QueryDB(jpkg1,dashboard) psql error..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const std::string body = Ask(c.type, c.query, &status, c.session);
        EXPECT_EQ(status, c.status);
        // The reply is cut to the length of the text before the dots, because what follows is the
        // database's own wording.
        const size_t dots = c.body.find("...");
        if (dots == std::string::npos) {
            EXPECT_EQ(body, c.body);
        } else {
            EXPECT_EQ(body.substr(0, dots), c.body.substr(0, dots));
        }
    }
    int status = 0;
    // The loop above compares only the beginning of these replies, so the two are asked for again
    // to see that the database's reason, with the ids in it, gets through to the client.
    EXPECT_NE(Ask(VrdRequest::VrdReqJobTree, "jid=8699", &status).find("no such job: 8699"),
              std::string::npos);
    EXPECT_NE(Ask(VrdRequest::VrdReqTaskDetails, "jid=8601&tid=99", &status)
                  .find("no such task: J8601/T99"),
              std::string::npos);
}

TEST_F(DashboardReplies, TreesGzippedUnlessAskedNotTo)
{
    // The two flags match the defaults of a request: links on, notes off. The last check of this
    // test turns both off to match "graph=0".
    const std::string plain = Function("ZembrelJobDetails(8601, true, false)");
    // Makes sure the reference is a real answer; otherwise two equal error texts would pass the
    // comparisons below.
    ASSERT_EQ(plain.rfind("{\"rc\": 0, ", 0), 0u) << plain;
    int status = 0;
    const std::string zipped = Ask(VrdRequest::VrdReqJobTree, "jid=8601", &status, true, "gzip, deflate");
    EXPECT_EQ(status, 200);
    // Unpacked, the reply is exactly the database's text, without the line end that closes an
    // uncompressed one.
    EXPECT_EQ(Gunzip(zipped), plain);
    // The request's own "gzip=0" wins over the encoding the client says it accepts.
    EXPECT_EQ(Ask(VrdRequest::VrdReqJobTree, "jid=8601&gzip=0", &status, true, "gzip"),
              plain + "\r\n");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Ask(VrdRequest::VrdReqJobTree, "jid=8601&flat=1&graph=0", &status),
              Function("ZembrelJobDetailsFlat(8601, false, false)") + "\r\n");
}

TEST_F(DashboardReplies, JobPackageLines)
{
    int status = 0;
    const std::string body = Ask(VrdRequest::VrdReqJobPackage, "jid=8601", &status);
    EXPECT_EQ(status, 200);
    // The package is three results of the database set side by side under their keys, with no
    // further change to them.
    EXPECT_EQ(body, "{\n \"jinfo\": " + Function("ZembrelJobinfoFile(8601)") + ",\n \"tasks\": " +
                        Function("ZembrelTasktreeFile(8601)") + ",\n \"cmds\": " +
                        Function("ZembrelCmdlistFile(8601)") + "\n}\n\r\n");
    // The tree is not needed: the call is there for its check that the assembled text is valid
    // JSON as a whole.
    Parse(body);
}

TEST_F(DashboardReplies, BladeDetailsAndTheProbe)
{
    zmtest::BladeStatusServer blade("{\"env\": {\"HOME\": \"/root\"}}");
    ASSERT_TRUE(blade.ok());
    zmtest::BladeStatusServer talker("it is not JSON");
    ASSERT_TRUE(talker.ok());
    // The rows give b1 a port with none of the test's servers behind it; the probe goes where the
    // database says, so the row has to name the test server.
    ASSERT_EQ(rig.Psql("UPDATE blade SET port = " + std::to_string(blade.port()) +
                       " WHERE name = 'b1'"),
              "");
    // Read after the port was changed, so that it describes the same row as the reply.
    std::string record = Function("ZembrelJSONBladeInfo('b1')");
    ASSERT_EQ(record.back(), '}');
    // The reply reopens the record: its last brace is dropped, the result code and the time are
    // added, then the probe if there is one, and each case supplies the closing brace. A record
    // {"name": "b1"} would become {"name": "b1", "rc": 0, ... }.
    const std::string details = record.substr(0, record.size() - 1) +
                                ",\n\"rc\": 0, \"timestamp\": 1700000000";
    const std::string probe = ",\n\n \"bladeprobe\": {\"env\": {\"HOME\": \"/root\"}}";

    struct Case {
        const char* name;
        const char* query;
        bool session;
        int status;
        std::string body;
        int probes;  // requests the fake blade got
    };
    // The name with a quote in it is looked up as one whole name, so it finds no blade instead of
    // matching b1. In the last three cases the address after the "/" never redirects the probe:
    // the test server is asked each time, with or without "vers".
    const Case cases[] = {
        {"no blade name", "probe=1", true, 400,
         "{\"rc\": 2, \"msg\": \"no b=bladename parameter given\"}\n\r\n", 0},
        {"no session", "b=b1", false, 500, "{\"rc\": 17, \"msg\": \"no database connection\"}\n\r\n",
         0},
        {"an unknown blade", "b=nope&probe=1", true, 404,
         "{\"rc\": 2, \"msg\": \"no blade entry found\"}\n\r\n", 0},
        {"a name that tries to end the literal", "b=b1'%20OR%20'1'='1", true, 404,
         "{\"rc\": 2, \"msg\": \"no blade entry found\"}\n\r\n", 0},
        {"details without a probe", "b=b1", true, 200, details + "}\n\r\n", 0},
        {"details with the probe", "b=b1&probe=1", true, 200, details + probe + "}\n\r\n", 1},
        {"the database's address is the given one", "b=b1/127.0.0.1&vers=1&probe=1", true, 200,
         details + probe + "}\n\r\n", 1},
        // Neither the database's address nor a registered blade's: the database's is asked.
        {"another given address", "b=b1/192.0.2.7&vers=1&probe=1", true, 200,
         details + probe + "}\n\r\n", 1},
        {"a given address without vers", "b=b1/192.0.2.7&probe=1", true, 200,
         details + probe + "}\n\r\n", 1},
    };
    // The server's list grows over all cases, so the running total is compared: it stays at 0 for
    // the first five and ends at 4. A probe sent where none is due fails in the case that caused
    // it.
    int seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        EXPECT_EQ(Ask(VrdRequest::VrdReqBladeDetails, c.query, &status, c.session), c.body);
        EXPECT_EQ(status, c.status);
        seen += c.probes;
        EXPECT_EQ(blade.Requests().size(), size_t(seen));
    }
    // The probe asks for the blade's environment and uses the older protocol version, in which the
    // server closes the connection after its reply by default.
    EXPECT_EQ(blade.Requests().front(), "GET /blade/status?printenv=1 HTTP/1.0");

    // A reply that is not JSON is not embedded; the probe counts as failed.
    ASSERT_EQ(rig.Psql("UPDATE blade SET port = " + std::to_string(talker.port()) +
                       " WHERE name = 'b1'"),
              "");
    // Read again, since the update above has changed the row.
    record = Function("ZembrelJSONBladeInfo('b1')");
    zmtest::LogCapture log(kZmLogDebug);
    int status = 0;
    // A failed probe does not fail the request: the details come back with rc 0 and simply lack
    // the "bladeprobe" part.
    EXPECT_EQ(Ask(VrdRequest::VrdReqBladeDetails, "b=b1&probe=1", &status),
              record.substr(0, record.size() - 1) + ",\n\"rc\": 0, \"timestamp\": 1700000000}\n\r\n");
    // The server was asked once, and the log line's rc=0 says the same: the fetch went through,
    // and only the content was turned down.
    EXPECT_EQ(talker.Requests().size(), 1u);
    EXPECT_NE(log.Text().find("blade status probe 127.0.0.1, rc=0 reply is not JSON"),
              std::string::npos)
        << log.Text();
}

// "lp" 0 means the blades' own port, 9005: probed when this host lets the test listen there.
TEST_F(DashboardReplies, PortZeroProbesTheDefaultPort)
{
    zmtest::BladeStatusServer blade("[1]", 9005);
    // Another program may hold the port, which says nothing about the code under test, so the test
    // is skipped and not failed.
    if (!blade.ok()) GTEST_SKIP() << "port 9005 is taken on this host";
    int status = 0;
    const std::string body = Ask(VrdRequest::VrdReqBladeDetails, "b=b0&probe=1", &status);
    EXPECT_EQ(status, 200);
    // A list is valid JSON as well, so it is embedded as it came; the probe does not insist on a
    // dictionary.
    EXPECT_NE(body.find(",\n\n \"bladeprobe\": [1]}\n"), std::string::npos) << body;
    EXPECT_EQ(blade.Requests().size(), 1u);
}

TEST_F(DashboardReplies, EngineLog)
{
    int status = 0;
    // Has to come before the capture below, as it needs an engine that is not logging to a file.
    EXPECT_EQ(Ask(VrdRequest::VrdReqEngineLog, "tail=10", &status),
              "(no log available, engine is not logging with --log=filename)\n\r\n");
    EXPECT_EQ(status, 200);

    zmtest::LogCapture log(kZmLogNotice);
    zmLog(kZmLogNotice, "first line of the engine log");
    zmLog(kZmLogNotice, "last line of the engine log");
    // Taken once and compared with later replies, so nothing more may be logged at this level
    // before the cases are done.
    const std::string text = log.Text();
    // Longer than a head and a tail of 12 together, so the two cannot overlap, and the subtraction
    // from the size below cannot wrap around.
    ASSERT_GT(text.size(), 40u);
    struct Case {
        const char* name;
        const char* query;
        std::string body;
    };
    // With both given, "head=5&tail=12" yields the last 12 characters. An empty "tail=" counts as
    // not given, so the head of 5 applies.
    const Case cases[] = {
        {"the whole log", "", text},
        {"its head", "head=12", text.substr(0, 12)},
        {"its tail", "tail=12", text.substr(text.size() - 12)},
        {"the tail wins", "head=5&tail=12", text.substr(text.size() - 12)},
        {"an empty tail leaves the head", "tail=&head=5", text.substr(0, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is sent exactly as it stands, without the extra line end that closes the other
        // replies.
        EXPECT_EQ(Ask(VrdRequest::VrdReqEngineLog, c.query, &status), c.body);
        EXPECT_EQ(status, 200);
    }
}

}  // namespace
