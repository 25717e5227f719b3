/*
 * Pins down the text helpers, mostly through tables of input and expected result: wildcard
 * matching, variable substitution, elapsed times, formatting, trimming and HTML escaping. The
 * table loops use non-fatal checks labelled with the row's name or text, so one bad row doesn't
 * hide the others. The substitution tests share a fixture that sets the environment variables they
 * refer to before each test and puts the installation directory back afterwards.
 */
#include "foundation/ZmText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ZmStrMatch, Table)
{
    struct Case {
        const char* name;
        const char* text;
        const char* pattern;
        bool match;
    };
    // A lone star matches an empty text but two stars do not, so a run of stars is not the same as
    // one. In "m*ss*ppi" the stars take "i" and "issi" of "mississippi". The last row has no b to
    // find, so a matcher that retried every star against every other would take exponential time
    // there.
    const Case cases[] = {
        {"both null", nullptr, nullptr, true},
        {"null text", nullptr, "a", false},
        {"null pattern", "a", nullptr, false},
        {"both empty", "", "", true},
        {"empty pattern", "a", "", false},
        {"trailing star", "abc", "a*", true},
        {"leading star", "abc", "*c", true},
        {"question mark", "abc", "a?c", true},
        {"lone star", "abc", "*", true},
        {"star then a on ba", "ba", "*a", true},
        {"star then a on aa", "aa", "*a", true},
        {"star bob on bobbob", "bobbob", "*bob", true},
        {"star before question mark", "ab", "*?", true},
        {"empty text lone star", "", "*", true},
        {"empty text two stars", "", "**", false},
        {"empty text question mark", "", "?", false},
        {"suffix", "a.b.txt", "*.txt", true},
        {"suffix mismatch", "a.b.txz", "*.txt", false},
        {"inner star retried", "mississippi", "m*ss*ppi", true},
        {"inner segments", "mississippi", "*sip*", true},
        {"missing last segment", "abc", "a*b*c*d", false},
        {"pattern longer", "ab", "abc", false},
        {"text longer", "abc", "ab", false},
        {"one char for three", "abc", "?", false},
        {"case sensitive", "ABC", "abc", false},
        {"identical", "render-farm", "render-farm", true},
        {"many stars no match", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZmStrMatch(c.text, c.pattern), c.match) << c.name;
}

class ZmEnvSubstTest : public ::testing::Test {
protected:
    // setenv stores these values as plain text, so "${ZMT_SET}!" reaches the substitution
    // unexpanded. ZMT_SELF refers to itself, ZMT_A and ZMT_B to each other, and ZMT_TWICE to
    // itself twice, so each expansion of it doubles the number of references.
    void SetUp() override
    {
        setenv("ZMT_SET", "val", 1);
        setenv("ZMT_EMPTY", "", 1);
        unsetenv("ZMT_UNSET");
        setenv("ZMT_REF", "${ZMT_SET}!", 1);
        setenv("ZMT_SELF", "${ZMT_SELF}", 1);
        setenv("ZMT_TWICE", "${ZMT_TWICE}${ZMT_TWICE}", 1);
        setenv("ZMT_A", "${ZMT_B}", 1);
        setenv("ZMT_B", "${ZMT_A}", 1);
        const char* install = getenv("ZembrelInstallDirectory");
        hadInstall_ = install != nullptr;
        // Copied because a later setenv or unsetenv may invalidate the pointer that getenv
        // returned.
        if (install)
            savedInstall_ = install;
    }
    // Runs after a failed check too, so a row's installation directory does not leak into other
    // tests. The ZMT_ variables stay as SetUp left them.
    void TearDown() override
    {
        if (hadInstall_)
            setenv("ZembrelInstallDirectory", savedInstall_.c_str(), 1);
        else
            unsetenv("ZembrelInstallDirectory");
    }
    // Tells unset from set but empty; savedInstall_ is empty in both cases.
    bool hadInstall_ = false;
    std::string savedInstall_;
};

TEST_F(ZmEnvSubstTest, Table)
{
    struct Case {
        const char* name;
        const char* install;  // null: ZembrelInstallDirectory unset
        const char* text;
        const char* expected;
    };
    // A default starts at the first dash, so "${ZMT_UNSET-a-b}" gives "a-b", and it applies to an
    // empty value as well as to an unset one. When a reference leads back to itself, it stays in
    // the text and so does what follows: "${ZMT_SELF}-${ZMT_SET}" keeps its second reference
    // although ZMT_SET has a value.
    const Case cases[] = {
        {"default of unset", nullptr, "${ZMT_UNSET-def}", "def"},
        {"default of empty", nullptr, "${ZMT_EMPTY-def}", "def"},
        {"set value wins", nullptr, "${ZMT_SET-def}/x", "val/x"},
        {"unset without default", nullptr, "a${ZMT_UNSET}b", "ab"},
        {"default keeps later dashes", nullptr, "${ZMT_UNSET-a-b}", "a-b"},
        {"empty name takes default", nullptr, "${-dflt}", "dflt"},
        {"value expanded in turn", nullptr, "${ZMT_REF}", "val!"},
        {"default expanded in turn", nullptr, "${ZMT_UNSET-${ZMT_SET}}", "val"},
        {"dollar without brace", nullptr, "$HOME and $", "$HOME and $"},
        {"unclosed brace", nullptr, "${ZMT_SET", "${ZMT_SET"},
        {"install dir unset", nullptr, "<>/bin", "<>/bin"},
        {"install dir empty", "", "<>/bin", "<>/bin"},
        {"install dir set", "/opt/z", "<>/bin:<>", "/opt/z/bin:/opt/z"},
        {"lone angle brackets", "/opt/z", "a<b>c<", "a<b>c<"},
        {"self reference stops", nullptr, "x${ZMT_SELF}y", "x${ZMT_SELF}y"},
        {"rest left after stop", nullptr, "${ZMT_SELF}-${ZMT_SET}", "${ZMT_SELF}-${ZMT_SET}"},
        {"mutual reference stops", nullptr, "${ZMT_A}", "${ZMT_A}"},
        {"install dir refers to itself", "<>", "<>", "<>"},
    };
    for (const Case& c : cases) {
        // Each row has to set or unset the variable, or it would run with the value of the row
        // before.
        if (c.install)
            setenv("ZembrelInstallDirectory", c.install, 1);
        else
            unsetenv("ZembrelInstallDirectory");
        std::string text = c.text;
        // The string is edited in place and the same object returned, so the address is compared
        // as well as the text.
        EXPECT_EQ(&ZmEnvSubst(text), &text) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST_F(ZmEnvSubstTest, BoundsDoublingAndKeepsManyPlainReferences)
{
    std::string doubling = "${ZMT_TWICE}";
    ZmEnvSubst(doubling);
    // A reference that survives shows that expansion gave up, and the size shows that it did so
    // early. If each round replaced every 12-character reference by two, 17 rounds would give
    // 131072 * 12 = 1572864 characters, past the bound.
    EXPECT_NE(doubling.find("${ZMT_TWICE}"), std::string::npos);
    EXPECT_LT(doubling.size(), 1000000u);

    std::string many, expected;
    // None of these references leads back to itself, so whatever stops the endless ones must not
    // count 200 independent expansions against the text.
    for (int i = 0; i < 200; ++i) {
        many += "${ZMT_SET}/";
        expected += "val/";
    }
    ZmEnvSubst(many);
    EXPECT_EQ(many, expected);
}

TEST(ZmFmtElapsed, Table)
{
    struct Case {
        const char* name;
        long seconds;
        bool brief;
        const char* expected;
    };
    // Each unit lasts until two of the next are reached: 119 is still seconds, 120 is "2m".
    // Minutes are cut, not rounded: 7199 / 60 is 119.98 and gives 119. Days have one decimal up to
    // seven, as in 302400 / 86400 = 3.5, and none from eight on. Zero and negative times read as
    // one second.
    const Case cases[] = {
        {"zero", 0, false, "1 sec"},
        {"negative", -5, false, "1 sec"},
        {"one brief", 1, true, "1s"},
        {"ninety", 90, false, "90 secs"},
        {"just under two minutes", 119, true, "119s"},
        {"two minutes", 120, true, "2m"},
        {"one hour", 3600, false, "60 mins"},
        {"just under two hours", 7199, true, "119m"},
        {"two hours", 7200, false, "2.0 hours"},
        {"one day", 86400, false, "24.0 hours"},
        {"two days", 2 * 86400, false, "2.0 days"},
        {"three and a half days", 3 * 86400 + 43200, true, "3.5d"},
        {"seven days", 7 * 86400, false, "7.0 days"},
        {"eight days", 8 * 86400, false, "8 days"},
        {"eight days brief", 8 * 86400 + 100, true, "8d"},
    };
    for (const Case& c : cases) {
        char buffer[kZmFmtElapsedSize];
        // The result is the caller's own buffer, so it lives only as long as that array.
        EXPECT_EQ(ZmFmtElapsed(c.seconds, buffer, c.brief), buffer) << c.name;
        EXPECT_STREQ(buffer, c.expected) << c.name;
    }
}

TEST(ZmStrings, StringPrintf)
{
    EXPECT_EQ(ZmStrings::StringPrintf("%s-%d-%.2lf", "job", 42, 1.5), "job-42-1.50");
    EXPECT_EQ(ZmStrings::StringPrintf("%s", ""), "");
    // Past the fixed buffer the whole text still comes back.
    std::string big(5000, 'x');
    EXPECT_EQ(ZmStrings::StringPrintf("<%s>", big.c_str()), "<" + big + ">");
    // With its terminator this text takes exactly 4096 bytes, so an off-by-one at a buffer of that
    // size would lose the last character.
    std::string edge(4095, 'y');
    EXPECT_EQ(ZmStrings::StringPrintf("%s", edge.c_str()), edge);
}

TEST(zmStringTrim, Table)
{
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // The blank between a and b stays, and vertical tab, carriage return and newline count as
    // blanks.
    const Case cases[] = {
        {"both ends", " \t a b \r\n", "a b"},
        {"only blanks", "  \v ", ""},
        {"nothing to trim", "ab", "ab"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        zmStringTrim(text);
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(zmAppendHtmlEscaped, Table)
{
    struct Case {
        const char* text;
        const char* escaped;
    };
    // The text is escaped as it stands, so an entity already in it is escaped again: "&lt;"
    // becomes "&amp;lt;". Both kinds of quote are replaced, as attribute values may use either.
    const Case cases[] = {
        {"", ""},
        {"plain text/path?a=1", "plain text/path?a=1"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"&lt;", "&amp;lt;"},
        {"x=\"1\" y='2'", "x=&quot;1&quot; y=&#39;2&#39;"},
    };
    for (const Case& c : cases) {
        // The prefix shows that the function appends and leaves earlier content alone.
        std::string out = "kept:";
        zmAppendHtmlEscaped(out, c.text);
        EXPECT_EQ(out, std::string("kept:") + c.escaped) << c.text;
    }
}

}  // namespace
