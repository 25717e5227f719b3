// Task-count summaries: the entry text, change counting, merging into a copy and the end of a
// round with its emptying rule.
#include <gtest/gtest.h>

#include <string>

#include "users/VrdTCSummary.h"

namespace {

// A summary with `changed` marked and `unchanged` unmarked entries (job ids from 1).
VrdTCSummary summaryOf(int changed, int unchanged)
{
    VrdTCSummary summary;
    for (int i = 1; i <= unchanged; ++i)
        summary.WriteEntry(std::to_string(i).c_str(), 1, 0, 1, 0, 0.0, 0.0);
    summary.EndRound();
    for (int i = unchanged + 1; i <= unchanged + changed; ++i)
        summary.WriteEntry(std::to_string(i).c_str(), 1, 0, 1, 0, 0.0, 0.0);
    return summary;
}

TEST(VrdTCSummary, EntryTextAndChangeCount)
{
    VrdTCSummary summary;
    summary.WriteEntry("42", 10, 2, 7, 1, 1700000000.25, 12.5);
    summary.WriteEntry("42", 10, 1, 8, 1, 1700000001.0, 13.0);  // still marked: counted once
    summary.WriteEntry("007", 3, 0, 3, 0, 0.0, 0.0);
    ASSERT_EQ(summary.Entries().size(), 2u);
    EXPECT_EQ(summary.ChangeCount(), 2u);
    EXPECT_STREQ(summary.Entries().at(42).text, "[42,10,1,8,1,1700000001.000,13.000]");
    EXPECT_STREQ(summary.Entries().at(7).text, "[007,3,0,3,0,0.000,0.000]");

    // An entry too long for its buffer is cut to 63 characters.
    summary.WriteEntry("99", 2000000000, 2000000000, 2000000000, 2000000000, 1e15, 1e15);
    std::string cut = summary.Entries().at(99).text;
    EXPECT_EQ(cut.size(), 63u);
    EXPECT_EQ(cut.rfind("[99,2000000000,2000000000,2000000000,2000000000,", 0), 0u);

    // After distribution a rewrite counts again.
    std::string out;
    summary.TakeChanged(out);
    EXPECT_EQ(out, "[007,3,0,3,0,0.000,0.000],[42,10,1,8,1,1700000001.000,13.000]," + cut);
    EXPECT_EQ(summary.ChangeCount(), 0u);
    summary.WriteEntry("42", 10, 0, 10, 0, 0.0, 0.0);
    EXPECT_EQ(summary.ChangeCount(), 1u);
}

TEST(VrdTCSummary, RoundEndEmptiesWhenStaleEntriesDominate)
{
    struct Case {
        const char* name;
        int changed;
        int unchanged;
        bool emptied;
    } cases[] = {
        {"fewer changed than unchanged", 1, 2, true},
        {"as many changed as unchanged", 2, 2, false},
        {"only changed", 3, 0, false},
        {"1000 unchanged, more changed", 1001, 1000, false},
        {"1001 unchanged, more changed", 1002, 1001, true},
    };
    for (const Case& c : cases) {
        VrdTCSummary summary = summaryOf(c.changed, c.unchanged);
        summary.EndRound();
        EXPECT_EQ(summary.Empty(), c.emptied) << c.name;
        EXPECT_EQ(summary.ChangeCount(), 0u) << c.name;
        for (const auto& [id, entry] : summary.Entries()) EXPECT_FALSE(entry.IsMarked()) << c.name;
    }
}

TEST(VrdTCSummary, MergeIntoCopy)
{
    VrdTCSummary source = summaryOf(2, 3);  // 1..3 unmarked, 4 and 5 marked

    // An empty copy takes every entry, marked or not, and the change count.
    VrdTCSummary copy;
    copy.MergeFrom(source);
    EXPECT_EQ(copy.Entries().size(), 5u);
    EXPECT_EQ(copy.ChangeCount(), 2u);

    // A filled copy takes only marked entries; one still marked here is not counted again.
    copy.EndRound();  // 2 changed < 3 unchanged: emptied
    ASSERT_TRUE(copy.Empty());
    copy.WriteEntry("4", 9, 9, 0, 0, 0.0, 0.0);  // marked, counts 1
    copy.WriteEntry("8", 1, 1, 0, 0, 0.0, 0.0);  // marked, counts 2
    copy.MergeFrom(source);
    EXPECT_EQ(copy.Entries().size(), 3u);  // 4, 5, 8: no unmarked entries taken
    EXPECT_EQ(copy.ChangeCount(), 3u);     // only 5 was new
    EXPECT_STREQ(copy.Entries().at(4).text, source.Entries().at(4).text);

    // Nothing to take: merging itself, an empty summary or one without changes.
    uint64_t before = copy.ChangeCount();
    copy.MergeFrom(copy);
    copy.MergeFrom(VrdTCSummary());
    VrdTCSummary quiet = summaryOf(0, 2);
    copy.MergeFrom(quiet);
    EXPECT_EQ(copy.ChangeCount(), before);
    EXPECT_EQ(copy.Entries().size(), 3u);
}

}  // namespace
