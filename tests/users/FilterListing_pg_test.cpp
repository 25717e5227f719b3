// Saved filters in the dashboard's listings on a real PostgreSQL (started through
// zembrel-dbctl with our schema): the statement that ResolveListFilter builds for a filter
// file, run on a "dashboard" session, lists exactly the matching jobs and blades, with
// quotes, backslashes and statement ends in the values, free-style rules translated by the
// schema's translator included; and nothing in the tables changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/PgFixture.h"
#include "support/ScratchDir.h"
#include "users/VrdUsers.h"
#include "users/ZmFilterRules.h"
#include "users/ZmSearchFilter.h"
#include "users/ZmUserInfo.h"

namespace {

using zmtest::PgServer;

const char kSession[] = "65a0b1c2-0100007f-000001";

// A filter of one rule, its values written as JSON strings.
std::string oneRule(const char* calls, const char* polarity, const char* mode, const char* data)
{
    // Each value is escaped on its own, so quotes and backslashes reach the filter unchanged: the
    // owner CORP\ann is written as CORP\\ann in the JSON text and parsed back to one backslash.
    std::string text = "{\"Mode\": \"All\", \"Rules\": [{\"calls\": \"";
    zmAppendJsonEscaped(text, calls);
    text += "\", \"polarity\": \"";
    zmAppendJsonEscaped(text, polarity);
    text += "\", \"mode\": \"";
    zmAppendJsonEscaped(text, mode);
    text += "\", \"data\": \"";
    zmAppendJsonEscaped(text, data);
    return text + "\"}]}";
}

// The values of one member of every row of a listing, joined by ",".
std::string column(const std::string& listing, const std::string& member)
{
    // Scans the text for the quoted member name and a colon instead of parsing the listing. Two
    // rows with "jid": 26 and "jid": 25 give 26,25 in the order of the listing, so comparisons
    // with the result check the order too.
    const std::string key = "\"" + member + "\":";
    std::string values;
    for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
        size_t start = listing.find_first_not_of(' ', at + key.size());
        // Strings keep their quotes and end at the next quote, so a value with an escaped quote
        // would be cut short; numbers end at a comma or closing brace.
        size_t end = listing[start] == '"' ? listing.find('"', start + 1) + 1
                                           : listing.find_first_of(",}", start);
        if (!values.empty()) values += ",";
        values += listing.substr(start, end - start);
    }
    return values;
}

// Every test gets the same six jobs and three blades on a shared server, a new dashboard session,
// an empty scratch data directory and one registered user, ann.
class FilterListing : public ::testing::Test {
protected:
    static PgServer& server() { return PgServer::Shared(); }

