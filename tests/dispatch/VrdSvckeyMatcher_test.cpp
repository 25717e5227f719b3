// Service-key expressions evaluated against one blade's keys and request figures.
#include "dispatch/VrdSvckeyMatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Evaluates service-key expressions with VrdSvckeyMatcher for one made-up blade and compares the
// result, the matched keys and the message of each. The constructor joins the blade's keys and
// names into one searchable text; TestForMatch then leaves its findings in the matcher's fields,
// where runCases reads them. A table runs on a single matcher, so its rows also show that nothing
// is carried over from the expression before. Separate tables cover keys that a blade requires
// jobs to name and a matcher without request figures.
const std::map<std::string, std::string> kParams = {
    {"nslots", "8"}, {"mem", "16000"}, {"load", "0.5"}, {"bad", "abc"}};

// A result of 1 is a match, 0 a refusal and a negative number an error code. Matched keys are
// listed with a blank after each, and "_@_" stands for a match that recorded no key. A message
// does not imply failure: "windows | linux" matches and still keeps the reason its left side
// failed.
struct Case {
    const char* name;
    std::string expression;
    int32_t result;
    const char* matched;
    const char* message;
};

void runCases(VrdSvckeyMatcher& matcher, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This call must come first, since the next two checks read the fields it fills in.
        EXPECT_EQ(matcher.TestForMatch(c.expression), c.result);
        EXPECT_EQ(matcher.matchedKeys, c.matched);
        EXPECT_EQ(matcher.message, c.message);
    }
}

