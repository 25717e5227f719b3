// Saved filter rules compiled to the embedded condition of a listing call: one row per rule
// form, with the exact clause and the NOTICE line it logs. Quoting here is the
// standard-conforming rule of a session without a connection (the server's own is checked
// in FilterListing_pg_test).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/ZmJson.h"
#include "support/LogCapture.h"
#include "users/ZmFilterRules.h"

namespace {

// A filter text with mode and rules.
std::string filterText(const char* mode, const std::string& rules)
{
    // The text calls itself "t" while compile passes "f1", so the expected notices also show that
    // a message takes the filter's name from the argument, not from the text.
    std::string text = "{\"Filtername\": \"t\", ";
    // A null mode leaves the member out, which the "no Mode" row needs; an empty string would
    // still write one. The mode is pasted without escaping, so callers pass plain words.
    if (mode != nullptr) text.append("\"Mode\": \"").append(mode).append("\", ");
    // The rules go in as they are and the caller supplies the commas. That lets a row pass several
    // rules, none at all, or a bare JSON string in place of a rule object.
    return text + "\"Rules\": [" + rules + "]}";
}

// One rule; null members are left out.
std::string rule(const char* calls, const char* polarity, const char* mode, const char* data)
{
    // Writing the title first, and in every rule, lets each later member start with a comma
    // without checking whether it is the first.
    std::string text = "{\"title\": \"x\"";
    auto add = [&](const char* key, const char* value) {
        if (value == nullptr) return;
        text.append(", \"").append(key).append("\": \"");
        // Escaping matters for rows with a backslash: the value C:\dir% has to stand in the JSON
        // as C:\\dir%, because \d is no JSON escape and the parse would fail before any clause was
        // built.
        zmAppendJsonEscaped(text, value);
        text += "\"";
    };
    add("calls", calls);
    add("polarity", polarity);
    add("mode", mode);
    add("data", data);
    return text + "}";
}

// Parses the text and compiles it under the fixed name "f1". The clause comes back ready to sit
// inside another SQL string literal, so each quote is doubled: the condition owner='bob' reads
// owner=''bob''.
std::string compile(const std::string& text, char kind, const char* owner)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> tree(ZmJsonParseBuf(text.c_str(), error));
    // EXPECT and not ASSERT, since gtest's fatal checks return without a value and cannot be used
    // in a function that returns a string. The null check below does the leaving instead.
    EXPECT_NE(tree, nullptr) << error << "\n" << text;
    if (tree == nullptr) return "";
    // The cast holds because filterText writes an object at the top level. The last argument is
    // the connection; with null, quoting follows the standard-conforming rule and a
    // jobMatchWqSelect rule compiles to false.
    return ZmBuildFilterClause(static_cast<ZmJsonDict*>(tree.get()), "f1", kind, owner, nullptr);
}

// The two rules give clauses on different columns, so a row that joins them shows both the joining
// word and that the order of the rules is kept.
const std::string kOwnerBob = rule("jobMatchOwner", "does", "equal", "bob");
// A state rule carries its choice in mode and has no data, hence the null. Next to a skipped or
// unknown rule it also shows what becomes of a good neighbour.
const std::string kActive = rule("jobMatchState", "is", "Active", nullptr);

