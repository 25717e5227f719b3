// The query-client proxy: which call texts it takes and the statement it makes of them, and
// its replies on socket pairs, from the refusals to the rows and failures of the real
// functions on a "wqreader" session of a real PostgreSQL.
#include "users/VrdWqProxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/HandlerThreadData.h"
#include "engine/VrdRequest.h"
#include "engine/VrdRequest_testutil.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "support/PgFixture.h"
#include "users/ZmUserInfo.h"

namespace {

using zmtest::PgServer;

// The statement is put together from the parsed parts, not copied from the input. Blanks around
// arguments collapse to a comma and one space, while the spelling of names, keywords and numbers
// stays, so 2.50 and +7 come back as written.
TEST(VrdWqProxyCall, AcceptsOnlyCallsOfLiterals)
{
    struct Case {
        const char* name;
        // A std::string so that a case can hold a NUL byte. That row passes its length, 18,
        // because a plain C string would end after the 1, at 16 characters, and test a missing
        // parenthesis instead.
        std::string q;
        const char* statement;  // null: refused
    } cases[] = {
        {"every kind of literal",
         "ZembrelSelect('jobs', 'owner = bob', NULL, TRUE, false, -5, 2.50, +7)",
         "SELECT ZembrelSelect('jobs', 'owner = bob', NULL, TRUE, false, -5, 2.50, +7)"},
        {"blanks around the arguments", "ZembrelJobDump( \t31 ,  'x'\t)",
         "SELECT ZembrelJobDump(31, 'x')"},
        {"an empty list", "ZembrelSelect()", "SELECT ZembrelSelect()"},
        {"an empty list of blanks", "ZembrelJobDump(  )", "SELECT ZembrelJobDump()"},
        {"a lower-case name", "zembrelselect('jobs')", "SELECT zembrelselect('jobs')"},
        {"an upper-case name", "ZEMBRELJOBDUMP(1)", "SELECT ZEMBRELJOBDUMP(1)"},
        {"a doubled quote inside a string", "ZembrelSelect('it''s', '''')",
         "SELECT ZembrelSelect('it''s', '''')"},
        {"statement text inside a string", "ZembrelSelect('a); DELETE FROM job; --')",
         "SELECT ZembrelSelect('a); DELETE FROM job; --')"},
        {"a backslash inside a string", "ZembrelSelect('a\\')", "SELECT ZembrelSelect('a\\')"},
        {"an empty string", "ZembrelSelect('')", "SELECT ZembrelSelect('')"},
        {"text after the parenthesis", "ZembrelSelect('jobs') x", nullptr},
        {"a call after the parenthesis", "ZembrelSelect('jobs') OR ZembrelJobDump(1)", nullptr},
        {"a second statement", "ZembrelJobDump(1); SELECT pg_sleep(5)", nullptr},
        {"a second statement ending in a call", "ZembrelJobDump(1); SELECT ZembrelJobDump(2)",
         nullptr},
        {"another function", "ZembrelNoteRemove(1)", nullptr},
        {"a longer name", "ZembrelSelectAll('jobs')", nullptr},
        {"a blank before the parenthesis", "ZembrelSelect ('jobs')", nullptr},
        {"a blank before the name", " ZembrelJobDump(1)", nullptr},
        {"no closing parenthesis", "ZembrelSelect('jobs'", nullptr},
        {"only the name", "ZembrelSelect(", nullptr},
        {"empty", "", nullptr},
        {"an identifier", "ZembrelSelect(jid)", nullptr},
        {"an expression", "ZembrelJobDump(1+1)", nullptr},
        {"a nested parenthesis", "ZembrelJobDump((1))", nullptr},
        {"a cast", "ZembrelJobDump('1'::bigint)", nullptr},
        {"an escape string", "ZembrelSelect(E'\\x27')", nullptr},
        {"an unterminated string", "ZembrelSelect('jobs)", nullptr},
        {"a single quote inside a string", "ZembrelSelect('it's')", nullptr},
        {"a trailing comma", "ZembrelSelect('jobs',)", nullptr},
        {"a leading comma", "ZembrelSelect(,'jobs')", nullptr},
        {"two commas", "ZembrelSelect('jobs',,1)", nullptr},
        {"two literals without a comma", "ZembrelSelect('jobs' 'x')", nullptr},
        {"a line comment", "ZembrelJobDump(1 --)", nullptr},
        {"a block comment", "ZembrelJobDump(1/**/)", nullptr},
        {"an exponent", "ZembrelJobDump(1e5)", nullptr},
        {"no digit before the point", "ZembrelJobDump(.5)", nullptr},
        {"no digit after the point", "ZembrelJobDump(5.)", nullptr},
        {"a bare sign", "ZembrelJobDump(-)", nullptr},
        {"two signs", "ZembrelJobDump(--5)", nullptr},
        {"a hex number", "ZembrelJobDump(0x10)", nullptr},
        {"a longer keyword", "ZembrelJobDump(NULLS)", nullptr},
        {"a NUL byte", std::string("ZembrelJobDump(1\0)", 18), nullptr},
        {"a line break", "ZembrelJobDump(1\n)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdWqCall call;
        const bool accepted = VrdWqProxy::ParseCall(c.q, &call);
        EXPECT_EQ(accepted, c.statement != nullptr);
        // Both conditions are needed: if a text that should be refused were accepted, the expected
        // statement would be null and could not be compared with a string.
        if (accepted && c.statement != nullptr) {
            // With a null second argument the text is built without a database connection, so
            // these cases run without a server.
            EXPECT_EQ(VrdWqProxy::BuildStatement(call, nullptr), c.statement);
        }
    }

    // The quotes are undone: the function sees one quote.
    VrdWqCall call;
    // The stored text holds the value and not its SQL spelling: it''s is kept as it's. The quoted
    // flag is what tells the string '5' from the number 5, so building the statement has to look
    // at both.
    ASSERT_TRUE(VrdWqProxy::ParseCall("ZembrelSelect('it''s', 5)", &call));
    ASSERT_EQ(call.arguments.size(), 2u);
    EXPECT_EQ(call.function, "ZembrelSelect");
    EXPECT_TRUE(call.arguments[0].quoted);
    EXPECT_EQ(call.arguments[0].text, "it's");
    EXPECT_FALSE(call.arguments[1].quoted);
    EXPECT_EQ(call.arguments[1].text, "5");
}

// A proxy without sessions of its own; each exchange goes through HandleRequest on a socket
// pair with the worker record the test gives.
class ProxyRig {
public:
    // Without a progress connection the rig serves the refusal cases; the database tests pass one
    // in.
    explicit ProxyRig(ZmDatabase* progress = nullptr)
        : proxy("wqReply", nullptr, progress, nullptr)
    {
    }

    // "GET /db?<query>" from login (null: a guest); the whole reply.
    std::string Ask(const std::string& query, const char* login, ZmDatabase* session)
    {
        // The query brings its own "?" and must already be percent-encoded, since it goes straight
        // into the request line. An empty query asks for plain "/db".
        zmtest::RequestOnPair pair("GET /db" + query + " HTTP/1.0\r\n\r\n");
        // This text has no "HTTP/" at its start, so statusOf gives 0 for it and the status check
        // of the caller fails.
        if (!pair.request->ParseRequest()) return "(not parsed)";
        // Lives on this stack frame, and the request points to it, so the request must be finished
        // before Ask returns. For a guest the record is built but not attached.
        ZmUserInfo user(login != nullptr ? login : "", 0);
        if (login != nullptr) pair.request->user = &user;
        // Carries the session the proxy is to query on; null stands for a worker without a
        // database connection.
        HandlerThreadData worker(&proxy, session, 0);
        VrdRequest* request = pair.request;
        // The request is handed over to HandleRequest, so the pair gives up its pointer first and
        // does not deal with the same request again when it goes out of scope.
        pair.request = nullptr;
        proxy.HandleRequest(request, &worker);
        return pair.Received();
    }

    VrdWqProxy proxy;
};

// The body as the proxy wrote it, without the line end the reply layer adds.
std::string bodyOf(const std::string& reply)
{
    // Removes one "\r\n" at most. The body's own final "\n" stays, so "}\n\r\n" becomes "}\n" and
    // can be compared exactly with the reply constants.
    std::string body = zmtest::BodyOf(reply);
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    return body;
}

// The code starts at offset 9, after the nine characters of "HTTP/1.0 ", and atoi stops at the
// blank behind it: "HTTP/1.0 400 ..." gives 400. A reply that is not HTTP gives 0, which no case
// expects.
int statusOf(const std::string& reply)
{
    return reply.compare(0, 5, "HTTP/") == 0 ? atoi(reply.c_str() + 9) : 0;
}

// The cases also fix the order of the checks: login first, then the presence of a query, then its
// form, then the session. A guest without a query is therefore told about the login, not the
// query.
TEST(VrdWqProxyReply, RefusalsAndAMissingSession)
{
    struct Case {
        const char* name;
        const char* query;
        const char* login;
        int status;
        std::string body;
    } cases[] = {
        {"a guest without a query", "", nullptr, 400, VrdWqProxy::kNoLoginReply},
        {"a guest with a query", "?q=ZembrelJobDump(1)", nullptr, 400,
         VrdWqProxy::kNoLoginReply},
        {"no query", "?x=1", "ann", 400, VrdWqProxy::kNoQueryReply},
        {"not a call", "?q=SELECT%201", "ann", 400, VrdWqProxy::kBadCallReply},
        {"a second statement", "?q=ZembrelJobDump(1);%20SELECT%201", "ann", 400,
         VrdWqProxy::kBadCallReply},
        {"no session", "?q=ZembrelJobDump(1)", "ann", 500,
         "{\n\"rc\": 1, \"msg\": \"no database connection context\",\n\"rows\": []\n}\n"},
    };
    ProxyRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session is null for every case, so the refusals with 400 are shown to need no
        // database. Only the valid call gets far enough to report the missing connection, with
        // 500.
        const std::string reply = rig.Ask(c.query, c.login, nullptr);
        EXPECT_EQ(statusOf(reply), c.status) << reply;
        EXPECT_EQ(bodyOf(reply), c.body);
    }
    // The table above compares with the constants themselves and would follow any edit to them.
    // Spelling the texts out here pins what a client receives, down to the line breaks.
    EXPECT_STREQ(VrdWqProxy::kNoLoginReply,
                 "{\n\"rc\": 1, \"msg\": \"missing user login (zsid) for db query\", "
                 "\"rows\": []\n}\n");
    EXPECT_STREQ(VrdWqProxy::kNoQueryReply,
                 "{\n\"rc\": 2, \"msg\": \"missing db proxy query\", \"rows\": []\n}\n");
    EXPECT_STREQ(VrdWqProxy::kBadCallReply,
                 "{\n\"rc\": 3, \"msg\": \"invalid db proxy call\", \"rows\": []\n}\n");
}

// Gives each test the same two jobs and one task on a server shared by the tests, with new
// connections for reading and for progress.
class VrdWqProxyDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        PgServer& server = PgServer::Shared();
        ASSERT_TRUE(server.ok()) << server.error();
        // Comes before the two connects, which give only a session name and take the server from
        // this setup.
        server.UseForSessions();
        std::string out;
        // In PostgreSQL, ONLY limits the delete to job itself and leaves out tables that inherit
        // from it. Job 32 has a quote in its title for the doubled-quote case, and task 1 of job
        // 31 is inserted without a progress value for the progress test.
        ASSERT_EQ(server.Psql("DELETE FROM ONLY job;\n"
                              "INSERT INTO job (jid, owner, title) VALUES (31, 'bob', 'a'),"
                              " (32, 'ann', 'it''s');\n"
                              "INSERT INTO task (jid, tid, title) VALUES (31, 1, 'f1');",
                              out),
                  0)
            << out;
        ASSERT_EQ(reader.Connect("wqreader"), 0) << reader.LastError().text;
        ASSERT_EQ(progress.Connect("progress"), 0) << progress.LastError().text;
        // Accumulated progress belongs to the class and not to a connection, so it would carry
        // over from one test to the next. It is dropped here and again in TearDown.
        ZmDatabase::DiscardProgress();
    }
    void TearDown() override { ZmDatabase::DiscardProgress(); }

    // The rows go in as given, so the expected text must match the server's JSON in spacing and in
    // row order.
    static std::string rowsReply(const std::string& rows)
    {
        return "{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": " + rows + "\n}\n";
    }

    ZmDatabase reader, progress;
};

