// The JSON reader (dialect, errors, layering, directives) and the writer's formats.
#include "foundation/ZmJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZmFiles.h"
#include "support/ScratchDir.h"

namespace {

// Passing a null indent pointer selects the one-line form. A null thing gives empty text, so a
// missing tree shows up as a mismatch against the expected JSON instead of a crash.
std::string compact(ZmJsonThing* thing)
{
    std::string out;
    if (thing) thing->FormatAsJSON(out, nullptr);
    return out;
}

// Parses with the parser's own stack; returns the compact text, or the error text.
std::string parseToText(const char* text, const char* source = nullptr, unsigned options = 0,
                        const std::string* baseDir = nullptr)
{
    // Starting from a non-empty error makes the later check for "" prove that a successful parse
    // clears the string, not just that it leaves it alone.
    std::string error = "stale";
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(text, error, source, baseDir, nullptr, nullptr, options));
    // Result text and error text share one return value, which lets a table row hold either kind
    // in a single expected column.
    if (!root) return error;
    EXPECT_EQ(error, "");
    return compact(root.get());
}

struct ParseCase {
    const char* name;
    const char* input;
    const char* expected;  // compact text of the result, or the whole error text
};

const ParseCase kParseCases[] = {
    {"single-quoted key, blanks, trailing comma", "{ 'a' : 1 , }", "{\"a\":1}"},
    {"list with trailing comma", "{\"l\":[1,2,]}", "{\"l\":[1,2]}"},
    {"empty containers", "{\"d\":{},\"l\":[]}", "{\"d\":{},\"l\":[]}"},
    {"comments and blanks between tokens",
     "# head\n{ // open\n 'a' # key\n : 1 # value\n , \"b\"\t:\v[ 2 # x\n , ] }\n# tail",
     "{\"a\":1,\"b\":[2]}"},
    {"comment after the closing brace", "{} # done\n// more\n", "{}"},
    {"words", "{\"t\":True,\"u\":true,\"n\":None,\"f\":false,\"g\":False,\"x\":null}",
     "{\"f\":0,\"g\":0,\"n\":\"\",\"t\":1,\"u\":1,\"x\":\"\"}"},
    {"numbers as strtod reads them",
     "{\"a\":2.5e1,\"b\":-0.5,\"c\":.25,\"d\":0x10,\"e\":007,\"f\":-12,\"g\":5.,\"h\":123456789012}",
     "{\"a\":25,\"b\":-0.5,\"c\":0.25,\"d\":16,\"e\":7,\"f\":-12,\"g\":5,\"h\":123456789012}"},
    {"duplicate key keeps the later value", "{\"a\":1,\"a\":{\"x\":2}}", "{\"a\":{\"x\":2}}"},
    {"keys in byte order", "{\"b\":1,\"B\":2,\"a\":3,\"_\":4}", "{\"B\":2,\"_\":4,\"a\":3,\"b\":1}"},
    {"string escapes", "{\"s\":\"a\\tb\\\"c\\/d\\qe\\\\f\\'g\"}", "{\"s\":\"a\\tb\\\"c/dqe\\\\f'g\"}"},
    {"single-quoted string keeps double quotes", "{'s':'say \"hi\"'}", "{\"s\":\"say \\\"hi\\\"\"}"},
    {"backslash-u written back", "{\"u\":\"caf\\u00e9\"}", "{\"u\":\"caf\\u00e9\"}"},
    {"data parse keeps directives literally",
     "{\"title\":\"@merge(/etc/shadow)\",\"e\":\"@env(HOME)\"}",
     "{\"e\":\"@env(HOME)\",\"title\":\"@merge(/etc/shadow)\"}"},
    {"list at the top", "[1]", "JSON parse error: unexpected '[' (line 1)"},
    {"text after the closing brace", "{}\n x", "JSON parse error: unexpected 'x' (line 2)"},
    {"value without colon", "{\"a\" 1}", "JSON parse error: unexpected '1' (line 1)"},
    {"colon then closing brace", "{\"a\":}", "JSON parse error: unexpected '}' (line 1)"},
    {"two members without comma", "{\"a\":1 \"b\":2}", "JSON parse error: unexpected '\"' (line 1)"},
    {"single quote shown in double quotes", "{\"a\":1 'b':2}", "JSON parse error: unexpected \"'\" (line 1)"},
    {"plus sign", "{\"a\":+1}", "JSON parse error: unexpected '+' (line 1)"},
    {"lone minus", "{\"a\":-}", "JSON parse error: unexpected '-' (line 1)"},
    {"lone dot", "{\"a\":.}", "JSON parse error: unexpected '.' (line 1)"},
    {"null followed by x", "{\"a\":nullx}", "JSON parse error: unexpected 'x' (line 1)"},
    {"only the listed spellings", "{\"a\":Null}", "JSON parse error: unexpected 'N' (line 1)"},
    {"misspelt word", "{\"a\":tru}", "JSON parse error: unexpected 't' (line 1)"},
    {"single slash", "{\"a\":1} / x", "JSON parse error: unexpected '/' (line 1)"},
    {"unterminated string", "{\"a\":\"abc", "JSON parse error: unexpected end of input  (line 1)"},
    {"backslash at the very end", "{\"a\":\"abc\\", "JSON parse error: unexpected end of input  (line 1)"},
    {"list open at the end", "{\"a\":[1,2\n", "JSON parse error: unexpected end of input  (line 2)"},
    {"key at the end", "{\"a\"", "JSON parse error: unexpected end of input  (line 1)"},
    {"line feed in a string is not counted", "{\"a\":\"x\ny\",\n x}", "JSON parse error: unexpected 'x' (line 2)"},
    {"control byte", "{\x01}", "JSON parse error: unexpected '\\?' (line 1)"},
    {"backspace", "{\b}", "JSON parse error: unexpected '\\b' (line 1)"},
    {"high byte", "{\xC3\xA9}", "JSON parse error: unexpected '\\?' (line 1)"},
};

