// Dispatch tiers from the "DispatchTiers"/"JobSchedulingMode" texts, their listing, expiry
// and pause, and the queue order of jobs under every scheduling mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/ZmDispatchTierList.h"
#include "queue/VrdQueueEditor.h"
#include "support/JobModelHarness.h"

namespace {

// The string starts empty, so the result is the same whether the callee assigns to it or appends.
std::string listing(ZmDispatchTierList& tiers)
{
    std::string out;
    tiers.enumerateTiersAsList(out);
    return out;
}

// Spells one listing row as expected text, compared byte for byte. The priority is passed as text
// and needs its three decimals, as in "80.000", and the name must already be escaped: the tier q"t
// is passed as q\"t with its backslash.
std::string entry(const char* name, const char* priority, int paused, const char* mode,
                  int configItem)
{
    return std::string("  {\"name\": \"") + name + "\", \"priority\": " + priority +
           ", \"paused\": " + std::to_string(paused) + ", \"scheduling\": \"" + mode +
           "\", \"configItem\": " + std::to_string(configItem) + " }";
}

// Wraps the rows as the listing does. Two rows come out as "[", newline, row, comma, newline, row,
// newline, " ]"; with no rows the brackets hold a single space, which is what the empty-object
// case expects.
std::string tiersOf(const std::vector<std::string>& entries)
{
    std::string out = "{\n \"tiers\": [";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? ",\n" : "\n") + entries[i];
    if (!entries.empty()) out += "\n";
    return out + " ]\n}\n";
}

// The default tier has no mode here, so it takes the one passed beside this text. It is written
// first but has the middle priority, so a listing sorted by descending priority gives rush,
// default, bulk.
const char kExample[] =
    "{\"default\": {\"priority\": 50}, \"rush\": {\"priority\": 80, \"scheduling\": "
    "\"P+ATCL+RR\"}, \"bulk\": {\"priority\": 10, \"scheduling\": \"USHARE\"}}";

