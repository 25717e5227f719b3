/*
 * Checks how text is split into tokens and how the two token containers hold and print them. The
 * list keeps order and duplicates, while the set drops repeats and sorts by byte value. Tokenizing
 * adds to whatever the container already holds, and its return value relates to the whole
 * container rather than to the tokens just added.
 */
#include "foundation/ZmTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(zmTokenize, Table)
{
    struct Case {
        const char* name;
        const char* text;
        const char* separators;  // null: the default whitespace set
        unsigned int flags;
        char quote;
        std::vector<std::string> tokens;
    };
    // Quotes join the token around them: x"y z" w gives "xy z" and "w". Inside quotes the escape
    // character and the separators are ordinary text. An empty pair of quotes gives no token, but
    // quoted blanks that are trimmed away leave an empty one, so whether a token exists is settled
    // before trimming.
    const Case cases[] = {
        {"two blanks between", "a  b", nullptr, 0, '"', {"a", "b"}},
        {"only separators", " \t\r\n\v ", nullptr, 0, '"', {}},
        {"leading and trailing", "  a b  ", nullptr, 0, '"', {"a", "b"}},
        {"quoted part joins token", "x\"y z\" w", nullptr, 0, '"', {"xy z", "w"}},
        {"escaped blank", "a\\ b c", nullptr, 0, '"', {"a b", "c"}},
        {"escape taken literally", "a\\\\b \\\"c", nullptr, 0, '"', {"a\\b", "\"c"}},
        {"escape at the end", "ab\\", nullptr, 0, '"', {"ab"}},
        {"escape and separators inert in quotes", "'a\\b c'd", nullptr, 0, '\'', {"a\\b cd"}},
        {"lone quote dropped", "ab\"cd ef", nullptr, 0, '"', {"abcd", "ef"}},
        {"empty quotes produce nothing", "a,\"\",b", ",", 0, '"', {"a", "b"}},
        {"trimmed blanks kept as empty", "a,\"  \",b", ",", kZmTokenTrim, '"', {"a", "", "b"}},
        {"trim", " a , b ", ",", kZmTokenTrim, '"', {"a", "b"}},
        {"lower case", "Mixed CASE", nullptr, kZmTokenLower, '"', {"mixed", "case"}},
        {"custom separators repeated", ",,a,,b,", ",", 0, '"', {"a", "b"}},
        {"duplicates kept", "b a b", nullptr, 0, '"', {"b", "a", "b"}},
    };
    for (const Case& c : cases) {
        ZmTokenList list;
        int count = zmTokenize(c.text, list, c.separators, c.flags, c.quote, '\\');
        EXPECT_EQ(count, static_cast<int>(c.tokens.size())) << c.name;
        // Seen as a plain vector, the list is compared by content, order and duplicates at once.
        EXPECT_EQ(static_cast<std::vector<std::string>&>(list), c.tokens) << c.name;
    }
}

TEST(zmTokenize, ReturnsCountOfWholeContainer)
{
    ZmTokenList list;
    list.AddItem("kept");
    // Empty text returns 0 although the list holds an item, while blank text, which adds no token
    // either, returns the container's size of 1. The last call adds two and returns 1 + 2 = 3.
    EXPECT_EQ(zmTokenize("", list, nullptr, 0, '"', '\\'), 0);
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(zmTokenize("   ", list, nullptr, 0, '"', '\\'), 1);
    EXPECT_EQ(zmTokenize("a b", list, nullptr, 0, '"', '\\'), 3);
}

TEST(ZmTokenContainers, SetAndListFormatAsJSON)
{
    struct Case {
        const char* name;
        std::vector<std::string> added;
        const char* listJson;
        const char* setJson;
    };
    // In byte order "B" (0x42) sorts before "a" (0x61), so the set puts upper case first.
    const Case cases[] = {
        {"empty", {}, "[]", "[]"},
        {"order and duplicates", {"b", "a", "b"}, "[\"b\",\"a\",\"b\"]", "[\"a\",\"b\"]"},
        {"escaped", {"q\"u", "back\\", "tab\t"}, "[\"q\\\"u\",\"back\\\\\",\"tab\\t\"]",
         "[\"back\\\\\",\"q\\\"u\",\"tab\\t\"]"},
        {"byte order", {"b", "B", "a"}, "[\"b\",\"B\",\"a\"]", "[\"B\",\"a\",\"b\"]"},
    };
    for (const Case& c : cases) {
        ZmTokenList list;
        ZmTokenSet set;
        for (const std::string& t : c.added) {
            list.AddItem(t);
            set.AddItem(t);
        }
        // The prefix shows that the JSON is appended to the string, not assigned.
        std::string listOut = "prefix:", setOut;
        list.FormatAsJSON(listOut);
        set.FormatAsJSON(setOut);
        EXPECT_EQ(listOut, std::string("prefix:") + c.listJson) << c.name;
        EXPECT_EQ(setOut, c.setJson) << c.name;
        EXPECT_EQ(list.Count(), c.added.size()) << c.name;
    }
}

}  // namespace
