// The dashboard's listing statements built from request parameters: the exact text for each
// parameter form, and the statements run against the real schema on a "dashboard" session
// (PostgreSQL started through zembrel-dbctl), with quotes and backslashes in the owner; and
// the listing functions' own guards (read-only, one statement, statement timeout).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "support/PgFixture.h"
#include "users/ZmUserInfo.h"

namespace {

using zmtest::PgServer;
using Params = std::map<std::string, std::string>;

// Runs ResolveListFilter on a request without a connection, its parameters filled in directly, so
// no HTTP parsing or decoding takes part. The user and database are optional, and the tests that
// need them pass their own.
std::string resolve(char kind, const Params& params, ZmUserInfo* user = nullptr,
                    ZmDatabase* db = nullptr)
{
    VrdRequest request("/queue", nullptr, 0.0, nullptr);
    for (const auto& [k, v] : params) request.requestMap[k] = v;
    request.user = user;
    request.sessionId = "ann@1234-0";
    // Starts with text in it to show that the call replaces the string. Appending would leave
    // these words in front of SELECT and fail each comparison.
    std::string sql = "left over";
    request.ResolveListFilter(kind, sql, db);
    return sql;
}

// A condition that cannot be used becomes "false" instead of being dropped, so a bad jid, list or
// filter lists nothing rather than too much. A bad row limit is different: it becomes NULL, which
// means no limit.
TEST(ResolveListFilter, BuildsTheStatement)
{
    struct Case {
        const char* name;
        char kind;
        // A sorted map, so the order in which a row writes its parameters has no effect. The fixed
        // order of owner, jid and jidlist in the statement comes from the code under test.
        Params params;
        // Quotes are doubled twice, once for the value and once for the condition as a string
        // argument: o'neil becomes 'o''neil' and then ''o''''neil''. The oversized row limit is
        // cut to 2147483647, the largest 32-bit integer.
        const char* expected;
    } cases[] = {
        {"no parameters, jobs", 'J', {}, "SELECT ZembrelJSONJobsForSQL('', NULL, false, true)"},
        {"no parameters, blades", 'B', {}, "SELECT ZembrelJSONBladesForSQL('', NULL, false)"},
        {"any owner", 'J', {{"owner", "*"}}, "SELECT ZembrelJSONJobsForSQL('', NULL, false, true)"},
        {"owner then jid", 'J', {{"owner", "bob"}, {"jid", "17"}},
         "SELECT ZembrelJSONJobsForSQL('owner=''bob'' AND jid=17', NULL, false, true)"},
        {"owner with a single quote", 'J', {{"owner", "o'neil"}},
         "SELECT ZembrelJSONJobsForSQL('owner=''o''''neil''', NULL, false, true)"},
        {"owner with backslash and double quote kept as they are", 'J',
         {{"owner", "CORP\\a\"b"}},
         "SELECT ZembrelJSONJobsForSQL('owner=''CORP\\a\"b''', NULL, false, true)"},
        {"jid with a letter", 'J', {{"jid", "17a"}},
         "SELECT ZembrelJSONJobsForSQL('false', NULL, false, true)"},
        {"jidlist with blanks", 'J', {{"jidlist", " 17 ,20,  3"}},
         "SELECT ZembrelJSONJobsForSQL('jid in ( 17 ,20,  3)', NULL, false, true)"},
        {"jidlist with a semicolon", 'J', {{"jidlist", "17;20"}},
         "SELECT ZembrelJSONJobsForSQL('false', NULL, false, true)"},
        {"jidlist with an empty item", 'J', {{"jidlist", "17,,20"}},
         "SELECT ZembrelJSONJobsForSQL('false', NULL, false, true)"},
        {"owner, jid and jidlist in order", 'J',
         {{"jidlist", "1,2"}, {"jid", "x"}, {"owner", "ann"}},
         "SELECT ZembrelJSONJobsForSQL('owner=''ann'' AND false AND jid in (1,2)', NULL, false, "
         "true)"},
        {"unknown filter alone", 'J', {{"filter", "My%20Jobs.joblist"}},
         "SELECT ZembrelJSONJobsForSQL('false', NULL, false, true)"},
        {"unknown filter after a condition", 'J', {{"filter", "nope"}, {"jid", "5"}},
         "SELECT ZembrelJSONJobsForSQL('jid=5 AND false', NULL, false, true)"},
        {"filter name leading outside", 'J', {{"filter", "../../etc/passwd"}},
         "SELECT ZembrelJSONJobsForSQL('false', NULL, false, true)"},
        {"row limit, archives, no metadata", 'J',
         {{"trunc", "50"}, {"archives", "1"}, {"metadata", "0"}},
         "SELECT ZembrelJSONJobsForSQL('', 50, true, false)"},
        {"row limit with a letter", 'J', {{"trunc", "5O"}, {"archives", "0"}},
         "SELECT ZembrelJSONJobsForSQL('', NULL, false, true)"},
        {"row limit beyond an integer", 'B', {{"trunc", "99999999999999999999999"}},
         "SELECT ZembrelJSONBladesForSQL('', 2147483647, false)"},
        {"blades ignore owner and jids", 'B',
         {{"owner", "bob"}, {"jid", "1"}, {"jidlist", "1,2"}, {"archives", "1x"}},
         "SELECT ZembrelJSONBladesForSQL('', NULL, true)"},
        {"blades with an unknown filter", 'B', {{"filter", "busy"}},
         "SELECT ZembrelJSONBladesForSQL('false', NULL, false)"},
    };
    // EXPECT instead of ASSERT, so one wrong statement does not hide the results of the rows after
    // it.
    for (const Case& c : cases) EXPECT_EQ(resolve(c.kind, c.params), c.expected) << c.name;
}

// With a user record at hand the filter can be searched for under that user. A name that is not
// found still has to end in "false", next to an owner condition that is good by itself.
TEST(ResolveListFilter, CallerWithUserRecordAndUnknownFilterListsNothing)
{
    ZmUserInfo ann("ann", 3);
    EXPECT_EQ(resolve('J', {{"filter", "mine.joblist"}, {"owner", "ann"}}, &ann),
              "SELECT ZembrelJSONJobsForSQL('owner=''ann'' AND false', NULL, false, true)");
}

// ---- against the real schema ----

class ListingOnServer : public ::testing::Test {
protected:
    // One server is shared by the tests, so rows outlive a test and SetUp has to put them back to
    // a known state.
    static PgServer& server() { return PgServer::Shared(); }

