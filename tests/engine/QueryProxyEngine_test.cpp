// The query-client proxy through the real engine: "/db" calls of a logged-in user answer the
// stored functions' rows from the engine's own database; a guest, a call that is not one and
// an unknown job get their refusals.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::StatusOf;

constexpr char kSession[] = "5f00-100007f-2";  // tess, a plain login

// The target must already be encoded: a plain blank would end it in the request line, which is why
// the calls below write %20 and %3B.
std::string Get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
}

// Each test starts an engine with its own database and puts a few rows straight into the tables,
// so the answers through the proxy can be compared with known data.
class QueryProxyEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that no engine is started on a machine without the test user.
        ZM_SKIP_WITHOUT_TEST_USER();
        ASSERT_TRUE(engine.SetCrewsConfig("{ \"Crews\": { \"ValidLogins\": [\"tess\"] } }\n"));
        ASSERT_TRUE(engine.Start({std::string("--testsession=tess@") + kSession}))
            << engine.Log();
        // Runs after Start because the tables belong to the engine's database. Job 42 has another
        // owner, so a select that lost its owner condition would return two rows instead of one.
        engine.PsqlText("INSERT INTO job (jid, owner, title) VALUES (41, 'tess', 'shot A'),"
                        " (42, 'ann', 'shot B');"
                        " INSERT INTO task (jid, tid, title) VALUES (41, 1, 'f1')");
    }

    zmtest::EngineProcess engine;
};

// The two good calls differ in the case of the function name, and both must be accepted. The three
// refusals are told apart by their rc, 1 to 3, and carry an empty rows array with status 400.
TEST_F(QueryProxyEngine, LoggedInCallsAnswerRows)
{
    const std::string tess = std::string("&zsid=") + kSession;
    struct Exchange {
        const char* name;
        std::string target;
        int status;
        std::string body;  // the whole body without its last line end
    } exchanges[] = {
        {"a select", "/Zembrel/db?q=ZembrelSelect('jobs',%20'owner%20=%20tess',%20'jid,title')" + tess,
         200, "{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": [{\"jid\":41,\"title\":\"shot A\"}]\n}"},
        {"a lower-case name", "/Zembrel/db?q=zembrelselect('tasks',%20NULL,%20'jid,tid')" + tess,
         200, "{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": [{\"jid\":41,\"tid\":1}]\n}"},
        {"a guest", "/Zembrel/db?q=ZembrelJobDump(41)", 400,
         "{\n\"rc\": 1, \"msg\": \"missing user login (zsid) for db query\", \"rows\": []\n}"},
        {"no query", "/Zembrel/db?x=1" + tess, 400,
         "{\n\"rc\": 2, \"msg\": \"missing db proxy query\", \"rows\": []\n}"},
        {"a second statement", "/Zembrel/db?q=ZembrelJobDump(41)%3B%20SELECT%201" + tess, 400,
         "{\n\"rc\": 3, \"msg\": \"invalid db proxy call\", \"rows\": []\n}"},
    };
    for (const Exchange& x : exchanges) {
        SCOPED_TRACE(x.name);
        const std::string reply = engine.Exchange(Get(x.target));
        EXPECT_EQ(StatusOf(reply), x.status) << reply;
        // An exact comparison, so a further row or column in the answer fails as well.
        EXPECT_EQ(BodyOf(reply), x.body);
    }

    const std::string dumpReply = engine.Exchange(Get("/Zembrel/db?q=ZembrelJobDump(41)" + tess));
    EXPECT_EQ(StatusOf(dumpReply), 200) << dumpReply;
    const std::string dump = BodyOf(dumpReply);
    // Here rows holds an object rather than an array. Its start and a few parts are checked
    // instead of the whole text.
    EXPECT_EQ(dump.rfind("{\n\"rc\": 0, \"msg\": \"OK\",\n\"rows\": {\"jinfo\": {", 0), 0u) << dump;
    // The task was inserted without commands, so its cmds object has to be empty.
    for (const char* part : {"\"jid\": 41", "\"tasks\": {\"children\": [{\"data\": {",
                             "\"cmds\": {}}"})
        EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;

    // A failure of the function reaches the client with its text.
    const std::string unknown = engine.Exchange(Get("/Zembrel/db?q=ZembrelJobDump(99)" + tess));
    // This call is well formed and passes the proxy's own checks, so its failure counts as a
    // server error, unlike the 400 refusals above.
    EXPECT_EQ(StatusOf(unknown), 500) << unknown;
    EXPECT_EQ(BodyOf(unknown).rfind("{\n\"rc\": 1, \"msg\": \"QueryDB(wqproxy,wqreader) psql error", 0),
              0u)
        << unknown;
    // The function's message must survive inside the psql error text, so that the client learns
    // which job was asked for.
    EXPECT_NE(BodyOf(unknown).find("no such job: 99"), std::string::npos) << unknown;
}

}  // namespace