    void SetUp() override
    {
        ASSERT_TRUE(server().ok()) << server().error();
        server().UseForSessions();
        std::string out;
        // Jobs 22, 23 and 24 carry a quote, backslashes and a statement end. Titles t_1 and tx1
        // tell a plain underscore from a one-character wildcard. The invocations give blade r1 two
        // tasks, of bob and ann, r2 one of O'Brien, and o'b none; the blade cases depend on these
        // counts.
        ASSERT_EQ(server().Psql(
                      "DELETE FROM ONLY job; DELETE FROM ONLY blade;\n"
                      "INSERT INTO job (jid, owner, title, projects, numactive, numtasks) VALUES\n"
                      "  (21, 'bob', 'render a', '{}', 0, 1),\n"
                      "  (22, 'O''Brien', 'x', '{}', 0, 1),\n"
                      "  (23, 'CORP\\ann', 'C:\\dir\\file', '{}', 0, 1),\n"
                      "  (24, '''); DROP TABLE job; --', 'evil', '{}', 0, 1),\n"
                      "  (25, 'ann', 't_1', '{p1,p2}', 1, 1),\n"
                      "  (26, 'ann', 'tx1', '{default}', 0, 1);\n"
                      "INSERT INTO blade (name, ipaddr, status, version) VALUES\n"
                      "  ('r1', '10.0.0.1', 'busy note', '2.0'),\n"
                      "  ('r2', '10.0.1.2', '', '2.1'),\n"
                      "  ('o''b', '10.0.0.3', 'C:\\x', '2.0');\n"
                      // Running commands give the blades their task owners.
                      "INSERT INTO command (jid, cid) VALUES (21, 1), (25, 1), (22, 1);\n"
                      "INSERT INTO invocation (jid, cid, iid, bladeid, starttime)\n"
                      "  SELECT j, 1, 1, bladeid, now() FROM blade, (VALUES (21, 'r1'),\n"
                      "    (25, 'r1'), (22, 'r2')) AS v (j, b) WHERE name = b;\n",
                      out),
                  0)
            << out;
        ASSERT_EQ(dashboard.Connect("dashboard"), 0) << dashboard.LastError().text;

        data = std::make_unique<zmtest::ScratchDir>("zmfilterpg");
        // The engine is shared between tests, so each SetUp points it at its own new directory
        // before filter files are written there.
        zmtest::BareEngine::Shared().options()->dataDir = data->path();
        data->write("users/_shared_/filters/My%20Jobs.joblist", ZmFilterGetRuleListMyJobs());
        // The registry only points at this fixture's users, so it must be set before the requests
        // that look ann up.
        ZmUserInfo::SetRegistry(&users);
        // Held to the end of SetUp, since the map is changed and then the new entry is completed
        // with its session.
        JxScopedLock hold(users.userMapLock);
        // The map owns the object; ann is a borrowed pointer that stays good as long as the entry
        // does.
        ann = (users.userMap["ann"] = std::make_unique<ZmUserInfo>("ann", 3)).get();
        ann->AddUserSession(kSession, 0, 0);
    }
    // Clears the global pointer while users still exists; the fixture's members are destroyed
    // after TearDown.
    void TearDown() override { ZmUserInfo::SetRegistry(nullptr); }

    // The listing of kind for filter, as ann's session (or a guest) on the dashboard session.
    std::string list(char kind, const char* filter, bool guest = false)
    {
        VrdRequest request("/queue", nullptr, 0.0, zmtest::BareEngine::Shared().engine());
        request.requestMap["filter"] = filter;
        // A null user is what makes the request a guest's; the session id is set in both cases.
        request.user = guest ? nullptr : ann;
        request.sessionId = kSession;
        std::string sql;
        // Builds the statement using the same session that then runs it. The check on the fetch is
        // not fatal, so the caller still gets the output and can report the case by name.
        request.ResolveListFilter(kind, sql, &dashboard);
        std::string out;
        EXPECT_EQ(dashboard.DBFetchText("list", sql.c_str(), out, "", ""), 0)
            << filter << ": " << sql << "\n" << out;
        return out;
    }

    ZmDatabase dashboard;
    std::unique_ptr<zmtest::ScratchDir> data;
    VrdUsers users{"/nonexistent/users/"};
    ZmUserInfo* ann = nullptr;
};

