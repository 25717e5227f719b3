// ZembrelSQLForSearchClause against a real PostgreSQL started through zembrel-dbctl: free-style
// job queries translated (or refused) on a "dashboard" session, hostile queries that stay
// literals or are refused without touching a row, the translated conditions embedded in the
// job listing call as the list request embeds them, and who may run the translator.
#include "foundation/ZmDatabase.h"

#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zmtest::PgServer;

PgServer& server() { return PgServer::Shared(); }

const char kBob[] = "{'mine': 'owner=bob'}";

// Holds four jobs whose counters and times tell the state words apart: 21 has one active and one
// ready task, 22 one error and 2 of 3 done, 23 is paused with 1 of 1 done, 24 has 4 blocked tasks
// and no start time. Start times are relative to now(), so the duration cases do not age.
class SearchClauseTest : public ::testing::Test {
protected:
    // The count of 4 that ends the script is read from job without ONLY, so it also covers tables
    // that inherit from it; a row left there would stop the test before its lists are compared.
    void SetUp() override
    {
        ASSERT_TRUE(server().ok()) << server().error();
        server().UseForSessions();
        // Counters are set directly: the task trigger keeps them only when tasks change.
        ASSERT_EQ(psql("DELETE FROM ONLY job; DELETE FROM ONLY job_archive;\n"
                       "INSERT INTO job (jid, owner, title, priority, tags, projects, afterjids,"
                       " numtasks, numblocked, numready, numactive, numerror, numdone,"
                       " starttime, stoptime, pausetime) VALUES\n"
                       "  (21, 'bob', 'shot A', 5, '{render}', '{}', '{}', 2, 0, 1, 1, 0, 0,"
                       "   now() - interval '2 hours', NULL, NULL),\n"
                       "  (22, 'O''Brien', 'it''s', 1, '{}', '{x}', '{}', 3, 0, 0, 0, 1, 2,"
                       "   now() - interval '3 days', NULL, NULL),\n"
                       "  (23, 'bob', 'a\\b', 1, '{}', '{}', '{}', 1, 0, 0, 0, 0, 1,"
                       "   now() - interval '10 minutes', now() - interval '1 minute', now()),\n"
                       "  (24, 'ann', 'd', 1, '{render,gpu}', '{}', '{21}', 4, 4, 0, 0, 0, 0,"
                       "   NULL, NULL, NULL);\n"
                       "SELECT count(*) FROM job"),
                  "4");
        ASSERT_EQ(dashboard.Connect("dashboard"), 0) << dashboard.LastError().text;
    }