// Each rule becomes one parenthesised condition, and Mode picks the word between them. Text rules
// turn globs into ILIKE patterns: "contain" with a*b? maps * to % and ? to _, then adds % at both
// ends, giving %a%b_%. Characters that are special to ILIKE but plain in a glob get a backslash,
// so x_y becomes x\_y.
TEST(ZmFilterRules, RulesCompileToTheirExactClause)
{
    // In time rules the polarity picks the comparison and the mode picks the unit. "newer than",
    // "minutes", "30" gives (NOW()-spooltime)<(INTERVAL ''30 MINUTE''), while the unknown polarity
    // "around" without a mode falls back to = and SECOND.
    struct Case {
        // Array columns are tested element by element through UNNEST. A negated project rule also
        // accepts ''{}'', because ANY over no elements is never true and jobs without a project
        // would drop out. The values "default" and "{}" both stand for the pair ''{}'' and
        // ''{default}''.
        const char* name;
        // 'J' compiles for jobs and 'B' for blades. The kind limits which calls are known:
        // bladeMatchHostname under 'J' and jobMatchOwner under 'B' both turn into (false).
        char kind;
        // This text replaces @myself in owner rules: "ann" gives owner=''ann'', and a shared
        // filter gives owner=''(shared)''. Rows without @myself do not depend on it.
        const char* owner;
        // Polarity, mode and Mode are matched without regard to case, which "Does Not", "Hours",
        // "paused" and "ANY" cover. A new row that changes only the spelling should therefore
        // expect the same clause.
        std::string filter;
        // The whole clause is compared, spaces included. A quote in the data is doubled twice,
        // once for its own literal and once for the outer one: O'Brien becomes 'O''Brien' and then
        // ''O''''Brien''.
        const char* clause;
        // Null is a check of its own: the row then fails on any NOTICE at all. A rule that adds no
        // condition has to be reported, since it becomes (false) and can empty the listing.
        const char* notice;  // a NOTICE line the compile logs, or null
    } cases[] = {
        {"All joins with and", 'J', "ann", filterText("All", kOwnerBob + "," + kActive),
         "(owner=''bob'') and (numactive!=0)", nullptr},
        {"Any joins with or", 'J', "ann", filterText("Any", kOwnerBob + "," + kActive),
         "(owner=''bob'') or (numactive!=0)", nullptr},
        {"ANY in capitals joins with or", 'J', "ann",
         filterText("ANY", kOwnerBob + "," + kActive), "(owner=''bob'') or (numactive!=0)",
         nullptr},
        {"no Mode joins with and", 'J', "ann", filterText(nullptr, kOwnerBob + "," + kActive),
         "(owner=''bob'') and (numactive!=0)", nullptr},
        {"other Mode joins with and", 'J', "ann", filterText("Some", kOwnerBob + "," + kActive),
         "(owner=''bob'') and (numactive!=0)", nullptr},
        {"only rule without calls", 'J', "ann",
         filterText("All", rule(nullptr, "does", "equal", "bob")), "(false)",
         "NOTICE no valid 'Rules' in filter defn 'f1'"},
        {"no rules at all", 'J', "ann", filterText("All", ""), "(false)",
         "no valid 'Rules' in filter defn 'f1'"},
        {"a rule that is not an object is skipped", 'J', "ann",
         filterText("All", "\"jobMatchOwner\"," + kActive), "(numactive!=0)",
         "NOTICE unexpected rule type 'f1'"},
        {"title glob", 'J', "ann",
         filterText("All", rule("jobMatchTitle", "does", "contain", "a*b?")),
         "(title ILIKE ''%a%b_%'')", nullptr},
        {"title equal keeps an underscore plain", 'J', "ann",
         filterText("All", rule("jobMatchTitle", "does", "equal", "x_y")),
         "(title ILIKE ''x\\_y'')", nullptr},
        {"title backslash stays a plain character", 'J', "ann",
         filterText("All", rule("jobMatchTitle", "does", "contain", "C:\\dir%")),
         "(title ILIKE ''%C:\\\\dir\\%%'')", nullptr},
        {"title start with, does not", 'J', "ann",
         filterText("All", rule("jobMatchTitle", "Does Not", "start with", "ab")),
         "(title NOT ILIKE ''ab%'')", nullptr},
        {"comment end with", 'J', "ann",
         filterText("All", rule("jobMatchComment", "does", "end with", "ab")),
         "(comment ILIKE ''%ab'')", nullptr},
        {"owner contain is a pattern", 'J', "ann",
         filterText("All", rule("jobMatchOwner", "does not", "contain", "b")),
         "(owner NOT ILIKE ''%b%'')", nullptr},
        {"owner does not equal", 'J', "ann",
         filterText("All", rule("jobMatchOwner", "does not", "equal", "bob")),
         "(owner!=''bob'')", nullptr},
        {"@myself is the owner", 'J', "ann",
         filterText("All", rule("jobMatchOwner", "does", "equal", "@myself")),
         "(owner=''ann'')", nullptr},
        {"@myself of a shared filter", 'J', "(shared)",
         filterText("All", rule("jobMatchOwner", "does", "equal", "@myself")),
         "(owner=''(shared)'')", nullptr},
        {"a quote stays inside its literal", 'J', "ann",
         filterText("All", rule("jobMatchOwner", "does", "equal", "O'Brien")),
         "(owner=''O''''Brien'')", nullptr},
        {"a statement end stays inside its literal", 'J', "ann",
         filterText("All", rule("jobMatchOwner", "does", "equal", "'); DROP TABLE job; --")),
         "(owner=''''''); DROP TABLE job; --'')", nullptr},
        {"tier", 'J', "ann", filterText("All", rule("jobMatchTier", "does", "equal", "default")),
         "((tier != '''') and tier ILIKE ''default'')", nullptr},
        {"metadata and spooling host", 'J', "ann",
         filterText("All", rule("jobMatchMetadata", "does", "contain", "k") + "," +
                               rule("jobMatchSpoolhost", "does", "equal", "h1")),
         "(metadata ILIKE ''%k%'') and (spoolhost ILIKE ''h1'')", nullptr},
        {"priority", 'J', "ann",
         filterText("All", rule("jobMatchPriority", nullptr, "greater than", "5")),
         "(priority>''5'')", nullptr},
        {"priority equal", 'J', "ann",
         filterText("All", rule("jobMatchPriority", nullptr, "equal", "5")), "(priority=''5'')",
         nullptr},
        {"elapsed time less than 2 hours", 'J', "ann",
         filterText("All", rule("jobMatchElapsedTime", "less than", "hours", "2")),
         "((stoptime-starttime)<(INTERVAL ''2 HOUR''))", nullptr},
        {"spool time newer than 30 minutes", 'J', "ann",
         filterText("All", rule("jobMatchSpoolTime", "newer than", "minutes", "30")),
         "((NOW()-spooltime)<(INTERVAL ''30 MINUTE''))", nullptr},
        {"finish time older than days", 'J', "ann",
         filterText("All", rule("jobMatchFinishTime", "older than", "days", "3")),
         "((NOW()-stoptime)>(INTERVAL ''3 DAY''))", nullptr},
        {"time with another polarity and no mode", 'J', "ann",
         filterText("All", rule("jobMatchSpoolTime", "around", nullptr, "9")),
         "((NOW()-spooltime)=(INTERVAL ''9 SECOND''))", nullptr},
        {"project does not equal default", 'J', "ann",
         filterText("All", rule("jobMatchProject", "does not", "equal", "default")),
         "(projects NOT in (''{}'',''{default}''))", nullptr},
        {"project equal empty", 'J', "ann",
         filterText("All", rule("jobMatchProject", "does", "equal", "{}")),
         "(projects in (''{}'',''{default}''))", nullptr},
        {"project does not equal x", 'J', "ann",
         filterText("All", rule("jobMatchProject", "does not", "equal", "x")),
         "(projects=''{}'' OR true=ANY(SELECT UNNEST(projects) NOT ILIKE ''x''))", nullptr},
        {"env keys start with", 'J', "ann",
         filterText("All", rule("jobMatchEnvKeys", "does", "start with", "m?")),
         "(true=ANY(SELECT UNNEST(envkey) ILIKE ''m_%''))", nullptr},
        {"limit tags contain", 'J', "ann",
         filterText("All", rule("jobMatchLimitTags", "does", "contain", "gpu")),
         "(true=ANY(SELECT UNNEST(tags) ILIKE ''%gpu%''))", nullptr},
        {"state waiting, is not", 'J', "ann",
         filterText("All", rule("jobMatchState", "is not", "Waiting", nullptr)),
         "(numblocked=0 and numready=0)", nullptr},
        {"state paused, done, error", 'J', "ann",
         filterText("All", rule("jobMatchState", "is", "paused", nullptr) + "," +
                               rule("jobMatchState", "is not", "Done", nullptr) + "," +
                               rule("jobMatchState", "is", "Error", nullptr)),
         "(pausetime IS NOT NULL) and (numdone!=numtasks) and (numerror!=0)", nullptr},
        {"state of another mode is waiting", 'J', "ann",
         filterText("All", rule("jobMatchState", "is", "Queued", nullptr)),
         "(numblocked>0 or numready>0)", nullptr},
        {"task user is wrapped in commas", 'B', "ann",
         filterText("All", rule("bladeMatchTaskOwner", "does", "equal", "bob")),
         "(owners ILIKE '',bob,'')", nullptr},
        {"task user start with keeps a comma plain", 'B', "ann",
         filterText("All", rule("bladeMatchTaskOwner", "does", "start with", "a,b")),
         "(owners ILIKE '',a\\,b%'')", nullptr},
        {"blade text columns", 'B', "ann",
         filterText("Any", rule("bladeMatchHostname", "does", "contain", "r1") + "," +
                               rule("bladeMatchAddress", "does", "start with", "10.") + "," +
                               rule("bladeMatchNotes", "does", "equal", "n") + "," +
                               rule("bladeMatchVersion", "does", "equal", "v") + "," +
                               rule("bladeMatchProfile", "does", "equal", "p") + "," +
                               rule("bladeMatchGPU", "does", "equal", "g")),
         "(name ILIKE ''%r1%'') or (ipaddr::text ILIKE ''10.%'') or (blade.status ILIKE ''n'') "
         "or (version ILIKE ''v'') or (profile ILIKE ''p'') or (gpulabel ILIKE ''g'')",
         nullptr},
        {"blade numbers", 'B', "ann",
         filterText("All", rule("bladeMatchCpuLoad", nullptr, "less than", "1.5") + "," +
                               rule("bladeMatchSlots", nullptr, "equal", "4") + "," +
                               rule("bladeMatchTaskCount", nullptr, "greater than", "0")),
         "(loadavg<''1.5'') and (numslots=''4'') and (taskcount>''0'')", nullptr},
        {"blade status", 'B', "ann",
         filterText("All", rule("bladeMatchStatus", "is", "Responding", nullptr) + "," +
                               rule("bladeMatchStatus", "is not", "Responding", nullptr) + "," +
                               rule("bladeMatchStatus", "is not", "In Use", nullptr)),
         "((NOW()-heartbeattime) < (INTERVAL ''5 MINUTE'')) and "
         "((NOW()-heartbeattime) > (INTERVAL ''5 MINUTE'')) and (taskcount=0)",
         nullptr},
        {"blade times", 'B', "ann",
         filterText("All", rule("bladeMatchHeartbeat", "less than", "minutes", "2") + "," +
                               rule("bladeMatchUptime", "greater than", "Hours", "1")),
         "((NOW()-heartbeattime)<(INTERVAL ''2 MINUTE'')) and ((NOW()-heartbeattime) < "
         "(INTERVAL ''5 MINUTE'') AND (heartbeattime-boottime)>(INTERVAL ''1 HOUR''))",
         nullptr},
        {"unknown calls is false", 'J', "ann",
         filterText("All", kActive + "," + rule("jobMatchNothing", "is", "x", "y")),
         "(numactive!=0) and (false)",
         "NOTICE filter 'f1': rule 'jobMatchNothing' adds no condition, compiled as false"},
        {"a blade rule in a job filter is false", 'J', "ann",
         filterText("All", rule("bladeMatchHostname", "does", "equal", "r1")), "(false)",
         "filter 'f1': rule 'bladeMatchHostname' adds no condition"},
        {"a job rule in a blade filter is false", 'B', "ann",
         filterText("All", kOwnerBob), "(false)",
         "filter 'f1': rule 'jobMatchOwner' adds no condition"},
        {"free-style without a session is false", 'J', "ann",
         filterText("All", rule("jobMatchWqSelect", nullptr, nullptr, "active")), "(false)",
         "filter 'f1': rule 'jobMatchWqSelect' adds no condition"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each row keeps a notice logged by one row from satisfying, or
        // failing, the check of the next.
        zmtest::LogCapture log(kZmLogNotice);
        EXPECT_EQ(compile(c.filter, c.kind, c.owner), c.clause) << c.name;
        const std::string text = log.Text();
        if (c.notice != nullptr) {
            // A substring is enough, so a row may give just the message, or start at "NOTICE" to
            // fix the level as well.
            EXPECT_NE(text.find(c.notice), std::string::npos) << c.name << ":\n" << text;
        } else {
            EXPECT_EQ(text.find("NOTICE"), std::string::npos) << c.name << ":\n" << text;
        }
    }
}

// The rules are raw JSON here because rule() puts every value in quotes and so cannot write a
// number. An empty value still gives a complete condition: the empty literal '' is doubled to
// '''', and a missing mode counts as equal.
TEST(ZmFilterRules, MissingOrNonTextMembersReadAsEmpty)
{
    struct Case {
        const char* name;
        // In the last row the rule whose calls is 7 is skipped like one without calls, and the
        // state rule without a mode falls back to waiting. One condition is left, so no "and"
        // appears.
        const char* rules;
        const char* clause;
    } cases[] = {
        {"title without data", R"({"calls": "jobMatchTitle"})", "(title ILIKE '''')"},
        {"priority with a number for data", R"({"calls": "jobMatchPriority", "data": 5})",
         "(priority='''')"},
        {"calls that is not a text", R"({"calls": 7}, {"calls": "jobMatchState"})",
         "(numblocked>0 or numready>0)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compile(filterText("All", c.rules), 'J', "ann"), c.clause) << c.name;
}

}  // namespace