    void SetUp() override
    {
        ASSERT_TRUE(server().ok()) << server().error();
        // Comes before Connect, so that the session opened below goes to this server.
        server().UseForSessions();
        std::string out;
        // ONLY keeps a statement on the named table and off those that inherit from it, so
        // job_archive is emptied by its own DELETE. The owners cover a single quote, a backslash
        // and a double quote. The archived job has the lowest id and so comes last, newest first.
        ASSERT_EQ(server().Psql(
                      "DELETE FROM ONLY job; DELETE FROM ONLY job_archive; DELETE FROM blade;\n"
                      "INSERT INTO job (jid, owner, title) VALUES\n"
                      "  (11, 'bob', 'a'), (12, 'o''neil', 'b'), (13, 'CORP\\ann', 'c'),\n"
                      "  (14, 'dq\"x', 'd'), (15, 'bob', 'e');\n"
                      "INSERT INTO job_archive (jid, owner, title) VALUES (9, 'bob', 'old');\n",
                      out),
                  0)
            << out;
        ASSERT_EQ(dashboard.Connect("dashboard"), 0) << dashboard.LastError().text;
    }

    // The job ids of a job listing's rows, in listing order.
    std::string jids(const std::string& listing)
    {
        // Collects the digits behind each "jid": key into a comma list, "15,11" for example. A
        // listing without rows gives the empty string.
        std::string ids;
        for (size_t at = listing.find("\"jid\":"); at != std::string::npos;
             at = listing.find("\"jid\":", at + 1)) {
            // The key with its quotes and colon is 6 characters long, so the number begins at at +
            // 6 and ends at the first character that is not a digit.
            size_t end = listing.find_first_not_of("0123456789", at + 6);
            if (!ids.empty()) ids += ",";
            ids += listing.substr(at + 6, end - at - 6);
        }
        return ids;
    }

    // Runs sql on the dashboard session; the fetch result code.
    int fetch(const std::string& sql, std::string& out)
    {
        // Cleared first, because callers use one string for several fetches.
        out.clear();
        return dashboard.DBFetchText("list", sql.c_str(), out, "", "");
    }

