// Saved filter rules compiled to the condition of a job or blade listing: the combiner, one
// compiler per kind of list, the text and array matchers and the free-style translation.
#include "users/ZmFilterRules.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

// Builds a listing's condition rule by rule. ZmBuildFilterClause walks the Rules list, hands each
// rule to the job or blade compiler by kind, and joins the results inside parentheses. A compiler
// strips the prefix from the rule's calls, looks the rest up in the tables here and lets a
// matching helper append column, operator and value. They all append to one string, and an
// unchanged length tells the combiner that a rule gave nothing. Since the clause ends up inside
// another quoted literal, fixed quotes are written doubled and values compared with columns pass
// through ZmAppendEmbeddedLiteral.
constexpr char kJobPrefix[] = "jobMatch";
constexpr char kBladePrefix[] = "bladeMatch";
// Shown by the free-style road's session as the label of its translation query.
constexpr char kFreestyleLabel[] = "xlateFreestyle";

// A member that is missing or not a text reads as the empty text.
const char* ruleText(ZmJsonDict* rule, const char* key)
{
    // Callers need no null test, but the returned pointer belongs to the rule's JSON and is valid
    // only while that stays unchanged.
    ZmJsonThing* thing = rule != nullptr ? rule->GetThing(key) : nullptr;
    if (thing == nullptr || thing->m_kind != kZmJsonKindString) return "";
    return static_cast<ZmJsonString*>(thing)->m_text.c_str();
}

bool sameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// A glob as a LIKE pattern. A backslash is the LIKE escape character, so one typed by the
// user is doubled to stay a plain character.
std::string globToLike(const char* glob, char wrap)
{
    std::string pattern;
    for (const char* p = glob; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '*') {
            pattern += '%';
        } else if (c == '?') {
            pattern += '_';
        } else {
            // The glob 50%_* becomes 50\%\_%: typed LIKE characters are escaped and only the star
            // turns into a wildcard. A wrap character inside the value is escaped too.
            if (c == '%' || c == '_' || c == '\\' || (wrap != 0 && c == wrap)) pattern += '\\';
            pattern += c;
        }
    }
    return pattern;
}

enum class Shape { Contain, StartWith, EndWith, Equal };

Shape shapeOf(const char* mode)
{
    if (sameText(mode, "contain")) return Shape::Contain;
    if (sameText(mode, "start with")) return Shape::StartWith;
    if (sameText(mode, "end with")) return Shape::EndWith;
    // A missing or unknown mode counts as equal.
    return Shape::Equal;
}

// The pattern with its ends: "%" where the mode leaves the end open, else wrap (if any).
std::string shaped(const std::string& pattern, Shape shape, char wrap)
{
    // With a comma as wrap, bob becomes ,bob, for equal, ,bob% for start with and %bob% for
    // contain.
    const std::string edge = wrap != 0 ? std::string(1, wrap) : std::string();
    const std::string head = shape == Shape::Contain || shape == Shape::EndWith ? "%" : edge;
    const std::string tail = shape == Shape::Contain || shape == Shape::StartWith ? "%" : edge;
    return head + pattern + tail;
}

void numberMatch(std::string& clause, const char* column, ZmJsonDict* rule, ZmDatabase* db)
{
    const char* mode = ruleText(rule, "mode");
    // These modes are compared with case, and anything else means equality. Data 5 with greater
    // than on Priority gives priority>''5''.
    const char* op = strcmp(mode, "less than") == 0      ? "<"
                     : strcmp(mode, "greater than") == 0 ? ">"
                                                          : "=";
    clause.append(column).append(op);
    ZmAppendEmbeddedLiteral(clause, ruleText(rule, "data"), db);
}

void timeMatch(std::string& clause, const char* expression, ZmJsonDict* rule, ZmDatabase* db)
{
    const char* polarity = ruleText(rule, "polarity");
    // The expression is an age or a duration, so newer means smaller. Data 2, mode hours and older
    // than on SpoolTime give (NOW()-spooltime)>(INTERVAL ''2 HOUR'').
    const char* op = "=";
    if (strcmp(polarity, "newer than") == 0 || strcmp(polarity, "less than") == 0) op = "<";
    if (strcmp(polarity, "older than") == 0 || strcmp(polarity, "greater than") == 0) op = ">";

    const char* mode = ruleText(rule, "mode");
    const char* unit = " SECOND";
    // Only the first letter counts, and an empty mode means seconds.
    switch (*mode) {
    case 'd': case 'D': unit = " DAY"; break;
    case 'h': case 'H': unit = " HOUR"; break;
    case 'm': case 'M': unit = " MINUTE"; break;
    default: break;
    }
    const std::string interval = std::string(ruleText(rule, "data")) + unit;
    clause.append(expression).append(op).append("(INTERVAL ");
    ZmAppendEmbeddedLiteral(clause, interval.c_str(), db);
    clause += ")";
}