// ConfigureTiers uses both strings as input and output: the tier text is replaced by the resulting
// listing, and the mode text by the long name of the default tier's mode. After a failure the
// listing still replaces the tier text, while the mode text stays as passed.
TEST(DispatchTierConfig, TextsToTiers)
{
    struct Case {
        const char* name;
        // This and the mode below are the two inputs; listing and modeOut are what the same two
        // strings hold after the call.
        const char* tiers;
        const char* mode;
        bool ok;
        // Expired tiers are left out of this text, so an empty object gives an empty list although
        // the default tier still exists.
        std::string listing;
        // Follows the default tier, not the text passed in. With just rush configured and P+RR
        // passed, rush gets P+RR, but the expired default keeps its P+FIFO and that is what comes
        // back.
        const char* modeOut;
    } cases[] = {
        {"the example", kExample, "P+FIFO", true,
         tiersOf({entry("rush", "80.000", 0, "P+ATCL+RR", 1),
                  entry("default", "50.000", 0, "P+FIFO", 1),
                  entry("bulk", "10.000", 0, "USHARE", 1)}),
         "P+FIFO (Priority + First In First Out)"},
        {"no default: it expires and keeps its mode", "{\"rush\": {\"priority\": 80}}", "P+RR", true,
         tiersOf({entry("rush", "80.000", 0, "P+RR", 1)}), "P+FIFO (Priority + First In First Out)"},
        {"default without its own mode takes JobSchedulingMode", "{\"default\": {}}", "P+ATCL",
         true, tiersOf({entry("default", "50.000", 0, "P+ATCL", 1)}),
         "P+ATCL (Priority + Active Task Count Leveling)"},
        {"default's own mode wins", "{\"default\": {\"scheduling\": \"P+CHKPT\"}}", "P+RR", true,
         tiersOf({entry("default", "50.000", 0, "P+CHKPT", 1)}),
         "P+CHKPT (Priority + Checkpoint Yielding)"},
        {"unknown mode names count as P+FIFO",
         "{\"default\": {}, \"a\": {\"scheduling\": \"FAST\", \"priority\": 70}}", "NOPE", true,
         tiersOf({entry("a", "70.000", 0, "P+FIFO", 1), entry("default", "50.000", 0, "P+FIFO", 1)}),
         "P+FIFO (Priority + First In First Out)"},
        {"wrong member types fall back, non-objects are ignored",
         "{\"default\": {}, \"a\": {\"priority\": \"9\", \"scheduling\": 3}, \"b\": 7}", "USHARE",
         true,
         tiersOf({entry("default", "50.000", 0, "USHARE", 1), entry("a", "50.000", 0, "USHARE", 1)}),
         "USHARE (Priority-Weighted Farm Percentage by Owner)"},
        {"equal priorities keep list order",
         "{\"default\": {}, \"z\": {\"priority\": 50}, \"a\": {\"priority\": 50}}", "P+FIFO", true,
         tiersOf({entry("default", "50.000", 0, "P+FIFO", 1), entry("a", "50.000", 0, "P+FIFO", 1),
                  entry("z", "50.000", 0, "P+FIFO", 1)}),
         "P+FIFO (Priority + First In First Out)"},
        {"tier names are escaped", "{\"default\": {}, \"q\\\"t\": {\"priority\": 60.5}}", "P+FIFO",
         true,
         tiersOf({entry("q\\\"t", "60.500", 0, "P+FIFO", 1),
                  entry("default", "50.000", 0, "P+FIFO", 1)}),
         "P+FIFO (Priority + First In First Out)"},
        {"not JSON leaves the tiers and the mode text", "{oops", "P+RR", false,
         tiersOf({entry("default", "50.000", 0, "P+FIFO", 1)}), "P+RR"},
        {"an empty text is not JSON either", "", "P+RR", false,
         tiersOf({entry("default", "50.000", 0, "P+FIFO", 1)}), "P+RR"},
        {"an empty object expires every tier", "{}", "P+FIFO", true, tiersOf({}),
         "P+FIFO (Priority + First In First Out)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each case holds just the built-in default tier, priority 50 and P+FIFO,
        // as the two failing cases show. A shared list would carry expired tiers from one case
        // into the next.
        ZmDispatchTierList tiers;
        std::string text = c.tiers;
        std::string mode = c.mode;
        // Zero means success; both strings are checked below whichever way this goes.
        EXPECT_EQ(tiers.ConfigureTiers(text, mode) == 0, c.ok);
        EXPECT_EQ(text, c.listing);
        EXPECT_EQ(mode, c.modeOut);
    }
}

// Runs two configurations on one list. A tier missing from the second is marked expired and takes
// over the default tier's values, but its object stays, so pointers to it remain good.
TEST(DispatchTierConfig, ExpiredTiersRevertAndReturn)
{
    ZmDispatchTierList tiers;
    std::string text = kExample;
    std::string mode = "P+FIFO";
    ASSERT_EQ(tiers.ConfigureTiers(text, mode), 0);

    // Leaves out rush and bulk. The default's new 40 and P+RR differ from rush's old 80 and
    // P+ATCL+RR, so the checks below can tell inherited values from kept ones.
    text = "{\"default\": {\"priority\": 40, \"scheduling\": \"P+RR\"}}";
    // Has to be set again, because the first call overwrote it with the long mode name.
    mode = "P+FIFO";
    ASSERT_EQ(tiers.ConfigureTiers(text, mode), 0);
    EXPECT_EQ(text, tiersOf({entry("default", "40.000", 0, "P+RR", 1)}));
    // Lookup by name still finds an expired tier, although the listing checked just above no
    // longer shows it.
    ZmDispatchTier* rush = tiers.FindTierByName("rush");
    ASSERT_NE(rush, nullptr);
    EXPECT_TRUE(rush->expired);
    EXPECT_EQ(rush->priority, 40.0f);
    EXPECT_EQ(rush->mode, SortPRoundRobin);

    // A job naming an expired tier brings it back as it is, not as a configured item.
    EXPECT_EQ(tiers.FindOrCreateTier("rush", SortUnset, nullptr, false), rush);
    // The flag is cleared on the same object, which keeps the 40 and P+RR it took on expiry. The
    // listing below therefore shows rush with configItem 0, while default still has 1 and the
    // expired bulk is absent.
    EXPECT_FALSE(rush->expired);
    // Names match case-sensitively: a new tier with the default tier's priority and mode.
    ZmDispatchTier* other = tiers.FindOrCreateTier("Rush", SortUnset, nullptr, false);
    EXPECT_NE(other, rush);
    // The note is made from the tier's own name at creation, with its case kept.
    EXPECT_EQ(other->pauseNote, "admin paused job tier: Rush");
    // Equal priorities keep the order of the last listing.
    EXPECT_EQ(listing(tiers), tiersOf({entry("rush", "40.000", 0, "P+RR", 0),
                                       entry("default", "40.000", 0, "P+RR", 1),
                                       entry("Rush", "40.000", 0, "P+RR", 0)}));
    // A null or empty name gives the default tier, so a job without a tier name still gets one.
    // FindTierByName answers null to the same two inputs, so its callers must check the result.
    EXPECT_EQ(tiers.FindOrCreateTier(nullptr, SortUnset, nullptr, false), tiers.defaultTier);
    EXPECT_EQ(tiers.FindOrCreateTier("", SortUnset, nullptr, false), tiers.defaultTier);
    EXPECT_EQ(tiers.FindTierByName(""), nullptr);
    EXPECT_EQ(tiers.FindTierByName(nullptr), nullptr);
}

// Ties the enum values to the mode texts in both directions: text to value through
// resolveJobSortMode, and value to text through a tier's mode name.
TEST(DispatchTierConfig, ModeTable)
{
    // Indexed by enum value. A mode added before SortUnset needs its text at the same position
    // here, or the loop would pair names with the wrong values or run past the array.
    const char* names[] = {"P+FIFO", "P+RR", "P+ATCL", "P+ATCL+RR", "P+CHKPT", "USHARE"};
    for (int m = SortPFifo; m < SortUnset; ++m) {
        SCOPED_TRACE(names[m]);
        EXPECT_EQ(ZmDispatchTierList::resolveJobSortMode(names[m]), m);
        ZmDispatchTier tier("t", 1.0f, static_cast<ZmJobSortMode>(m), false);
        EXPECT_STREQ(tier.GetTierSortModeName(), names[m]);
    }
    // The match is case-sensitive: "p+rr" is an unknown name and falls back to P+FIFO instead of
    // giving P+RR.
    EXPECT_EQ(ZmDispatchTierList::resolveJobSortMode("p+rr"), SortPFifo);
    // The table has a row for SortUnset as well, but with a null name, so its name cannot be
    // printed or compared like the others.
    EXPECT_EQ(kZmJobSortModes[SortUnset].name, nullptr);
}

// The editor's tier listing and one tier's pause mark, read under the job-set lock as the
// engine reads them.
std::string editorListing(VrdQueueEditor& editor)
{
    // The string is built before the lock is released at return, so the caller compares a finished
    // copy without holding the lock.
    JxScopedLock hold(editor.jobSetLock);
    return listing(editor.tierList);
}

bool tierPaused(VrdQueueEditor& editor, const char* name)
{
    JxScopedLock hold(editor.jobSetLock);
    // The lookup result is used unchecked, so the name must belong to a tier in the list. An
    // expired tier such as "old" qualifies.
    return editor.tierList.FindTierByName(name)->paused;
}

TEST(DispatchTierPause, PauseResumeAndUnknown)
{
    // The same editor serves the queue order tests too, so tiers and pause marks left here would
    // be seen there.
    VrdQueueEditor& editor = zmtest::QueueEditor();
    // Kept apart from text because each ApplyNewJobSortingMode call may overwrite its arguments;
    // it is copied in again for every later use.
    const char kTwoTiers[] = "{\"default\": {}, \"rush\": {\"priority\": 80}}";
    // The first configuration creates "old" and the second leaves it out. That is how the test
    // gets a tier which exists but has expired.
    std::string text = "{\"default\": {}, \"rush\": {\"priority\": 80}, \"old\": {\"priority\": 5}}";
    std::string mode = "P+FIFO";
    editor.ApplyNewJobSortingMode(text, mode);
    text = kTwoTiers;
    mode = "P+FIFO";
    editor.ApplyNewJobSortingMode(text, mode);

    editor.TierPauseMode("rush", 1);
    EXPECT_EQ(editorListing(editor), tiersOf({entry("rush", "80.000", 1, "P+FIFO", 1),
                                              entry("default", "50.000", 0, "P+FIFO", 1)}));
    // The expired tier follows the default tier's pause.
    editor.TierPauseMode("default", 1);
    EXPECT_TRUE(tierPaused(editor, "old"));
    editor.TierPauseMode("default", 0);
    EXPECT_FALSE(tierPaused(editor, "old"));
    // Comparing the whole listing shows that an unknown or null name neither creates a tier nor
    // changes the pause of a listed one.
    const std::string before = editorListing(editor);
    editor.TierPauseMode("nosuch", 1);
    editor.TierPauseMode(nullptr, 1);
    EXPECT_EQ(editorListing(editor), before);
    editor.TierPauseMode("rush", 0);
    EXPECT_FALSE(tierPaused(editor, "rush"));
    // A reconfiguration keeps the pause of a tier it names.
    editor.TierPauseMode("rush", 1);
    text = kTwoTiers;
    mode = "P+FIFO";
    editor.ApplyNewJobSortingMode(text, mode);
    EXPECT_TRUE(tierPaused(editor, "rush"));
    // Lifts the pause again, since the editor outlives this test.
    editor.TierPauseMode("rush", 0);
}

// ---- queue order ----

struct JobSpec {
    unsigned long long jid;
    const char* tier;
    float priority;
    // Lower goes first once priority and the mode's own measure are equal; with equal values here
    // the lower jid decides.
    unsigned long long pil;
    // The number of entries makeJob puts into assignedCmds, which P+ATCL and P+ATCL+RR compare.
    int assigned;
    // Zero means never assigned, and sorts before every real time.
    double lastAssign;
    double lastResume;
};

// Identity and tier go in through the job record; the scheduling state is then set on the finished
// job. The tier is found by name, so it must be configured before the job is built.
std::unique_ptr<VrdJob> makeJob(const JobSpec& s)
{
    char record[256];
    // Nine significant digits are enough to restore any float, which keeps 5.0000005f apart from
    // 5. The tier name goes in unescaped, so it must hold no quote or backslash, and a record over
    // 255 characters would be cut off.
    snprintf(record, sizeof record, "{\"jid\": %llu, \"pil\": %llu, \"priority\": %.9g, \"tier\": \"%s\"}",
             s.jid, s.pil, static_cast<double>(s.priority), s.tier);
    auto job = zmtest::BuildJob(record, "{}", "[]", 0);
    job->priority = s.priority;
    // Null entries under the keys 1 to assigned are placeholders: they count as assigned commands
    // without any command behind them. sortedJids and the random test remove them before the jobs
    // are destroyed.
    for (int i = 0; i < s.assigned; ++i) job->assignedCmds[i + 1] = nullptr;
    job->lastAssignTime = s.lastAssign;
    job->lastResumeTime = s.lastResume;
    return job;
}

// Inserts the jobs in the order given and reads the set front to back. If two jobs compared as
// equal, one jid would be missing from the result.
std::vector<unsigned long long> sortedJids(const std::vector<JobSpec>& specs)
{
    std::vector<std::unique_ptr<VrdJob>> jobs;
    // Holds plain pointers; the vector above owns the jobs. Being declared later, the set is
    // destroyed first.
    VrdJobSet set;
    for (const JobSpec& s : specs) {
        jobs.push_back(makeJob(s));
        set.insert(jobs.back().get());
    }
    std::vector<unsigned long long> order;
    for (VrdJob* job : set) order.push_back(job->jid);
    // The number of assigned commands is a sort key in some modes, so the placeholders go after
    // the walk, when the set is no longer searched.
    for (auto& job : jobs) job->assignedCmds.clear();
    return order;
}

class QueueOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Priorities 20 to 25 give each mode a tier of its own. eqA and eqB share a priority but
        // not a mode, sameA and sameB share both, and the last three straddle the 1e-6 tolerance:
        // 1.0000005 is within it of 1.0, 1.00001 is not.
        std::string text =
            "{\"default\": {}, \"fifo\": {\"priority\": 20, \"scheduling\": \"P+FIFO\"}, "
            "\"rr\": {\"priority\": 21, \"scheduling\": \"P+RR\"}, "
            "\"atcl\": {\"priority\": 22, \"scheduling\": \"P+ATCL\"}, "
            "\"atclrr\": {\"priority\": 23, \"scheduling\": \"P+ATCL+RR\"}, "
            "\"chkpt\": {\"priority\": 24, \"scheduling\": \"P+CHKPT\"}, "
            "\"ushare\": {\"priority\": 25, \"scheduling\": \"USHARE\"}, "
            "\"eqA\": {\"priority\": 30, \"scheduling\": \"P+FIFO\"}, "
            "\"eqB\": {\"priority\": 30, \"scheduling\": \"P+RR\"}, "
            "\"sameA\": {\"priority\": 31, \"scheduling\": \"P+FIFO\"}, "
            "\"sameB\": {\"priority\": 31, \"scheduling\": \"P+FIFO\"}, "
            "\"one\": {\"priority\": 1.0, \"scheduling\": \"P+FIFO\"}, "
            "\"nearOne\": {\"priority\": 1.0000005, \"scheduling\": \"P+FIFO\"}, "
            "\"farOne\": {\"priority\": 1.00001, \"scheduling\": \"P+FIFO\"}}";
        std::string mode = "P+FIFO";
        // Runs before each test of the fixture, so the priorities changed by
        // ResortAfterReconfiguration do not reach another test.
        zmtest::QueueEditor().ApplyNewJobSortingMode(text, mode);
    }
};

