// ZmDatabase against a real PostgreSQL started through zembrel-dbctl.
#include "foundation/ZmDatabase.h"

#include "foundation/ZmTokens.h"
#include "support/LogCapture.h"
#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using zmtest::PgServer;

PgServer& server() { return PgServer::Shared(); }

// Runs sql as the superuser and fails the test on error.
std::string psql(const std::string& sql, const std::string& db = "") {
    // Goes through PgServer and not through a ZmDatabase, so tables are prepared and results
    // checked without relying on the class being tested. The output is returned even after an
    // error, which has then been recorded as a failure.
    std::string out;
    int rc = server().Psql(sql, out, db);
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    return out;
}

std::unique_ptr<ZmDatabase> connected(const char* role = "bootstrap") {
    auto db = std::make_unique<ZmDatabase>();
    // A failed connect is recorded but the object is still returned, so the calling test goes on
    // with an unconnected session instead of a null pointer.
    EXPECT_EQ(db->Connect(role), 0) << db->LastError().text;
    return db;
}

class ZmDatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for the suite. Without a server it leaves quietly, and SetUp then fails each
        // test with the server's own error text.
        if (!server().ok()) return;
        // The tables are shared by the tests of the suite and keep their rows between them, so the
        // updates of zt_values set a column to itself. Dropping first allows a second run against
        // the same server.
        psql("DROP TABLE IF EXISTS zt_values, zt_unique, zt_batch;\n"
             "CREATE TABLE zt_values (id int PRIMARY KEY, a text, b text);\n"
             "INSERT INTO zt_values VALUES (1, 'x', NULL), (2, 'y', 'q'), (3, 'z', 'r');\n"
             "CREATE TABLE zt_unique (k text PRIMARY KEY);\n"
             "CREATE TABLE zt_batch (id int PRIMARY KEY, note text);\n"
             "GRANT ALL ON zt_values, zt_unique, zt_batch TO bootstrap, dispatcher;\n");
    }
    void SetUp() override {
        ASSERT_TRUE(server().ok()) << server().error();
        // The connection details are static and some tests replace them, so they are set again
        // before each test.
        server().UseForSessions();
    }
};

TEST_F(ZmDatabaseTest, FetchShapesAndCodes) {
    // A null separator allows just one row or field, and more give 1010. An empty one takes the
    // first, and other text joins them. In the joined row the NULL becomes empty text: "1,x," then
    // the row separator " ", then "2,y,q".
    struct Case {
        const char* name;
        const char* sql;
        const char* fieldSep;
        const char* rowSep;
        int rc;
        const char* out;  // null: only the prefix check below
        const char* prefix;
    } cases[] = {
        {"one row, two fields, comma", "SELECT 1, 2", ",", nullptr, 0, "1,2", nullptr},
        {"one value", "SELECT 42", nullptr, nullptr, 0, "42", nullptr},
        {"two rows without row separator", "SELECT id FROM zt_values WHERE id < 3", nullptr,
         nullptr, 1010, kZmDbBadShapeText, nullptr},
        {"two fields without field separator", "SELECT 1, 2", nullptr, nullptr, 1010,
         kZmDbBadShapeText, nullptr},
        {"empty field separator uses the first field", "SELECT 1, 2", "", nullptr, 0, "1",
         nullptr},
        {"rows and fields joined", "SELECT id, a, b FROM zt_values ORDER BY id", ",", " ", 0,
         "1,x, 2,y,q 3,z,r", nullptr},
        {"empty row separator uses the first row", "SELECT id FROM zt_values ORDER BY id",
         nullptr, "", 0, "1", nullptr},
        {"no rows", "SELECT id FROM zt_values WHERE id > 99", ",", " ", 0, "", nullptr},
        {"SQL error", "SELECT nosuchcolumn FROM zt_values", nullptr, nullptr, 1, nullptr,
         "QueryDB(t,bootstrap) psql error(7,PGRES_FATAL_ERROR): ERROR:  column \"nosuchcolumn\""},
        {"statement without rows", "UPDATE zt_values SET a = a WHERE id = 0", nullptr, nullptr,
         1, nullptr, "QueryDB(t,bootstrap) psql error(1,PGRES_COMMAND_OK): "},
    };
    auto db = connected();
    for (const Case& c : cases) {
        // The old text makes sure that a query without rows really empties the output and does not
        // merely leave it alone.
        std::string out = "stale";
        int rc = db->DBFetchText("t", c.sql, out, c.fieldSep, c.rowSep);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (c.out) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        if (c.prefix) {
            EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << c.name << ": " << out;
        }
        // On failure LastError holds the same text as the output. On success it is empty even
        // though the output may hold data, so the two agree only in the error cases.
        ZmError e = db->LastError();
        EXPECT_EQ(e.code, c.rc) << c.name;
        EXPECT_EQ(e.text, c.rc == 0 ? std::string() : out) << c.name;
    }
}

