// The database schema (db/schema/*.sql) against a real PostgreSQL started through
// zembrel-dbctl: every stored function called with the text the engine sends, on a session
// of the role that sends it, and the rows checked afterwards; the role privileges; and a
// second application of the schema files over live data.
#include "foundation/ZmDatabase.h"

#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using zmtest::PgServer;

// One server serves all the tests, so rows and parameters left by one test are still there for the
// next until the seed resets them.
PgServer& server() { return PgServer::Shared(); }

// Runs sql as the cluster's superuser; the output without its last newline.
std::string psql(const std::string& sql) {
    std::string out;
    int rc = server().Psql(sql, out);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed statement is reported with its output and the test goes on.
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Two jobs: 17 (bob) with tasks 1 (parent of 2 and 3), 4 and 5, commands 1 to 5; 20 (ann)
// with task 1 and command 1.
const char kSeed[] =
    "DELETE FROM ONLY job; DELETE FROM ONLY job_archive; DELETE FROM ONLY task_archive;\n"
    "DELETE FROM ONLY command_archive; DELETE FROM ONLY invocation_archive;\n"
    "DELETE FROM blade; DELETE FROM note; DELETE FROM joblock;\n"
    // Blade ids start again at 1 whatever earlier tests made: the run checks name them.
    "SELECT setval('blade_bladeid_seq', 1, false);\n"
    "UPDATE param SET value = 1 WHERE name = 'archiving';\n"
    "INSERT INTO job (jid, owner, title, tags, projects, envkey) VALUES\n"
    "  (17, 'bob', 'Frames', '{a,b}', '{p}', '{x}'), (20, 'ann', 'Other', '{}', '{}', '{}');\n"
    "INSERT INTO task (jid, tid, ptid, ptids, cids, title) VALUES\n"
    "  (17, 1, 0, '{0}', '{}', 'T1'), (17, 2, 1, '{1}', '{1}', 'T2'),\n"
    "  (17, 3, 1, '{1}', '{2,3}', 'T3'), (17, 4, 0, '{0}', '{4}', 'T4'),\n"
    "  (17, 5, 0, '{0}', '{5}', 'T5'), (20, 1, 0, '{0}', '{1}', 'U1');\n"
    "INSERT INTO command (jid, cid, tid, argv, tags, service) VALUES\n"
    "  (17, 1, 2, '{render,f1}', '{a}', 'linux'), (17, 2, 3, '{render,f2}', '{a}', ''),\n"
    "  (17, 3, 3, '{render,f3}', '{a}', ''), (17, 4, 4, '{x}', '{a}', ''),\n"
    "  (17, 5, 5, '{y}', '{a}', ''), (20, 1, 1, '{z}', '{a}', '');\n";

// The last five columns count tasks by state and add up to the first. The seeded job reads
// 5|5|0|0|0|0, and making three tasks ready turns that into 5|2|3|0|0|0.
const char kCounters17[] =
    "SELECT numtasks, numblocked, numready, numactive, numerror, numdone FROM job WHERE jid = 17";

// Gives each test the seeded rows and sessions by role. Statements under test go through these
// sessions, so the role's privileges apply to them, while psql() works as superuser for setup and
// for checks that need no role.
class ZmSchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start gives one clear error instead of a failure for each statement.
        ASSERT_TRUE(server().ok()) << server().error();
        // Must come before the first Connect, which is passed only a role name and so has to learn
        // from elsewhere which server to use.
        server().UseForSessions();
        // The seed's deletes use ONLY, which leaves out inheriting tables, so live and archive
        // tables are emptied by separate statements. It also sets archiving back to 1, which the
        // lifecycle test turns off. The maxrecords parameter is not reset, so a test that depends
        // on it has to set it first.
        psql(kSeed);
    }

    // One session per role, connected on first use.
    ZmDatabase& session(const std::string& role) {
        // Looking up a new role inserts an empty pointer, which the next lines fill. A session
        // that failed to connect stays in the map, so later calls for that role reuse it and do
        // not try again.
        auto& db = sessions[role];
        if (!db) {
            db = std::make_unique<ZmDatabase>();
            EXPECT_EQ(db->Connect(role.c_str()), 0) << db->LastError().text;
        }
        return *db;
    }

    // googletest makes a new fixture object for each test, so the sessions end with the test and
    // the next one connects again.
    std::map<std::string, std::unique_ptr<ZmDatabase>> sessions;
};

