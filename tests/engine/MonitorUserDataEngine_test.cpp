// The monitor's per-user data, listings, command-log address and logout against the real
// engine over HTTP: files on disk, the replies, the cookies and the end of a session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "users/ZmSearchFilter.h"

namespace {

using zmtest::BodyOf;
using zmtest::EngineProcess;
using zmtest::StatusOf;

constexpr char kAdaSession[] = "5f00-100007f-1";  // administrator
// bob is in ValidLogins but not in Administrators, which the 403 for writing ada's filter relies
// on. The ids must agree with the --testsession arguments in SetUp.
constexpr char kBobSession[] = "5f00-100007f-2";

// The target is copied into the request line unchanged, so blanks and percent signs must already
// be encoded by the caller.
std::string Get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
}

// The length is the body's size in bytes, for example 2 for "{}"; the blank line before the body
// ends the headers.
std::string Post(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test runs against its own engine with two sessions open from the start, one for an
// administrator and one for a plain login. Files stored by one test are therefore not there for
// the other.
class MonitorUserDataEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.SetCrewsConfig(
            "{ \"Crews\": { \"ValidLogins\": [\"ada\", \"bob\"], "
            "\"Administrators\": [\"ada\"] } }\n"));
        // The host given here comes back in the address that the tasklogs row expects.
        engine.SetSettings("\"SiteCmdLogRetrievalURL\": \"\", "
                           "\"SiteCmdLogHost\": \"logs.example:8080\"");
        ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdaSession,
                                  std::string("--testsession=bob@") + kBobSession}))
            << engine.Log();
    }

    // Gives the path on disk below the engine's data directory. The same text serves to check
    // paths named in replies and to look at the directory itself.
    std::string Users(const std::string& rest) const
    {
        return engine.dataDir() + "/users/" + rest;
    }

    EngineProcess engine;
};

// Both strings begin with an ampersand, so they can be appended only to a target that already has
// a query.
const std::string kAda = std::string("&zsid=") + kAdaSession;
const std::string kBob = std::string("&zsid=") + kBobSession;

// The rows share one engine and build on each other, so their order matters: a value is put before
// it is read, and the session data is read before it is deleted. The second delete of the same key
// has to find nothing.
TEST_F(MonitorUserDataEngine, PutGetDelAndListings)
{
    struct Exchange {
        const char* name;
        std::string raw;
        int status;
        std::string body;  // the whole body without its last line end
    };
    // Preferences lie under the user, session data under the user's session id, so the two
    // expected paths differ in more than the key.
    const std::string bobPrefs = Users("bob/preferences/zv.json");
    const std::string bobSession = Users(std::string("bob/sessions/") + kBobSession + "/grid");
    // The filter key is encoded twice: %2520 in the target decodes once to %20, so the file on
    // disk is named Big%20Jobs.joblist. The merged preference shows the shared default's member
    // first and bob's own "a" after it.
    const Exchange exchanges[] = {
        {"own preference", Post("/Zembrel/monitor?q=putpreference&user=bob&key=zv.json" + kBob,
                                "{\"a\": 1}"),
         200, "{\"rc\": 0, \"msg\": \"" + bobPrefs + "\"}"},
        {"merged with the shared default",
         Get("/Zembrel/monitor?q=getpreference&user=bob&key=zv.json" + kBob), 200,
         "{\n\"jobFilterName\": \"My Jobs\",\n\"a\": 1}"},
        {"someone else's filter", Post("/Zembrel/monitor?q=putfilter&user=ada&key=X" + kBob, "{}"),
         403, "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: putfilter\"}"},
        {"an administrator's for bob",
         Post("/Zembrel/monitor?q=putfilter&user=bob&key=Big%2520Jobs.joblist" + kAda,
              "{\"rules\": []}"),
         200, "{\"rc\": 0, \"msg\": \"" + Users("bob/filters/Big%20Jobs.joblist") + "\"}"},
        {"filter read back", Get("/Zembrel/monitor?q=getfilter&user=bob&key=Big%2520Jobs.joblist" + kBob),
         200, "{\"rules\": []}"},
        {"session data", Post("/Zembrel/monitor?q=putsession&user=bob&key=grid" + kBob, "[1,2]"),
         200, "{\"rc\": 0, \"msg\": \"" + bobSession + "\"}"},
        {"session data read", Get("/Zembrel/monitor?q=getsession&user=bob&key=grid" + kBob), 200,
         "[1,2]"},
        {"session data removed", Get("/Zembrel/monitor?q=delsession&user=bob&key=grid" + kBob),
         200, "{\"rc\": 0, \"msg\": \"" + bobSession + "\"}"},
        {"removed twice", Get("/Zembrel/monitor?q=delsession&user=bob&key=grid" + kBob), 404,
         "{\"rc\": 404, \"msg\": \"error 2, No such file or directory, " + bobSession + "\"}"},
        {"a key of ..", Get("/Zembrel/monitor?q=getpreference&user=bob&key=.." + kBob), 400,
         "{\"rc\": 400, \"msg\": \"missing getsession parameter(s): key\"}"},
        {"job rules", Get("/Zembrel/monitor?q=filterrules&type=joblist"), 200,
         ZmFilterGetRuleListJobs()},
        {"users for a guest", Get("/Zembrel/monitor?q=users"), 403,
         "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: users\"}"},
        {"tasklogs on the built-in template",
         Get("/Zembrel/monitor?q=tasklogs&owner=bob&jid=12&tid=x"), 200,
         "{\"LoggingRedirect\": [\"http://logs.example:8080/zembrel/cmd-logs/bob/J12/T%t.log\"]}"},
    };
    for (const Exchange& x : exchanges) {
        SCOPED_TRACE(x.name);
        const std::string reply = engine.Exchange(x.raw);
        EXPECT_EQ(StatusOf(reply), x.status) << reply;
        // The expected text loses its trailing line ends before the comparison, because the rule
        // list comes straight from a function and may end in one, while the body is taken without
        // it.
        std::string want = x.body;
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(BodyOf(reply), want);
    }

    // The listings see what was stored.
    const std::string filters = BodyOf(engine.Exchange(Get("/Zembrel/monitor?q=filters" + kBob)));
    // The administrator stored this filter for bob, and bob's own session must see it.
    EXPECT_NE(filters.find("\"Big%20Jobs.joblist\""), std::string::npos) << filters;
    // No row stored this one, so the listing must also take in filters that were there beforehand.
    EXPECT_NE(filters.find("\"My%20Jobs.joblist\""), std::string::npos) << filters;
    // The same request that was refused to a guest in the table is answered for a plain login.
    const std::string users = BodyOf(engine.Exchange(Get("/Zembrel/monitor?q=users" + kBob)));
    for (const char* member : {"\"_shared_\": {}", "\"ada\": {}", "\"bob\": {}"})
        EXPECT_NE(users.find(member), std::string::npos) << member << " in " << users;
    const std::string crews =
        BodyOf(engine.Exchange(Get("/Zembrel/monitor?q=crewdetails" + kBob)));
    EXPECT_NE(crews.find("\"Administrators\": [\"ada\"]"), std::string::npos) << crews;
}