TEST_F(ZmDatabaseTest, FetchWithNullSqlRunsTheOutputText) {
    auto db = connected();
    // With a null statement the string is input and output at once: its text is run and then
    // replaced by the result.
    std::string out = "SELECT 'from out'";
    EXPECT_EQ(db->DBFetchText("t", nullptr, out, nullptr, nullptr), 0);
    EXPECT_EQ(out, "from out");
}

TEST_F(ZmDatabaseTest, UpdateCodesAndAffectedRows) {
    auto db = connected();
    int affected = -1;
    EXPECT_EQ(db->DBUpdate("t", "UPDATE zt_values SET a = a", &affected), 0);
    // Setting a column to itself still touches the row, so the count is the three rows of the
    // table, not the number of changed values.
    EXPECT_EQ(affected, 3);

    // Rows left by an earlier run would make the first insert below a duplicate.
    EXPECT_EQ(db->DBUpdate("t", "DELETE FROM zt_unique", nullptr), 0);
    EXPECT_EQ(db->DBUpdate("t", "INSERT INTO zt_unique VALUES ('k1')", &affected), 0);
    EXPECT_EQ(affected, 1);
    // A duplicate key (SQLSTATE 23505) has its own code 2, while another SQL error, such as the
    // missing table below, gives 1. A caller can therefore treat a row that already exists
    // differently.
    EXPECT_EQ(db->DBUpdate("t", "INSERT INTO zt_unique VALUES ('k1')", &affected), 2);
    ZmError e = db->LastError();
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.text.rfind("psql t failed (7, 23505, PGRES_FATAL_ERROR): ERROR:  duplicate key", 0),
              0u)
        << e.text;

    EXPECT_EQ(db->DBUpdate("t", "UPDATE nosuchtable SET x = 1", nullptr), 1);
    EXPECT_NE(db->LastError().text.find("42P01"), std::string::npos) << db->LastError().text;
    // DBUpdate accepts a statement that returns rows, and its success clears the error left by the
    // statement before.
    EXPECT_EQ(db->DBUpdate("t", "SELECT 1", nullptr), 0);
    EXPECT_EQ(db->LastError().code, 0);
}

TEST_F(ZmDatabaseTest, FailedBatchRunsAgainStatementByStatement) {
    auto db = connected();
    ASSERT_EQ(db->DBUpdate("t", "DELETE FROM zt_batch", nullptr), 0);
    // The server undoes the whole batch at the first error, so the good statements must be run
    // again singly. Rows 1, 2 and 3 then go in, while the duplicate and the division by zero fail
    // alone. The semicolons and doubled quotes inside the literals test that the text is cut only
    // between statements.
    const char* batch =
        "INSERT INTO zt_batch VALUES (1, 'a; b'); INSERT INTO zt_batch VALUES (1, 'dup'); "
        "INSERT INTO zt_batch VALUES (2, 'it''s; fine'); SELECT 1/0; "
        "INSERT INTO zt_batch VALUES (3, E'back\\\\'' ; slash')";
    // The duplicate key decides the result: 2 comes back although the later division by zero is an
    // error of the other kind.
    EXPECT_EQ(db->DBUpdate("jStateRecorder", batch, nullptr), 2);
    std::string out;
    EXPECT_EQ(db->DBFetchText("t", "SELECT id, note FROM zt_batch ORDER BY id", out, "=", "|"), 0);
    EXPECT_EQ(out, "1=a; b|2=it's; fine|3=back\\' ; slash");

    // A batch that succeeds runs once.
    int affected = 0;
    EXPECT_EQ(db->DBUpdate("t", "UPDATE zt_batch SET note = 'n'; UPDATE zt_batch SET note = 'm'",
                           &affected),
              0);
    // Both updates touch three rows. The count stays 3 and is not added up to 6.
    EXPECT_EQ(affected, 3);
}

TEST_F(ZmDatabaseTest, UnconnectedSession) {
    ZmDatabase db;
    std::string out;
    EXPECT_EQ(db.DBFetchText("t", "SELECT 1", out, nullptr, nullptr), -1);
    EXPECT_EQ(out, kZmDbNoConnectionReply);
    EXPECT_EQ(db.DBUpdate("t", "SELECT 1", nullptr), -1);
    // Using a session that never tried to connect gives -1 but stores no error. A connect that was
    // tried and failed, as below, stores code -1 with its text.
    EXPECT_EQ(db.LastError().code, 0);

    ZmDatabase bad;
    EXPECT_EQ(bad.Connect("nosuchrole"), -1);
    EXPECT_EQ(bad.LastError().code, -1);
    EXPECT_EQ(bad.LastError().text.rfind("connection to database failed: ", 0), 0u);
    EXPECT_EQ(bad.DBUpdate("t", "SELECT 1", nullptr), -1);
}