// Follows job 17 from its first ready tasks to its stop. Tasks 2, 3 and 4 become ready and 2 and 3
// start, giving 5|2|1|2|0|0. Command 1 then succeeds and command 2 fails, giving 5|2|1|0|1|1.
// After the retry, task 3 is skipped, task 1 is finished without commands and task 4 by name,
// giving 5|1|0|0|0|4, and the batch finishes task 5.
TEST_F(ZmSchemaTest, StateRecordingAndProgressChangeTheRows) {
    // Each step runs on its role's session with DBUpdate, then the check query's rows
    // (fields "|", rows ";") must read as expected. The steps build on each other.
    struct Step {
        const char* name;
        const char* role;
        // May hold several statements. The batch step puts ones for unknown jobs, tasks and
        // commands, and one with an unknown state, ahead of valid ones. The result must still be
        // 0, so those must be ignored and not raise an error.
        const char* sql;
        // Some checks depend on what earlier steps stored: the log marks step names tasks 3 and 5
        // but expects 2;3;5, because task 2 was marked when its command stopped with logs.
        const char* check;
        const char* expected;
    } steps[] = {
        {"tasks made ready", "dispatcher",
         "SELECT ZembrelTasksReady(17, '2,3,4', TO_TIMESTAMP(1700000000.123))", kCounters17,
         "5|2|3|0|0|0"},
        {"first start: invocation 1, blade made, limits kept", "dispatcher",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'blade1','lim1,lim2', 1, "
         "TO_TIMESTAMP(1700000001.500), 't')",
         "SELECT cid,iid,name,ipaddr,port,invocation.numslots,EXTRACT(EPOCH FROM "
         "invocation.starttime),array_to_string(limits,' ') FROM ONLY invocation LEFT JOIN "
         "blade USING(bladeid) WHERE jid=17 AND current AND stoptime IS NULL ORDER BY cid",
         "1|1|blade1|blade1|9005|1|1700000001.500000|lim1 lim2"},
        {"second start counts an active task", "dispatcher",
         "SELECT ZembrelCommandStart(17, 3, 2, 2,'blade2','', 1, TO_TIMESTAMP(1700000002.000), "
         "'f')",
         kCounters17, "5|2|1|2|0|0"},
        {"stop done: command done, figures stored", "dispatcher",
         "SELECT ZembrelCommandStop(17,2,1,0,'done',TO_TIMESTAMP(1700000010.000),'t','f',"
         "1024.00000,2048.00000, 1.5000,0.2500,8.5000, 0.9000)",
         "SELECT c.state, c.haslogs, i.exitcode, i.maxrss, i.elapsed, i.stoptime IS NOT NULL "
         "FROM command c JOIN invocation i USING (jid, cid) WHERE jid = 17 AND cid = 1",
         "done|t|0|1024|8.5|t"},
        {"stop with an error", "dispatcher",
         "SELECT ZembrelCommandStop(17,3,2,3,'error',TO_TIMESTAMP(1700000011.000),'f','f',"
         "0.00000,0.00000, 0.0000,0.0000,0.0000, 0.0000)",
         kCounters17, "5|2|1|0|1|1"},
        {"retry resets the failed command", "dispatcher",
         "SELECT ZembrelTasksRetry(17, '3', '', 'f')",
         "SELECT state FROM command WHERE jid = 17 AND cid = 2 UNION ALL "
         "SELECT state FROM task WHERE jid = 17 AND tid = 3",
         "blocked;ready"},
        {"each start adds one to iid, never reset", "dispatcher",
         "SELECT ZembrelCommandStart(17, 3, 2, 1,'blade2','lim1', 1, "
         "TO_TIMESTAMP(1700000020.000), 'f')",
         "SELECT iid, state FROM command WHERE jid = 17 AND cid = 2 UNION ALL "
         "SELECT count(*)::int, 'runs' FROM invocation WHERE jid = 17 AND cid = 2",
         "2|active;2|runs"},
        {"progress pairs", "progress",
         "SELECT ZembrelTasksUpdateProgress('[17, [3,36, 5,98], 20, [1,0]]')",
         "SELECT jid, tid, progress FROM task WHERE (jid = 17 AND tid IN (3, 5)) OR jid = 20 "
         "ORDER BY jid, tid",
         "17|3|36;17|5|98;20|1|0"},
        {"log marks", "progress", "SELECT ZembrelTasksHasLog('17:3,5')",
         "SELECT tid FROM task WHERE jid = 17 AND haslogs ORDER BY tid", "2;3;5"},
        {"time figures", "progress", "SELECT ZembrelJobsUpdateTotalTime('17,12.50,3.00 ')",
         "SELECT elapsedsecs, esttotalsecs FROM job WHERE jid = 17", "12.5|3"},
        {"skip finishes the task and its commands", "dispatcher",
         "SELECT ZembrelTaskSkip(17, 3)",
         "SELECT string_agg(state, ',' ORDER BY cid) FROM command WHERE jid = 17 AND tid = 3 "
         "UNION ALL SELECT state FROM task WHERE jid = 17 AND tid = 3",
         "done,done;done"},
        {"a task without commands done", "dispatcher",
         "SELECT ZembrelTaskNoCommandsDone(17, 1)", kCounters17, "5|1|1|0|0|3"},
        {"state change by name", "dispatcher",
         "SELECT ZembrelTasksChangeState(17,'4','done','')", kCounters17, "5|1|0|0|0|4"},
        {"a batch with stale statements still applies the rest", "dispatcher",
         "SELECT ZembrelTaskSkip(999, 1); SELECT ZembrelTasksChangeState(17,'77','done',''); "
         "SELECT ZembrelCommandStop(17,9,99,0,'done',TO_TIMESTAMP(1.000),'f','f',0.00000,"
         "0.00000, 0.0000,0.0000,0.0000, 0.0000); SELECT ZembrelTaskNoCommandsDone(17, 1); "
         "SELECT ZembrelTasksChangeState(17,'5','bogus',''); "
         "SELECT ZembrelTasksChangeState(17,'5','done',''); "
         "SELECT ZembrelJobStopped(17, TO_TIMESTAMP(1700000100.000))",
         "SELECT numtasks, numdone, EXTRACT(EPOCH FROM stoptime) FROM job WHERE jid = 17",
         "5|5|1700000100.000000"},
        {"the finished-job check", "dispatcher",
         "SELECT ZembrelJobStopped(20, TO_TIMESTAMP(1700000100.000))",
         "SELECT jid FROM job WHERE numtasks=numdone AND jid IN (17,20)", "17"},
        {"parameter rows", "bootstrap", "UPDATE param SET value=250 WHERE name='maxrecords'",
         "SELECT value FROM param WHERE name = 'maxrecords'", "250"},
    };
    // A failing step does not end the loop, and since the steps build on each other, later ones
    // may fail as a consequence. The first failure reported is the one to look at.
    for (const Step& s : steps) {
        int affected = -1;
        int rc = session(s.role).DBUpdate("schema", s.sql, &affected);
        EXPECT_EQ(rc, 0) << s.name << ": " << session(s.role).LastError().text;
        std::string rows;
        // The check runs on another connection than the step for the other roles, so it sees only
        // what the step's session has committed. When the query fails, the error text arrives in
        // rows, which is why the message prints it.
        EXPECT_EQ(session("loader").DBFetchText("check", s.check, rows, "|", ";"), 0)
            << s.name << ": " << rows;
        EXPECT_EQ(rows, s.expected) << s.name;
    }
}