struct StateWords {
    const char* mode;  // null: the row for every other mode
    const char* positive;
    const char* negative;
};

// A text may hold a bare or; the parentheses that ZmBuildFilterClause puts around each rule keep
// it from mixing with its neighbours.
const StateWords kJobStates[] = {
    {"Paused", "pausetime IS NOT NULL", "pausetime IS NULL"},
    {"Active", "numactive!=0", "numactive=0"},
    {"Error", "numerror!=0", "numerror=0"},
    {"Done", "numdone=numtasks", "numdone!=numtasks"},
    {nullptr, "numblocked>0 or numready>0", "numblocked=0 and numready=0"},
};

// The interval's quotes are doubled by hand, since stateMatch appends this text without any
// further escaping.
const StateWords kBladeStates[] = {
    {"Responding", "(NOW()-heartbeattime) < (INTERVAL ''5 MINUTE'')",
     "(NOW()-heartbeattime) > (INTERVAL ''5 MINUTE'')"},
    {nullptr, "taskcount>0", "taskcount=0"},
};

template <size_t N>
void stateMatch(std::string& clause, const StateWords (&table)[N], ZmJsonDict* rule)
{
    // Any polarity but "is not" selects the positive text. The first fitting row wins, so the row
    // with the null mode has to stay last in its table.
    const bool negative = sameText(ruleText(rule, "polarity"), "is not");
    const char* mode = ruleText(rule, "mode");
    for (const StateWords& row : table) {
        if (row.mode != nullptr && !sameText(mode, row.mode)) continue;
        clause += negative ? row.negative : row.positive;
        return;
    }
}

// The user's free-style query translated by the schema; nothing on failure (the session
// logs the database's error).
void freestyleMatch(std::string& clause, ZmJsonDict* rule, const char* owner, ZmDatabase* db)
{
    const std::string aliases = std::string("{'mine': 'owner=") + owner + "'}";
    const char* data = ruleText(rule, "data");
    std::string sql = "SELECT ZembrelSQLForSearchClause(";
    db->AppendDBQuotedString(sql, "job", 3, false);
    db->AppendDBQuotedString(sql, data, strlen(data), true);
    db->AppendDBQuotedString(sql, aliases.c_str(), aliases.size(), true);
    sql += ")";

    std::string condition;
    // A failed or empty translation appends nothing, which ZmBuildFilterClause turns into false.
    if (db->DBFetchText(kFreestyleLabel, sql.c_str(), condition, nullptr, nullptr) != 0) return;
    if (condition.empty()) return;
    // condition is SQL and not a value, so it is escaped once instead of twice: owner='bob' is
    // appended as owner=''bob''. Cutting one character from each end relies on the quoted text
    // beginning and ending with its quote.
    std::string quoted;
    db->AppendDBQuotedString(quoted, condition.c_str(), condition.size(), false);
    clause.append(quoted, 1, quoted.size() - 2);
}

struct TextColumn {
    const char* test;
    const char* column;
    char wrap;
};

const TextColumn kJobTextColumns[] = {
    {"Title", "title", 0},         {"Metadata", "metadata", 0},
    {"Comment", "comment", 0},     {"Spoolhost", "spoolhost", 0},
};

// owners is matched with commas as the pattern's ends, so an equal bob looks for ,bob, and does
// not hit ,bobby, by accident.
const TextColumn kBladeTextColumns[] = {
    {"Hostname", "name", 0},       {"Address", "ipaddr::text", 0},
    {"Notes", "blade.status", 0},  {"Version", "version", 0},
    {"Profile", "profile", 0},     {"GPU", "gpulabel", 0},
    {"TaskOwner", "owners", ','},
};

struct NamedColumn {
    const char* test;
    const char* column;  // or expression
};

const NamedColumn kJobArrayColumns[] = {
    {"Project", "projects"}, {"EnvKeys", "envkey"}, {"LimitTags", "tags"}};
const NamedColumn kJobNumberColumns[] = {{"Priority", "priority"}};
const NamedColumn kBladeNumberColumns[] = {
    {"CpuLoad", "loadavg"}, {"Slots", "numslots"}, {"TaskCount", "taskcount"}};