    // Belongs to the fixture, so each test has its own session, opened in SetUp.
    ZmDatabase dashboard;
};

TEST_F(ListingOnServer, StatementsRunAndSelectTheRightJobs)
{
    struct Case {
        const char* name;
        char kind;
        Params params;
        // The ids are compared as one string, so their order is checked as well as their choice.
        // For blades the value is not looked at.
        const char* expectedJids;  // jobs only
    } cases[] = {
        {"all live jobs, newest first", 'J', {}, "15,14,13,12,11"},
        {"owner", 'J', {{"owner", "bob"}}, "15,11"},
        {"owner with a single quote", 'J', {{"owner", "o'neil"}}, "12"},
        {"owner with a backslash", 'J', {{"owner", "CORP\\ann"}}, "13"},
        {"owner with a double quote", 'J', {{"owner", "dq\"x"}}, "14"},
        {"injection attempt is one owner value", 'J', {{"owner", "x' OR 'a'='a"}}, ""},
        {"owner and jid", 'J', {{"owner", "bob"}, {"jid", "11"}}, "11"},
        {"jidlist", 'J', {{"jidlist", "11, 12,15"}}, "15,12,11"},
        {"bad jidlist lists nothing", 'J', {{"jidlist", "11;DELETE FROM job"}}, ""},
        {"archives too", 'J', {{"owner", "bob"}, {"archives", "1"}}, "15,11,9"},
        {"row limit", 'J', {{"trunc", "2"}, {"metadata", "0"}}, "15,14"},
        {"unknown filter lists nothing", 'J', {{"filter", "none"}}, ""},
        {"blades", 'B', {{"owner", "bob"}, {"trunc", "3"}}, ""},
        {"blades with an unknown filter", 'B', {{"filter", "none"}, {"archives", "1"}}, ""},
    };
    for (const Case& c : cases) {
        // Unlike the text tests, this passes the live session, and the statement then runs on that
        // same session.
        const std::string sql = resolve(c.kind, c.params, nullptr, &dashboard);
        std::string out;
        // Stops at the first statement that fails, since a listing that did not arrive has nothing
        // to compare.
        ASSERT_EQ(fetch(sql, out), 0) << c.name << ": " << sql << "\n" << out << "\n"
                                      << dashboard.LastError().text;
        EXPECT_NE(out.find("\"rc\" : 0"), std::string::npos) << c.name << ": " << out;
        if (c.kind == 'J') {
            // For the owner value with OR in it, an empty list shows that the quotes stayed inside
            // the value. Had they ended it, the condition would hold for each job and all would be
            // listed.
            EXPECT_EQ(jids(out), c.expectedJids) << c.name << ": " << sql;
        }
    }
}

TEST_F(ListingOnServer, ListingsRunOneReadOnlyStatementWithATimeout)
{
    // Conditions that no statement the engine builds carries, given to the functions
    // directly: on the dashboard session, and as the superuser, whose transactions may
    // write, so that the functions' own guards are what refuses.
    struct Case {
        const char* name;
        // The two-statement conditions close the parenthesis that the function opens around its
        // condition, add a DELETE, and open a new one for the function's remaining text. The
        // result is valid SQL, so it is the cursor's limit to one statement that refuses it, not a
        // syntax error.
        const char* sql;
        // Also decides the expected result: null means that both sessions must succeed, a text
        // that both must fail.
        const char* refusal;  // null: runs
    } cases[] = {
        {"a second statement is refused",
         "SELECT ZembrelJSONJobsForSQL('true) ORDER BY jid DESC LIMIT 1) r; DELETE FROM job; "
         "SELECT 1 FROM (SELECT 1 AS jid WHERE (true', NULL, false, true)",
         "cannot open multi-query plan as cursor"},
        {"a second blade statement is refused",
         "SELECT ZembrelJSONBladesForSQL('true) ORDER BY name LIMIT 1) r; DELETE FROM job; "
         "SELECT 1 FROM (SELECT 1 AS name WHERE (true', NULL, false)",
         "cannot open multi-query plan as cursor"},
        {"a writing function is refused",
         "SELECT ZembrelJSONJobsForSQL('nextval(''job_jid_seq'') > 0', NULL, false, true)",
         "read-only transaction"},
        {"a plain condition runs",
         "SELECT ZembrelJSONJobsForSQL('jid > 12', NULL, false, true)", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        // Compares two truths, so an unexpected success fails just like an unexpected refusal.
        EXPECT_EQ(fetch(c.sql, out) == 0, c.refusal == nullptr) << c.name << " (dashboard)";
        // Overwrites what the fetch left in out, so the refusal text below is looked for in the
        // superuser's output.
        int rc = server().Psql(c.sql, out);
        EXPECT_EQ(rc == 0, c.refusal == nullptr) << c.name << " (superuser): " << out;
        if (c.refusal != nullptr) {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << c.name << ": " << out;
        }
    }
    std::string out;
    ASSERT_EQ(server().Psql("SELECT count(*) FROM job", out), 0) << out;
    // Five live jobs and one archived: without ONLY the count takes in the inheriting archive
    // table. A DELETE that got through as either user would lower it.
    EXPECT_EQ(out, "6") << "no row was removed";

    ASSERT_EQ(fetch("SHOW statement_timeout", out), 0);
    // The limit is read from the dashboard session itself, where it applies to each statement;
    // PostgreSQL prints 60000 milliseconds as 1min.
    EXPECT_EQ(out, "1min");
    // Reads the functions' properties from the catalog: the volatility, whether they run with
    // their owner's rights, and the settings attached to them. The names are in lower case because
    // PostgreSQL folds unquoted identifiers.
    ASSERT_EQ(fetch("SELECT string_agg(concat_ws(' ', provolatile, prosecdef, "
                    "array_to_string(proconfig, ' ')), ',') FROM pg_proc WHERE proname IN "
                    "('zembreljsonjobsforsql', 'zembreljsonbladesforsql')",
                    out),
              0)
        << dashboard.LastError().text;
    // "s" means stable and "f" that the function does not run with its owner's rights. The fixed
    // search_path keeps a caller's own path from changing which tables the names refer to.
    const std::string expected =
        "s f search_path=public, pg_temp transaction_read_only=on";
    // Both functions must have the same properties, so the order in which the catalog returns them
    // does not matter. A further overload of either name would add a third entry and fail.
    EXPECT_EQ(out, expected + "," + expected) << "stable, run as the caller, read-only";
}

}  // namespace
