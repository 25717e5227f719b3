// ZembrelSelect and ZembrelJobDump against a real PostgreSQL started through zembrel-dbctl,
// run on a "wqreader" session as the query proxy runs them: the rows of each kind, hostile
// arguments refused or kept as literals without a row changing, an unknown job, who may run
// the two and the reader's statement timeout.
#include "foundation/ZmDatabase.h"

#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zmtest::PgServer;

PgServer& server() { return PgServer::Shared(); }

// Works over two connections: psql() goes through the fixture server to fill and inspect tables,
// while call() uses the wqreader session under test. Each test gets a new fixture and so a new
// session and freshly inserted rows.
class QueryClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server().ok()) << server().error();
        // Comes before the first Connect, because Connect is given a role name and no server
        // address; the sessions that a test opens itself rely on this call as well.
        server().UseForSessions();
        // Rows from other tests are deleted first, since several cases name the complete answer:
        // an extra job would show up in a query without a search. The start time has an explicit
        // +00 offset, so the expected epoch seconds do not depend on a session's time zone.
        psql("DELETE FROM note; DELETE FROM ONLY blade; DELETE FROM ONLY job;\n"
             "INSERT INTO job (jid, owner, title, tags) VALUES\n"
             "  (31, 'bob', 'shot A', '{render}'), (32, 'ann', 'it''s', '{}');\n"
             "INSERT INTO task (jid, tid, title) VALUES (31, 1, 'f1'), (31, 2, 'f2'),"
             " (32, 1, 'g1');\n"
             "INSERT INTO command (jid, cid, tid, argv) VALUES"
             " (31, 1, 1, '{render,-f,1}'), (32, 1, 1, '{x}');\n"
             "INSERT INTO invocation (jid, cid, iid, tid, starttime) VALUES"
             " (31, 1, 1, 1, '2026-01-01 00:00:00+00');\n"
             "INSERT INTO blade (name, ipaddr) VALUES ('b1', '10.0.0.1');\n"
             "INSERT INTO note (notetype, author, itemtype, itemid, notetext) VALUES"
             " ('user', 'bob', 'job', '31', 'hello'), ('user', 'ann', 'blade', 'b1', 'hot');");
        ASSERT_EQ(reader.Connect("wqreader"), 0) << reader.LastError().text;
    }

    static std::string psql(const std::string& sql)
    {
        std::string out;
        EXPECT_EQ(server().Psql(sql, out), 0) << sql << "\n" << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Every row the calls could reach, to show that nothing changed.
    static std::string allRows()
    {
        // Jobs and tasks are compared by content; commands, blades and notes by their number.
        // ORDER BY inside string_agg fixes the order, because without it the same rows could come
        // back in another order and look like a change.
        return psql("SELECT concat_ws(E'\\n', (SELECT string_agg(j::text, ',' ORDER BY jid)"
                    " FROM job j), (SELECT string_agg(t::text, ',' ORDER BY jid, tid) FROM task"
                    " t), (SELECT count(*) FROM command), (SELECT count(*) FROM blade),"
                    " (SELECT count(*) FROM note))");
    }

    // 0 and the value (as jsonb text when normalise), or the fetch code and the error text.
    int call(const std::string& sql, std::string& out, bool normalise = true)
    {
        out.clear();
        // Drops the first 7 characters, the length of SELECT and its space, and casts the rest:
        // SELECT ZembrelSelect('blades') becomes SELECT (ZembrelSelect('blades'))::jsonb::text. So
        // sql must start with exactly that word and space and hold one expression. The cast also
        // sorts members by key length and then bytes, which is why stoptime stands before
        // starttime in the expected rows.
        const std::string statement =
            normalise ? "SELECT (" + sql.substr(7) + ")::jsonb::text" : sql;
        const int rc = reader.DBFetchText("wqproxy", statement.c_str(), out, nullptr, nullptr);
        // On failure the message takes the place of the value, so a caller checks the same string
        // either way and must look at the code to know which it holds.
        if (rc != 0) out = reader.LastError().text;
        return rc;
    }

    ZmDatabase reader;
};