TEST_F(ZmDatabaseTest, ConnectionDetails) {
    std::string params = " host='h' port='1'";
    ZmDatabase::ResetConnDetails(params);
    ZmDatabase::AddToPasswdMap("loader", "first");
    // The first password for a role wins; adding the role again changes nothing until
    // ResetConnDetails empties the map.
    ZmDatabase::AddToPasswdMap("loader", "second");
    std::string info;
    ZmDatabase::FetchConnInfo("loader", &info);
    EXPECT_EQ(info, " host='h' port='1' user='loader' password='first'");
    // Quotes and backslashes are escaped with a backslash, as libpq expects inside quoted
    // connection values: a\b'c becomes a\\b\'c. Otherwise a quote in a password would end the
    // value early.
    ZmDatabase::AddToPasswdMap("o'k", "a\\b'c");
    ZmDatabase::FetchConnInfo("o'k", &info);
    EXPECT_EQ(info, " host='h' port='1' user='o\\'k' password='a\\\\b\\'c'");
    ZmDatabase::ResetConnDetails(params);
    ZmDatabase::FetchConnInfo("loader", &info);
    // The reset has dropped the passwords too, so the role is now written with an empty one
    // instead of "first".
    EXPECT_EQ(info, " host='h' port='1' user='loader' password=''");
    // Puts back the real server's details, since the ones above name a host that the tests do not
    // use.
    server().UseForSessions();
}

TEST_F(ZmDatabaseTest, LiteralBuilders) {
    ZmTokenList words;
    words.AddItem("a");
    words.AddItem("b's");
    ZmTokenList numbers;
    numbers.AddItem("1");
    numbers.AddItem("-2");
    // An item that is not a plain number is quoted even in the integer list, so its text stays
    // inside one literal and the semicolon cannot end the statement.
    numbers.AddItem("3);DROP TABLE job;--");
    ZmTokenList none;

    auto live = connected();
    ZmDatabase offline;
    // The same expectations run with and without a connection: the literals must not depend on
    // whether a server can be asked how to quote.
    for (ZmDatabase* db : {live.get(), &offline}) {
        std::string out;
        db->FormatWordsAsPSQL(&words, out, false);
        EXPECT_EQ(out, "ARRAY['a','b''s']::text[]");
        db->FormatWordsAsPSQL(&numbers, out, true);
        EXPECT_EQ(out, "ARRAY[1,-2,'3);DROP TABLE job;--']::integer[]");
        db->FormatWordsAsPSQL(&none, out, true);
        EXPECT_EQ(out, "ARRAY[]::integer[]");
        db->FormatWordsAsPSQL(&none, out, false);
        EXPECT_EQ(out, "ARRAY[]::text[]");

        out = "x";
        const char* text = "it's a \\ back";
        // The true argument puts a comma before the literal. The quote is doubled but the
        // backslash stays single, which is right only while standard_conforming_strings is on.
        db->AppendDBQuotedString(out, text, strlen(text), true);
        EXPECT_EQ(out, "x,'it''s a \\ back'");
        // 3000 quotes double to 6000, and the two enclosing quotes make 6002. The size is meant to
        // go past any small buffer.
        std::string big(3000, '\'');
        out.clear();
        db->AppendDBQuotedString(out, big.data(), big.size(), false);
        EXPECT_EQ(out.size(), 6002u);
    }
    // The literal made offline is read back unchanged by the server.
    std::string sql = "SELECT ";
    // The text is o, quote, k, backslash, n: five bytes with a real backslash and no line break,
    // so the round trip covers both special characters.
    offline.AppendDBQuotedString(sql, "o'k\\n", 5, false);
    std::string out;
    EXPECT_EQ(live->DBFetchText("t", sql.c_str(), out, nullptr, nullptr), 0);
    EXPECT_EQ(out, "o'k\\n");
}

TEST_F(ZmDatabaseTest, AttributeHelpersRefuseIdsThatAreNotNumbers) {
    auto db = connected();
    std::string out;
    std::string value = "1";
    // An id has to be a number because it goes into the statement as it is. An empty id is refused
    // as well, and for a command either of the two ids is enough to refuse.
    EXPECT_EQ(db->FetchJobAttribute("1 OR 1=1", "priority", out), 1);
    EXPECT_EQ(db->StoreJobAttribute("", "priority", value), 1);
    EXPECT_EQ(db->StoreCmdAttribute("12", "3;DELETE FROM job", "state", "'D'"), 1);
    EXPECT_EQ(db->LastError().code, 1);
}

