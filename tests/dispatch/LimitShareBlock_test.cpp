// Limit shares: configuration texts to share tables, the share test and release, and
// reconfiguration that keeps holders.
#include "dispatch/LimitShareBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/ScratchDir.h"

namespace {

// Parses a literal into a dictionary that the caller owns. Both checks are non-fatal, so a text
// that fails to parse gives an empty pointer and a recorded failure. The cast relies on the kind
// check just before it, so the texts must have a dictionary at the top level.
std::unique_ptr<ZmJsonDict> parseDict(const char* text)
{
    std::string error;
    ZmJsonThing* thing = ZmJsonParseBuf(text, error);
    EXPECT_NE(thing, nullptr) << error;
    EXPECT_TRUE(thing == nullptr || thing->m_kind == kZmJsonKindDict);
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(thing));
}

// The parsed dictionary is freed when this returns, so what a test later reads from the block is
// what the block holds by itself. Calling it again on the same block is how the reconfiguration
// tests apply a second text.
void configure(LimitShareBlock& block, const char* sharesText)
{
    std::unique_ptr<ZmJsonDict> shares = parseDict(sharesText);
    block.InitShareBlock("render", shares.get());
}

// The name goes through FindOrCreateKey before the lookup, because the table is keyed by interned
// text. A missing share gives null, which the tests use to show that a share was dropped. Case
// matters here: "A" and "a" are different entries.
LmtShareParams* named(LimitShareBlock& block, const char* name)
{
    auto it = block.table.find(VrdCmd::FindOrCreateKey(std::string(name)));
    return it == block.table.end() ? nullptr : &it->second;
}

// The share a label names: "default" or a named share.
LmtShareParams* byName(LimitShareBlock& block, const char* name)
{
    // The default share is a member of the block and not an entry of the table, so it needs its
    // own branch.
    return strcmp(name, "default") == 0 ? &block.defaultShare : named(block, name);
}

// The fractions expected for one share after clamping and rescaling, which can differ from the
// numbers in the configuration text.
struct Fractions {
    const char* share;
    float nominal, reserve, cap;
};

// A nominal of -1 marks a share that has been given no value yet; PrepForReconfig puts the same
// value back into named shares. Zero could not serve as the mark, since it is a valid nominal.
TEST(LimitShareBlock, NewBlockHasOnlyTheDefaultShare)
{
    LimitShareBlock block;
    EXPECT_TRUE(block.table.empty());
    EXPECT_EQ(block.defaultShare.nominal, -1.0f);
    EXPECT_EQ(block.defaultShare.reserve, 0.0f);
    EXPECT_EQ(block.defaultShare.cap, 1.0f);
    EXPECT_EQ(block.defaultShare.holders, 0u);
    EXPECT_EQ(block.defaultShare.configured, 0u);
    EXPECT_EQ(block.defaultShare.subShares, nullptr);
}