// The sort cases show the key rules: -tid puts task 2 before 1, and tid, -jid puts job 32 before
// 31 within tid 1. With no sort key, jobs come as 32, 31. The invocation starts at 2026-01-01
// 00:00 UTC, which is 1767225600 seconds after the epoch, and its missing stoptime is given as 0.
TEST_F(QueryClientTest, SelectAnswersTheRowsAskedFor)
{
    struct Case {
        const char* name;
        const char* sql;
        // The last case has the value x') or true; -- after unquoting. It matches no title, so
        // only job 32 answers; if its quote ended the value, the or true would bring in job 31
        // too.
        const char* rows;
    } cases[] = {
        {"jobs newest first, names in any case", "SELECT ZembrelSelect('jobs', NULL, 'jid, OWNER')",
         R"([{"jid": 32, "owner": "ann"}, {"jid": 31, "owner": "bob"}])"},
        {"kind in any case", "SELECT ZembrelSelect(' Jobs ', '', 'jid', '', 1)",
         R"([{"jid": 32}])"},
        {"search through the translator", "SELECT ZembrelSelect('jobs', 'tags = render', 'jid')",
         R"([{"jid": 31}])"},
        {"tasks of the matching jobs, sorted", "SELECT ZembrelSelect('tasks', "
                                               "'title like ''shot%''', 'tid,title', '-tid')",
         R"([{"tid": 2, "title": "f2"}, {"tid": 1, "title": "f1"}])"},
        {"tasks by a second key", "SELECT ZembrelSelect('tasks', NULL, 'jid,tid', 'tid, -jid')",
         R"([{"jid": 32, "tid": 1}, {"jid": 31, "tid": 1}, {"jid": 31, "tid": 2}])"},
        {"commands with arrays", "SELECT ZembrelSelect('commands', 'jid = 31', 'cid,argv')",
         R"([{"cid": 1, "argv": ["render", "-f", "1"]}])"},
        {"times in epoch seconds, 0 for none",
         "SELECT ZembrelSelect('invocations', NULL, 'jid,starttime,stoptime')",
         R"([{"jid": 31, "stoptime": 0, "starttime": 1767225600}])"},
        {"blades", "SELECT ZembrelSelect('blades', NULL, 'name,ipaddr')",
         R"([{"name": "b1", "ipaddr": "10.0.0.1"}])"},
        {"notes of every item", "SELECT ZembrelSelect('notes', NULL, 'notetext')",
         R"([{"notetext": "hello"}, {"notetext": "hot"}])"},
        {"notes of the matching jobs", "SELECT ZembrelSelect('notes', 'owner = bob', 'notetext')",
         R"([{"notetext": "hello"}])"},
        {"no match", "SELECT ZembrelSelect('jobs', 'owner = nobody', 'jid')", "[]"},
        {"no rows wanted", "SELECT ZembrelSelect('jobs', NULL, 'jid', NULL, 0)", "[]"},
        {"a quote in a value stays a value",
         "SELECT ZembrelSelect('jobs', 'title = \"it''s\" or title = ''x'''') or true; --''', "
         "'jid')",
         R"([{"jid": 32}])"},
    };
    const std::string before = allRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(call(c.sql, out), 0) << out;
        EXPECT_EQ(out, c.rows);
    }
    EXPECT_EQ(allRows(), before);

    // Unnormalised: the members in the order asked for, every column by default.
    std::string out;
    // Read without the jsonb cast, which would put jid before title and add spaces, so the order
    // asked for can be seen here.
    ASSERT_EQ(call("SELECT ZembrelSelect('jobs', 'jid = 31', 'title,jid')", out, false), 0) << out;
    EXPECT_EQ(out, R"([{"title":"shot A","jid":31}])");
    ASSERT_EQ(call("SELECT ZembrelSelect('blades')", out, false), 0) << out;
    // rfind with start 0 can match only at the beginning, so this is a prefix test. Together with
    // the next check it pins the first column, bladeid, and the last, cleartime, whose closing
    // brace ends the row.
    EXPECT_EQ(out.rfind(R"([{"bladeid":)", 0), 0u) << out;
    EXPECT_NE(out.find(R"("cleartime":0})"), std::string::npos) << out;
}

// Each case must fail for its own reason. Some are refused by the function's checks; the bad row
// count and the text given as a job id fail earlier, when PostgreSQL converts the literal to the
// parameter's type.
TEST_F(QueryClientTest, HostileArgumentsAreRefused)
{
    struct Case {
        const char* name;
        const char* sql;
        const char* error;  // part of the error text
    } cases[] = {
        {"unknown kind", "SELECT ZembrelSelect('jobs; DELETE FROM job')",
         "unknown kind 'jobs; DELETE FROM job'"},
        {"no kind", "SELECT ZembrelSelect(NULL)", "unknown kind ''"},
        {"an expression as a column", "SELECT ZembrelSelect('jobs', NULL, 'jid, (SELECT 1) AS x')",
         "'(SELECT 1) AS x' is not a column of jobs"},
        {"a quoted name", "SELECT ZembrelSelect('jobs', NULL, 'jid\"')",
         "'jid\"' is not a column of jobs"},
        {"another kind's column", "SELECT ZembrelSelect('blades', NULL, 'owner')",
         "'owner' is not a column of blades"},
        {"an empty column", "SELECT ZembrelSelect('jobs', NULL, 'jid,,owner')",
         "'' is not a column of jobs"},
        {"a column twice", "SELECT ZembrelSelect('jobs', NULL, 'jid,JID')",
         "column 'JID' asked for twice"},
        {"a statement as a sort key", "SELECT ZembrelSelect('jobs', NULL, 'jid', 'jid; DELETE FROM job')",
         "'jid; DELETE FROM job' is not a sort key of jobs"},
        {"a call as a sort key", "SELECT ZembrelSelect('jobs', NULL, 'jid', '-pg_sleep(5)')",
         "'-pg_sleep(5)' is not a sort key of jobs"},
        {"a second statement in the search",
         "SELECT ZembrelSelect('tasks', '1=1); DELETE FROM job; --')",
         "unexpected character ';'"},
        {"a call in the search", "SELECT ZembrelSelect('jobs', 'pg_sleep(5) > 0')",
         "unknown word 'pg_sleep'"},
        {"mine has nobody", "SELECT ZembrelSelect('jobs', 'mine')", "'mine' has no owner"},
        {"blades take no search", "SELECT ZembrelSelect('blades', 'active')",
         "blades take no search"},
        {"a text for the row count", "SELECT ZembrelSelect('jobs', NULL, NULL, NULL, '1; x')",
         "invalid input syntax for type integer"},
        {"unknown job", "SELECT ZembrelJobDump(999)", "no such job: 999"},
        {"no job", "SELECT ZembrelJobDump(NULL)", "no such job"},
        {"a text for the job", "SELECT ZembrelJobDump('31 or true')",
         "invalid input syntax for type bigint"},
    };
    const std::string before = allRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_NE(call(c.sql, out, false), 0) << out;
        // The code alone would not do: a syntax error or a missing privilege also gives a nonzero
        // one, without showing that the argument was recognised.
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
    EXPECT_EQ(allRows(), before);
}