TEST_F(ZmDatabaseTest, TerminatedBackendIsResetAndRetried) {
    auto db = connected("dispatcher");
    std::string pid;
    ASSERT_EQ(db->DBFetchText("t", "SELECT pg_backend_pid()", pid, nullptr, nullptr), 0);
    // The backend is ended from outside, so the session learns of it only when its next statement
    // fails. The caller must still see 0 and the result.
    psql("SELECT pg_terminate_backend(" + pid + ");");
    std::string out;
    EXPECT_EQ(db->DBFetchText("t", "SELECT 7", out, nullptr, nullptr), 0);
    EXPECT_EQ(out, "7");

    // The reconnect has given the session another backend, so its pid is read again before the
    // update path is tried in the same way.
    ASSERT_EQ(db->DBFetchText("t", "SELECT pg_backend_pid()", pid, nullptr, nullptr), 0);
    psql("SELECT pg_terminate_backend(" + pid + ");");
    int affected = 0;
    EXPECT_EQ(db->DBUpdate("t", "UPDATE zt_values SET a = a WHERE id = 1", &affected), 0);
    EXPECT_EQ(affected, 1);
}

// A prepared query is prepared again on the new connection after a reset; a bad one reports
// its error like any other query.
TEST_F(ZmDatabaseTest, PreparedFetchSurvivesAResetAndReportsErrors) {
    auto db = connected("dispatcher");
    const char* sql = "SELECT a, b FROM zt_values WHERE id=$1";
    std::string out;
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "2", out, ",", nullptr), 0);
    EXPECT_EQ(out, "y,q");
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "1", out, ",", nullptr), 0);
    // Job 1's second column is NULL and comes out as empty text after the separator, which differs
    // from the empty output of a query without rows below.
    EXPECT_EQ(out, "x,");
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "9", out, ",", nullptr), 0);
    EXPECT_EQ(out, "");

    std::string pid;
    ASSERT_EQ(db->DBFetchText("t", "SELECT pg_backend_pid()", pid, nullptr, nullptr), 0);
    psql("SELECT pg_terminate_backend(" + pid + ");");
    // Prepared statements belong to the server's session and vanish with it, so a name remembered
    // as prepared must be forgotten at the reset, or this call would fail.
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "3", out, ",", nullptr), 0);
    EXPECT_EQ(out, "z,r");

    // "x" cannot be read as an int, so the execution fails; the statement below fails already when
    // it is prepared. Neither may spoil the good one, which is run once more at the end.
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "x", out, ",", nullptr), 1);
    EXPECT_NE(out.find("psql error"), std::string::npos) << out;
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_bad", "SELEC $1", "1", out, nullptr, nullptr), 1);
    EXPECT_EQ(db->LastError().code, 1);
    EXPECT_EQ(db->DBFetchTextPrepared("t", "zt_ab", sql, "2", out, ",", nullptr), 0);
    EXPECT_EQ(out, "y,q");
}

TEST_F(ZmDatabaseTest, ServerRestartUnderLiveSessions) {
    auto a = connected("bootstrap");
    auto b = connected("dispatcher");
    server().Stop();
    std::string out;
    // A fetch on a connection lost with the server reports 1, while DBUpdate reports -1 in that
    // situation, as UpdateOnALostConnectionSaysSo shows.
    EXPECT_EQ(a->DBFetchText("t", "SELECT 1", out, nullptr, nullptr), 1);
    // Reconnecting while the server is down fails; the sessions stay registered.
    ZmDatabase::RestartAllSessions();
    EXPECT_FALSE(b->IsConnected());
    EXPECT_EQ(server().Start(), 0);
    EXPECT_GT(ZmDatabase::s_dbPid.load(), 0);
    // Neither session is told that the server is back. Each reconnects through its own next
    // statement, one by a fetch and one by an update.
    EXPECT_EQ(a->DBFetchText("t", "SELECT 2", out, nullptr, nullptr), 0);
    EXPECT_EQ(out, "2");
    EXPECT_EQ(b->DBUpdate("t", "UPDATE zt_values SET a = a WHERE id = 2", nullptr), 0);

    // With the server up, a restart reconnects every session.
    ZmDatabase::RestartAllSessions();
    EXPECT_TRUE(a->IsConnected());
    EXPECT_TRUE(b->IsConnected());
    EXPECT_EQ(b->DBFetchText("t", "SELECT 3", out, nullptr, nullptr), 0);
}