// Failing and succeeding calls share one reader connection. The dump at the end succeeds after
// three failures, which shows that an error leaves the session usable.
TEST_F(VrdWqProxyDatabase, RowsAndFailuresOfTheRealFunctions)
{
    ProxyRig rig(&progress);
    struct Case {
        const char* name;
        const char* query;
        std::string body;
    } cases[] = {
        {"a select", "?q=ZembrelSelect('jobs',%20NULL,%20'jid,owner')",
         rowsReply(R"([{"jid":32,"owner":"ann"}, {"jid":31,"owner":"bob"}])")},
        {"a lower-case name", "?q=zembrelselect('jobs',%20'owner%20=%20bob',%20'jid')",
         rowsReply(R"([{"jid":31}])")},
        {"a doubled quote reaches the function as one",
         "?q=ZembrelSelect('jobs',%20'title%20=%20%22it''s%22',%20'jid')",
         rowsReply(R"([{"jid":32}])")},
    };
    // Whole bodies are compared, so order counts: the first case expects job 32 before job 31.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = rig.Ask(c.query, "ann", &reader);
        EXPECT_EQ(statusOf(reply), 200) << reply;
        EXPECT_EQ(zmtest::HeaderValue(reply, "Content-Type"), "application/json; charset=utf-8") << reply;
        EXPECT_EQ(bodyOf(reply), c.body);
    }

    // The string is the function's argument, not a statement: the kind is unknown and the
    // failure comes back as 500 with the error text escaped.
    std::string reply = rig.Ask("?q=ZembrelSelect('jobs'')%3B%20DELETE%20FROM%20job%3B%20--')",
                                "ann", &reader);
    EXPECT_EQ(statusOf(reply), 500) << reply;
    // Copied at once, because later calls run on the same connection and may replace its last
    // error.
    const std::string error = reader.LastError().text;
    // The decoded argument is jobs'); DELETE FROM job; -- with a single quote. The message shows
    // it as a quoted literal, which is why the quote is doubled again here.
    EXPECT_NE(error.find("unknown kind 'jobs''); DELETE FROM job; --'"), std::string::npos)
        << error;
    // Building the expected body from the connection's own error text shows that the client gets
    // the complete message, changed only by JSON escaping.
    EXPECT_EQ(bodyOf(reply),
              "{\n\"rc\": 1, \"msg\": \"" + zmJsonEscaped(error) + "\",\n\"rows\": []\n}\n");
    std::string out;
    // Asked outside the reader connection: both jobs inserted by SetUp are still there, so the
    // DELETE inside the string did not run.
    ASSERT_EQ(PgServer::Shared().Psql("SELECT count(*) FROM job", out), 0);
    EXPECT_EQ(out, "2");

    // A double quote and line breaks of the error text are escaped in the body.
    reply = rig.Ask("?q=ZembrelSelect('jobs',%20NULL,%20'jid%22x')", "ann", &reader);
    EXPECT_EQ(statusOf(reply), 500) << reply;
    const std::string body = bodyOf(reply);
    // The error text comes partly from PostgreSQL, so just its start is fixed here. Together with
    // the tail it frames the part that is examined below.
    const std::string head = "{\n\"rc\": 1, \"msg\": \"QueryDB(wqproxy,wqreader) psql error";
    const std::string tail = "\",\n\"rows\": []\n}\n";
    ASSERT_EQ(body.rfind(head, 0), 0u) << body;
    // Must hold before the substr below: with a shorter body the unsigned subtraction would wrap
    // around and the length would be meaningless.
    ASSERT_GT(body.size(), head.size() + tail.size());
    const std::string message = body.substr(head.size(), body.size() - head.size() - tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    // The message is searched in its escaped form: the client's %22 became a double quote, and in
    // the body a backslash stands before it.
    EXPECT_NE(message.find("'jid\\\"x' is not a column of jobs"), std::string::npos) << message;
    // A raw line break is not allowed inside a JSON string. The next check looks for the two
    // characters backslash and n, which proves that the error did have a line break to escape.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("\\n"), std::string::npos) << message;

    // An unknown job.
    reply = rig.Ask("?q=ZembrelJobDump(999)", "ann", &reader);
    EXPECT_EQ(statusOf(reply), 500) << reply;
    // Looks for the function's own message alone, as the text around it comes from the database
    // layer.
    EXPECT_NE(bodyOf(reply).find("no such job: 999"), std::string::npos) << reply;

    // The dump is the three records.
    reply = rig.Ask("?q=ZembrelJobDump(31)", "ann", &reader);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    // With position 0, rfind is a test for a prefix. For a dump, rows holds an object and not an
    // array, and what follows the opening of jinfo is not compared.
    EXPECT_EQ(bodyOf(reply).rfind("{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": {\"jinfo\": {", 0),
              0u)
        << reply;
}

TEST_F(VrdWqProxyDatabase, TheCallSeesTheProgressReceivedSoFar)
{
    ProxyRig rig(&progress);
    // Progress is only noted in memory at this point; no statement has been run for it yet.
    ZmDatabase::AccumulateProgress("31", 1, 'P');
    const std::string reply =
        rig.Ask("?q=ZembrelSelect('tasks',%20'jid=31',%20'tid,progress')", "ann", &reader);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    // The task was inserted without progress, so the 50 can come only from the 'P' noted above.
    // The proxy must have stored it before running the call, and in a way that the separate reader
    // connection can see.
    EXPECT_EQ(bodyOf(reply), rowsReply(R"([{"tid":1,"progress":50}])"));
}

}  // namespace