TEST_F(QueueOrder, EveryModeAndTier)
{
    struct Case {
        const char* name;
        std::vector<JobSpec> jobs;
        // Expected jids from the front of the queue. For eqA and eqB this is 4, 2, 1, 3: the eqA
        // jobs come first by priority 2 and 1, then the eqB jobs by 9 and 1, though job 1 has the
        // highest job priority of all.
        std::vector<unsigned long long> order;
    } cases[] = {
        {"P+FIFO: priority, then pil; priorities within 1e-6 are equal",
         {{1, "fifo", 5, 30, 0, 0, 0}, {2, "fifo", 9, 40, 0, 0, 0}, {3, "fifo", 5, 10, 0, 0, 0},
          {4, "fifo", 5.0000005f, 20, 3, 9, 9}},
         {2, 3, 4, 1}},
        {"P+FIFO: equal pil falls to the job id",
         {{7, "fifo", 5, 1, 0, 0, 0}, {3, "fifo", 5, 1, 0, 0, 0}}, {3, 7}},
        {"P+RR: the one assigned longest ago first, never assigned before all",
         {{1, "rr", 5, 1, 0, 300, 0}, {2, "rr", 5, 2, 0, 0, 0}, {3, "rr", 5, 3, 0, 100, 0},
          {4, "rr", 9, 4, 0, 999, 0}},
         {4, 2, 3, 1}},
        {"P+ATCL: fewer assigned first, times ignored",
         {{1, "atcl", 5, 1, 2, 0, 0}, {2, "atcl", 5, 2, 0, 500, 0}, {3, "atcl", 5, 3, 1, 0, 0},
          {4, "atcl", 5, 4, 0, 1, 0}},
         {2, 4, 3, 1}},
        {"P+ATCL+RR: fewer assigned, then assigned longest ago",
         {{1, "atclrr", 5, 1, 1, 50, 0}, {2, "atclrr", 5, 2, 0, 200, 0},
          {3, "atclrr", 5, 3, 0, 100, 0}, {4, "atclrr", 5, 4, 1, 10, 0}},
         {3, 2, 4, 1}},
        {"P+CHKPT: resumed longest ago first, assignment times ignored",
         {{1, "chkpt", 5, 1, 0, 0, 500}, {2, "chkpt", 5, 2, 0, 900, 0}, {3, "chkpt", 5, 3, 0, 0, 100}},
         {2, 3, 1}},
        {"USHARE: job priority is ignored",
         {{1, "ushare", 900, 5, 0, 0, 0}, {2, "ushare", 1, 3, 0, 0, 0}}, {2, 1}},
        {"tier priority before job priority",
         {{1, "fifo", 100, 1, 0, 0, 0}, {2, "ushare", 1, 2, 0, 0, 0}, {3, "default", 1, 3, 0, 0, 0}},
         {3, 2, 1}},
        {"equal tier priority, different modes: the tier named first goes first",
         {{1, "eqB", 9, 1, 0, 0, 0}, {2, "eqA", 1, 9, 0, 0, 0}, {3, "eqB", 1, 0, 0, 0, 0},
          {4, "eqA", 2, 5, 0, 0, 0}},
         {4, 2, 1, 3}},
        {"equal tier priority, same mode: jobs interleave",
         {{1, "sameA", 5, 3, 0, 0, 0}, {2, "sameB", 5, 2, 0, 0, 0}, {3, "sameA", 5, 1, 0, 0, 0},
          {4, "sameB", 6, 9, 0, 0, 0}},
         {4, 3, 2, 1}},
        {"tier priorities 1.0000005 and 1.0 are equal, 1.00001 is above",
         {{1, "one", 5, 3, 0, 0, 0}, {2, "nearOne", 5, 2, 0, 0, 0}, {3, "farOne", 5, 9, 0, 0, 0}},
         {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sortedJids(c.jobs), c.order);
    }
}

// Checks that the job comparison is a strict total order, which an ordered set needs to find and
// keep its elements. The fixed cases above cover one rule at a time; here the rules meet in random
// mixtures.
TEST_F(QueueOrder, StrictTotalOrderOverRandomJobs)
{
    // Tier sets whose equal priorities cannot form a cycle through the tier-name rule.
    const char* tierNames[] = {"fifo", "rr", "atcl", "atclrr", "chkpt", "ushare", "eqA", "eqB",
                               "sameA", "sameB", "one", "nearOne", "farOne", "default"};
    // 1.0 and 1.0000005 count as equal and 2.0 and 5.0 are far from both, so equality within the
    // tolerance carries over from pair to pair in this data.
    const float priorities[] = {1.0f, 1.0000005f, 2.0f, 5.0f};
    // A fixed seed gives the same jobs on each run, so a reported jid can be looked at again.
    std::mt19937 random(20240605);
    std::vector<std::unique_ptr<VrdJob>> jobs;
    for (unsigned long long jid = 1; jid <= 150; ++jid) {
        // Values in braces are evaluated from left to right, so the random draws go to the fields
        // in a fixed order. The small ranges make ties frequent, which drives comparisons down to
        // the later keys; the unique jid settles what is left.
        JobSpec s{jid, tierNames[random() % std::size(tierNames)], priorities[random() % 4],
                  random() % 8, static_cast<int>(random() % 3), static_cast<double>(random() % 3),
                  static_cast<double>(random() % 3)};
        jobs.push_back(makeJob(s));
    }
    const size_t n = jobs.size();
    // Each of the 22,500 ordered pairs is compared once and stored, so the triple loop below reads
    // a table instead of comparing jobs millions of times.
    std::vector<std::vector<char>> less(n, std::vector<char>(n));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) less[i][j] = *jobs[i] < *jobs[j];
    }
    int failures = 0;
    // The limit is tested between values of i, so one job can still add several messages before
    // the loop ends.
    for (size_t i = 0; i < n && failures < 5; ++i) {
        if (less[i][i]) ++failures, ADD_FAILURE() << "irreflexive fails for J" << jobs[i]->jid;
        for (size_t j = 0; j < n; ++j) {
            // Equal entries mean that both jobs claim to go first or that neither does; either
            // breaks the order.
            if (i != j && less[i][j] == less[j][i]) {
                ++failures;
                ADD_FAILURE() << "J" << jobs[i]->jid << " and J" << jobs[j]->jid
                              << " are not strictly ordered";
            }
            // Transitivity says something about i and k just when i goes before j.
            if (!less[i][j]) continue;
            for (size_t k = 0; k < n; ++k) {
                if (less[j][k] && !less[i][k]) {
                    ++failures;
                    ADD_FAILURE() << "not transitive: J" << jobs[i]->jid << " J" << jobs[j]->jid
                                  << " J" << jobs[k]->jid;
                }
            }
        }
    }
    VrdJobSet set;
    for (auto& job : jobs) set.insert(job.get());
    // A job judged equal to another would have been dropped on insertion.
    EXPECT_EQ(set.size(), n);
    for (auto& job : jobs) job->assignedCmds.clear();
}