// Occurrences of needle in text.
int countOf(const std::string& text, const char* needle) {
    int n = 0;
    // The search goes on one character after each match, so matches that overlap would be counted
    // too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(ZmDatabaseTest, ReconnectBacksOffWhileTheServerCannotBeReached) {
    auto db = connected("bootstrap");
    // The first wait is 300 ms and doubling stops at 600, short enough for a test and far enough
    // apart for the sleeps below to fall clearly inside or after a wait.
    ZmDatabase::SetReconnectBackoff(300, 600);
    // Nothing listens on port 1: every connect attempt fails at once.
    std::string unreachable = " host='127.0.0.1' port='1' connect_timeout='2'";
    ZmDatabase::ResetConnDetails(unreachable);
    // The session is still connected to the good server; the restart makes it drop that connection
    // and fail at the new address.
    ZmDatabase::RestartAllSessions();
    EXPECT_FALSE(db->IsConnected());

    // The capture starts after the failed restart, so that attempt is not among those counted in
    // the steps.
    zmtest::LogCapture log(kZmLogNotice);
    struct Step {
        int sleepMs;
        int attempts;  // connect attempts made so far, this statement's included
    };
    const Step steps[] = {
        {0, 1},    // the first statement after the failed restart tries at once
        {0, 1},    // inside the first wait (300 ms): no attempt
        {400, 2},  // the wait is over; the next one is doubled to 600 ms
        {300, 2},  // inside it
        {400, 3},  // over; doubling would give 1200 ms, the cap keeps 600
        {700, 4},
    };
    for (const Step& step : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
        // The statement gives -1 both when an attempt fails and when none is made during a wait,
        // so only the number of log lines can tell the two apart.
        EXPECT_EQ(db->DBUpdate("t", "SELECT 1", nullptr), -1);
        EXPECT_EQ(db->LastError().code, -1);
        EXPECT_EQ(countOf(log.Text(), "connection to database failed"), step.attempts)
            << "after sleeping " << step.sleepMs << " ms";
    }

    // The server is back: the first statement after the wait reconnects and runs.
    server().UseForSessions();
    // 700 ms is longer than the 600 ms cap, so the wait is over however often it was doubled.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string out;
    EXPECT_EQ(db->DBFetchText("t", "SELECT 5", out, nullptr, nullptr), 0) << out;
    EXPECT_EQ(out, "5");
    EXPECT_TRUE(db->IsConnected());
    // The back-off is shared by all sessions, so the short times are replaced before the next test
    // runs.
    ZmDatabase::SetReconnectBackoff(500, 8000);
}

TEST_F(ZmDatabaseTest, UpdateOnALostConnectionSaysSo) {
    auto db = connected("bootstrap");
    server().Stop();
    // Told apart from an SQL error, so the caller may run the same text again later.
    EXPECT_EQ(db->DBUpdate("t", "UPDATE zt_values SET a = a WHERE id = 1", nullptr), -1);
    EXPECT_EQ(db->LastError().code, -1);
    // The server is needed again for the second attempt here and for the tests that come after.
    ASSERT_EQ(server().Start(), 0);
    int affected = 0;
    EXPECT_EQ(db->DBUpdate("t", "UPDATE zt_values SET a = a WHERE id = 1", &affected), 0)
        << db->LastError().text;
    EXPECT_EQ(affected, 1);
}

TEST_F(ZmDatabaseTest, DbctlReusesARunningServerAndReportsStatus) {
    std::string out;
    EXPECT_EQ(server().Dbctl("--start-for-engine", out), 0) << out;
    // A start request finds the running server and still ends with 0, so the engine can ask for a
    // start without knowing whether one is needed. An unknown option ends with 2.
    EXPECT_NE(out.find("already running"), std::string::npos) << out;
    EXPECT_EQ(server().Dbctl("--status", out), 0) << out;
    EXPECT_NE(out.find("server running (pid "), std::string::npos) << out;
    EXPECT_NE(out.find(", socket /"), std::string::npos) << out;
    EXPECT_EQ(server().Dbctl("--bogus", out), 2) << out;
    // The ten session roles exist and standard_conforming_strings stays on for them.
    std::string roles = psql(
        "SELECT count(*) FROM pg_roles WHERE rolcanlogin AND rolname IN ('bootstrap',"
        "'dispatcher','loader','archiver','blademetrics','progress','annotator','dashboard',"
        "'spooler','wqreader');");
    EXPECT_EQ(roles, "10");
    auto db = connected("wqreader");
    EXPECT_EQ(db->DBFetchText("t", "SHOW standard_conforming_strings", out, nullptr, nullptr), 0);
    // The literal builders leave a backslash single, so with this setting off the server would
    // read it as an escape and get a different text.
    EXPECT_EQ(out, "on");
}

// ---- task-progress batching ----