    static std::string psql(const std::string& sql)
    {
        std::string out;
        EXPECT_EQ(server().Psql(sql, out), 0) << sql << "\n" << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Every job row as text, to show that nothing changed.
    static std::string jobRows()
    {
        return psql("SELECT string_agg(j::text, E'\\n' ORDER BY jid) FROM job j");
    }

    // Builds the call as text without running it, so the same statement can go to the dashboard,
    // the superuser or another role. Quoting each argument delivers the query to the translator as
    // typed, quotes and semicolons included. The arguments must not be null, since strlen reads
    // them.
    std::string translateCall(const char* kind, const char* query, const char* aliases)
    {
        std::string sql = "SELECT ZembrelSQLForSearchClause(";
        dashboard.AppendDBQuotedString(sql, kind, strlen(kind), false);
        // No comma is written here; true as the last argument is what sets this literal off from
        // the one before, and the first literal passes false.
        dashboard.AppendDBQuotedString(sql, query, strlen(query), true);
        dashboard.AppendDBQuotedString(sql, aliases, strlen(aliases), true);
        return sql + ")";
    }

    // 0 and the condition, or the fetch code and the error text.
    int translate(const char* kind, const char* query, const char* aliases, std::string& out)
    {
        out.clear();
        const std::string sql = translateCall(kind, query, aliases);
        int rc = dashboard.DBFetchText("xlateFreestyle", sql.c_str(), out, "", "");
        if (rc != 0) out = dashboard.LastError().text;
        return rc;
    }

    // The job ids the listing call gives for condition, embedded as the list request embeds
    // it (the condition escaped once more as the argument literal's content).
    std::string listedJids(const std::string& condition)
    {
        // The condition is itself SQL with quotes, and here it becomes the content of a literal,
        // so its quotes are doubled: owner = 'bob' turns into owner = ''bob''. The substr below
        // cuts the literal's own first and last character, because the statement brings its own
        // pair.
        std::string quoted;
        dashboard.AppendDBQuotedString(quoted, condition.c_str(), condition.size(), false);
        const std::string sql = "SELECT ZembrelJSONJobsForSQL('" +
                                quoted.substr(1, quoted.size() - 2) + "', NULL, false, true)";
        std::string out;
        // A failed listing gives a text starting with error, which cannot be mistaken for a list,
        // since that holds only digits and commas.
        if (dashboard.DBFetchText("list", sql.c_str(), out, "", "") != 0)
            return "error: " + dashboard.LastError().text;
        std::string ids;
        // The key with its quotes and colon is 6 characters, so the digits start at at + 6; this
        // needs the listing to print no space after the colon. The opening quote keeps afterjids
        // from matching. A listing of jobs 23 and 21 gives 23,21, in the order printed, and one
        // without jobs an empty text.
        for (size_t at = out.find("\"jid\":"); at != std::string::npos;
             at = out.find("\"jid\":", at + 1)) {
            size_t end = out.find_first_not_of("0123456789", at + 6);
            if (!ids.empty()) ids += ",";
            ids += out.substr(at + 6, end - at - 6);
        }
        return ids;
    }

    ZmDatabase dashboard;
};

// An accepted query is also run inside the listing, because a text can equal the expected
// condition and still fail there on a column's name or type.
TEST_F(SearchClauseTest, TranslatesQueriesAndRefusesTheRest)
{
    struct Case {
        const char* name;
        // Positions in the messages count from 1: in owner = bob) or (true the first parenthesis
        // is character 12. In 1=1); DELETE the semicolon at 5 is reported rather than the 1 in
        // front, which active or 1=1 shows to be an unknown word.
        const char* query;
        const char* aliases;
        // A null condition marks a query that must be refused, and then refusal must be set,
        // because the loop passes it to find. Comparison values come out as quoted literals even
        // for numbers. 3000000000 passes for jid but not for numdone, being above 2147483647, the
        // largest 32-bit integer.
        const char* condition;  // null: refused
        const char* refusal;    // part of the error text
    } cases[] = {
        {"the rule list's default", "active and (numerror > 0 or starttime > 1d)", kBob,
         "(numactive!=0) and ((numerror > '0') or (starttime > now() - interval '1 day'))",
         nullptr},
        {"state words", "paused or waiting or done or error", kBob,
         "(pausetime IS NOT NULL) or (numblocked>0 or numready>0) or (numdone=numtasks) or "
         "(numerror!=0)",
         nullptr},
        {"words in any case, not before a group", "NOT (Active OR Owner = Bob) And Tier != ''",
         kBob, "not ((numactive!=0) or (owner = 'Bob')) and (tier != '')", nullptr},
        {"mine", "mine", kBob, "(owner = 'bob')", nullptr},
        {"mine: the owner runs to the final quote and brace", "mine",
         "{'mine': 'owner=O'Brien'}", "(owner = 'O''Brien')", nullptr},
        {"mine in a shared filter", "not mine", "{'mine': 'owner=(shared)'}",
         "not (owner = '(shared)')", nullptr},
        {"mine without an owner", "mine", "", nullptr, "'mine' has no owner"},
        {"like", "title like 'shot%' and spoolhost <> ws1", kBob,
         "(title ILIKE 'shot%') and (spoolhost <> 'ws1')", nullptr},
        {"double quotes, a doubled quote inside", "title = \"it's\" or title = 'it''s'", kBob,
         "(title = 'it''s') or (title = 'it''s')", nullptr},
        {"backslash in a value", "title = 'a\\b'", kBob, "(title = E'a\\\\b')", nullptr},
        {"arrays", "tags = render or projects != x or envkey like 'maya%' or afterjids = 21",
         kBob,
         "('render' = ANY(tags)) or (not ('x' = ANY(projects))) or "
         "(true = ANY(SELECT unnest(envkey) ILIKE 'maya%')) or ('21' = ANY(afterjids))",
         nullptr},
        {"numbers", "priority >= 1.5e2 and jid < 30 and numdone <= -1", kBob,
         "(priority >= '1.5e2') and (jid < '30') and (numdone <= '-1')", nullptr},
        {"a job id beyond a counter's range", "jid > 3000000000", kBob,
         "(jid > '3000000000')", nullptr},
        {"a number beyond its column's range", "numdone > 3000000000 or priority > 1e400",
         kBob, nullptr, "'3000000000' is out of range for numdone"},
        {"durations", "spooltime < 2h or stoptime >= 30m or aftertime <= 2W or pausetime > 45s",
         kBob,
         "(spooltime < now() - interval '2 hour') or (stoptime >= now() - interval '30 minute') "
         "or (aftertime <= now() - interval '2 week') or "
         "(pausetime > now() - interval '45 second')",
         nullptr},
        // hostile texts are literals or refused
        {"a second statement", "1=1); DELETE FROM job; --", kBob, nullptr,
         "unexpected character ';' at position 5"},
        {"a quote that tries to end the literal", "owner = 'x'') or true; --'", kBob,
         "(owner = 'x'') or true; --')", nullptr},
        {"comments as values", "title = -- or title = '/* x */'", kBob,
         "(title = '--') or (title = '/* x */')", nullptr},
        {"a comment after a condition", "active -- rest", kBob, nullptr,
         "expected and, or or ')' at position 8, not '--'"},
        {"a closing parenthesis that ends the group early", "owner = bob) or (true", kBob,
         nullptr, "')' at position 12 closes nothing"},
        {"a function call", "pg_sleep(10) > 0", kBob, nullptr, "unknown word 'pg_sleep'"},
        {"a comparison of two numbers", "active or 1=1", kBob, nullptr, "unknown word '1'"},
        {"a column outside the listing", "spoolfile = x", kBob, nullptr,
         "unknown word 'spoolfile'"},
        {"a bare backslash", "owner = \\", kBob, nullptr, "unexpected character E'\\\\'"},
        {"a semicolon after a value", "owner = bob;", kBob, nullptr,
         "unexpected character ';' at position 12"},
        {"a text for a number", "numerror > '0 or true'", kBob, nullptr,
         "'0 or true' is not a number for numerror"},
        // malformed queries
        {"empty", "  ", kBob, nullptr, "empty query"},
        {"empty group", "()", kBob, nullptr, "a condition is missing before ')'"},
        {"open group", "(active", kBob, nullptr, "1 parenthesis left open"},
        {"dangling and", "active and", kBob, nullptr, "ends before its last condition"},
        {"no value", "owner =", kBob, nullptr, "owner at position 1 needs an operator and a value"},
        {"unterminated quote", "title = 'abc", kBob, nullptr,
         "quoted text at position 9 has no end"},
        {"unknown unit", "starttime > 1y", kBob, nullptr, "'1y' is not a duration for starttime"},
        {"duration out of range", "starttime > 99999999999w", kBob, nullptr,
         "duration '99999999999w' for starttime is out of range"},
        {"equality on a time", "starttime = 1d", kBob, nullptr,
         "= does not apply to starttime"},
        {"order on an array", "tags < x", kBob, nullptr, "< does not apply to tags"},
        {"like on a number", "numdone like 3", kBob, nullptr, "like does not apply to numdone"},
    };
    const std::string before = jobRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const int rc = translate("job", c.query, c.aliases, out);
        if (c.condition != nullptr) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(out, c.condition);
            EXPECT_EQ(listedJids(out).rfind("error", 0), std::string::npos)
                << "the listing runs the condition";
        } else {
            EXPECT_NE(rc, 0) << out;
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        }
        // The superuser, whose transactions may write, gets the same answer.
        std::string super;
        const int superRc = server().Psql(translateCall("job", c.query, c.aliases), super);
        EXPECT_EQ(superRc == 0, c.condition != nullptr) << super;
    }
    std::string out;
    // The query is one that the job kind accepts, so the refusal comes from the kind.
    EXPECT_NE(translate("blade", "active", kBob, out), 0);
    EXPECT_NE(out.find("kind 'blade' is not supported"), std::string::npos) << out;
    EXPECT_EQ(jobRows(), before) << "no job row changed";
}