// Works on the editor's own job set: a reconfiguration must reorder jobs already queued, and
// FindLiveJobByJid must then find and remove them in the new order.
TEST_F(QueueOrder, ResortAfterReconfiguration)
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    auto low = makeJob({1, "fifo", 5, 1, 0, 0, 0});
    auto high = makeJob({2, "rr", 5, 2, 0, 0, 0});
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.insert(low.get());
        editor.jobSet.insert(high.get());
        // Tier rr has priority 21 and fifo 20, so job 2 leads. The lock ends with this block,
        // before the reconfiguration is called.
        EXPECT_EQ((*editor.jobSet.begin())->jid, 2u);
    }
    std::string text = "{\"default\": {}, \"fifo\": {\"priority\": 90}, \"rr\": {\"priority\": 21}}";
    std::string mode = "P+FIFO";
    // Tier priority is part of the sort key of jobs inside the set, so the set has to be put in
    // order again here. With fifo at 90 job 1 now leads.
    editor.ApplyNewJobSortingMode(text, mode);
    JxScopedLock hold(editor.jobSetLock);
    EXPECT_EQ((*editor.jobSet.begin())->jid, 1u);
    // The second argument takes the job found out of the set, as the size of 1 below shows. The
    // job itself lives on, since high owns it.
    EXPECT_EQ(editor.FindLiveJobByJid(2, true, false), high.get());
    EXPECT_EQ(editor.jobSet.size(), 1u);
    EXPECT_EQ(editor.FindLiveJobByJid(2, false, true), nullptr);
    low->deleting = 1;
    // A job marked as deleting is skipped unless the third argument is true, as in the next call.
    EXPECT_EQ(editor.FindLiveJobByJid(1, false, false), nullptr);
    EXPECT_EQ(editor.FindLiveJobByJid(1, true, true), low.get());
    // The shared editor holds plain pointers, so both jobs must be out of its set before low and
    // high destroy them.
    EXPECT_TRUE(editor.jobSet.empty());
}

}  // namespace
