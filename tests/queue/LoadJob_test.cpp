// Loading one job in process: every result of LoadJobFromDB (records the schema cannot
// make come from stub functions in a scratch database), and loadOneJob on the real schema
// with rows put in by SQL: finished jobs, notices, after-jid waiters and their release, the
// restore of running commands, already loaded jobs; and the start-up load count, its
// progress line and notices. The editor's engine is a bare engine whose monitor and blade
// registry keep what reaches them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "queue/VrdQueueEditor.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/PgFixture.h"
#include "dispatch/VrdBladeCatalog.h"
#include "users/MonLister.h"

// Puts the test's monitor and blade catalog into the engine's own members. It stands outside the
// unnamed namespace because a class inside one would be a distinct type that another header could
// not name as a friend.
class VrdEventMasterTestPeer {
public:
    // The engine gets plain pointers, so both objects must outlive its use of them; here they are
    // members of a fixture that is never destroyed.
    static void Set(VrdEventMaster* engine, MonLister* monitor, VrdBladeCatalog* catalog)
    {
        engine->monitor = monitor;
        engine->bladeTrack = catalog;
    }
};

namespace {

using zmtest::PgServer;

// What reached a handler, one text per request: its path and "q", then its payload or
// activity lines; restores add peer, time and command.
class Arrivals : public zmtest::ArrivalLog {
public:
    void Add(VrdRequest* request)
    {
        // A request without a path is shown as "-", and one without "q" just lacks that part, so
        // neither case dereferences null.
        std::string seen = request->path != nullptr ? *request->path : std::string("-");
        if (const char* q = request->DictFind("q", static_cast<const char*>(nullptr)))
            seen += std::string(" q=") + q;
        // rfind with position 0 is a prefix test: it can match nowhere but at the start.
        if (seen.rfind("/prioractive", 0) == 0) {
            seen += " " + request->peerName + "/" + request->peerAddrText + ":" +
                    std::to_string(request->peerPort) + " t=" +
                    std::to_string(long(request->creationTime)) + " C" +
                    (request->cmdSnapshot ? std::to_string(request->cmdSnapshot->cid) : "-");
        }
        seen += " " + request->payload + request->activityLines;
        // All fields have been copied into the text by now; nothing below may touch the request.
        delete request;
        Push(seen);
    }
};

// Stands in for the engine's monitor: handled requests end up in the arrival log instead of a real
// listing, and Notices() reads them from there.
class KeepingMonitor : public MonLister {
public:
    KeepingMonitor() : MonLister("monitor", nullptr, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

// The same for the blade registry; Restores() picks the restore requests for running commands out
// of its log.
class KeepingCatalog : public VrdBladeCatalog {
public:
    KeepingCatalog() : VrdBladeCatalog("bladeTrack", nullptr, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

// Runs SQL and fails the test with the server's output on any error. ASSERT_EQ needs a void
// function and leaves this one alone, so the calling test carries on after a failure.
void Psql(const std::string& sql, const std::string& db = "")
{
    std::string out;
    ASSERT_EQ(PgServer::Shared().Psql(sql, out, db), 0) << out;
}

// Uses EXPECT_EQ because a function with a return value cannot use ASSERT_EQ. The session is
// handed back even when connecting failed, and the caller owns it.
ZmDatabase* Connect(const char* role)
{
    auto* session = new ZmDatabase();
    EXPECT_EQ(session->Connect(role), 0) << session->LastError().text;
    return session;
}

// Stub record functions in a scratch database: each answers its column of the row of the
// job id, and fails when that column is NULL.
constexpr char kStubDb[] = "zmloadstub";
// Raising an exception for NULL is how a case makes a fetch fail, with a text beginning "stub: no
// " that the test looks for. The functions run with the rights of the calling role, which is why
// PUBLIC is granted SELECT on the table.
const char kStubs[] = R"SQL(
CREATE TABLE stub (jid bigint PRIMARY KEY, info text, tree text, cmds text);
GRANT SELECT ON stub TO PUBLIC;
CREATE FUNCTION zembreljobinfofile(p bigint) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text; BEGIN SELECT info INTO r FROM stub WHERE jid = p;
  IF r IS NULL THEN RAISE EXCEPTION 'stub: no info for %', p; END IF; RETURN r; END $$;
CREATE FUNCTION zembreltasktreefile(p bigint) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text; BEGIN SELECT tree INTO r FROM stub WHERE jid = p;
  IF r IS NULL THEN RAISE EXCEPTION 'stub: no tree for %', p; END IF; RETURN r; END $$;
CREATE FUNCTION zembrelcmdlistfile(p bigint) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text; BEGIN SELECT cmds INTO r FROM stub WHERE jid = p;
  IF r IS NULL THEN RAISE EXCEPTION 'stub: no cmds for %', p; END IF; RETURN r; END $$;
)SQL";

// Holds the sessions, the two recording handlers and one editor that all tests here share. Since
// the editor is shared, a test that swaps its loader has to put it back, and live jobs carry over
// until they are unloaded.
struct Fixture {
    Fixture()
    {
        PgServer& server = PgServer::Shared();
        // Without a server the editor stays null; SetUp checks for both before a test body runs.
        if (!server.ok()) return;
        // Connection details are global to ZmDatabase, so the order counts: the main database is
        // chosen for loader and dispatcher, the scratch one for stubLoader, and the main one again
        // for connections made later.
        server.UseForSessions();
        loader = Connect("loader");
        dispatcher = Connect("dispatcher");
        std::string out;
        // CREATE DATABASE has to run from a database that exists already, hence "postgres"; the
        // stubs then go into the new one.
        server.Psql(std::string("CREATE DATABASE ") + kStubDb + ";", out, "postgres");
        server.Psql(kStubs, out, kStubDb);
        std::string params = std::string(" dbname='") + kStubDb + "' host='" +
                             server.socketDir() + "' port='" + std::to_string(server.port()) + "'";
        ZmDatabase::ResetConnDetails(params);
        stubLoader = Connect("loader");
        server.UseForSessions();

        engine = zmtest::BareEngine::Shared().engine();
        // Comes before the editor is made, so the editor never works with an engine that lacks its
        // recording handlers.
        VrdEventMasterTestPeer::Set(engine, &monitor, &catalog);
        editor = new VrdQueueEditor("qmanager", nullptr, nullptr, loader, dispatcher, engine);
    }
    VrdEventMaster* engine = nullptr;
    ZmDatabase* loader = nullptr;
    ZmDatabase* dispatcher = nullptr;
    ZmDatabase* stubLoader = nullptr;
    KeepingMonitor monitor;
    KeepingCatalog catalog;
    VrdQueueEditor* editor = nullptr;
};

// One for the program; like the engine's, nothing of it is torn down.
Fixture& F()
{
    // Built at the first call and held by pointer, so no destructor runs at program exit.
    static Fixture* f = new Fixture;
    return *f;
}

// The job change notices among what reached the monitor: "change,jid" each.
std::vector<std::string> Notices()
{
    // Scans each text for the marker 0,0," and cuts out the quoted word and the number behind it:
    // 0,0,"loaded",7301, gives "loaded,7301". The scan goes on after each hit, so several notices
    // in one payload are all found. Taking the texts also empties the log, so a second call
    // reports just what came in between.
    std::vector<std::string> out;
    for (const std::string& seen : F().monitor.got.Take(F().monitor)) {
        size_t at = 0;
        while ((at = seen.find("0,0,\"", at)) != std::string::npos) {
            at += 5;
            const size_t quote = seen.find('"', at);
            const size_t comma = seen.find(',', quote + 2);
            // Skips the closing quote and the comma after it, then reads up to the next comma.
            out.push_back(seen.substr(at, quote - at) + "," +
                          seen.substr(quote + 2, comma - quote - 2));
        }
    }
    return out;
}

// Cuts each restore text three characters past the start of " C", which drops the payload and
// keeps one digit of the cid. That is enough for cids 1 to 9; a larger one would be cut short.
std::vector<std::string> Restores()
{
    std::vector<std::string> out;
    for (const std::string& seen : F().catalog.got.Take(F().catalog))
        if (seen.rfind("/prioractive", 0) == 0) out.push_back(seen.substr(0, seen.find(" C") + 3));
    return out;
}

// The lock covers the lookup alone, so the answer holds for the moment of the call; the pointer is
// not passed on because it could go stale.
bool Live(unsigned long long jid)
{
    JxScopedLock hold(F().editor->jobSetLock);
    return F().editor->FindLiveJobByJid(jid, false, true) != nullptr;
}

// Takes a live job out of the set and frees it.
void Unload(unsigned long long jid)
{
    VrdQueueEditor& editor = *F().editor;
    JxScopedLock hold(editor.jobSetLock);
    delete editor.FindLiveJobByJid(jid, true, true);
    // Empties the whole waiter table, not just this job's entry, so that no list left by one test
    // can release jobs in the next.
    editor.afterJidWaiters.clear();
}

class LoadJob : public ::testing::Test {
protected:
    // Clears the rows of these tests' jid range and all blades, then empties both arrival logs. It
    // does not unload live jobs; that is left to the tests.
    void SetUp() override
    {
        // Comes before the first use of F(), so a server that did not start is reported with its
        // own error.
        ASSERT_TRUE(PgServer::Shared().ok()) << PgServer::Shared().error();
        ASSERT_NE(F().editor, nullptr);
        Psql("DELETE FROM ONLY job WHERE jid BETWEEN 7300 AND 7399; DELETE FROM blade;");
        Notices();
        Restores();
    }
};

TEST_F(LoadJob, ResultsOfLoadJobFromDB)
{
    // With a first count of 2, the cases that use this expect a task count of 3: the loader
    // reports one more than the number of tasks.
    const std::string good =
        R"({"jid": %J, "editpolicy": "night", "nTasks": [2, 0, 0, 0], "state": "-B"})";
    struct Case {
        const char* name;
        std::string info, tree, cmds;  // "NULL": the stub fails
        int status;
        std::string message;  // a suffix of the message ("" for an empty one)
        unsigned long taskCount;
        const char* state;  // of the job info afterwards
    };
    // The rows follow the loader's stages: job info, task tree, command list. A failed fetch gives
    // 404, and unusable content 500. Failures in the job info leave the task count at 0, while
    // later ones keep the count and the job info already read. The state becomes -D when the first
    // two counts are equal and not zero, so 5 and 5 is done, while 5 and 4 or 0 and 0 is not. A
    // list that does not have four items counts as no tasks, which gives 1.
    const Case cases[] = {
        {"job info fetch fails", "NULL", "{}", "{}", 404, " [jinfo J%J]", 0, ""},
        {"job info does not parse", "{\"jid\": ", "{}", "{}", 500, " [jinfo J%J]", 0, ""},
        {"job info of another job", R"({"jid": 5})", "{}", "{}", 500,
         "inconsistent / missing jid (%J, %J, 5)", 0, ""},
        {"job info without jid", R"({"user": "ann"})", "{}", "{}", 500,
         "inconsistent / missing jid (%J, %J, 0)", 0, ""},
        {"a task count of -1", R"({"jid": %J, "nTasks": [-1, 0, 0, 0]})", "{}", "{}", 500,
         "invalid task counts for jid=%J", 0, ""},
        {"a task count that is no number", R"({"jid": %J, "nTasks": ["x", 0, 0, 0]})", "{}",
         "{}", 500, "invalid task counts for jid=%J", 0, ""},
        {"task tree fetch fails", good, "NULL", "{}", 404, " [jtree J%J]", 3, "-B"},
        {"task tree does not parse", good, "[1]", "{}", 500, " [jtree J%J]", 3, "-B"},
        {"task tree without children", good, R"({"kids": []})", "{}", 500,
         "tasktree lookup failed", 3, "-B"},
        {"children not a list", good, R"({"children": {}})", "{}", 500,
         "tasktree lookup failed", 3, "-B"},
        {"command list fetch fails", good, R"({"children": []})", "NULL", 404,
         " [cmds J%J]", 3, "-B"},
        {"command list does not parse", good, R"({"children": []})", "{", 500, " [cmds J%J]",
         3, "-B"},
        {"loaded", good, R"({"children": []})", "{}", 200, "", 3, "-B"},
        {"all tasks done: state -D", R"({"jid": %J, "nTasks": [5, 5, 0, 0], "state": "-B"})",
         R"({"children": []})", "{}", 200, "", 6, "-D"},
        {"some tasks left", R"({"jid": %J, "nTasks": [5, 4, 0, 0], "state": "-B"})",
         R"({"children": []})", "{}", 200, "", 6, "-B"},
        {"no tasks: not done", R"({"jid": %J, "nTasks": [0, 0, 0, 0], "state": "-B"})",
         R"({"children": []})", "{}", 200, "", 1, "-B"},
        {"counts not four items", R"({"jid": %J, "nTasks": [5, 5], "state": "-B"})",
         R"({"children": []})", "{}", 200, "", 1, "-B"},
    };
    // Puts the case's job id in for every %J. The loop ends because an id never contains %J
    // itself.
    auto subst = [](std::string text, const std::string& jid) {
        for (size_t at; (at = text.find("%J")) != std::string::npos;) text.replace(at, 2, jid);
        return text;
    };
    // Makes an SQL literal by doubling single quotes. The word NULL goes through bare, so the
    // column is really null and the stub raises its error.
    auto literal = [](const std::string& text) {
        if (text == "NULL") return text;
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    int jid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has an id of its own, from 101 up, since jid is the stub table's primary key.
        const std::string id = std::to_string(++jid);
        Psql("INSERT INTO stub VALUES (" + id + ", " + literal(subst(c.info, id)) + ", " +
                 literal(c.tree) + ", " + literal(c.cmds) + ");",
             kStubDb);
        // Set to null first, so that a result the loader never reached can be told from one it
        // delivered.
        ZmJsonDict* info = nullptr;
        ZmJsonDict* cmds = nullptr;
        ZmJsonList* tree = nullptr;
        unsigned long taskCount = 0;
        std::string policy, message = "stale";
        const int status = VrdQueueEditor::LoadJobFromDB(F().stubLoader, id.c_str(), &info, &cmds,
                                                         &tree, &taskCount, policy, message);
        // The results belong to the caller, also after a failure: job info can be set although the
        // tree or the command list failed. The owners free whatever was delivered.
        std::unique_ptr<ZmJsonDict> infoOwner(info), cmdsOwner(cmds);
        std::unique_ptr<ZmJsonList> treeOwner(tree);
        EXPECT_EQ(status, c.status);
        const std::string want = subst(c.message, id);
        // Compares the end of the message alone, because the text in front comes from the database
        // or the parser. The length check keeps the subtraction from wrapping around.
        const bool endsWithWant =
            message.size() >= want.size() &&
            message.compare(message.size() - want.size(), want.size(), want) == 0;
        EXPECT_TRUE(endsWithWant) << message;
        if (want.empty()) {
            EXPECT_EQ(message, "");
        }
        // A failed fetch or parse: the session's or the parser's text comes first.
        if (!want.empty() && want[0] == ' ') {
            // A wanted text that starts with a blank is just the trailing tag, so something has to
            // stand before it.
            EXPECT_GT(message.size(), want.size()) << message;
        }
        if (c.status == 404) {
            EXPECT_NE(message.find("stub: no "), std::string::npos) << message;
        }
        EXPECT_EQ(taskCount, c.taskCount);
        // An empty state marks the cases that fail in the job info; in all the others the info
        // must have been handed out, whatever the status.
        if (*c.state != '\0') {
            ASSERT_NE(info, nullptr);
            ZmJsonThing* state = info->GetThing("state");
            ASSERT_TRUE(state != nullptr && state->m_kind == kZmJsonKindString);
            EXPECT_EQ(static_cast<ZmJsonString*>(state)->m_text, c.state);
            // Compares the template before the id is filled in. The other infos have no
            // "editpolicy" and must leave the policy empty.
            EXPECT_EQ(policy, c.info == good ? "night" : "");
        }
        // Commands and tree are both present exactly when the load succeeded; after a failure at
        // least one of them is still null.
        EXPECT_EQ(status == 200, cmds != nullptr && tree != nullptr);
    }
}

// Job 7301: one task with one ready command; 7302 waits for it; 7303 is done.
const char kJobs[] = R"SQL(
INSERT INTO job (jid, owner) VALUES (7301, 'ann'), (7303, 'ann');
INSERT INTO job (jid, owner, afterjids) VALUES (7302, 'bob', '{7301}');
INSERT INTO task (jid, tid, cids, state) VALUES (7301, 1, '{1}', 'ready'),
  (7302, 1, '{1}', 'ready'), (7303, 1, '{1}', 'done');
INSERT INTO command (jid, cid, tid, argv, tags, state) VALUES
  (7301, 1, 1, '{r}', '{t}', 'ready'), (7302, 1, 1, '{r}', '{t}', 'ready'),
  (7303, 1, 1, '{r}', '{t}', 'done');
)SQL";

// The cases run in order on one editor and build on each other: the second is refused because the
// first left 7301 loaded, while 7303 can be loaded twice because a done job does not stay live.
TEST_F(LoadJob, LoadUnloadNoticesAndAlreadyLoaded)
{
    Psql(kJobs);
    VrdQueueEditor& editor = *F().editor;
    struct Case {
        const char* name;
        const char* jid;
        char type;
        int status;
        const char* message;
        bool live;
        std::vector<std::string> notices;
    };
    // The type letter decides what is announced: 'n' says "loaded", 'R' says "restarted", and a
    // done job loaded with 'n' adds "Done". With 'c' the done job is dropped without a notice. A
    // null message means that the text is not compared.
    const Case cases[] = {
        {"a new job", "7301", 'n', 200,
         "{\n \"rc\": 0, \"msg\": \"loaded job /ann/J7301\",\n"
         " \"jid\": 7301, \"owner\": \"ann\"\n}\n",
         true, {"loaded,7301"}},
        {"the same job again", "7301", 'n', 500, "job already loaded: J7301", true, {}},
        {"a restarted job", "7302", 'R', 200, nullptr, true, {"restarted,7302"}},
        {"a done job", "7303", 'n', 304, "Done", false, {"loaded,7303", "Done,7303"}},
        {"a done job at start-up", "7303", 'c', 304, "Done", false, {}},
        {"no such job", "7399", 'n', 404, nullptr, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message goes in filled, so a comparison also shows that the call replaced it.
        std::string message = "10.1.2.3";
        EXPECT_EQ(editor.loadOneJob("ann", c.jid, message, 1000, c.type, nullptr), c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(Live(strtoull(c.jid, nullptr, 10)), c.live);
        EXPECT_EQ(Notices(), c.notices);
    }
    std::string message;
    EXPECT_EQ(editor.loadOneJob("ann", "7399", message, 1000, 'n', nullptr), 404);
    EXPECT_NE(message.find(" [jinfo J7399]"), std::string::npos) << message;

    ZmDatabase* saved = editor.loader;
    editor.loader = nullptr;
    // Unloaded first, so that "already loaded" cannot be the reason for the refusal. This also
    // clears the waiter table.
    Unload(7301);
    EXPECT_EQ(editor.loadOneJob("ann", "7301", message, 1000, 'n', nullptr), 500);
    EXPECT_EQ(message, "no database connection for load job");
    // The editor is shared by all the tests, so the real session must be back before anything else
    // loads.
    editor.loader = saved;

    // In place (a reload under the caller's lock): a done job is kept, no notices.
    VrdJob* job = nullptr;
    {
        JxScopedLock hold(editor.jobSetLock);
        message = "retry";
        // The same done job that gave 304 above now gives 200: with 'r' and a place for the
        // pointer, the caller gets the job itself, and it stays in the live set.
        EXPECT_EQ(editor.loadOneJob("ann", "7303", message, 1000, 'r', &job), 200);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->jid, 7303u);
        EXPECT_EQ(job->state, Done);
        EXPECT_EQ(editor.FindLiveJobByJid(7303, false, true), job);
    }
    EXPECT_EQ(Notices(), std::vector<std::string>{});
    for (unsigned long long id : {7302ull, 7303ull}) Unload(id);
}

TEST_F(LoadJob, WaitersAreReleasedWhenTheirJobIsDone)
{
    Psql(kJobs);
    VrdQueueEditor& editor = *F().editor;
    std::string message;
    ASSERT_EQ(editor.loadOneJob("bob", "7302", message, 1000, 'n', nullptr), 200);
    {
        JxScopedLock hold(editor.jobSetLock);
        // 7301 is not loaded yet, but the wait is recorded from both ends: 7302 lists the job it
        // waits for, and the table maps 7301 to those waiting on it.
        EXPECT_EQ(editor.FindLiveJobByJid(7302, false, false)->afterJids,
                  std::vector<unsigned long long>{7301});
        EXPECT_EQ(editor.afterJidWaiters[7301], std::vector<unsigned long long>{7302});
    }
    // 7301 finishes before it is loaded: its load reports it done, which releases 7302.
    Psql("UPDATE task SET state = 'done' WHERE jid = 7301; "
         "UPDATE command SET state = 'done' WHERE jid = 7301;");
    EXPECT_EQ(editor.loadOneJob("ann", "7301", message, 1000, 'n', nullptr), 304);
    {
        JxScopedLock hold(editor.jobSetLock);
        EXPECT_TRUE(editor.FindLiveJobByJid(7302, false, false)->afterJids.empty());
        // Uses count() because operator[] would create the entry whose absence is being checked.
        EXPECT_EQ(editor.afterJidWaiters.count(7301), 0u);
        // An event of another letter releases nothing.
        editor.afterJidWaiters[7301] = {7302};
        editor.jobEvent("7301", 'E');
        EXPECT_EQ(editor.afterJidWaiters.count(7301), 1u);
        // 'D' uses up the entry that 'E' left in place just above.
        editor.jobEvent("7301", 'D');
        EXPECT_EQ(editor.afterJidWaiters.count(7301), 0u);
    }
    Unload(7302);
}

// Job 7310: four running commands in tasks 1 to 4. C1 ran twice (the current run on b1
// with two limits), C2 runs on b2 without limits, C3 has no run, C4's run has no blade.
const char kRunning[] = R"SQL(
INSERT INTO blade (bladeid, name, ipaddr, port) VALUES (71, 'b1', '10.0.0.1', 9005),
  (72, 'b2', '10.0.0.2', 9006);
INSERT INTO job (jid, owner) VALUES (7310, 'ann');
INSERT INTO task (jid, tid, cids, state) VALUES (7310, 1, '{1}', 'active'),
  (7310, 2, '{2}', 'active'), (7310, 3, '{3}', 'active'), (7310, 4, '{4}', 'active');
INSERT INTO command (jid, cid, tid, iid, argv, tags, state) VALUES
  (7310, 1, 1, 3, '{r}', '{t}', 'active'), (7310, 2, 2, 1, '{r}', '{t}', 'active'),
  (7310, 3, 3, 0, '{r}', '{t}', 'active'), (7310, 4, 4, 1, '{r}', '{t}', 'active');
INSERT INTO invocation (jid, cid, iid, tid, bladeid, numslots, limits, current, starttime,
  stoptime) VALUES
  (7310, 1, 2, 1, 72, 1, '{old}', false, '2026-01-01 00:00:00+00', '2026-01-01 00:01:00+00'),
  (7310, 1, 3, 1, 71, 2, '{lic,gpu}', true, '2026-01-01 00:10:00+00', NULL),
  (7310, 2, 1, 2, 72, 1, '{}', true, '2026-01-01 00:20:00+00', NULL),
  (7310, 4, 1, 4, NULL, 1, '{lic}', true, '2026-01-01 00:30:00+00', NULL);
)SQL";

TEST_F(LoadJob, RunningCommandsAreRestored)
{
    Psql(kRunning);
    VrdQueueEditor& editor = *F().editor;
    zmtest::LogCapture log(kZmLogInfo);
    std::string message;
    ASSERT_EQ(editor.loadOneJob("ann", "7310", message, 1000, 'n', nullptr), 200) << message;

    // The expected times come from starttime of the current run: 00:10 is t0 + 600 for C1 and
    // 00:20 is t0 + 1200 for C2. The earlier run of C1, on b2, must not show up.
    const long t0 = 1767225600;  // 2026-01-01 00:00:00 UTC
    const std::vector<std::string> restores = {
        "/prioractive q=restore b1/10.0.0.1:9005 t=" + std::to_string(t0 + 600) + " C1",
        "/prioractive q=restore b2/10.0.0.2:9006 t=" + std::to_string(t0 + 1200) + " C2"};
    // All four commands are logged as found, but just the two whose run names a blade are sent to
    // the registry.
    EXPECT_EQ(Restores(), restores);
    const std::string text = log.Text();
    for (const char* line : {"found prior active cmd J7310/T1/C1.3 (b1)",
                             "found prior active cmd J7310/T2/C2.1 (b2)",
                             "found prior active cmd J7310/T3/C3.0 ()",
                             "found prior active cmd J7310/T4/C4.1 (error_reconstructing_from_db)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    struct Want {
        int cid;
        const char* blades;
        const char* limits;
        int slots;
    };
    // The names for C1 come out as "gpu,lic" although the row has lic first. C4 gets neither blade
    // nor limit, even though its run lists lic. Zero slots means that the slot count is not
    // checked.
    const Want wants[] = {
        {1, "b1/10.0.0.1:9005", "gpu,lic", 2},
        {2, "b2/10.0.0.2:9006", "", 1},
        {3, "", "", 0},
        {4, "", "", 0},
    };
    // Held to the end of the test, since the job and its commands are read through plain pointers.
    JxScopedLock hold(editor.jobSetLock);
    VrdJob* job = editor.FindLiveJobByJid(7310, false, false);
    ASSERT_NE(job, nullptr);
    for (const Want& w : wants) {
        SCOPED_TRACE(w.cid);
        VrdCmd* cmd = job->cmdById(w.cid);
        ASSERT_NE(cmd, nullptr);
        std::string blades, limits;
        // Joined without a separator, so a second blade on a command would spoil the match.
        for (const std::string& b : cmd->assignedBlades) blades += b;
        cmd->fmtAssignedLimitNames(limits);
        EXPECT_EQ(blades, w.blades);
        EXPECT_EQ(limits, w.limits);
        if (w.slots > 0) {
            EXPECT_EQ(cmd->slotsInUse, w.slots);
        }
    }
}

TEST_F(LoadJob, StartUpLoadsCountProgressAndNotices)
{
    VrdQueueEditor& editor = *F().editor;
    zmtest::LogCapture log(kZmLogDebug);
    ZmDatabase* saved = editor.loader;
    editor.loader = nullptr;  // each load fails at once; it still counts as handled
    {
        // All queued before the first is handled: the estimate sees the closing request.
        JxScopedLock hold(editor.jobSetLock);
        // The 1000 loads and the closing request make 1001, which is the total in the progress
        // line expected below.
        for (int i = 1; i <= 1000; ++i) {
            const std::string query = "q=load&ldtype=c&jid=" + std::to_string(8000 + i);
            editor.QueueRequest(new VrdRequest("/queue", query.c_str(), 0, nullptr), true);
        }
        editor.QueueRequest(
            new VrdRequest("/queue", "q=startupLoadComplete&&nviz=1000&t=5.5", 0, nullptr), true);
    }
    // The editor handles the queue on its own thread, so the test polls, for 30 seconds at most
    // (3000 times 10 ms).
    for (int i = 0; i < 3000 && !editor.HasFinishedStartupScan(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(editor.HasFinishedStartupScan());
    // Put back once the scan has finished; any earlier and the remaining loads would go to the
    // database.
    editor.loader = saved;

    std::vector<std::string> notices;
    for (const std::string& seen : F().monitor.got.Take(F().monitor)) {
        for (const char* code : {"INITIAL_JOBDB_LOADING", "INITIAL_JOBDB_LOADED"})
            if (seen.find(code) != std::string::npos) notices.push_back(code);
    }
    // Other monitor traffic was filtered out above, so this fixes the number and the order of the
    // start-up notices: two of loading, then one of loaded.
    EXPECT_EQ(notices, (std::vector<std::string>{"INITIAL_JOBDB_LOADING", "INITIAL_JOBDB_LOADING",
                                                 "INITIAL_JOBDB_LOADED"}));
    const std::string text = log.Text();
    size_t progress = 0;
    // Stepping one character past each hit keeps the search from finding the same line again.
    for (size_t at = 0; (at = text.find("job load progress:", at)) != std::string::npos; ++at)
        ++progress;
    EXPECT_EQ(progress, 1u) << text;
    EXPECT_NE(text.find("job load progress:     1000 / 1001    "), std::string::npos);
    // No load succeeded, so the runnable subset is empty even though the closing request says
    // nviz=1000.
    EXPECT_NE(text.find("job queue load:  runnable subset=0 ("), std::string::npos);
    // Failed loads count as handled, and the closing request itself does not, hence 1000 and not
    // 1001.
    EXPECT_EQ(editor.startupLoadsHandled, 1000);
}

}  // namespace