// A database of its own whose three progress functions record the text they are given.
class ZmDatabaseProgressTest : public ZmDatabaseTest {
protected:
    static void SetUpTestSuite() {
        if (!server().ok()) return;
        std::string out;
        // The result is not looked at, as the call only clears away a database left by an earlier
        // run. It runs in "postgres" because a database cannot be dropped from within itself.
        server().Psql("DROP DATABASE IF EXISTS zt_probe;", out, "postgres");
        psql("CREATE DATABASE zt_probe;", "postgres");
        // The serial column n keeps the order in which the functions were called, and calls()
        // sorts by it. The session role needs rights on the sequence too, since the functions
        // insert with the caller's rights.
        psql("CREATE TABLE calls (n serial, fn text, arg text);\n"
             "GRANT ALL ON calls, calls_n_seq TO progress;\n"
             "CREATE FUNCTION record(f text, a text) RETURNS void LANGUAGE sql AS\n"
             "  $$ INSERT INTO calls (fn, arg) VALUES (f, a) $$;\n"
             "CREATE FUNCTION ZembrelTasksUpdateProgress(a text) RETURNS void LANGUAGE sql AS\n"
             "  $$ SELECT record('progress', a) $$;\n"
             "CREATE FUNCTION ZembrelTasksHasLog(a text) RETURNS void LANGUAGE sql AS\n"
             "  $$ SELECT record('haslog', a) $$;\n"
             "CREATE FUNCTION ZembrelJobsUpdateTotalTime(a text) RETURNS void LANGUAGE sql AS\n"
             "  $$ SELECT record('times', a) $$;\n",
             "zt_probe");
    }
    void SetUp() override {
        // The base SetUp is not called, since its UseForSessions would replace the details that
        // point the sessions at zt_probe.
        ASSERT_TRUE(server().ok()) << server().error();
        std::string params = " dbname='zt_probe' host='" + server().socketDir() + "' port='" +
                             std::to_string(server().port()) + "'";
        ZmDatabase::ResetConnDetails(params);
        // The accumulated entries are static and would otherwise carry over from an earlier test
        // into the first flush of this one.
        ZmDatabase::DiscardProgress();
        ZmDatabase::SetProgressTaskIdCeiling(1000000);
        db = connected("progress");
        db->DBUpdate("t", "DELETE FROM calls", nullptr);
    }
    void TearDown() override {
        // The session is closed while the details still name its database; only then are they set
        // back for the other suites.
        db.reset();
        ZmDatabase::DiscardProgress();
        server().UseForSessions();
    }
    // The recorded calls since the last look, "fn:arg" joined by "|".
    std::string calls() {
        std::string out;
        EXPECT_EQ(db->DBFetchText("t", "SELECT fn || ':' || arg FROM calls ORDER BY n", out,
                                  nullptr, "|"),
                  0);
        // Deleting after the read means that the next look returns only what was sent since.
        db->DBUpdate("t", "DELETE FROM calls", nullptr);
        return out;
    }
    std::unique_ptr<ZmDatabase> db;
};

TEST_F(ZmDatabaseProgressTest, LetterPercents) {
    // The letters and the percents are parallel lists of 21 entries, so 'F' goes with 2 and 'Z'
    // with 98.
    const char* letters = "FGHIJKLMNOPQRSTUVWXYZ";
    const int percents[] = {2, 7, 12, 17, 22, 26, 31, 36, 41, 46, 50,
                            55, 60, 65, 70, 74, 79, 84, 89, 94, 98};
    for (int i = 0; letters[i]; ++i)
        EXPECT_EQ(ZmDatabase::ProgressLetterPercent(letters[i]), percents[i]) << letters[i];
    // 'A' is a real 0 percent, while a letter without a percent gives -1; a caller must not take
    // the two for the same. Lower case counts as upper case.
    EXPECT_EQ(ZmDatabase::ProgressLetterPercent('A'), 0);
    EXPECT_EQ(ZmDatabase::ProgressLetterPercent('m'), 36);
    EXPECT_EQ(ZmDatabase::ProgressLetterPercent('B'), -1);
    EXPECT_EQ(ZmDatabase::ProgressLetterPercent('!'), -1);
}

TEST_F(ZmDatabaseProgressTest, FlushTexts) {
    ZmDatabase::AccumulateProgress("17", 3, 'M');
    ZmDatabase::AccumulateProgress("17", 5, 'Z');
    ZmDatabase::AccumulateProgress("20", 1, 'A');
    ZmDatabase::AccumulateHasLogs(17, 3);
    ZmDatabase::AccumulateHasLogs(17, 5);
    ZmDatabase::AccumulateJobETA(17, 12.5, 3);
    // Each kind of entry goes out in one call, in the order progress, logs, times. M is 36 and Z
    // is 98, so job 17 becomes "[3,36, 5,98]" and A gives job 20 "[1,0]". The figures have two
    // decimals, with a space after each job.
    db->FlushTaskProgress(100, false);
    EXPECT_EQ(calls(),
              "progress:[17, [3,36, 5,98], 20, [1,0]]|haslog:17:3,5|times:17,12.50,3.00 ");
    // Everything was taken: nothing more to send.
    db->FlushTaskProgress(101, true);
    EXPECT_EQ(calls(), "");
}