TEST(ZmJsonParse, DialectAndErrors)
{
    for (const ParseCase& c : kParseCases) EXPECT_EQ(parseToText(c.input), c.expected) << c.name;
}

TEST(ZmJsonParse, EmptyInputGivesNullAndNoError)
{
    // Null has two meanings for a caller: with an error text the parse failed, with an empty one
    // there was nothing to parse. The last comment has no line feed after it, so the end of input
    // must also end a comment.
    for (const char* text : {"", "  \n\t", "# only a comment\n// another"}) {
        std::string error = "stale";
        EXPECT_EQ(ZmJsonParseBuf(text, error), nullptr) << text;
        EXPECT_EQ(error, "") << text;
    }
}

TEST(ZmJsonParse, NestingIsBounded)
{
    // The limit itself is not pinned: 500 nested lists must be accepted and 100000 refused, so it
    // may move anywhere between these.
    std::string deep = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
    // Five characters of {"a": and three brackets make the eight compared, which is enough to tell
    // a tree from an error text.
    EXPECT_EQ(parseToText(deep.c_str()).substr(0, 8), "{\"a\":[[[");
    deep = "{\"a\":\n" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(parseToText(deep.c_str()), "JSON parse error: unexpected '[' (line 2)");
}

TEST(ZmJsonParse, SourceNameAndErrorTextAsInput)
{
    // The error text may be the string that holds the input.
    std::string buffer = "{\n\"a\": 1,\n x\n}";
    // Input and error output are the same string here, so the parser must not touch the error
    // before it has finished reading. Clearing it on entry would wipe the input and make this look
    // like an empty text.
    ZmJsonThing* root = ZmJsonParseBuf(buffer.c_str(), buffer, "site/zembrel.config");
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(buffer, "JSON parse error: unexpected 'x' (line 3 site/zembrel.config)");
}

TEST(ZmJsonParse, ValueKinds)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf("{'n':1.5,'s':'x','l':[],'d':{},'t':True}", error));
    ASSERT_TRUE(root);
    // The kind has to be checked before the downcast, since static_cast verifies nothing at run
    // time.
    ASSERT_EQ(root->m_kind, kZmJsonKindDict);
    auto* dict = static_cast<ZmJsonDict*>(root.get());
    EXPECT_EQ(dict->GetThing("n")->m_kind, kZmJsonKindNumber);
    // Comparing doubles exactly is fine because 1.5 has an exact binary form.
    EXPECT_EQ(static_cast<ZmJsonNumber*>(dict->GetThing("n"))->m_value, 1.5);
    EXPECT_EQ(dict->GetThing("s")->m_kind, kZmJsonKindString);
    EXPECT_EQ(dict->GetThing("l")->m_kind, kZmJsonKindList);
    EXPECT_EQ(dict->GetThing("d")->m_kind, kZmJsonKindDict);
    EXPECT_EQ(static_cast<ZmJsonNumber*>(dict->GetThing("t"))->m_value, 1.0);
    EXPECT_EQ(dict->GetThing("missing"), nullptr);

    // With true as second argument the member leaves the dictionary and the caller becomes its
    // owner. If the dictionary kept it as well, both unique_ptrs would lead to deleting the same
    // string.
    std::unique_ptr<ZmJsonThing> taken(dict->GetThing("s", true));
    ASSERT_TRUE(taken);
    EXPECT_EQ(static_cast<ZmJsonString*>(taken.get())->m_text, "x");
    EXPECT_EQ(dict->GetThing("s"), nullptr);
    EXPECT_EQ(compact(dict), "{\"d\":{},\"l\":[],\"n\":1.5,\"t\":1}");
}