const NamedColumn kJobTimeColumns[] = {
    {"SpoolTime", "(NOW()-spooltime)"},
    {"FinishTime", "(NOW()-stoptime)"},
    {"ElapsedTime", "(stoptime-starttime)"},
};
// timeMatch appends its operator after the expression, so the part to compare must come last. In
// Uptime that is heartbeattime-boottime, while the first half limits the rule to blades with a
// heartbeat less than five minutes old.
const NamedColumn kBladeTimeColumns[] = {
    {"Heartbeat", "(NOW()-heartbeattime)"},
    {"Uptime", "(NOW()-heartbeattime) < (INTERVAL ''5 MINUTE'') AND (heartbeattime-boottime)"},
};

template <typename Row, size_t N>
const Row* findTest(const Row (&table)[N], const char* test)
{
    for (const Row& row : table)
        if (strcmp(row.test, test) == 0) return &row;
    return nullptr;
}

// The test name after prefix, or null when calls lacks it.
const char* testName(const char* calls, const char* prefix)
{
    // jobMatchOwner with the prefix jobMatch gives Owner; a name with the other prefix gives null,
    // and the compiler then adds nothing.
    const size_t n = strlen(prefix);
    return calls != nullptr && strncmp(calls, prefix, n) == 0 ? calls + n : nullptr;
}

}  // namespace

void ZmAppendEmbeddedLiteral(std::string& sql, const char* value, ZmDatabase* quoter)
{
    // Under the standard-conforming rule it's is first quoted as 'it''s', then again as
    // '''it''''s''', and without the outer pair ''it''''s'' is appended. Quoting only once would
    // let the value's quotes end the listing call's argument early.
    std::string inner;
    quoter->AppendDBQuotedString(inner, value, strlen(value), false);
    std::string outer;
    quoter->AppendDBQuotedString(outer, inner.c_str(), inner.size(), false);
    sql.append(outer, 1, outer.size() - 2);
}

void ZmFilterTextMatch(std::string& clause, const char* column, ZmJsonDict* rule,
                       const char* value, bool exact, char wrap, ZmDatabase* db)
{
    // The Owner rule passes a value to replace @myself; a null value falls back to the rule's
    // data.
    if (value == nullptr) value = ruleText(rule, "data");
    const Shape shape = shapeOf(ruleText(rule, "mode"));
    const bool negated = sameText(ruleText(rule, "polarity"), "does not");

    clause += column;
    // This path skips globToLike, so a star in the value is an ordinary character and case counts.
    if (exact && shape == Shape::Equal) {
        clause += negated ? "!=" : "=";
        ZmAppendEmbeddedLiteral(clause, value, db);
        return;
    }
    // Title with mode contain and data sc?01 gives title ILIKE ''%sc_01%''.
    clause += negated ? " NOT ILIKE " : " ILIKE ";
    ZmAppendEmbeddedLiteral(clause, shaped(globToLike(value, wrap), shape, wrap).c_str(), db);
}

void ZmFilterArrayMatch(std::string& clause, const char* column, ZmJsonDict* rule,
                        ZmDatabase* db)
{
    const bool negated = sameText(ruleText(rule, "polarity"), "does not");
    const char* data = ruleText(rule, "data");
    // These spellings of an empty value are tested on the whole array, since unnesting an empty
    // one leaves no element to compare.
    if (*data == '\0' || sameText(data, "default") || strcmp(data, "\"\"") == 0 ||
        strcmp(data, "''") == 0 || strcmp(data, "{}") == 0) {
        clause.append(column).append(negated ? " NOT" : "").append(" in (''{}'',''{default}'')");
        return;
    }
    const Shape shape = shapeOf(ruleText(rule, "mode"));
    const std::string pattern = shaped(globToLike(data, 0), shape, 0);
    // UNNEST of an empty array gives no rows and ANY over none is false, so without this test a
    // row with an empty array would drop out of a "does not" rule.
    if (negated) clause.append(column).append("=''{}'' OR ");
    clause.append("true=ANY(SELECT UNNEST(").append(column).append(")");
    clause += negated ? " NOT ILIKE " : " ILIKE ";
    ZmAppendEmbeddedLiteral(clause, pattern.c_str(), db);
    clause += ")";
}