TEST_F(ZmDatabaseProgressTest, AccumulationRules) {
    struct Step {
        const char* jid;
        int tid;
        char letter;
    };
    // A pair is added only when the letter differs from the one stored for the task, so M and then
    // m give one pair, while M and then N give two. B has no percent and adds none. The ceiling
    // itself is still allowed, and only the number above it is ignored.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* sent;
    } cases[] = {
        {"same letter twice adds one pair", {{"5", 2, 'M'}, {"5", 2, 'm'}},
         "progress:[5, [2,36]]"},
        {"M then N adds two pairs", {{"5", 2, 'M'}, {"5", 2, 'N'}}, "progress:[5, [2,36, 2,41]]"},
        {"B is stored without a pair, A gives 0", {{"5", 1, 'B'}, {"5", 1, 'A'}},
         "progress:[5, [1,0]]"},
        {"jid 0 and x change nothing", {{"0", 1, 'M'}, {"x", 1, 'M'}, {"", 1, 'M'}}, ""},
        {"task id above the ceiling ignored", {{"5", 1000001, 'M'}, {"5", 1000000, 'M'}},
         "progress:[5, [1000000,36]]"},
        {"tid 0 without letter empties letters and pairs",
         {{"5", 3, 'M'}, {"5", 0, 0}, {"5", 3, 'M'}}, "progress:[5, [3,36]]"},
        {"negative tid drops the record", {{"5", 3, 'M'}, {"5", -1, 0}}, ""},
    };
    for (const Case& c : cases) {
        // The rows reuse job 5, and a letter remembered from the row before would keep the same
        // letter from adding its pair here.
        ZmDatabase::DiscardProgress();
        for (const Step& s : c.steps) ZmDatabase::AccumulateProgress(s.jid, s.tid, s.letter);
        // The time is the same in each round, so the flush has to be forced to send anything after
        // the first.
        db->FlushTaskProgress(1000, true);
        EXPECT_EQ(calls(), c.sent) << c.name;
    }
}

// A job's figures reach its record also when that record, or another, went away just before.
TEST_F(ZmDatabaseProgressTest, JobFiguresAfterARecordWentAway) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and can sit in
        // the table.
        void (*drop)();
    } cases[] = {
        {"its record dropped", [] { ZmDatabase::AccumulateProgress("8", -1, 0); }},
        {"another record dropped",
         [] {
             ZmDatabase::AccumulateProgress("5", 3, 'M');
             ZmDatabase::AccumulateProgress("5", -1, 0);
         }},
        {"all discarded", [] { ZmDatabase::DiscardProgress(); }},
    };
    for (const Case& c : cases) {
        // Job 8 already has figures when its record, or one beside it, goes away. The second call
        // must find or make the right record again, so that 3 and 4 arrive once under job 8 and
        // not under another job.
        ZmDatabase::AccumulateJobETA(8, 1, 2);
        c.drop();
        ZmDatabase::AccumulateJobETA(8, 3, 4);
        ZmDatabase::AccumulateJobETA(9, 5, 6);
        db->FlushTaskProgress(1000, true);
        EXPECT_EQ(calls(), "times:8,3.00,4.00 9,5.00,6.00 ") << c.name;
    }
}

TEST_F(ZmDatabaseProgressTest, FlushTimingAndFailedFlushKeepsEntries) {
    ZmDatabase::AccumulateProgress("9", 1, 'Z');
    db->FlushTaskProgress(50, false);
    EXPECT_EQ(calls(), "progress:[9, [1,98]]");
    ZmDatabase::AccumulateProgress("9", 2, 'Z');
    db->FlushTaskProgress(50, false);  // same second: nothing sent, nothing lost
    EXPECT_EQ(calls(), "");

    // A flush that fails (no connection) puts its entries back in front of newer ones.
    ZmDatabase offline;
    ZmDatabase::AccumulateHasLogs(9, 4);
    ZmDatabase::AccumulateJobETA(9, 1, 2);
    // The unconnected session takes the entries and fails to send them. It uses second 51, so the
    // flush that follows needs 52 to be allowed without force.
    offline.FlushTaskProgress(51, false);
    ZmDatabase::AccumulateProgress("9", 3, 'F');
    ZmDatabase::AccumulateHasLogs(9, 6);
    db->FlushTaskProgress(52, false);
    // The pair for task 2, held back in second 50, comes before the new pair for task 3, and log 4
    // before log 6, so the order of arrival survives the failed flush.
    EXPECT_EQ(calls(), "progress:[9, [2,98, 3,2]]|haslog:9:4,6|times:9,1.00,2.00 ");
}

// ---- the statements the engine sends to the real schema ----

class ZmDatabaseSchemaTest : public ZmDatabaseTest {
protected:
    static void SetUpTestSuite() {
        if (!server().ok()) return;
        // Job 501 is removed first so that one left by an earlier run does not clash with the
        // insert. It gets tasks 1 to 5 and two commands, which the tests below change.
        psql("DELETE FROM job WHERE jid = 501;\n"
             "INSERT INTO job (jid) VALUES (501);\n"
             "INSERT INTO task (jid, tid) SELECT 501, g FROM generate_series(1, 5) g;\n"
             "INSERT INTO command (jid, cid, tid) VALUES (501, 1, 1), (501, 2, 2);\n");
    }
};