// Writes each case's filter to a file, lists through it and compares the ids in listing order:
// jobs by falling jid, blades by name.
TEST_F(FilterListing, FiltersListExactlyTheMatchingRows)
{
    // The rows show rules that are easy to miss. Jobs with an empty project list count as
    // "default", so "project not default" leaves only 25, while "not p1" keeps them. The pattern
    // 'b finds O'Brien, so matching ignores case. "Task user not bob" drops r1 although ann has a
    // task there too: one matching owner is enough. "Task count greater than 1" gives r1, with two
    // tasks against one and none.
    struct Case {
        const char* name;
        char kind;
        std::string filter;  // the file's text; empty: the shared "My Jobs"
        const char* rows;    // jids, or blade names in quotes
    } cases[] = {
        {"my jobs", 'J', "", "26,25"},
        {"owner with a quote", 'J', oneRule("jobMatchOwner", "does", "equal", "O'Brien"), "22"},
        {"owner with a backslash", 'J', oneRule("jobMatchOwner", "does", "equal", "CORP\\ann"),
         "23"},
        {"owner that ends a statement", 'J',
         oneRule("jobMatchOwner", "does", "equal", "'); DROP TABLE job; --"), "24"},
        {"owner pattern with a quote", 'J', oneRule("jobMatchOwner", "does", "contain", "'b"),
         "22"},
        {"title with backslashes", 'J', oneRule("jobMatchTitle", "does", "contain", "C:\\dir\\"),
         "23"},
        {"title underscore is plain", 'J', oneRule("jobMatchTitle", "does", "equal", "t_1"), "25"},
        {"title glob", 'J', oneRule("jobMatchTitle", "does", "equal", "t?1"), "26,25"},
        {"not active", 'J', oneRule("jobMatchState", "is not", "Active", ""), "26,24,23,22,21"},
        {"project", 'J', oneRule("jobMatchProject", "does", "equal", "p2"), "25"},
        {"project not default", 'J', oneRule("jobMatchProject", "does not", "equal", "default"),
         "25"},
        {"project not p1", 'J', oneRule("jobMatchProject", "does not", "equal", "p1"),
         "26,25,24,23,22,21"},
        {"unknown rule lists nothing", 'J', oneRule("jobMatchNothing", "", "", ""), ""},
        {"blade name with a quote", 'B', oneRule("bladeMatchHostname", "does", "equal", "o'b"),
         "\"o'b\""},
        {"blade notes", 'B', oneRule("bladeMatchNotes", "does", "contain", "note"), "\"r1\""},
        {"blade notes with a backslash", 'B', oneRule("bladeMatchNotes", "does", "equal", "C:\\x"),
         "\"o'b\""},
        {"blade address", 'B', oneRule("bladeMatchAddress", "does", "start with", "10.0.0."),
         "\"o'b\",\"r1\""},
        {"blade version", 'B', oneRule("bladeMatchVersion", "does not", "equal", "2.0"),
         "\"r2\""},
        {"idle blades", 'B', oneRule("bladeMatchStatus", "is not", "In Use", ""), "\"o'b\""},
        {"task user with a quote", 'B',
         oneRule("bladeMatchTaskOwner", "does", "equal", "O'Brien"), "\"r2\""},
        {"task user part of a login", 'B',
         oneRule("bladeMatchTaskOwner", "does", "contain", "an"), "\"r1\""},
        {"task user not bob", 'B', oneRule("bladeMatchTaskOwner", "does not", "contain", "bob"),
         "\"o'b\",\"r2\""},
        {"task count", 'B', oneRule("bladeMatchTaskCount", "", "greater than", "1"), "\"r1\""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The shared filter does not advance the number, so the second case becomes f1. The name
        // keeps its %20 both on disk and in the request.
        std::string name = c.filter.empty() ? "My%20Jobs.joblist" : "f" + std::to_string(++n);
        if (!c.filter.empty()) data->write("users/ann/filters/" + name, c.filter);
        const std::string out = list(c.kind, name.c_str());
        // Checked before the rows, because a case that expects no rows would otherwise also pass
        // on a failed query.
        EXPECT_NE(out.find("\"rc\" : 0"), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(column(out, c.kind == 'J' ? "jid" : "name"), c.rows) << c.name << ": " << out;
    }

    // Counts through the server's own connection, not the dashboard session, that all six inserted
    // jobs survived the statement ends in the values.
    std::string out;
    ASSERT_EQ(server().Psql("SELECT count(*) FROM job", out), 0) << out;
    EXPECT_EQ(out, "6") << "no job was removed";
}

// The free-style query goes to the schema's translator as three quoted texts, the owner in
// its "mine" alias.
TEST_F(FilterListing, FreeStyleQueryIsSentQuotedToTheTranslator)
{
    std::string error;
    // oneRule produces a JSON object, which is what makes the cast to ZmJsonDict below valid.
    std::unique_ptr<ZmJsonThing> filter(ZmJsonParseBuf(
        oneRule("jobMatchWqSelect", "", "", "active and title = 'a\\'").c_str(), error));
    ASSERT_NE(filter, nullptr) << error;
    // The level is static, so it applies to all database objects; exchange returns the old value,
    // which is put back right after the call. Without trace level the statement would not be in
    // the log.
    const int level = ZmDatabase::s_dbLogLvl.exchange(kZmLogTrace);
    zmtest::LogCapture log(kZmLogTrace);
    // The returned clause is not used; this test looks only at the statement logged for the
    // translator call.
    ZmBuildFilterClause(static_cast<ZmJsonDict*>(filter.get()), "f", 'J', "O'Brien", &dashboard);
    ZmDatabase::s_dbLogLvl = level;
    // Each quote is doubled once and the backslash stays single: title = 'a\' becomes title =
    // ''a\'', and the owner O'Brien becomes O''Brien inside the quoted alias text.
    EXPECT_NE(log.Text().find("DBFetchText(xlateFreestyle,dashboard) SELECT "
                              "ZembrelSQLForSearchClause('job','active and title = ''a\\''',"
                              "'{''mine'': ''owner=O''Brien''}')"),
              std::string::npos)
        << log.Text();
}

// Free-style rules of a filter file, translated by the schema and embedded in the listing.
TEST_F(FilterListing, FreeStyleRulesListTheirJobs)
{
    // The queries use the translator's own language. Here "mine" stands for ann's jobs, 26 and 25,
    // and adding the title t_1 leaves 25, since = compares the whole title. The query "1=1);
    // DELETE FROM job; --" would close the surrounding parenthesis if it were embedded as written.
    struct Case {
        const char* name;
        const char* query;
        const char* jids;
    } cases[] = {
        {"mine", "mine", "26,25"},
        {"a state word", "active", "25"},
        {"mine and a quoted title", "mine and title = 't_1'", "25"},
        {"a title with backslashes", "title = 'C:\\dir\\file'", "23"},
        {"a title with a quote", "title = 'x' or owner = 'O''Brien'", "22"},
        {"a statement end in quotes is a value", "owner = '''); DROP TABLE job; --'", "24"},
        {"a statement end outside quotes is refused", "1=1); DELETE FROM job; --", ""},
        {"an unknown word is refused", "pg_sleep(1)", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "free" + std::to_string(++n);
        data->write("users/ann/filters/" + name, oneRule("jobMatchWqSelect", "", "", c.query));
        const std::string out = list('J', name.c_str());
        // A refused query still has to give a successful listing, with no rows instead of a
        // database error.
        EXPECT_NE(out.find("\"rc\" : 0"), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(column(out, "jid"), c.jids) << c.name << ": " << out;
    }
    std::string out;
    // Job 24's owner text and the refused DELETE must both have left the table at six rows.
    ASSERT_EQ(server().Psql("SELECT count(*) FROM job", out), 0) << out;
    EXPECT_EQ(out, "6") << "no job was removed";
}

// The same shared filter selects by who asks: a guest's "mine" is the owner "(shared)", given here
// to job 21, while ann still gets 26 and 25. The update needs no undoing, as SetUp rebuilds the
// rows.
TEST_F(FilterListing, GuestsListThroughTheSharedFilter)
{
    std::string out;
    ASSERT_EQ(server().Psql("UPDATE job SET owner = '(shared)' WHERE jid = 21", out), 0) << out;
    EXPECT_EQ(column(list('J', "My%20Jobs.joblist", true), "jid"), "21");
    EXPECT_EQ(column(list('J', "My%20Jobs.joblist"), "jid"), "26,25");
}

}  // namespace