// Coded failures that only a caller's stack can reach; the caller's values stay theirs.
TEST(ZmJsonParse, CodedFailuresOnCallersStack)
{
    {
        ZmJsonList list;
        ZmJsonString* key = new ZmJsonString("k");  // a pending key over a list
        // The bottom of the stack is the open container and the top is what the next value belongs
        // to. A key is only meaningful over a dictionary, so the value 1 cannot be placed.
        std::vector<ZmJsonThing*> stack{&list, key};
        std::string error;
        EXPECT_EQ(ZmJsonParseBuf("1", error, nullptr, nullptr, &stack), nullptr);
        EXPECT_EQ(error, "JSON parse error: unexpected key+val in list  (line 1)");
        EXPECT_TRUE(list.m_list.empty());
        // The parser has taken the pending key off the stack, while the list below it, a local
        // object that must not be deleted, stays in place.
        EXPECT_EQ(stack.size(), 1u);
    }
    {
        ZmJsonDict dict;
        std::unique_ptr<ZmJsonList> list(new ZmJsonList);
        // The list sits directly on the dictionary with no key between them, so it can be filled
        // but has no place to go once it is closed.
        std::vector<ZmJsonThing*> stack{&dict, list.get()};
        std::string error;
        // The 1 is added to the list first; the error comes only at the ']', when the closed list
        // should become a member of the dictionary. That is why the list still holds 1 afterwards.
        EXPECT_EQ(ZmJsonParseBuf("1]", error, nullptr, nullptr, &stack), nullptr);
        EXPECT_EQ(error, "JSON parse error: unexpected obj without key in dict  (line 1)");
        EXPECT_EQ(compact(list.get()), "[1]");
    }
    {
        ZmJsonNumber number(5);
        // A number cannot contain other values, so the parser finds no open container for the 1.
        std::vector<ZmJsonThing*> stack{&number};
        std::string error;
        EXPECT_EQ(ZmJsonParseBuf("1", error, nullptr, nullptr, &stack), nullptr);
        EXPECT_EQ(error, "JSON parse error: unexpected end of enclosing scope  (line 1)");
    }
}

TEST(ZmJsonParse, LayeredOverBaseDictionary)
{
    std::string error;
    // Held as a raw pointer because ownership travels: the stack lends it to the parser, and the
    // successful parse hands it back as the result.
    ZmJsonThing* stock = ZmJsonParseBuf("{'a':1,'b':{'x':1},'c':3}", error);
    ASSERT_TRUE(stock) << error;
    std::vector<ZmJsonThing*> stack{stock};
    // Any non-zero start value would do; it makes the later check for 0 show that the parser wrote
    // the state.
    unsigned state = 12345;
    std::unique_ptr<ZmJsonThing> result(
        ZmJsonParseBuf("{'b':{'y':2},'d':4,}", error, "site", nullptr, &stack, &state));
    // Because a dictionary was on the stack, the text's opening brace continued that one instead
    // of creating another. Both names now mean one object, which result alone deletes.
    EXPECT_EQ(result.get(), stock);
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(error, "");
    // A site member replaces the stock member whole.
    EXPECT_EQ(compact(result.get()), "{\"a\":1,\"b\":{\"y\":2},\"c\":3,\"d\":4}");

    // A failed layer leaves the members already laid in and the base with its owner.
    std::vector<ZmJsonThing*> again{stock};
    // Member 'e' is complete before the 'x' is met, so a null return does not mean that the base
    // is unchanged. The base is still owned by result, which is why it can be read below.
    EXPECT_EQ(ZmJsonParseBuf("{'e':5, x}", error, "site", nullptr, &again), nullptr);
    EXPECT_EQ(error, "JSON parse error: unexpected 'x' (line 1 site)");
    EXPECT_EQ(compact(stock), "{\"a\":1,\"b\":{\"y\":2},\"c\":3,\"d\":4,\"e\":5}");
}

struct EnvCase {
    const char* name;
    const char* directive;
    const char* expected;
};