TEST_F(ZmSchemaTest, CommandStartAndStopEdgeCases) {
    // Each case runs from the seed on the dispatcher's session: its statements, then the
    // check query (fields "|", rows ";"). A state record that does not apply changes no row.
    const char kRuns[] =
        "SELECT COALESCE(string_agg(cid || ',' || iid || ',' || current || ',' || "
        "(stoptime IS NULL) || ',' || COALESCE(bladeid::text, '-') || ',' || "
        "array_to_string(limits, ' ') || ',' || COALESCE(endstate, '-'), ';' ORDER BY cid, iid), "
        "'none') FROM ONLY invocation WHERE jid = 17";
    struct Case {
        const char* name;
        const char* sql;
        // The query for runs wraps nullable columns in COALESCE because joining text with a null
        // gives null, and string_agg skips nulls: a run without a blade or an end state would
        // silently vanish from the list.
        const char* check;
        // Runs read as cid, iid, current, still running, blade id, limits, end state. So
        // "1,1,false,true,1,,-" is the first run of command 1: no longer current, without a stop
        // time, on blade 1, with no limits and no end state. For the limits text '  a , ,b,' the
        // expected "  a/b" shows that blanks are cut only at the end of a name and that empty
        // names are dropped.
        const char* expected;
    } cases[] = {
        {"unknown command: no run, no blade, task and job as they were",
         "SELECT ZembrelCommandStart(17, 2, 9, 1,'newblade','x', 1, TO_TIMESTAMP(5.000), 't')",
         "SELECT (SELECT count(*) FROM blade) || '|' || (SELECT count(*) FROM invocation) || "
         "'|' || (SELECT state FROM task WHERE jid = 17 AND tid = 2) || '|' || "
         "(SELECT starttime IS NULL FROM job WHERE jid = 17)",
         "0|0|blocked|true"},
        {"limits text with blanks and empty names",
         "SELECT ZembrelCommandStart(17, 2, 1, 2,'','  a , ,b,', 3, TO_TIMESTAMP(5.000), 't')",
         "SELECT array_to_string(limits, '/'), numslots, numhosts, bladeid IS NULL, "
         "(SELECT count(*) FROM blade) FROM invocation WHERE jid = 17",
         "  a/b|2|3|t|0"},
        {"a restart without a stop: the earlier run loses current, one blade row",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(5.000), 't'); "
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(6.000), 'f')",
         kRuns, "1,1,false,true,1,,-;1,2,true,true,1,,-"},
        {"a second stop finds no running invocation and leaves the run alone (the failure of a "
         "task no longer running reads as requeued)",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(5.000), 't'); "
         "SELECT ZembrelCommandStop(17,2,1,0,'done',TO_TIMESTAMP(6.000),'f','f',0,0,0,0,0,0); "
         "SELECT ZembrelCommandStop(17,2,1,3,'error',TO_TIMESTAMP(7.000),'f','f',0,0,0,0,0,0)",
         "SELECT (SELECT state || ',' || exitcode FROM command WHERE jid = 17 AND cid = 1) || "
         "'|' || (SELECT endstate || ',' || exitcode FROM invocation WHERE jid = 17)",
         "blocked,3|done,0"},
        {"a failed run of a requeued task: command blocked, task left as the requeue set it",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(5.000), 't'); "
         "SELECT ZembrelTasksReady(17, '2', TO_TIMESTAMP(6.000)); "
         "SELECT ZembrelCommandStop(17,2,1,9,'error',TO_TIMESTAMP(7.000),'t','f',0,0,0,0,0,0)",
         "SELECT c.state || ',' || c.exitcode || ',' || c.haslogs || '|' || t.state || ',' || "
         "t.haslogs FROM command c JOIN task t USING (jid, tid) WHERE jid = 17 AND cid = 1",
         "blocked,9,true|ready,false"},
        {"a stop for the wrong task of a live command still ends its run",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(5.000), 't'); "
         "SELECT ZembrelCommandStop(17,0,1,0,'done',TO_TIMESTAMP(6.000),'f','f',0,0,0,0,0,0)",
         "SELECT (SELECT state FROM command WHERE jid = 17 AND cid = 1) || '|' || "
         "(SELECT state FROM task WHERE jid = 17 AND tid = 2) || '|' || "
         "(SELECT endstate FROM invocation WHERE jid = 17)",
         "done|active|done"},
    };
    for (const Case& c : cases) {
        // Seeding again for each case keeps them independent, so cases can be added or reordered.
        // Restarting the blade sequence here is what lets a case expect blade id 1.
        psql(kSeed);
        EXPECT_EQ(session("dispatcher").DBUpdate("edge", c.sql, nullptr), 0)
            << c.name << ": " << session("dispatcher").LastError().text;
        std::string rows;
        EXPECT_EQ(session("loader").DBFetchText("check", c.check, rows, "|", ";"), 0)
            << c.name << ": " << rows;
        EXPECT_EQ(rows, c.expected) << c.name;
    }
}