TEST_F(ZmDatabaseSchemaTest, AttributeStatements) {
    auto db = connected("dispatcher");
    std::string out;
    EXPECT_EQ(db->FetchJobAttribute("501", "priority,pausetime", out), 0) << out;
    // The two columns are joined by a comma, and the job's unset pausetime leaves nothing after
    // it.
    EXPECT_EQ(out, "1,");
    std::string value = "2.5";
    EXPECT_EQ(db->StoreJobAttribute("501", "priority", value), 0) << db->LastError().text;
    EXPECT_EQ(db->FetchJobAttribute("501", "priority,pausetime", out), 0);
    EXPECT_EQ(out, "2.5,");
    EXPECT_EQ(db->StoreCmdAttribute("501", "2", "maxslots", "4"), 0) << db->LastError().text;
    // Read back through the superuser, so the check does not rest on the session that made the
    // change.
    EXPECT_EQ(psql("SELECT maxslots FROM command WHERE jid = 501 AND cid = 2;"), "4");
    // Columns that attribute edits do not set are not writable by the session.
    value = "'intruder'";
    EXPECT_EQ(db->StoreJobAttribute("501", "owner", value), 1);
    // 42501 is the SQLSTATE for missing privileges: the server itself refuses the column, which
    // DBUpdate's general error code 1 alone would not show.
    EXPECT_NE(db->LastError().text.find("42501"), std::string::npos) << db->LastError().text;
}

TEST_F(ZmDatabaseSchemaTest, ProgressStatementsChangeRows) {
    ZmDatabase::DiscardProgress();
    ZmDatabase::AccumulateProgress("501", 3, 'M');
    ZmDatabase::AccumulateProgress("501", 5, 'Z');
    ZmDatabase::AccumulateHasLogs(501, 3);
    ZmDatabase::AccumulateHasLogs(501, 5);
    ZmDatabase::AccumulateJobETA(501, 12.5, 3);
    auto db = connected("progress");
    db->FlushTaskProgress(200, true);
    EXPECT_EQ(db->LastError().code, 0) << db->LastError().text;
    // Each task appears as tid:progress:haslogs. Tasks 3 and 5 alone have changed, which shows
    // that the statements did not touch the job's other rows.
    EXPECT_EQ(psql("SELECT string_agg(tid || ':' || progress || ':' || haslogs, ' ' ORDER BY tid)"
                   " FROM task WHERE jid = 501;"),
              "1:0:false 2:0:false 3:36:true 4:0:false 5:98:true");
    EXPECT_EQ(psql("SELECT elapsedsecs || ',' || esttotalsecs FROM job WHERE jid = 501;"),
              "12.5,3");
    // Leaves nothing in the static store for a later test's flush to send.
    ZmDatabase::DiscardProgress();
}

TEST_F(ZmDatabaseSchemaTest, ParamRowsAndBackendList) {
    auto db = connected("bootstrap");
    char sql[256];
    int affected = 0;
    // The precision limits the name to 100 characters, so the statement fits into the 256 bytes
    // even with a longer name.
    snprintf(sql, sizeof sql, "UPDATE param SET value=%d WHERE name='%.100s'", 777, "maxrecords");
    EXPECT_EQ(db->DBUpdate("paramcfg", sql, &affected), 0) << db->LastError().text;
    // An update does not create a row, so a count of 1 shows that the parameter is already present
    // in the schema.
    EXPECT_EQ(affected, 1);
    EXPECT_EQ(psql("SELECT value FROM param WHERE name = 'maxrecords';"), "777");
    std::string pids;
    // Several backends may be listed, so a row separator is given; with a null one more than one
    // row would be refused with 1010. The session's own backend is in the list, so it is not
    // empty.
    EXPECT_EQ(db->DBFetchText("pids", "SELECT pid FROM pg_stat_activity", pids, " ", " "), 0);
    EXPECT_NE(pids.find_first_of("0123456789"), std::string::npos) << pids;
}

}  // namespace

// A role prefix becomes part of login names and of the schema's SQL texts unquoted.
TEST(ZmDatabaseRolePrefix, OnlyPlainLowerCaseNamesAreTaken) {
    // A digit is allowed after the first character but not as the first. Capitals and the hyphen
    // are refused because an unquoted name would be folded to lower case or cut at them.
    const struct {
        const char* prefix;
        bool valid;
    } cases[] = {
        {"", true},           {"farm1_", true},     {"_x", true},
        {"Farm_", false},     {"1farm", false},     {"farm-1", false},
        {"a'; DROP", false},  {"farm\"", false},    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZmDatabase::ValidRolePrefix(c.prefix), c.valid) << c.prefix;
}