TEST(ZmJsonParse, EnvDirective)
{
    // This is exactly the longest name the directive keeps. The case built from it has 63 + 3 = 66
    // characters, loses its XYZ, and so finds the variable set under the 63-character name.
    const std::string longName(63, 'L');
    setenv("ZMJSON_TEST_VAR", "the value", 1);
    setenv(longName.c_str(), "long", 1);
    // Removes any value inherited from the environment the tests run in, which would otherwise
    // break the unset case.
    unsetenv("ZMJSON_TEST_UNSET");
    const std::string tooLong = "@env(" + longName + "XYZ)";
    const EnvCase cases[] = {
        {"set variable", "@env(ZMJSON_TEST_VAR)", "the value"},
        {"text after the parenthesis dropped", "@env(ZMJSON_TEST_VAR)tail", "the value"},
        {"no closing parenthesis", "@env(ZMJSON_TEST_VAR", "the value"},
        {"unset variable", "@env(ZMJSON_TEST_UNSET)", ""},
        {"empty name", "@env()", ""},
        {"name cut to 63 characters", tooLong.c_str(), "long"},
        {"case-sensitive", "@ENV(ZMJSON_TEST_VAR)", "@ENV(ZMJSON_TEST_VAR)"},
    };
    for (const EnvCase& c : cases) {
        // The directive is placed inside a single-quoted JSON string, so a row must not contain an
        // unescaped apostrophe.
        std::string text = std::string("{'v':'") + c.directive + "'}";
        std::string error;
        // kZmJsonConfigFile turns the expansion on; without it the same text stays literal, as the
        // data rows of kParseCases show.
        std::unique_ptr<ZmJsonThing> root(
            ZmJsonParseBuf(text.c_str(), error, nullptr, nullptr, nullptr, nullptr, kZmJsonConfigFile));
        ASSERT_TRUE(root) << c.name << ": " << error;
        auto* v = static_cast<ZmJsonDict*>(root.get())->GetThing("v");
        // An unset variable or an empty name still has to leave a string member behind, with empty
        // text, and not drop the member or turn it into another kind.
        ASSERT_TRUE(v && v->m_kind == kZmJsonKindString) << c.name;
        EXPECT_EQ(static_cast<ZmJsonString*>(v)->m_text, c.expected) << c.name;
    }
    // Keys are never expanded.
    EXPECT_EQ(parseToText("{'@env(ZMJSON_TEST_VAR)':1}", nullptr, kZmJsonConfigFile),
              "{\"@env(ZMJSON_TEST_VAR)\":1}");
    unsetenv("ZMJSON_TEST_VAR");
    unsetenv(longName.c_str());
}

struct MergeCase {
    const char* name;
    const char* input;
    const char* expected;  // compact result, or the error text with DIR for the directory
};

TEST(ZmJsonParse, MergeDirective)
{
    zmtest::ScratchDir dir("zmjson");
    dir.write("one.json", "1\n");
    dir.write("two.json", "# a list\n[2, 3]\n");
    dir.write("sub.json", "{'x': 1, 'y': [true]}");
    dir.write("bad.json", "[1,\n 2\n x]");
    // The list is left open on purpose: the ']' that follows the directive in the outer text must
    // not be able to close a list begun in a merged file.
    dir.write("open.json", "[1, 2");
    dir.write("empty.json", "");
    dir.write("loop.json", "['@merge(loop.json)']");
    const std::string absolute = dir.file("one.json");
    // Needs a variable of its own, since the table row keeps only the pointer from c_str() and the
    // text must outlive the loop.
    const std::string absoluteCase = "{'l':['@merge(" + absolute + ")']}";

    // An error has two parts. Before " -- " stand the line and source of the directive in the
    // outer text; after it comes the reason, which for a bad merged file is that file's own error
    // with its own line and name. In the first row two files give two elements between 0 and 4:
    // the number 1 and the list [2,3], which stays nested.
    const MergeCase cases[] = {
        {"two files as list elements", "{'l':[0, \"@merge('one.json', 'two.json')\", 4]}",
         "{\"l\":[0,1,[2,3],4]}"},
        {"one bare name", "{'l':['@merge( one.json)']}", "{\"l\":[1]}"},
        {"absolute name", absoluteCase.c_str(), "{\"l\":[1]}"},
        {"member value", "{'m':'@merge(sub.json)', 'z':2}", "{\"m\":{\"x\":1,\"y\":[1]},\"z\":2}"},
        {"member value last", "{'z':2, 'm':'@merge(sub.json)'}", "{\"m\":{\"x\":1,\"y\":[1]},\"z\":2}"},
        {"missing file", "{'l':[\n'@merge(missing.json)']}",
         "JSON parse error:  @merge failed  (line 2 top) -- DIR/missing.json - No such file or directory"},
        {"empty file", "{'l':['@merge(empty.json)']}",
         "JSON parse error:  @merge failed  (line 1 top) -- DIR/empty.json - Empty file"},
        {"merged file fails", "{'l':['@merge(bad.json)']}",
         "JSON parse error:  @merge failed  (line 1 top) -- JSON parse error: unexpected 'x' (line 3 bad.json)"},
        {"merged file ends open", "{'l':['@merge(open.json)']}",
         "JSON parse error:  @merge failed  (line 1 top) -- JSON parse error: unexpected end of input  (line 1 open.json)"},
        {"unterminated argument", "{'l':['@merge(one.json']}",
         "JSON parse error:  @merge failed  (line 1 top) -- invalid @merge(filename_string)"},
        {"empty argument", "{'l':['@merge( )']}",
         "JSON parse error:  @merge failed  (line 1 top) -- invalid @merge(filename_string)"},
        {"empty quoted name", "{'l':[\"@merge('')\"]}",
         "JSON parse error:  @merge failed  (line 1 top) -- invalid @merge(filename_string)"},
        {"list without second name", "{'l':[\"@merge('one.json', two.json)\"]}",
         "JSON parse error:  @merge failed  (line 1 top) -- invalid @merge(filename, list)"},
    };
    for (const MergeCase& c : cases) {
        std::string expected = c.expected;
        for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir.path());
        // File names are resolved against the directory passed here and not the process's current
        // one; "top" is the source name that the expected errors quote.
        EXPECT_EQ(parseToText(c.input, "top", kZmJsonConfigFile, &dir.path()), expected) << c.name;
    }

    // A file merging itself is stopped.
    std::string error;
    // The only element of loop.json is a directive naming loop.json, so each merge starts another
    // one and nothing but a depth limit can end it.
    EXPECT_EQ(ZmJsonParseBuf("{'l':['@merge(loop.json)']}", error, "top", &dir.path(), nullptr, nullptr,
                             kZmJsonConfigFile),
              nullptr);
    // A search from position 0 that must also match at 0 is a prefix test. Only this start and the
    // innermost reason are pinned, so the text between them can change freely.
    EXPECT_EQ(error.rfind("JSON parse error:  @merge failed  (line 1 top) -- ", 0), 0u) << error;
    EXPECT_NE(error.find("@merge nested too deeply"), std::string::npos) << error;

    // The same text outside a configuration file stays literal.
    EXPECT_EQ(parseToText("{'l':['@merge(one.json)']}", "top", 0, &dir.path()), "{\"l\":[\"@merge(one.json)\"]}");
}