TEST_F(ZmSchemaTest, FetchFunctionsAnswerOneTextAndRefuseUnknownJobs) {
    // Prepares one finished task and command with logs, and a lock holder, for the record texts to
    // show. The iid of 3 differs from what a fresh command would have, so the command record has
    // to read it from the row.
    psql("UPDATE ONLY task SET state = 'done', haslogs = true WHERE jid = 17 AND tid = 2;\n"
         "UPDATE ONLY command SET state = 'done', haslogs = true, iid = 3 WHERE jid = 17 AND "
         "cid = 1;\n"
         "INSERT INTO joblock (jid, lockowner) VALUES (17, 'carl');\n");
    struct Case {
        const char* name;
        const char* role;
        const char* sql;
        // 0 for a text, 1 for a refusal. An unknown job has to be an error and not an empty
        // record, or a caller could not tell it from a job with nothing in it.
        int rc;
        // An empty string is found in any text, so those cases check the result code alone. The
        // state texts mark logs by case and sign: a finished task with logs reads "+D", a finished
        // command with logs "d", and a job without either "-B".
        const char* contains;
    } cases[] = {
        {"job record", "loader", "SELECT ZembrelJobinfoFile(17)", 0, "\"user\": \"bob\""},
        {"job record task counts", "loader", "SELECT ZembrelJobinfoFile(17)", 0,
         "\"nTasks\": [5, 1, 0, 0]"},
        {"job record lock holder", "loader", "SELECT ZembrelJobinfoFile(17)", 0,
         "\"lockowner\": \"carl\""},
        {"unfinished job state", "loader", "SELECT ZembrelJobinfoFile(17)", 0,
         "\"state\": \"-B\""},
        {"task tree nests subtasks", "loader", "SELECT ZembrelTasktreeFile(17)", 0,
         "\"title\": \"T1\", \"service\": \"\", \"progress\": 0, \"resumeblock\": 0, "
         "\"serialsubtasks\": 0}, \"children\": [{\"data\": {\"id\": \"\", \"tid\": 2"},
        {"task with logs", "loader", "SELECT ZembrelTasktreeFile(17)", 0, "\"state\": \"+D\""},
        {"command record", "loader", "SELECT ZembrelCmdlistFile(17)", 0,
         "\"1\": {\"id\": \"\", \"cid\": 1, \"iid\": 3"},
        {"command with logs", "loader", "SELECT ZembrelCmdlistFile(17)", 0, "\"state\": \"d\""},
        {"dashboard reads the package too", "dashboard", "SELECT ZembrelCmdlistFile(20)", 0,
         "\"argv\": [\"z\"]"},
        {"unknown job record", "loader", "SELECT ZembrelJobinfoFile(999)", 1, "no such job"},
        {"unknown task tree", "loader", "SELECT ZembrelTasktreeFile(999)", 1, "no such job"},
        {"unknown command list", "loader", "SELECT ZembrelCmdlistFile(999)", 1, "no such job"},
        {"new job ids", "bootstrap", "SELECT ZembrelNewJid()", 0, ""},
        {"job listing", "dashboard",
         "SELECT ZembrelJSONJobsForSQL('owner=''bob'' AND jid=17', NULL, false, true)", 0,
         "\"rows\" : [{\"jid\":17,\"owner\":\"bob\""},
        {"job listing limit", "dashboard", "SELECT ZembrelJSONJobsForSQL('', 1, false, false)",
         0, "\"rows\" : [{\"jid\":20,"},
        {"blade listing", "dashboard",
         "SELECT ZembrelJSONBladesForSQL('(blade.status ILIKE ''%'') and (ipaddr::text ILIKE "
         "''%'')', NULL, false)",
         0, "{\"rc\" : 0, \"rows\" : []}"},
        {"backend pids", "bootstrap", "SELECT pid FROM pg_stat_activity", 0, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        // On failure the error text is put into out as well, which lets the same search check the
        // "no such job" message of the refused calls.
        int rc = session(c.role).DBFetchText("fetch", c.sql, out, " ", " ");
        EXPECT_EQ(rc, c.rc) << c.name << ": " << out;
        EXPECT_NE(out.find(c.contains), std::string::npos) << c.name << ": " << out;
    }
}

// Pairs what a role may do with close neighbours it may not: the dispatcher can change a job's
// tags, but not its owner or its counters, which only the stored functions set. A change to the
// grants in the schema files has to be matched here.
TEST_F(ZmSchemaTest, RolesMayOnlyDoTheirOwnWork) {
    struct Case {
        const char* name;
        const char* role;
        const char* sql;
        // 1 means the server must refuse. The dashboard condition case counts as a write too: its
        // text is SQL evaluated inside the listing function, and the call in it would add a note.
        int rc;
    } cases[] = {
        {"attribute edit column", "dispatcher",
         "UPDATE job SET tags=ARRAY['a','b''s']::text[] WHERE jid=20", 0},
        {"pause column", "dispatcher", "UPDATE job SET pausetime=current_timestamp WHERE jid=20",
         0},
        {"integer array into the after-job list", "dispatcher",
         "UPDATE job SET afterjids=ARRAY[12,7]::integer[] WHERE jid=20", 0},
        {"command slot bounds", "dispatcher",
         "UPDATE command SET (minslots,maxslots)=(1,2) WHERE jid=20 AND cid=1", 0},
        {"command run bounds", "dispatcher",
         "UPDATE command SET (minrunsecs,maxrunsecs)=(1.5,30) WHERE jid=20 AND cid=1", 0},
        {"owner is not an attribute", "dispatcher", "UPDATE job SET owner='eve' WHERE jid=20", 1},
        {"counters are not attributes", "dispatcher", "UPDATE job SET numdone=1 WHERE jid=20",
         1},
        {"command state is not an attribute", "dispatcher",
         "UPDATE command SET state='done' WHERE jid=20 AND cid=1", 1},
        {"dashboard only reads", "dashboard", "UPDATE job SET title='x' WHERE jid=20", 1},
        {"dashboard condition cannot write", "dashboard",
         "SELECT ZembrelJSONJobsForSQL('zembrelnoteadd(''a'',''b'',''c'',''d'',''e'') > 0', "
         "NULL, false, true)",
         1},
        {"query reader only reads", "wqreader", "SELECT ZembrelNoteRemove(1)", 1},
        {"loader records no state", "loader",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b','', 1, TO_TIMESTAMP(1.000), 'f')", 1},
        {"parameter names stay", "bootstrap", "UPDATE param SET name='x' WHERE name='archiving'",
         1},
        {"job ids only for bootstrap", "spooler", "SELECT ZembrelNewJid()", 1},
        {"no direct task writes", "progress", "UPDATE task SET progress=5", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session(c.role).DBUpdate("priv", c.sql, nullptr), c.rc)
            << c.name << ": " << session(c.role).LastError().text;
    }
    // A result code of 0 does not show that a row changed, so the columns are read back. The
    // doubled quote in b''s is stored as a single one, and the array keeps its order, {12,7}.
    EXPECT_EQ(psql("SELECT array_to_string(tags, ','), afterjids, pausetime IS NOT NULL "
                   "FROM job WHERE jid = 20"),
              "a,b's|{12,7}|t");
    // With this setting on, a backslash in an ordinary quoted literal is a plain character and
    // only the quote has to be doubled. Text built for these statements depends on it.
    std::string sc;
    EXPECT_EQ(session("dashboard").DBFetchText("scs", "SHOW standard_conforming_strings", sc,
                                               nullptr, nullptr),
              0);
    EXPECT_EQ(sc, "on");
}

// The steps build on each other. Job 17 is retired, found again through the parent table, refused
// for an unknown id, brought back and restarted; job 20 is locked, unlocked and at last removed
// for good. Moving a step changes what the later ones find.
TEST_F(ZmSchemaTest, LifecycleLocksNotesAndBlades) {
    // before: superuser SQL run ahead of the step; expected null: the blade-info check.
    struct Step {
        const char* name;
        // Only the last step uses it, to turn archiving off, since none of the step roles is
        // needed for that. The next seed turns it on again.
        const char* before;
        const char* role;
        const char* sql;
        int rc;
        // Reading with and without ONLY tells live rows from archived ones. After job 17 is
        // retired the expected "0,5,5" means no live row, yet its 5 tasks are still found through
        // the parent tables. A cleared blade reads "0,1" for the same reason.
        const char* check;
        // In the blade record step boottime must come out null: its text holds more than one
        // recognised time expression, so it is dropped, while TO_TIMESTAMP(1700000000) and
        // CURRENT_TIMESTAMP are accepted.
        const char* expected;
    } steps[] = {
        {"lock", nullptr, "dispatcher", "SELECT ZembrelJobLock(20, 'bob','mine')", 0,
         "SELECT owner,editpolicy,lockowner FROM ONLY job LEFT JOIN joblock USING(jid) WHERE "
         "jid=20",
         "ann||bob"},
        {"lock held by another", nullptr, "dispatcher", "SELECT ZembrelJobLock(20, 'eve','')", 1,
         "SELECT lockowner FROM joblock", "bob"},
        {"unlock", nullptr, "dispatcher", "SELECT ZembrelJobUnlock(20, 'bob')", 0,
         "SELECT count(*) FROM joblock", "0"},
        {"note", nullptr, "annotator",
         "SELECT ZembrelNoteAdd('user','bob','job','20','it''s fine')", 0,
         "SELECT author, notetext FROM note", "bob|it's fine"},
        {"queue places", nullptr, "dispatcher",
         "SELECT ZembrelJobsUpdatePilsPris('[[17, 25, 2.5],[20, 3, 1]]')", 0,
         "SELECT jid, pil, priority FROM job ORDER BY jid", "17|25|2.5;20|3|1"},
        {"blade record; time members are read, never run", nullptr, "blademetrics",
         "SELECT ZembrelBladesUpdate('[{\"name\": \"b1\", \"ipaddr\": \"10.0.0.5\", \"port\": "
         "9006, \"numslots\": 4, \"loadavg\": 0.500, \"status\": \"ok\", \"starttime\": "
         "\"TO_TIMESTAMP(1700000000)\", \"boottime\": \"TO_TIMESTAMP(1); DROP TABLE job\", "
         "\"heartbeattime\": \"CURRENT_TIMESTAMP\"}]')",
         0,
         "SELECT ipaddr, port, numslots, status, EXTRACT(EPOCH FROM starttime), boottime IS "
         "NULL, heartbeattime IS NOT NULL FROM blade",
         "10.0.0.5|9006|4|ok|1700000000.000000|t|t"},
        {"blade info", nullptr, "blademetrics", "SELECT ZembrelBladeClear('nosuch')", 0,
         "SELECT ZembrelJSONBladeInfo('b1') || ZembrelJSONBladeInfo('nosuch')",
         nullptr},
        {"blade cleared", nullptr, "blademetrics", "SELECT ZembrelBladeClear('b1')", 0,
         "SELECT (SELECT count(*) FROM ONLY blade) || ',' || (SELECT count(*) FROM blade)",
         "0,1"},
        {"retire into the archive", nullptr, "archiver", "SELECT ZembrelJobDelete(17, 'bob')", 0,
         "SELECT (SELECT count(*) FROM ONLY job WHERE jid = 17) || ',' || "
         "(SELECT numtasks FROM job WHERE jid = 17) || ',' || (SELECT count(*) FROM task WHERE "
         "jid = 17)",
         "0,5,5"},
        {"retire again is no error", nullptr, "archiver", "SELECT ZembrelJobDelete(17, 'bob')", 0,
         "SELECT deleteblame FROM job WHERE jid = 17", "bob"},
        {"retire unknown job", nullptr, "archiver", "SELECT ZembrelJobDelete(999, 'bob')", 1,
         "SELECT count(*) FROM job", "2"},
        {"undelete rebuilds exact counters", nullptr, "dispatcher",
         "SELECT ZembrelJobUndelete(17)", 0,
         "SELECT numtasks, numblocked, deletetime IS NULL FROM ONLY job WHERE jid = 17",
         "5|5|t"},
        {"restart keeps the start count", nullptr, "dispatcher",
         "SELECT ZembrelCommandStart(17, 2, 1, 1,'b1','', 1, TO_TIMESTAMP(1700000001.500), "
         "'t'); SELECT ZembrelJobRestart(17)",
         0,
         "SELECT c.iid, c.state, t.state FROM command c JOIN task t USING (jid, tid) WHERE "
         "jid = 17 AND cid = 1",
         "1|blocked|blocked"},
        {"retire without archiving removes", "UPDATE param SET value = 0 WHERE name = 'archiving'",
         "archiver", "SELECT ZembrelJobDelete(20, 'ann')", 0,
         "SELECT count(*) FROM job WHERE jid = 20", "0"},
    };
    for (const Step& s : steps) {
        if (s.before) psql(s.before);
        // Some steps expect 1, such as a lock already held by someone else. Their check still runs
        // and shows that the refused call changed nothing: the lock owner stays bob.
        EXPECT_EQ(session(s.role).DBUpdate("life", s.sql, nullptr), s.rc)
            << s.name << ": " << session(s.role).LastError().text;
        std::string rows;
        EXPECT_EQ(session("dashboard").DBFetchText("check", s.check, rows, "|", ";"), 0)
            << s.name << ": " << rows;
        if (s.expected) {
            EXPECT_EQ(rows, s.expected) << s.name;
        } else {
            EXPECT_NE(rows.find("\"addr\": \"10.0.0.5\""), std::string::npos) << rows;
            EXPECT_NE(rows.find("\"lp\": 9006"), std::string::npos) << rows;
            // The check joins the answers for b1 and an unknown blade. The first object's closing
            // brace followed by {} shows that an unknown blade gives an empty object and not null,
            // which would have made the whole joined text null.
            EXPECT_NE(rows.find("}{}"), std::string::npos) << rows;
        }
    }
}

TEST_F(ZmSchemaTest, ApplyingTheFilesAgainKeepsTheData) {
    // Plain updates of task must move the job's counters as well, without a stored function: two
    // tasks set to done give the 5|3|0|0|0|2 expected below. The changed parameter would show a
    // file that writes its default value again.
    psql("UPDATE ONLY task SET state = 'done' WHERE jid = 17 AND tid IN (1, 2);\n"
         "UPDATE param SET value = 77 WHERE name = 'maxrecords';\n");
    // Every schema file of the tree, in order; each records its number as a version.
    std::vector<std::string> files;
    std::string versions;
    const std::string dir = server().installDir() + "/lib/db";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Takes only names that start with a digit and end in .sql, which also keeps std::stoi
        // below from throwing on a name without a number.
        if (name.size() > 4 && isdigit(static_cast<unsigned char>(name[0])) &&
            name.compare(name.size() - 4, 4, ".sql") == 0)
            files.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted. This is text order, which matches
    // the numbers only while they have equal width: "10_b.sql" would come before "2_a.sql".
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        if (!versions.empty()) versions += ",";
        // std::stoi stops at the first character that is not a digit, so a name like "003_x.sql"
        // gives version 3.
        versions += std::to_string(std::stoi(f));
    }
    // Without this, an empty directory would skip the loops below and the test would apply
    // nothing.
    ASSERT_FALSE(files.empty());
    // The second round runs over the result of the first, so a file that leaves something behind
    // that it cannot meet again fails here.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& f : files) {
            std::string path = dir + "/" + f;
            // BEGIN and COMMIT make each file one transaction, so a file that fails partway leaves
            // nothing half applied. The message level hides notices about objects that already
            // exist. The \i command needs its own line, because psql reads its arguments up to the
            // line end.
            psql("SET client_min_messages = warning;\nBEGIN;\n\\i '" + path + "'\nCOMMIT;\n");
        }
    }
    EXPECT_EQ(psql(kCounters17), "5|3|0|0|0|2");
    EXPECT_EQ(psql("SELECT value FROM param WHERE name = 'maxrecords'"), "77");
    // Equal lists mean that each file recorded its number once: a repeated application must not
    // add a second row, and no version may be left over without a file.
    EXPECT_EQ(psql("SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                   "zembrel_schema_version"),
              versions);
    // Grants survive, and a function that lost its grant would show here.
    EXPECT_EQ(session("dispatcher").DBUpdate("again", "SELECT ZembrelTasksReady(17, '4', "
                                                      "TO_TIMESTAMP(1700000000.000))",
                                             nullptr),
              0);
    // Task 4 moved from blocked to ready, so 5|3|0|0|0|2 became 5|2|1|0|0|2. The replaced
    // functions still keep the counters and did not just return without an error.
    EXPECT_EQ(psql(kCounters17), "5|2|1|0|0|2");
}

}  // namespace