TEST_F(QueryClientTest, JobDumpGivesTheThreeRecords)
{
    std::string out;
    ASSERT_EQ(call("SELECT ZembrelJobDump(31)", out, false), 0) << out;
    // jinfo first is a property of the raw text: as jsonb the keys sort as cmds, jinfo, tasks, the
    // shortest first.
    EXPECT_EQ(out.rfind("{\"jinfo\": {", 0), 0u) << out;
    // Picks single facts out of a second dump. concat_ws skips nulls, so a missing member shortens
    // the line and the comparison fails. The 2 counts the tasks f1 and f2, and the owner bob
    // appears under the name user.
    const std::string facts = psql(
        "SELECT concat_ws('|', d->'jinfo'->>'jid', d->'jinfo'->>'user',"
        " jsonb_array_length(d->'tasks'->'children'), d->'cmds'->'1'->>'argv',"
        " (SELECT string_agg(k, ',') FROM jsonb_object_keys(d) k))"
        " FROM (SELECT ZembrelJobDump(31)::jsonb AS d) s");
    EXPECT_EQ(facts, "31|bob|2|[\"render\", \"-f\", \"1\"]|cmds,jinfo,tasks");
}

TEST_F(QueryClientTest, OnlyTheDashboardAndTheReaderRunThem)
{
    for (const char* fn : {"zembrelselect(text,text,text,text,integer)", "zembreljobdump(bigint)"}) {
        SCOPED_TRACE(fn);
        // has_function_privilege also counts what a role gets through PUBLIC or a membership, so
        // an EXECUTE left open to PUBLIC, PostgreSQL's default for new functions, would list the
        // other roles too.
        EXPECT_EQ(psql(std::string("SELECT string_agg(r, ',' ORDER BY r) FROM unnest(ARRAY["
                                   "'bootstrap','dispatcher','loader','archiver','blademetrics',"
                                   "'progress','annotator','dashboard','spooler','wqreader'])"
                                   " r WHERE has_function_privilege(r, '") +
                       fn + "', 'EXECUTE')"),
                  "dashboard,wqreader");
        // s stands for STABLE. PostgreSQL refuses data-changing statements directly in the body of
        // an SQL or PL/pgSQL function that is not volatile.
        EXPECT_EQ(psql(std::string("SELECT provolatile FROM pg_proc WHERE oid = '") + fn +
                       "'::regprocedure"),
                  "s");
    }
    ZmDatabase dashboard, dispatcher;
    ASSERT_EQ(dashboard.Connect("dashboard"), 0) << dashboard.LastError().text;
    ASSERT_EQ(dispatcher.Connect("dispatcher"), 0) << dispatcher.LastError().text;
    std::string out;
    EXPECT_EQ(dashboard.DBFetchText("q", "SELECT ZembrelSelect('jobs', 'owner = ann', 'jid')",
                                    out, nullptr, nullptr),
              0)
        << out;
    EXPECT_EQ(out, R"([{"jid":32}])");
    EXPECT_NE(dispatcher.DBFetchText("q", "SELECT ZembrelJobDump(31)", out, nullptr, nullptr), 0);
    // This fetch bypasses call(), so the message is looked for in out as DBFetchText itself left
    // it.
    EXPECT_NE(out.find("permission denied for function"), std::string::npos) << out;

    // The reader is cut off after the dashboard's statement timeout.
    std::string readerTimeout, dashboardTimeout;
    ASSERT_EQ(reader.DBFetchText("t", "SHOW statement_timeout", readerTimeout, nullptr, nullptr), 0);
    ASSERT_EQ(dashboard.DBFetchText("t", "SHOW statement_timeout", dashboardTimeout, nullptr,
                                    nullptr),
              0);
    EXPECT_EQ(readerTimeout, dashboardTimeout);
    // PostgreSQL takes 0 as no timeout, and two sessions without one would pass the comparison
    // above.
    EXPECT_NE(readerTimeout, "0");
}

}  // namespace