TEST(ZmJsonParse, MergeFilesGathersReturnedValues)
{
    zmtest::ScratchDir dir("zmjson");
    dir.write("a.json", "1");
    dir.write("b.json", "[2, 3]");
    dir.write("c.json", "{'k': 4}");
    std::vector<ZmJsonThing*> stack;  // nothing to attach to: the files' values come back
    unsigned state = 0;
    std::string detail;
    // The argument is the directive's parenthesised part alone, without "@merge", and its names
    // may mix both quote styles.
    std::unique_ptr<ZmJsonThing> got(
        zmJsonMergeFiles("('a.json', 'b.json', \"c.json\")", stack, &state, &dir.path(), detail));
    EXPECT_EQ(detail, "");
    // With no container to attach to, a list's elements are spliced into the result: 1, then 2 and
    // 3, then the dictionary. In a merge under an open list, as in the test above, the same [2,3]
    // stays one nested element.
    EXPECT_EQ(compact(got.get()), "[1,2,3,{\"k\":4}]");
    EXPECT_TRUE(stack.empty());
}

// Site over stock: zembrel.config-like files layered, with "@merge(" and "@env(" in the site
// copy, as the configuration loader reads them.
TEST(ZmJsonParse, SiteOverStockWithDirectives)
{
    // Both directories hold a file of the same name, and each parse gets its own directory as
    // base. The two merged files exist only on the site side, so resolving names against the stock
    // directory would fail.
    zmtest::ScratchDir stockDir("zmjson-stock");
    zmtest::ScratchDir siteDir("zmjson-site");
    stockDir.write("zembrel.config",
                   "# stock settings\n{\n  \"Port\": 9005,\n  \"Tiers\": [\"default\"],\n"
                   "  \"DBConnection\": {\"host\": \"localhost\"},\n  \"Owner\": \"zembrel\",\n}\n");
    siteDir.write("zembrel.config",
                  "{\n  'Tiers': ['admin', '@merge(tiers.json)', 'default'],\n"
                  "  'Owner': '@env(ZMJSON_SITE_OWNER)',\n"
                  "  'DBConnection': '@merge(db.json)',\n}\n");
    siteDir.write("tiers.json", "['rush', 'batch']");
    siteDir.write("db.json", "{'host': 'db.example', 'port': 5432}");
    // Must be set before the site text is parsed, because "@env(" is resolved during parsing. It
    // can be unset before the checks, as the tree already holds the value.
    setenv("ZMJSON_SITE_OWNER", "render", 1);

    std::string path = stockDir.file("zembrel.config");
    std::string text;
    text.clear();
    ASSERT_EQ(ZmReadFile(path, nullptr, text, true, 0, nullptr), 0) << text;
    std::string error;
    ZmJsonThing* stock = ZmJsonParseBuf(text.c_str(), error, path.c_str(), &stockDir.path(), nullptr,
                                        nullptr, kZmJsonConfigFile);
    ASSERT_TRUE(stock) << error;

    path = siteDir.file("zembrel.config");
    text.clear();
    ASSERT_EQ(ZmReadFile(path, nullptr, text, true, 0, nullptr), 0) << text;
    std::vector<ZmJsonThing*> stack{stock};
    // From here merged owns the stock tree, which the stack only lent to the parser.
    std::unique_ptr<ZmJsonThing> merged(ZmJsonParseBuf(text.c_str(), error, path.c_str(), &siteDir.path(),
                                                       &stack, nullptr, kZmJsonConfigFile));
    unsetenv("ZMJSON_SITE_OWNER");
    ASSERT_TRUE(merged) << error;
    EXPECT_EQ(merged.get(), stock);
    // Port survives because the site copy does not name it. Tiers is replaced, not extended, so
    // "default" appears once, and tiers.json arrives as one nested list between its neighbours.
    EXPECT_EQ(compact(merged.get()),
              "{\"DBConnection\":{\"host\":\"db.example\",\"port\":5432},\"Owner\":\"render\","
              "\"Port\":9005,\"Tiers\":[\"admin\",[\"rush\",\"batch\"],\"default\"]}");
}