TEST(LimitShareBlock, ConfigurationTextsToTables)
{
    struct Row {
        const char* name;
        const char* text;
        std::vector<Fractions> expect;  // every named share, then "default"
    } rows[] = {
        {"default takes the rest", R"({"a": {"nominal": 0.5}, "b": {"nominal": 0.3}})",
         {{"a", 0.5f, 0, 1}, {"b", 0.3f, 0, 1}, {"default", 0.2f, 0, 1}}},
        {"rescaled above one", R"({"a": {"nominal": 0.8, "reserve": 0.4}, "default": {"nominal": 0.6, "reserve": 0.2}})",
         {{"a", 0.5714f, 0.2857f, 1}, {"default", 0.4286f, 0.1429f, 1}}},
        {"reserve raises nominal", R"({"a": {"nominal": 0.2, "reserve": 0.4}})",
         {{"a", 0.4f, 0.4f, 1}, {"default", 0.6f, 0, 1}}},
        {"cap lowers nominal", R"({"a": {"nominal": 0.7, "cap": 0.5}})",
         {{"a", 0.5f, 0, 0.5f}, {"default", 0.5f, 0, 1}}},
        {"missing nominal", R"({"a": {"reserve": 0.1}})", {{"a", 0.1f, 0.1f, 1}, {"default", 0.9f, 0, 1}}},
        {"out of range", R"({"a": {"nominal": 1.5, "reserve": -1, "cap": -2}})",
         {{"a", 0, 0, 0}, {"default", 1, 0, 1}}},
        {"bad numbers fall back", R"({"a": {"nominal": "half", "cap": "all"}, "b": 5, "c": "x"})",
         {{"a", 0, 0, 1}, {"default", 1, 0, 1}}},
        {"named default", R"({"default": {"nominal": 0.25, "reserve": 0.1, "cap": 0.5}, "a": {"nominal": 0.5}})",
         {{"a", 0.5f, 0, 1}, {"default", 0.25f, 0.1f, 0.5f}}},
        {"full shares leave default none", R"({"a": {"nominal": 0.6}, "b": {"nominal": 0.4}})",
         {{"a", 0.6f, 0, 1}, {"b", 0.4f, 0, 1}, {"default", 0, 0, 1}}},
        {"empty shares", "{}", {{"default", 1, 0, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LimitShareBlock block;
        configure(block, r.text);
        // The row lists the default share as well, which is not in the table, hence the minus one.
        // This also catches entries that should make no share, such as "b": 5 and "c": "x" in the
        // bad numbers row.
        EXPECT_EQ(block.table.size(), r.expect.size() - 1);
        for (const Fractions& f : r.expect) {
            SCOPED_TRACE(f.share);
            LmtShareParams* share = byName(block, f.share);
            // A missing share ends the test here, before the pointer is used.
            ASSERT_NE(share, nullptr);
            // The expected values are rounded to four places, 0.5714 for 0.8 / 1.4, so an exact
            // comparison would fail.
            EXPECT_NEAR(share->nominal, f.nominal, 1e-3);
            EXPECT_NEAR(share->reserve, f.reserve, 1e-3);
            EXPECT_NEAR(share->cap, f.cap, 1e-3);
            EXPECT_EQ(share->holders, 0u);
            if (strcmp(f.share, "default") != 0) {
                EXPECT_EQ(share->configured, 1u);
            }
        }
    }
}

// Fractions in a nested block are balanced among themselves and not against the parent's nominal
// of 0.5: x and y ask for 0.7 each, the sum is 1.4, and each ends at 0.5.
TEST(LimitShareBlock, SubSharesAreConfiguredWithTheirOwnBalance)
{
    LimitShareBlock block;
    configure(block, R"({"a": {"nominal": 0.5, "Shares": {"x": {"nominal": 0.7}, "y": {"nominal": 0.7}}},
                         "b": {"nominal": 0.2, "Shares": {}}})");
    LmtShareParams* a = named(block, "a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->subShares, nullptr);
    EXPECT_NEAR(named(*a->subShares, "x")->nominal, 0.5, 1e-3);
    EXPECT_NEAR(named(*a->subShares, "y")->nominal, 0.5, 1e-3);
    // x and y together use the whole nested block, so nothing is left for its own default share.
    EXPECT_NEAR(a->subShares->defaultShare.nominal, 0.0, 1e-6);
    EXPECT_EQ(named(block, "b")->subShares, nullptr);  // an empty table makes no block
}

// Share a has its reserve cut from 1.2 to 1.0, and its nominal of 0.8 is then raised to meet that
// reserve. Share b has its nominal raised from 0 to its reserve of 0.1. The sum with the default's
// 0.6 is 1.7, which triggers the rescaling message.
TEST(LimitShareBlock, ClampsAndRescalingAreLogged)
{
    zmtest::ScratchDir dir("shares");
    const std::string logFile = dir.file("test.log");
    // The log level and the log file are process-wide, so the level is kept here to be put back
    // once the block has been configured.
    const int level = zmLogGetLogLevel();
    ASSERT_EQ(zmLogSetLogFile(logFile.c_str()), 0);
    zmLogSetLogLevel(kZmLogTrace);
    LimitShareBlock block;
    configure(block, R"({"a": {"nominal": 0.8, "reserve": 1.2}, "b": {"nominal": 0, "reserve": 0.1},
                         "default": {"nominal": 0.6}})");
    // Logging returns to stdout before the file is read and before any later check can end the
    // test, so the tests that follow do not write into the scratch file.
    zmLogSetLogFile("stdout");
    zmLogSetLogLevel(static_cast<ZmLogLevel>(level));
    const std::string log = zmtest::ScratchDir::read(logFile);
    for (const char* line : {
             "INFO   limit render, share a clamped reserve to 1.000\n",
             "INFO   limit render, share a clamped nominal to 1.000\n",
             "TRACE  limit render, share b clamped nominal to 0.100\n",
             "INFO   limit render total sharing nominal is greater than 1.0, rescaling all\n",
             "DEBUG  limit share render: ",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // 1.0 + 0.1 + 0.6 rescaled to 1.0
    EXPECT_NEAR(named(block, "a")->nominal, 1 / 1.7, 1e-3);
    // The reserve is divided by the same 1.7 as the nominal, about 0.059 for both, so b still has
    // a nominal equal to its reserve.
    EXPECT_NEAR(named(block, "b")->reserve, 0.1 / 1.7, 1e-3);
    EXPECT_NEAR(block.defaultShare.nominal, 0.6 / 1.7, 1e-3);
}

// A number of holders to set on a share before the test call, standing for slots already in use.
struct Holders {
    const char* share;
    unsigned count;
};

// The count tested is the share's holders plus the new slots, divided by the basis. With 4
// holders, 1 slot and a basis of 10 the usage is 0.5, which still passes a nominal of 0.5. Above
// nominal, the borrowing modes go on up to and including the cap: 8 of 10 passes a cap of 0.8 and
// 9 of 10 does not. Restore skips both limits but is still refused when the pool is full.
TEST(LimitShareBlock, ShareTest)
{
    // Share a may use 5 of 10 slots by right and borrow up to 8; the default share gets the
    // remaining 0.5.
    const char* borrowing = R"({"a": {"nominal": 0.5, "cap": 0.8}})";
    // The unused reserve of b takes 3 of 10 slots out of the pool. With 7 holders in a, one more
    // slot makes 8 + 3 = 11 and is refused; with 6 it makes 7 + 3 = 10 and fits. Once b has 4
    // holders, those count in place of its reserve.
    const char* reserved = R"({"a": {"nominal": 0.5}, "b": {"nominal": 0.3, "reserve": 0.3}})";
    // Without reserves only actual holders fill the pool: 5 in a and 5 in b leave no room for one
    // more. The default share gets 0.2, so its third slot of 10 is already borrowed.
    const char* plain = R"({"a": {"nominal": 0.5}, "b": {"nominal": 0.3}})";
    struct Row {
        const char* name;
        const char* config;
        std::vector<Holders> holders;
        const char* projects;
        int slots;
        // Values below one are raised to one, so a basis of 0 with one slot gives a usage of 1.0
        // and not a division by zero.
        int basis;
        LmtIncrMode mode;
        const char* label;  // expected share key; null when refused
        bool borrowed;
        // The whole trace line, or null where the row does not check it. A pool filled by holders
        // alone ends in "allUsed", and one filled only with the help of reserves ends in
        // "allUsed+reserve".
        const char* trace;
    } rows[] = {
        {"within nominal", borrowing, {{"a", 4}}, ",a,", 1, 10, LmtIncrNominal, ",a,", false,
         "limit: render share=a,  n=0.50  b=10 c=5 u=0.5000 -> nomPASS\n"},
        {"borrow above nominal", borrowing, {{"a", 5}}, ",a,", 1, 10, LmtIncrBorrow, ",a,", true,
         "limit: render share=a,  n=0.50  b=10 c=6 u=0.6000 -> nomfail\n"},
        {"defer-borrow borrows too", borrowing, {{"a", 5}}, ",a,", 1, 10, LmtIncrDeferBorrow, ",a,", true, nullptr},
        {"nominal mode refuses borrowing", borrowing, {{"a", 5}}, ",a,", 1, 10, LmtIncrNominal, nullptr, false, nullptr},
        {"restore counts above nominal", borrowing, {{"a", 5}}, ",a,", 1, 10, LmtIncrRestore, ",a,", false, nullptr},
        {"up to the cap", borrowing, {{"a", 7}}, ",a,", 1, 10, LmtIncrBorrow, ",a,", true, nullptr},
        {"above the cap: borrow", borrowing, {{"a", 8}}, ",a,", 1, 10, LmtIncrBorrow, nullptr, false, nullptr},
        {"above the cap: defer", borrowing, {{"a", 8}}, ",a,", 1, 10, LmtIncrDeferBorrow, nullptr, false, nullptr},
        {"above the cap: nominal", borrowing, {{"a", 8}}, ",a,", 1, 10, LmtIncrNominal, nullptr, false, nullptr},
        {"restore ignores the cap", borrowing, {{"a", 8}}, ",a,", 1, 10, LmtIncrRestore, ",a,", false, nullptr},
        {"slots weigh in the test", borrowing, {{"a", 4}}, ",a,", 2, 10, LmtIncrNominal, nullptr, false,
         "limit: render share=a,  n=0.50  b=10 c=6 u=0.6000 -> nomfail\n"},
        {"project matched ignoring case", borrowing, {}, ",A,", 1, 10, LmtIncrNominal, ",a,", false, nullptr},
        {"project among others", borrowing, {}, ",x,a,z,", 1, 10, LmtIncrNominal, ",a,", false, nullptr},
        {"name matched whole", R"({"ab": {"nominal": 0.5}})", {}, ",a,", 1, 10, LmtIncrNominal, ",default,", false, nullptr},
        {"no project goes to default", borrowing, {}, nullptr, 1, 10, LmtIncrNominal, ",default,", false,
         "limit: render share=default,  n=0.50  b=10 c=1 u=0.1000 -> nomPASS\n"},
        {"unmatched project goes to default", plain, {}, ",zzz,", 1, 10, LmtIncrBorrow, ",default,", false, nullptr},
        {"default borrows", plain, {{"default", 3}}, ",zzz,", 1, 10, LmtIncrBorrow, ",default,", true, nullptr},
        {"default refused in nominal mode", plain, {{"default", 3}}, ",zzz,", 1, 10, LmtIncrNominal, nullptr, false, nullptr},
        {"basis below one counts as one", borrowing, {}, ",a,", 1, 0, LmtIncrBorrow, nullptr, false,
         "limit: render share=a,  n=0.50  b=1 c=1 u=1.0000 -> nomfail\n"},
        {"reserve of another share fills the pool", reserved, {{"a", 7}}, ",a,", 1, 10, LmtIncrBorrow, nullptr, false,
         "limit: render share=a,  n=0.50  b=10 c=8 u=0.8000 -> allUsed+reserve\n"},
        {"pool exactly full fits", reserved, {{"a", 6}}, ",a,", 1, 10, LmtIncrBorrow, ",a,", true,
         "limit: render share=a,  n=0.50  b=10 c=7 u=0.7000 -> nomfail\n"},
        {"restore refused by the pool", reserved, {{"a", 7}}, ",a,", 1, 10, LmtIncrRestore, nullptr, false, nullptr},
        {"own reserve is not held against itself", reserved, {{"a", 7}}, ",b,", 1, 10, LmtIncrBorrow, ",b,", false,
         "limit: render share=b,  n=0.30  b=10 c=1 u=0.1000 -> nomPASS\n"},
        {"pool full of holders", reserved, {{"b", 3}, {"a", 7}}, ",b,", 1, 10, LmtIncrBorrow, nullptr, false,
         "limit: render share=b,  n=0.30  b=10 c=4 u=0.4000 -> allUsed\n"},
        {"share used above its reserve", reserved, {{"b", 4}, {"a", 5}}, ",a,", 1, 10, LmtIncrBorrow, ",a,", true, nullptr},
        {"pool full without reserves", plain, {{"a", 5}, {"b", 5}}, ",a,", 1, 10, LmtIncrBorrow, nullptr, false,
         "limit: render share=a,  n=0.50  b=10 c=6 u=0.6000 -> allUsed\n"},
        {"default holders outside the pool", plain, {{"default", 9}, {"a", 4}}, ",a,", 1, 10, LmtIncrNominal, ",a,", false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LimitShareBlock block;
        configure(block, r.config);
        // Holders are written straight into the shares, so a row can start above a nominal or a
        // cap without passing through the test call.
        for (const Holders& h : r.holders) byName(block, h.share)->holders = h.count;
        // Starts as the opposite of the expected value, so a granted row passes only if the call
        // writes the flag. Refused rows do not check it.
        bool borrowed = !r.borrowed;
        // A refusal has to overwrite this with null; leaving it alone would fail the check below.
        const char* key = "unset";
        std::string trace;
        LmtShareParams* share = block.TestSharing("render", r.projects, r.slots, r.basis, r.mode,
                                                  borrowed, &key, &trace);
        if (r.label == nullptr) {
            EXPECT_EQ(share, nullptr);
            EXPECT_EQ(key, nullptr);
        } else {
            EXPECT_EQ(key, VrdCmd::FindOrCreateKey(std::string(r.label)));  // interned
            // The label is the share name between two commas, so the name starts at offset 1 and
            // is two characters shorter: ",a," gives "a".
            const std::string shareName(r.label + 1, strlen(r.label) - 2);  // inside the commas
            EXPECT_EQ(share, byName(block, shareName.c_str()));
            EXPECT_EQ(borrowed, r.borrowed);
        }
        if (r.trace != nullptr) {
            EXPECT_EQ(trace, r.trace);
        }
        // The test itself counts nothing.
        unsigned total = block.defaultShare.holders;
        // Holders are summed over the whole block, so a count added to the wrong share would show
        // up as well. Adding to holders is left to the caller after a grant.
        for (auto& entry : block.table) total += entry.second.holders;
        unsigned preset = 0;
        for (const Holders& h : r.holders) preset += h.count;
        EXPECT_EQ(total, preset);
    }
}

TEST(LimitShareBlock, TwoSharedProjectsCountInTheFirstInTableOrder)
{
    LimitShareBlock block;
    configure(block, R"({"a": {"nominal": 0.4}, "b": {"nominal": 0.4}})");
    // The first share is read from the table itself, so the test does not depend on which of the
    // two names sorts first.
    const char* first = block.table.begin()->first;
    bool borrowed = false;
    const char* key = nullptr;
    LmtShareParams* share = block.TestSharing("render", ",a,b,", 1, 10, LmtIncrBorrow, borrowed, &key);
    EXPECT_EQ(share, &block.table.begin()->second);
    EXPECT_EQ(key, VrdCmd::FindOrCreateKey("," + std::string(first) + ","));
    // Without outputs the test still works.
    EXPECT_EQ(block.TestSharing("render", ",b,a,", 1, 10, LmtIncrBorrow, borrowed), share);
}

TEST(LimitShareBlock, ReleaseUndoesTheShareCounted)
{
    LimitShareBlock block;
    // "A" and "a" are two shares; a project text "a" names either, a label only one.
    configure(block, R"({"A": {"nominal": 0.3}, "a": {"nominal": 0.3}, "b": {"nominal": 0.3}})");
    bool borrowed = false;
    const char* key = nullptr;
    LmtShareParams* counted = block.TestSharing("render", ",a,", 1, 10, LmtIncrBorrow, borrowed, &key);
    ASSERT_NE(counted, nullptr);
    // Either share may have been picked, because the project match ignores case. The one not
    // picked serves as the control.
    LmtShareParams* other = counted == named(block, "a") ? named(block, "A") : named(block, "a");
    // The test call counts nothing, so the slot is added by hand, as a caller would do after a
    // grant.
    counted->holders = counted->holders + 1;
    // One holder on the twin share reveals a release that matched the label without regard to case
    // and took the wrong one.
    other->holders = 1;
    block.DecrShareFromBlock(key);
    EXPECT_EQ(counted->holders, 0u);
    EXPECT_EQ(other->holders, 1u);

    struct Row {
        const char* name;
        const char* text;
        const char* released;
    } rows[] = {
        {"exact label", ",b,", "b"},
        {"project text", ",b,c,", "b"},
        {"project text ignoring case", ",B,", "b"},
        {"default label", ",default,", "default"},
        {"null text", nullptr, "default"},
        {"no matching share", ",zzz,", "default"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LmtShareParams* share = byName(block, r.released);
        // Two holders and three releases take the count through 1 and 0 and then try to go below.
        // Since the count is unsigned, a missing floor would wrap to a huge number and not to -1.
        share->holders = 2;
        block.DecrShareFromBlock(r.text);
        EXPECT_EQ(share->holders, 1u);
        block.DecrShareFromBlock(r.text);
        block.DecrShareFromBlock(r.text);  // never below 0
        EXPECT_EQ(share->holders, 0u);
    }
    EXPECT_EQ(other->holders, 1u);
}

// The order for a live block is PrepForReconfig, then the new configuration, then TidyAfterConfig.
// The first step unmarks the named shares, the second marks those in the new text, and the last
// removes unmarked shares that have no holders.
TEST(LimitShareBlock, ReconfigurationKeepsHolders)
{
    LimitShareBlock block;
    configure(block, R"({"a": {"nominal": 0.5, "Shares": {"x": {"nominal": 0.5}}}, "b": {"nominal": 0.3},
                         "default": {"nominal": 0.2}})");
    named(block, "a")->holders = 3;

    // A new configuration that drops "a" and the sub-shares.
    block.PrepForReconfig();
    // The share stays in the table at this point, unmarked and without a nominal, so its holder
    // count survives until the tidy step decides on it.
    EXPECT_EQ(named(block, "a")->configured, 0u);
    EXPECT_EQ(named(block, "a")->nominal, -1.0f);
    EXPECT_NEAR(block.defaultShare.nominal, 0.2, 1e-6);  // kept until configured again
    configure(block, R"({"b": {"nominal": 0.3}, "c": {"nominal": 0.1}})");
    EXPECT_TRUE(block.TidyAfterConfig());
    ASSERT_NE(named(block, "a"), nullptr);  // still held
    EXPECT_EQ(named(block, "a")->holders, 3u);
    EXPECT_EQ(named(block, "a")->subShares, nullptr);
    EXPECT_EQ(named(block, "b")->configured, 1u);
    // Only the configured shares are taken off the whole: 1 - 0.3 - 0.1 = 0.6. The old 0.5 of "a"
    // no longer counts.
    EXPECT_NEAR(block.defaultShare.nominal, 0.6, 1e-3);

    // Its holders now count as the default share's: a project of "a" lands in default.
    std::string trace;
    bool borrowed = false;
    const char* key = nullptr;
    EXPECT_EQ(block.TestSharing("render", ",a,", 1, 10, LmtIncrBorrow, borrowed, &key, &trace),
              &block.defaultShare);
    EXPECT_EQ(key, VrdCmd::FindOrCreateKey(std::string(",default,")));
    // The count c=1 is the default share's own, but the usage also includes the three holders left
    // in "a": (1 + 3) / 10 = 0.4.
    EXPECT_EQ(trace, "limit: render share=default,  n=0.60  b=10 c=1 u=0.4000 -> nomPASS\n");

    // Releasing "a" by its label empties it; the next reconfiguration removes it.
    for (int i = 0; i < 3; ++i) block.DecrShareFromBlock(",a,");
    EXPECT_EQ(named(block, "a")->holders, 0u);
    block.PrepForReconfig();
    configure(block, R"({"b": {"nominal": 0.3}})");
    EXPECT_TRUE(block.TidyAfterConfig());
    EXPECT_EQ(named(block, "a"), nullptr);
    // Nobody held "c", so a single reconfiguration without it is enough to remove it.
    EXPECT_EQ(named(block, "c"), nullptr);
    EXPECT_EQ(block.table.size(), 1u);

    // A configuration without shares leaves the block empty.
    block.PrepForReconfig();
    // No configuration is applied between the two calls, so "b" stays unmarked, has no holders and
    // is removed. The false result tells the caller that no shares remain.
    EXPECT_FALSE(block.TidyAfterConfig());
    EXPECT_TRUE(block.table.empty());
}

TEST(LimitShareBlock, ReconfigurationOfSubShares)
{
    LimitShareBlock block;
    const char* text = R"({"a": {"nominal": 0.5, "Shares": {"x": {"nominal": 0.5}, "y": {"nominal": 0.2}}}})";
    configure(block, text);
    // Both this call and the tidy below are made on the outer block only. They have to reach the
    // nested block too, or "x" would still be in it afterwards.
    block.PrepForReconfig();
    configure(block, R"({"a": {"nominal": 0.5, "Shares": {"y": {"nominal": 0.4}}}})");
    EXPECT_TRUE(block.TidyAfterConfig());
    LimitShareBlock* sub = named(block, "a")->subShares.get();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(named(*sub, "x"), nullptr);
    ASSERT_NE(named(*sub, "y"), nullptr);
    EXPECT_NEAR(named(*sub, "y")->nominal, 0.4, 1e-3);
    // The nested default is worked out again from the new text as 1 - 0.4, with nothing left over
    // from the old nominals of x and y.
    EXPECT_NEAR(sub->defaultShare.nominal, 0.6, 1e-3);
}

}  // namespace