TEST_F(MonitorUserDataEngine, LogoutEndsTheSession)
{
    const std::string dir = Users(std::string("bob/sessions/") + kBobSession);
    struct stat st;
    // Nothing was stored in this test, so the directory exists through the session itself. Without
    // this check its absence after the logout would prove nothing.
    ASSERT_EQ(stat(dir.c_str(), &st), 0);

    const std::string reply = engine.Exchange(Get("/Zembrel/monitor?q=logout" + kBob));
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_EQ(BodyOf(reply), "{\"rc\": 0, \"login\": \"logout\"}");
    // The user cookie keeps its name value and is ended by its date, while the session cookie's
    // value is replaced as well.
    for (const char* cookie : {"Set-Cookie: ZembrelUser=bob; expires=",
                               "Set-Cookie: ZembrelSID=expired; expires="}) {
        const size_t at = reply.find(cookie);
        // Must stop the test on a failure, because substr with npos as its start would throw.
        ASSERT_NE(at, std::string::npos) << cookie << " in " << reply;
        // Expired: about a thousand days ago.
        const std::string line = reply.substr(at, reply.find("\r\n", at) - at);
        // The match refers into line and does not copy the text, so line has to stay alive and
        // unchanged until the year is read.
        std::smatch year;
        // The end anchor ties the attributes to the end of the header line, so a further attribute
        // after HttpOnly would fail.
        ASSERT_TRUE(std::regex_search(line, year, std::regex("-([0-9]{4}) .* GMT; path=/; HttpOnly$")))
            << line;
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        // A thousand days reach back at least two calendar years: from 31 December 2024 they lead
        // to 6 April 2022, and 124 + 1900 - 2 gives 2022. The comparison therefore holds on any
        // day of the year.
        EXPECT_LE(std::stoi(year[1]), utc.tm_year + 1900 - 2) << line;
    }
    // The path that stat found before the logout must now fail.
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "the session directory is removed";
    EXPECT_TRUE(engine.WaitForLog("logout request: bob@127.0.0.1 [", 10)) << engine.Log();

    // The session no longer verifies; the other login's goes on.
    const std::string again = engine.Exchange(Get("/Zembrel/monitor?q=version" + kBob));
    // A session id that is no longer known gets its own status; the request is not quietly
    // answered as a guest's.
    EXPECT_EQ(StatusOf(again), 424) << again;
    // Logging out bob must leave ada's session working, so the removal is limited to one session.
    EXPECT_EQ(StatusOf(engine.Exchange(Get("/Zembrel/monitor?q=users" + kAda))), 200);

    // A guest has no one to log out and gets no cookie.
    const std::string guest = engine.Exchange(Get("/Zembrel/monitor?q=logout"));
    // The refusal is read from the rc in the body; the HTTP status is not checked here.
    EXPECT_EQ(BodyOf(guest), "{\"rc\": 404, \"logout\": \"failed\"}");
    EXPECT_EQ(guest.find("Set-Cookie"), std::string::npos) << guest;
}

}  // namespace
