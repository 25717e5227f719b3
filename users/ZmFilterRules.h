// The rules of a saved search filter turned into one SQL condition over the columns of the
// dashboard's job or blade listing.
//
// The condition stands inside the single-quoted condition argument of a listing call
// ("SELECT ZembrelJSONJobsForSQL('<clause>', ...)"), so every fragment is written in that
// embedded form: the condition escaped once more as a literal's content. Values from a rule
// or a request enter only as embedded literals, never as raw SQL text.
//
// No state and no locks of their own; any thread may call them. The session passed in quotes
// the literals (under its own lock) and runs a free-style rule's translation query; it is
// the calling thread's. Callers hold no users or filter lock while compiling: a free-style
// rule waits for the database.
#pragma once

#include <string>

class ZmDatabase;
class ZmJsonDict;

// Appends value as a string literal embedded in the condition argument's literal: quoted for
// the session, and that quoted text escaped once more without new quotes. quoter may be an
// unconnected session, which quotes by the standard-conforming rule.
void ZmAppendEmbeddedLiteral(std::string& sql, const char* value, ZmDatabase* quoter);

// The clause of one parsed filter ("Mode" and "Rules"): "(" r1 ") and (" r2 ")", or "or"
// between them for "Mode" "Any". kind 'J' compiles job rules, 'B' blade rules; owner fills
// "@myself" and the free-style "mine"; filterName names the filter in log lines. A rule that
// adds no condition becomes false (NOTICE); a filter without a usable rule is "(false)".
// db null quotes by the standard-conforming rule and translates no free-style rule.
std::string ZmBuildFilterClause(ZmJsonDict* filter, const char* filterName, char kind,
                                const char* owner, ZmDatabase* db);

// Appends the condition of one job rule ("calls" beginning with "jobMatch"); appends nothing
// for a name it does not know. db is not null.
void ZmCompileJobFilterRule(const char* calls, ZmJsonDict* rule, const char* owner,
                            std::string& clause, ZmDatabase* db);
// The same for a blade rule ("calls" beginning with "bladeMatch").
void ZmCompileBladeFilterRule(const char* calls, ZmJsonDict* rule, std::string& clause,
                              ZmDatabase* db);

// Appends column compared with a glob (the rule's "data" when value is null) shaped by the
// rule's "mode" and "polarity"; wrap (0: none) stands at the ends of an equal, start-with
// or end-with pattern. exact compares an "equal" value with = or != instead of ILIKE.
void ZmFilterTextMatch(std::string& clause, const char* column, ZmJsonDict* rule,
                       const char* value, bool exact, char wrap, ZmDatabase* db);
// Appends a test of a text-array column against the rule's "data" glob; "default" or an
// empty value tests for the empty or default array.
void ZmFilterArrayMatch(std::string& clause, const char* column, ZmJsonDict* rule,
                        ZmDatabase* db);