// Follows conditions through to the rows they select. done gives 23 alone, as 1 of 1 tasks is done
// there and 2 of 3 in job 22. waiting and not active drops 21, which has a ready task but also an
// active one.
TEST_F(SearchClauseTest, TranslatedConditionsListTheMatchingJobs)
{
    struct Case {
        const char* name;
        // A duration is counted back from now, so the operator reads as a comparison of dates:
        // starttime > 1h means started less than an hour ago and finds 23, begun 10 minutes
        // before, while starttime < 1d finds 22, begun 3 days before. Job 24 has a null start
        // time, which satisfies neither.
        const char* query;
        const char* aliases;
        // For tags != gpu the condition is not ('gpu' = ANY(tags)), true for 22 and 23 with empty
        // tags and false for 24 with render and gpu. Testing 'gpu' <> ANY(tags) would do the
        // reverse: render differs, so 24 would match, and an empty array never does.
        const char* jids;  // newest first
    } cases[] = {
        {"the rule list's default", "active and (numerror > 0 or starttime > 1d)", kBob, "21"},
        {"mine", "mine", kBob, "23,21"},
        {"mine with a quote in the owner", "mine", "{'mine': 'owner=O'Brien'}", "22"},
        {"nobody's in a shared filter", "mine", "{'mine': 'owner=(shared)'}", ""},
        {"error or paused", "error or paused", kBob, "23,22"},
        {"done", "done", kBob, "23"},
        {"waiting and not active", "waiting and not active", kBob, "24"},
        {"started over a day ago", "starttime < 1d", kBob, "22"},
        {"started within the hour", "starttime > 1h", kBob, "23"},
        {"backslash title", "title = 'a\\b'", kBob, "23"},
        {"quote title", "title = \"it's\"", kBob, "22"},
        {"title pattern", "title like 'SHOT%'", kBob, "21"},
        {"has a tag", "tags = render", kBob, "24,21"},
        {"lacks a tag", "tags != gpu", kBob, "23,22,21"},
        {"waits for a job", "afterjids = 21", kBob, "24"},
        {"priority", "priority > 2", kBob, "21"},
        {"a quote that tries to end the literal", "owner = 'x'') or true; --'", kBob, ""},
    };
    const std::string before = jobRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string condition;
        // An ASSERT, since a message in place of a condition must not go on to the listing; it
        // ends the test, not just this case.
        ASSERT_EQ(translate("job", c.query, c.aliases, condition), 0) << condition;
        EXPECT_EQ(listedJids(condition), c.jids) << condition;
    }
    EXPECT_EQ(jobRows(), before);
}