// The loader records' small helpers, rewritten to be inlined, answer as they did.
TEST_F(ZmSchemaTest, RecordHelpersAnswerAsBefore) {
    // Each query is a single value read as superuser, so these cases check the helpers' answers
    // and not who may call them.
    struct Case {
        const char* sql;
        const char* expected;
    };
    // The first case pairs each state with false and then true for logs, so letters come in twos:
    // a capital without logs, a small one with logs. An unknown state or a null reads as blocked.
    // The JSON helper falls back for null, empty and malformed text alike, and a null fallback is
    // returned as null. The epoch helper gives 1700000000.25 without trailing zeros.
    const Case cases[] = {
        {"SELECT string_agg(zembrel_state_letter(s, h), '' ORDER BY n, h) FROM "
         "unnest(ARRAY['active', 'cleaning', 'error', 'done', 'ready', 'blocked', 'other']) "
         "WITH ORDINALITY AS u(s, n), (VALUES (false), (true)) AS v(h)",
         "AaCcEeDdRrBbBb"},
        {"SELECT zembrel_state_letter(NULL, NULL)", "B"},
        {"SELECT zembrel_epoch(NULL)", "0"},
        {"SELECT zembrel_epoch(TO_TIMESTAMP(1700000000.25))", "1700000000.25"},
        {"SELECT zembrel_json_or(NULL, '[]')", "[]"},
        {"SELECT zembrel_json_or('', '[]')", "[]"},
        {"SELECT zembrel_json_or('{\"a\": 1}', '[]')", "{\"a\": 1}"},
        {"SELECT zembrel_json_or('{broken', '[]')", "[]"},
        {"SELECT zembrel_json_or('{broken', NULL) IS NULL", "t"},
    };
    for (const Case& c : cases) EXPECT_EQ(psql(c.sql), c.expected) << c.sql;
}