// The commas around each key are what allow whole-key matching: ",lin," does not occur in
// ",linux,", so "lin" is no match. A null profile and an empty one both add nothing, and without
// provided keys the text still opens with a comma.
TEST(VrdSvckeyMatcher, KeyTextFramesEveryKeyWithCommas)
{
    struct Row {
        const char* name;
        const char* provided;
        const char* profile;
        const char* keyText;
    } rows[] = {
        {"keys and profile", ",linux,gpu,", "farm", ",linux,gpu,bladeA,10.0.0.5,farm,"},
        {"no profile", ",linux,", nullptr, ",linux,bladeA,10.0.0.5,"},
        {"empty profile", ",linux,", "", ",linux,bladeA,10.0.0.5,"},
        {"no provided keys", "", "farm", ",bladeA,10.0.0.5,farm,"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VrdSvckeyMatcher m(&kParams, "bladeA", "10.0.0.5", r.profile, r.provided, {});
        EXPECT_EQ(m.keyText, r.keyText);
        EXPECT_EQ(m.errorCode, 0);
        EXPECT_TRUE(m.matchedKeys.empty());
    }
}

TEST(VrdSvckeyMatcher, ExpressionsAgainstABlade)
{
    // One matcher serves every row, as it serves every command of one blade request.
    VrdSvckeyMatcher m(&kParams, "bladeA", "10.0.0.5", "renderfarm",
                       ",linux,linux64,maya2024,gpu-8,", {});
    // These two sit on either side of the nesting limit: 64 open groups are evaluated, 65 give
    // error -22.
    const std::string deep64 = std::string(64, '(') + "linux" + std::string(64, ')');
    const std::string deep65 = std::string(65, '(') + "linux" + std::string(65, ')');
    // An unclosed group is no error in itself, as "(linux" matches, so here it is the depth that
    // is refused.
    const std::string deepOpen = std::string(5000, '(') + "linux";
    // A true left side of an "or" skips the rest of its group unread, so even malformed text there
    // passes. A present key counts as 1, which makes "linux*2 == 2" true. Comparisons chain on
    // their 0 or 1 result: "3 > 2 > 1" becomes "1 > 1", which is false. Numbers near zero are
    // false: 0.0000001 is, 0.00001 is not. The blade's own name, written exactly, is listed
    // without a trailing blank; in another case it is listed like a plain key. Error messages
    // quote at most 20 characters of the offending text.
    const std::vector<Case> cases = {
        // keys
        {"plain key", "linux", 1, "linux ", ""},
        {"key ignores case", "LINUX", 1, "LINUX ", ""},
        {"key matched whole", "lin", 0, "", "job requires service key: lin "},
        {"key with dash", "gpu-8", 1, "gpu-8 ", ""},
        {"blanks around", "  linux  ", 1, "linux ", ""},
        {"blank inside a key is dropped", "lin ux", 1, "linux ", ""},
        {"two words name one key", "linux maya2024", 0, "", "job requires service key: linuxmaya2024 "},
        {"comma is and", "linux,maya2024", 1, "linux maya2024 ", ""},
        {"double ampersand", "linux && maya2024", 1, "linux maya2024 ", ""},
        {"comma ampersand is one operator", "linux,&maya2024", 1, "linux maya2024 ", ""},
        {"and evaluates both sides", "windows,linux", 0, "", "job requires service key: windows "},
        {"and: last reason stands", "linux,windows", 0, "", "job requires service key: windows "},
        {"negated missing key", "linux & !windows", 1, "linux ", ""},
        {"negated present key", "!linux", 0, "", "job rejects service key: linux "},
        {"or keeps earlier reason", "windows | linux", 1, "linux ", "job requires service key: windows "},
        {"double bar", "windows || maya2024", 1, "maya2024 ", "job requires service key: windows "},
        {"or: true left skips malformed rest", "linux | ))) #", 1, "linux ", ""},
        {"or: skipped keys not recorded", "linux | maya2024", 1, "linux ", ""},
        {"group", "(windows | linux) & gpu-8", 1, "linux gpu-8 ",
         "job requires service key: windows "},
        {"group skip stays inside it", "(linux | ###) & maya2024", 1, "linux maya2024 ", ""},
        {"group without close", "(linux", 1, "linux ", ""},
        {"negated group", "!(windows)", 1, "_@_", "job requires service key: windows "},
        // the blade's own names
        {"exact host name", "bladeA", 1, "bladeA", ""},
        {"host name other case", "BLADEA", 1, "BLADEA ", ""},
        {"exact address", "10.0.0.5", 1, "10.0.0.5", ""},
        {"exact profile", "renderfarm", 1, "renderfarm", ""},
        {"host name inside a longer text", "bladeA && linux", 1, "bladeA linux ", ""},
        {"profile inside a longer text", "linux,renderfarm", 1, "linux renderfarm ", ""},
        // wildcards
        {"wildcard takes first sorted key", "'linux*'", 1, "linux ", ""},
        {"wildcard suffix", "'*64'", 1, "linux64 ", ""},
        {"wildcard one char", "\"gpu-?\"", 1, "gpu-8 ", ""},
        {"wildcard without match", "'win*'", 0, "", "job requires service key: win* "},
        {"wildcard is case-sensitive", "'LINUX*'", 0, "", "job requires service key: LINUX* "},
        {"quoted plain key", "'maya2024'", 1, "maya2024 ", ""},
        {"unquoted star is multiply", "linux*2 == 2", 1, "linux ", ""},
        // numbers and parameters
        {"parameter compare", "@.nslots >= 8", 1, "_@_", ""},
        {"parameter too small", "@.mem > 32000", 0, "", ""},
        {"missing parameter is 0", "@.missing == 0", 1, "_@_", ""},
        {"non-numeric parameter is 0", "@.bad == 0", 1, "_@_", ""},
        {"parameter arithmetic", "@.nslots*2 == 16 && @.load < 1", 1, "_@_", ""},
        {"parameter and key", "@.nslots > 4, linux", 1, "linux ", ""},
        {"3d is a key", "3d", 0, "", "job requires service key: 3d "},
        {"exponent number", "1e3 == 1000", 1, "_@_", ""},
        {"hex number", "0x10 == 16", 1, "_@_", ""},
        {"exact equality", "0.1+0.2 == 0.3", 0, "", ""},
        {"exact sums", "0.5+0.25 == 0.75", 1, "_@_", ""},
        {"precedence", "1 + 2 * 3 == 7", 1, "_@_", ""},
        {"left to right sums", "10 - 4 - 3 == 3", 1, "_@_", ""},
        {"left to right products", "8 / 4 / 2 == 1", 1, "_@_", ""},
        {"negative prefix", "-3 + 5 == 2", 1, "_@_", ""},
        {"chained comparison rising", "1 < 2 < 3", 1, "_@_", ""},
        {"chained comparison compares 0 or 1", "3 > 2 > 1", 0, "", ""},
        {"not equal", "2 != 3", 1, "_@_", ""},
        {"less or equal", "3 <= 3", 1, "_@_", ""},
        {"division by zero", "1/0 > 1000", 1, "_@_", ""},
        {"nan equal", "0/0 == 0/0", 0, "", ""},
        {"nan not equal", "0/0 != 0/0", 1, "_@_", ""},
        {"nan is false", "nan", 0, "", ""},
        {"inf is a number", "inf > 1", 1, "_@_", ""},
        {"tiny value is false", "0.0000001", 0, "", ""},
        {"small value is true", "0.00001", 1, "_@_", ""},
        {"not of a number", "!0", 1, "_@_", ""},
        // errors
        {"only bang", "!", -14, "", "illegal or missing service key"},
        {"empty expression", "", -14, "", "illegal or missing service key"},
        {"backslash", "\\linux", -14, "", "illegal or missing service key"},
        {"empty quotes", "''", -14, "", "illegal or missing service key"},
        {"bang between operands", "linux ! maya2024", -2, "",
         "syntax error, unexpected trailing characters near: ! maya2024..."},
        {"single equals", "2 = 2", -2, "", "syntax error, unexpected trailing characters near: = 2..."},
        {"extra close", "(linux))", -2, "", "syntax error, unexpected trailing characters near: )..."},
        {"trailing quote cut to 20", "linux $abcdefghijklmnopqrstuvwxyz", -2, "",
         "syntax error, unexpected trailing characters near: $abcdefghijklmnopqrs..."},
        {"error quoted from the group", "(linux #x) && gpu-8", -2, "",
         "syntax error, unexpected trailing characters near: #x..."},
        {"unknown entity", "#foo", -1, "", "syntax error, unknown entity near: #foo..."},
        {"unknown entity after operator", "linux & %", -1, "", "syntax error, unknown entity near: %..."},
        {"second prefix before a key", "--a", -1, "", "syntax error, unknown entity near: -a..."},
        {"sign after a prefix is the number's", "--3 == 3", 1, "_@_", ""},
        {"missing close quote", "'linux", -13, "", "missing close-quote for service key name"},
        {"other close quote", "'linux\"", -13, "", "missing close-quote for service key name"},
        {"bad char in quotes", "'lin+ux'", -13, "", "missing close-quote for service key name"},
        {"parameter without name", "@. > 1", -17, "", "no blade '@.keyword' parameter specified"},
        {"empty group", "()", -21, "", "empty parenthetical subexpression"},
        {"empty group after and", "linux && ()", -21, "", "empty parenthetical subexpression"},
        {"open at end", "linux & (", -21, "", "empty parenthetical subexpression"},
        {"first error stands", "(#) & 'x", -1, "", "syntax error, unknown entity near: #..."},
        // nesting depth
        {"64 levels", deep64, 1, "linux ", ""},
        {"65 levels", deep65, -22, "", "service key expression nested too deeply"},
        {"thousands of open groups", deepOpen, -22, "", "service key expression nested too deeply"},
        {"usable after errors", "linux", 1, "linux ", ""},
    };
    runCases(m, cases);
}

TEST(VrdSvckeyMatcher, RequiredKeysMustAllBeNamed)
{
    const std::string provided = ",linux,maya2024,gpu-8,";
    // Each offset points at the comma before a required key, here 6 for maya2024 and 15 for gpu-8.
    // Searching for the key with its comma gives that position directly.
    const std::vector<int32_t> required = {static_cast<int32_t>(provided.find(",maya2024")),
                                           static_cast<int32_t>(provided.find(",gpu-8"))};
    VrdSvckeyMatcher m(&kParams, "bladeA", "10.0.0.5", "renderfarm", provided, required);
    // The refusal lists every required key, including those the job did name, so "linux && gpu-8"
    // gets the same text as "linux".
    const char* refused = "blade Requires job keys: maya2024,gpu-8";
    // Required keys matter only once the expression itself matches: errors and failed keys report
    // their own reason first. A key counts as named only if it was evaluated outside a negation,
    // so "gpu-8 | maya2024" fails because the right side is skipped, and "!(!maya2024)" fails
    // although it is true. The blade's exact name, enough for a match in the table above, does not
    // excuse a job from naming them.
    const std::vector<Case> cases = {
        {"none named", "linux", 0, "", refused},
        {"all named", "linux && maya2024 && gpu-8", 1, "linux maya2024 gpu-8 ", ""},
        {"named twice", "maya2024 && gpu-8 && maya2024", 1, "maya2024 gpu-8 maya2024 ", ""},
        {"other case", "GPU-8,MAYA2024", 1, "GPU-8 MAYA2024 ", ""},
        {"one missing", "linux && gpu-8", 0, "", refused},
        {"second only in skipped rest", "gpu-8 | maya2024", 0, "", refused},
        {"negation does not count", "gpu-8 && !(!maya2024)", 0, "", refused},
        {"wildcard names it", "'maya*' && 'gpu*'", 1, "maya2024 gpu-8 ", ""},
        {"host name is evaluated", "bladeA", 0, "", refused},
        {"no match keeps its reason", "windows", 0, "", "job requires service key: windows "},
        {"errors come first", "#", -1, "", "syntax error, unknown entity near: #..."},
    };
    // The record of named keys must start anew with each expression: "one missing" follows a row
    // that named both keys and is still refused.
    runCases(m, cases);
}

TEST(VrdSvckeyMatcher, WorksWithoutParameterMap)
{
    // With no map a parameter reads as 0, just like one missing from a map. The blade's name is
    // still found, because it comes from the key text. The empty expression must stay an error and
    // not count as equal to the absent profile.
    VrdSvckeyMatcher m(nullptr, "bladeA", "10.0.0.5", nullptr, "", {});
    runCases(m, {
                    {"parameter without map", "@.nslots == 0", 1, "_@_", ""},
                    {"host key", "bladea", 1, "bladea ", ""},
                    {"empty profile never short-cuts", "", -14, "", "illegal or missing service key"},
                });
}

}  // namespace