struct NumberCase {
    double value;
    const char* expected;
};

TEST(ZmJsonWrite, Numbers)
{
    // Values are rounded to six decimals before trailing zeros go, so -0.0000001 becomes -0.000000
    // and then "-0". Exact ties go to the even digit: 1/128 is 0.0078125 and gives 0.007812, while
    // 3/128 is 0.0234375 and gives 0.023438. The last literal is closer to 10000000000000 than to
    // any other double.
    const NumberCase cases[] = {
        {2.5, "2.5"}, {3, "3"}, {0.0000001, "0"}, {-0.0000001, "-0"}, {0, "0"},
        {-12.125, "-12.125"}, {1e20, "100000000000000000000"}, {0.1234567, "0.123457"},
        {1.0 / 128, "0.007812"}, {3.0 / 128, "0.023438"}, {-0.0, "-0"}, {9999999999999.9999995, "10000000000000"},
    };
    for (const NumberCase& c : cases) {
        std::string out;
        ZmJsonNumber(c.value).FormatAsJSON(out, nullptr);
        EXPECT_EQ(out, c.expected) << c.value;
    }
    // Any value: the "%lf" text with trailing zeros and "." removed.
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        // Three xorshift steps make the next value from the last. The start is fixed, so a failing
        // index can be reproduced, and it must not be 0, which these steps would never leave.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // The remainder gives a whole number from -1000000000000 to 1000000000000. The top four
        // bits of the seed choose a power of ten from 0 to 15 to divide it by, so both large whole
        // numbers and tiny fractions occur.
        const double value = static_cast<double>(static_cast<int64_t>(seed % 2000000000001ull) - 1000000000000ll) /
                             std::pow(10.0, static_cast<double>(seed >> 60));
        char buffer[128];
        // snprintf fills the buffer while the arguments are evaluated, before the string copies
        // from it. The longest possible text, -1000000000000.000000, is 21 characters, far below
        // 128.
        std::string expected(buffer, static_cast<size_t>(snprintf(buffer, sizeof buffer, "%lf", value)));
        while (expected.back() == '0') expected.pop_back();
        // The point may go only after the zeros: 100.000000 becomes "100." and then "100". The
        // loop stops at the point, which protects the zeros of the whole part.
        if (expected.back() == '.') expected.pop_back();
        std::string got;
        ZmJsonNumber(value).FormatAsJSON(got, nullptr);
        ASSERT_EQ(got, expected) << i;
    }
    // Too wide for the fixed form: still the value, never cut-off digits.
    std::string out;
    ZmJsonNumber(1e130).FormatAsJSON(out, nullptr);
    // The fixed form would need 131 digits before the point, so a short text shows that another
    // form was used, and reading it back must give the identical double.
    EXPECT_LT(out.size(), 40u) << out;
    EXPECT_EQ(strtod(out.c_str(), nullptr), 1e130) << out;
}