TEST_F(SearchClauseTest, OnlyTheDashboardMayRunIt)
{
    std::string out;
    // Shows first that the same call works for the dashboard, so the later failure comes from the
    // role.
    EXPECT_EQ(translate("job", "active", kBob, out), 0) << out;

    ZmDatabase other;
    ASSERT_EQ(other.Connect("dispatcher"), 0) << other.LastError().text;
    // The dashboard session only does the quoting here; the statement runs on the dispatcher's.
    const std::string sql = translateCall("job", "active", kBob);
    EXPECT_NE(other.DBFetchText("xlateFreestyle", sql.c_str(), out, "", ""), 0);
    EXPECT_NE(other.LastError().text.find("permission denied for function"), std::string::npos)
        << other.LastError().text;

    // aclexplode gives a row per grant, with grantee 0 for PUBLIC, so a grant to a further role
    // would lengthen the list. Without stored grants it gives no rows and the comparison fails.
    // The s is STABLE and the f means not SECURITY DEFINER.
    EXPECT_EQ(psql("SELECT concat_ws(' ', provolatile, prosecdef, string_agg(who, ','"
                   " ORDER BY who)) FROM (SELECT p.provolatile, p.prosecdef, CASE a.grantee"
                   " WHEN 0 THEN 'PUBLIC' ELSE a.grantee::regrole::text END AS who"
                   " FROM pg_proc p, aclexplode(p.proacl) a"
                   " WHERE p.proname = 'zembrelsqlforsearchclause') g"
                   " GROUP BY provolatile, prosecdef"),
              "s f dashboard,wqreader,zembrel_owner")
        << "stable, run as the caller, run by the dashboard and the query client's reader "
           "(and its owner) only";
}

}  // namespace