void ZmCompileJobFilterRule(const char* calls, ZmJsonDict* rule, const char* owner,
                            std::string& clause, ZmDatabase* db)
{
    const char* test = testName(calls, kJobPrefix);
    if (test == nullptr) return;

    if (strcmp(test, "Owner") == 0) {
        const char* data = ruleText(rule, "data");
        ZmFilterTextMatch(clause, "owner", rule, strcmp(data, "@myself") == 0 ? owner : data,
                          true, 0, db);
    } else if (strcmp(test, "Tier") == 0) {
        // The four quotes are an embedded empty string. Jobs with an empty tier are ruled out
        // first, so even a "does not" rule cannot match them.
        clause += "(tier != '''') and ";
        ZmFilterTextMatch(clause, "tier", rule, nullptr, false, 0, db);
    } else if (strcmp(test, "State") == 0) {
        stateMatch(clause, kJobStates, rule);
    } else if (strcmp(test, "WqSelect") == 0) {
        freestyleMatch(clause, rule, owner, db);
    } else if (const TextColumn* text = findTest(kJobTextColumns, test)) {
        ZmFilterTextMatch(clause, text->column, rule, nullptr, false, text->wrap, db);
    } else if (const NamedColumn* array = findTest(kJobArrayColumns, test)) {
        ZmFilterArrayMatch(clause, array->column, rule, db);
    } else if (const NamedColumn* number = findTest(kJobNumberColumns, test)) {
        numberMatch(clause, number->column, rule, db);
    } else if (const NamedColumn* time = findTest(kJobTimeColumns, test)) {
        timeMatch(clause, time->column, rule, db);
    }
}

void ZmCompileBladeFilterRule(const char* calls, ZmJsonDict* rule, std::string& clause,
                              ZmDatabase* db)
{
    // Blade rules have no array or free-style test; a name found in none of the tables appends
    // nothing.
    const char* test = testName(calls, kBladePrefix);
    if (test == nullptr) return;

    if (strcmp(test, "Status") == 0) {
        stateMatch(clause, kBladeStates, rule);
    } else if (const TextColumn* text = findTest(kBladeTextColumns, test)) {
        ZmFilterTextMatch(clause, text->column, rule, nullptr, false, text->wrap, db);
    } else if (const NamedColumn* number = findTest(kBladeNumberColumns, test)) {
        numberMatch(clause, number->column, rule, db);
    } else if (const NamedColumn* time = findTest(kBladeTimeColumns, test)) {
        timeMatch(clause, time->column, rule, db);
    }
}

std::string ZmBuildFilterClause(ZmJsonDict* filter, const char* filterName, char kind,
                                const char* owner, ZmDatabase* db)
{
    // Without a session the literals are quoted by the standard-conforming rule, and a
    // free-style rule, which has nothing to run on, adds no condition.
    std::unique_ptr<ZmDatabase> unconnected;
    if (db == nullptr) {
        unconnected = std::make_unique<ZmDatabase>();
        db = unconnected.get();
    }
    const std::string name = zmLogSafeText(filterName != nullptr ? filterName : "");
    // The joiner closes one rule's parenthesis and opens the next, while the outer pair is written
    // once around the loop. Two rules give (priority>''5'') and (pausetime IS NOT NULL).
    const char* joiner = sameText(ruleText(filter, "Mode"), "Any") ? ") or (" : ") and (";

    std::string clause = "(";
    ZmJsonThing* rules = filter != nullptr ? filter->GetThing("Rules") : nullptr;
    int counted = 0;
    if (rules != nullptr && rules->m_kind == kZmJsonKindList) {
        for (ZmJsonThing* element : static_cast<ZmJsonList*>(rules)->m_list) {
            if (element == nullptr || element->m_kind != kZmJsonKindDict) {
                zmLog(kZmLogNotice, "unexpected rule type '%s'", name.c_str());
                continue;
            }
            ZmJsonDict* rule = static_cast<ZmJsonDict*>(element);
            const char* calls = ruleText(rule, "calls");
            // Skipped before counting, so a rule without calls leaves no joiner behind and, unlike
            // an unknown name, does not become false.
            if (*calls == '\0') continue;
            if (counted++ > 0) clause += joiner;

            const size_t before = clause.size();
            // Any other kind compiles nothing, so each counted rule then ends as false.
            if (kind == 'J') ZmCompileJobFilterRule(calls, rule, owner, clause, db);
            if (kind == 'B') ZmCompileBladeFilterRule(calls, rule, clause, db);
            if (clause.size() != before) continue;
            // Empty parentheses would fail the whole listing; this rule matches nothing.
            zmLog(kZmLogNotice, "filter '%s': rule '%s' adds no condition, compiled as false",
                  name.c_str(), zmLogSafeText(calls).c_str());
            // Joined by and, this false empties the whole listing; with Mode Any the other rules
            // still decide.
            clause += "false";
        }
    }
    // Covers a null filter, a missing Rules list and a list without a named rule: the clause
    // selects nothing instead of everything.
    if (counted == 0) {
        zmLog(kZmLogNotice, "no valid 'Rules' in filter defn '%s'", name.c_str());
        clause += "false";
    }
    clause += ")";
    return clause;
}