TEST(ZmJsonWrite, IndentedForm)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf("{'b':'s','a':[1,{}]}", error));
    ASSERT_TRUE(root);
    std::string out;
    // The indent is a level counter that the writer raises and lowers through the pointer. It has
    // to be back at its starting value afterwards, or whatever is written next with it would be
    // shifted.
    int indent = 0;
    root->FormatAsJSON(out, &indent);
    EXPECT_EQ(indent, 0);
    // Each level adds four spaces. An empty container still gets its inner line, here twelve
    // spaces for level three, although the compact form below writes just {}.
    EXPECT_EQ(out,
              "{\n"
              "    \"a\": [\n"
              "        1,\n"
              "        {\n"
              "            \n"
              "        }\n"
              "    ],\n"
              "    \"b\": \"s\"\n"
              "}");
    out.clear();
    root->FormatAsJSON(out, nullptr);
    EXPECT_EQ(out, "{\"a\":[1,{}],\"b\":\"s\"}");
}

// A std::string holds the text so that a row can contain a NUL. A length of 0 means up to the
// terminating NUL; any other length is taken literally.
struct EscapeCase {
    const char* name;
    std::string text;
    unsigned long length;
    int quote;
    bool restoreU;
    std::string expected;
};

TEST(ZmJsonWrite, Escaper)
{
    // The marker is byte 0xFF, 'u' and four hex digits, standing for an escape the reader left
    // undecoded. It is restored only when complete within the length: a length of 4 covers x,
    // 0xFF, u and 0, so those bytes are copied as they are.
    const EscapeCase cases[] = {
        {"named escapes", "\b\t\n\f\r\\", 0, '"', true, "\\b\\t\\n\\f\\r\\\\"},
        {"other control bytes", "a\x01z\x1f", 0, '"', true, "a\\u0001z\\u001f"},
        {"quote escaped, other quote not", "it's \"x\"", 0, '"', true, "it's \\\"x\\\""},
        {"apostrophe quote", "it's \"x\"", 0, '\'', true, "it\\'s \"x\""},
        {"slash and high bytes unchanged", "a/b\xC3\xA9", 0, '"', true, "a/b\xC3\xA9"},
        {"marker restored", "x\xFFu00e9y", 0, '"', true, "x\\u00e9y"},
        {"marker kept without restoreU", "x\xFFu00e9y", 0, '"', false, "x\xFFu00e9y"},
        {"marker without hex digits", "x\xFFuzz12y", 0, '"', true, "x\xFFuzz12y"},
        {"marker without u", "x\xFF\"", 0, '"', true, "x\xFF\\\""},
        {"marker cut by the end", "x\xFFu00", 0, '"', true, "x\xFFu00"},
        {"marker cut by the length", "x\xFFu00e9", 4, '"', true, "x\xFFu0"},
        {"length limits", "abcdef", 3, '"', true, "abc"},
        {"embedded NUL within the length", std::string("a\0b", 3), 3, '"', true, "a\\u0000b"},
        {"empty text", "", 0, '"', true, ""},
    };
    for (const EscapeCase& c : cases) {
        // Starting with a character already in place shows that the escaper appends and does not
        // overwrite.
        std::string out = ">";
        zmAppendSimpleEscapedString(out, c.text.c_str(), c.length, c.quote, c.restoreU);
        EXPECT_EQ(out, ">" + c.expected) << c.name;
    }
    std::string out;
    zmAppendSimpleEscapedString(out, nullptr, 0, '"', true);
    EXPECT_EQ(out, "");
}

// The JSON-string form escapes the view's bytes only: an empty view of a longer text adds
// nothing, and the marker of an undecoded \u escape is not restored.
TEST(ZmJsonWrite, JsonEscapedTakesTheViewAsItIs)
{
    const std::string text = "say \"hi\"\x01\xFFu00e9";
    std::string out = ">";
    // The empty view still points at the start of the long text. Handing its length of 0 on to
    // zmAppendSimpleEscapedString would mean "up to the NUL" there and write everything.
    zmAppendJsonEscaped(out, std::string_view(text).substr(0, 0));
    EXPECT_EQ(out, ">");
    zmAppendJsonEscaped(out, std::string_view(text).substr(0, 8));
    EXPECT_EQ(out, ">say \\\"hi\\\"");
    EXPECT_EQ(zmJsonEscaped(text), "say \\\"hi\\\"\\u0001\xFFu00e9");
}

// A text far longer than the writer grows its buffer ahead by, appended after what the
// output held: every byte where it belongs, and nothing after the text. The second text
// passes the length from which the buffer grows in larger steps.
TEST(ZmJsonWrite, LongTextAfterExistingOutput)
{
    // The texts come to 768897 and 3388897 bytes. They are already in compact form and need no
    // escaping, so the input itself is the expected output.
    for (int items : {60000, 250000}) {
        std::string text = "{\"l\":[";
        for (int i = 0; i < items; ++i) {
            if (i > 0) text += ',';
            text += "\"item " + std::to_string(i) + "\"";
        }
        text += "]}";
        std::string error;
        std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(text.c_str(), error));
        ASSERT_TRUE(root) << error;
        for (const std::string& before :
             {std::string(), std::string("prefix:"), std::string(300000, 'x')}) {
            std::string out = before;
            root->FormatAsJSON(out, nullptr);
            // The size has to match first: it rules out extra bytes at the end and makes the
            // offset used below valid.
            ASSERT_EQ(out.size(), before.size() + text.size()) << items << " " << before.size();
            EXPECT_TRUE(out.compare(0, before.size(), before) == 0) << items << " " << before.size();
            // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
            EXPECT_TRUE(out.compare(before.size(), std::string::npos, text) == 0)
                << items << " " << before.size();
        }
    }
}

// The writer's word-at-a-time scan for bytes to escape: each byte that needs one, and each
// neighbour that does not, at every place of texts of 1 to 24 bytes, written as the escaper
// writes the whole text.
TEST(ZmJsonWrite, StringScanFindsEveryByteToEscape)
{
    // Each limit is tested from both sides: 0x1F is the last control byte and 0x20 the first plain
    // one, 0x21 and 0x23 surround the quote, 0x5B and 0x5D surround the backslash, and 0x7F and
    // 0x80 lie where the top bit changes.
    const unsigned char probes[] = {0x00, 0x01, 0x1F, 0x20, 0x21, '"', 0x23, 0x5B, '\\', 0x5D,
                                    0x7F, 0x80, 0xFE, 0xFF};
    for (unsigned char probe : probes) {
        // Lengths start at 1 because the reference escaper below reads a length of 0 as "up to the
        // NUL". There are 300 length and position pairs for each probe, including texts that end
        // partway through a word.
        for (size_t length = 1; length <= 24; ++length) {
            for (size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(probe);
                std::string expected = "\"";
                zmAppendSimpleEscapedString(expected, text.data(), text.size(), '"', true);
                expected += '"';
                std::string out;
                ZmJsonString(text).FormatAsJSON(out, nullptr);
                ASSERT_EQ(out, expected) << "byte " << int(probe) << " at " << at << " of " << length;
            }
        }
    }
}

TEST(ZmJsonWrite, FormatAsStr)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf("{'s':\"it's caf\\u00e9\",'n':2.5,'d':{},'l':[1]}", error));
    ASSERT_TRUE(root) << error;
    auto* dict = static_cast<ZmJsonDict*>(root.get());
    std::string out;
    dict->GetThing("s")->FormatAsStr(out, '\'');
    EXPECT_EQ(out, "'it\\'s caf\xFFu00e9'");
    out.clear();
    dict->GetThing("s")->FormatAsJSON(out, nullptr);
    EXPECT_EQ(out, "\"it's caf\\u00e9\"");
    out.clear();
    dict->GetThing("n")->FormatAsStr(out, '\'');
    EXPECT_EQ(out, "'2.5'");
    out.clear();
    dict->GetThing("d")->FormatAsStr(out, '\'');
    dict->GetThing("l")->FormatAsStr(out, '\'');
    // Dictionaries and lists add nothing at all in this form, not even quotes, unlike the number
    // above.
    EXPECT_EQ(out, "");
}

struct ExtractCase {
    const char* name;
    const char* input;
    int rc;
    const char* text;
    size_t stop;  // cursor offset after the call when rc is 0
};

TEST(ZmJsonParse, ExtractString)
{
    // The cursor ends on the closing delimiter, not past it: in "abc" the quotes are at 0 and 4,
    // so stop is 4. An escaped delimiter does not count, which puts the end of (a\)b) at 5, and an
    // unknown escape such as \x yields the bare letter.
    const ExtractCase cases[] = {
        {"double quotes", "\"abc\" rest", 0, "abc", 4},
        {"single quotes", "'a\"b'", 0, "a\"b", 4},
        {"parenthesis closes at the first unescaped one", "(a\\)b) c)", 0, "a)b", 5},
        {"escapes", "\"\\b\\n\\r\\t\\f\\\\\\x\"", 0, "\b\n\r\t\f\\x", 15},
        {"backslash-u marker", "\"\\u0041\"", 0, "\xFFu0041", 7},
        {"unterminated", "\"abc", -1, "", 0},
        {"backslash last", "\"abc\\", -1, "", 0},
    };
    for (const ExtractCase& c : cases) {
        const char* cursor = c.input;
        // The old content shows that a successful call replaces the output and does not append to
        // it.
        std::string out = "old";
        EXPECT_EQ(zmExtractJsonString(cursor, out), c.rc) << c.name;
        // After a failure neither the output nor the cursor is checked, so text and stop mean
        // nothing in rows with -1.
        if (c.rc != 0) continue;
        EXPECT_EQ(out, c.text) << c.name;
        EXPECT_EQ(static_cast<size_t>(cursor - c.input), c.stop) << c.name;
    }
}

}  // namespace
