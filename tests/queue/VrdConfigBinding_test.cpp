// The queue editor's configuration binding in process: the job re-sort after a tier change
// (its result, and that it keeps every job), tier pause results, and "limits.config" from
// the stock file and without a "Limits" dictionary.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "support/JobModelHarness.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

using zmtest::LogCapture;

// Works on the shared editor, so the tiers set here are those that later inserts are ordered by.
// The result is passed on unchanged: the number of jobs in the set after the sort, 0 when there
// are none, or EINVAL for tiers that do not parse.
long Resort(const std::string& tiers, const char* mode = "P+FIFO")
{
    std::string text = tiers;
    std::string modeText = mode;
    return zmtest::QueueEditor().ApplyNewJobSortingMode(text, modeText);
}

// The caller owns the job, while the editor's set and parked list hold bare pointers to it, so the
// job must outlive its place in either. The jobs built here differ just in jid and tier, and those
// two decide their order.
std::unique_ptr<VrdJob> JobIn(unsigned long long jid, const char* tier)
{
    return zmtest::BuildJob("{\"jid\": " + std::to_string(jid) + ", \"pil\": 1, \"tier\": \"" +
                                tier + "\"}",
                            "{}", "[]", 0);
}

// Takes jobSetLock itself for the walk, so the tests call it with the lock released. It gives jids
// and not pointers, so two copies of job 2 both show as 2.
std::vector<unsigned long long> SetOrder(VrdQueueEditor& editor)
{
    std::vector<unsigned long long> out;
    JxScopedLock hold(editor.jobSetLock);
    for (VrdJob* job : editor.jobSet) out.push_back(job->jid);
    return out;
}

TEST(ConfigBinding, ResortReturnsTheJobCountAndKeepsEveryJob)
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    const char kTiers[] =
        "{\"default\": {}, \"a\": {\"priority\": 10}, \"b\": {\"priority\": 20}, "
        "\"c\": {\"priority\": 30}}";
    // Without jobs the tiers' own result comes back.
    EXPECT_EQ(Resort(kTiers), 0);
    EXPECT_EQ(Resort("{not json"), EINVAL);
    EXPECT_EQ(Resort(kTiers), 0);

    // Two loaded copies of job 2 in different tiers; a third copy in the same tier as one
    // of them compares equal and is refused.
    auto one = JobIn(1, "a");
    auto two = JobIn(2, "b");
    auto twoAgain = JobIn(2, "c");
    auto twoSame = JobIn(2, "b");
    auto three = JobIn(3, "a");
    {
        LogCapture log(kZmLogNotice);
        JxScopedLock hold(editor.jobSetLock);
        for (VrdJob* job : {one.get(), two.get(), twoAgain.get(), three.get()})
            EXPECT_TRUE(editor.insertIntoJobSet(job));
        // Both are job 2 in tier b: the same priority 20 and the same jid leave nothing to order
        // them by, so the insert returns false and logs a SEVERE line.
        EXPECT_FALSE(editor.insertIntoJobSet(twoSame.get()));
        EXPECT_NE(log.Text().find("SEVERE"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find("job set: J2 compares equal to J2 and is not in dispatch order"),
                  std::string::npos) << log.Text();
    }
    // Higher priority comes first: job 2 in c (30), job 2 in b (20), then jobs 1 and 3, which
    // share a (10) and stand in jid order.
    EXPECT_EQ(SetOrder(editor), (std::vector<unsigned long long>{2, 2, 1, 3}));

    // A plain re-sort keeps all four and returns their count.
    EXPECT_EQ(Resort("{\"default\": {}, \"a\": {\"priority\": 40}, \"b\": {\"priority\": 20}, "
                     "\"c\": {\"priority\": 30}}"),
              4);
    // With a raised from 10 to 40, jobs 1 and 3 move ahead of both copies of job 2.
    EXPECT_EQ(SetOrder(editor), (std::vector<unsigned long long>{1, 3, 2, 2}));

    // Tiers b and c become alike: the two copies of job 2 now compare equal. One stays in
    // the set, the other is kept on the parked list, and a SEVERE line says so.
    {
        LogCapture log(kZmLogNotice);
        // The result counts what is left in the set, so four jobs give 3 once one of them is
        // parked.
        EXPECT_EQ(Resort("{\"default\": {}, \"a\": {\"priority\": 40}, \"b\": {\"priority\": 20}, "
                         "\"c\": {\"priority\": 20}}"),
                  3);
        EXPECT_NE(log.Text().find("job set: J2 compares equal to J2 and is not in dispatch order"),
                  std::string::npos) << log.Text();
    }
    EXPECT_EQ(SetOrder(editor), (std::vector<unsigned long long>{1, 3, 2}));
    JxScopedLock hold(editor.jobSetLock);
    ASSERT_EQ(editor.parkedJobs.size(), 1u);
    VrdJob* parked = editor.parkedJobs.front();
    EXPECT_TRUE(parked == two.get() || parked == twoAgain.get());
    EXPECT_NE(editor.jobSet.count(parked == two.get() ? twoAgain.get() : two.get()), 0u);
    // The editor outlives this test and the jobs do not, so both containers are emptied before the
    // unique_ptrs free the jobs. The next test also counts on an empty set: its Resort expects 0.
    editor.jobSet.clear();
    editor.parkedJobs.clear();
}

TEST(ConfigBinding, TierPauseResults)
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    EXPECT_EQ(Resort("{\"default\": {}, \"rush\": {\"priority\": 80}}"), 0);
    LogCapture log(kZmLogNotice);
    struct Case {
        const char* name;
        const char* tier;
        int pause;
        long result;
    };
    // Each pause of a known tier is followed by its resume, so the shared editor is left with no
    // tier paused by this test.
    const Case cases[] = {
        {"pause a tier", "rush", 1, 0},
        {"resume it", "rush", 0, 0},
        {"the default tier", "default", 1, 0},
        {"and back", "default", 0, 0},
        {"an unknown tier", "nosuch", 1, -1},
        {"no name", nullptr, 1, -1},
        {"a name with a line break", "no\nsuch", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(editor.TierPauseMode(c.tier, c.pause), c.result);
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("unknown tier name in pause request: 'nosuch'"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown tier name in pause request: ''"), std::string::npos) << text;
    // The client's text cannot start a log line of its own.
    EXPECT_NE(text.find("unknown tier name in pause request: '" + zmLogSafeText("no\nsuch") + "'"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("\nsuch'"), std::string::npos) << text;
}

std::string LimitListing(VrdQueueEditor& editor)
{
    std::string out;
    editor.limitDict->EnumerateAllLimits(out, true, false);
    return out;
}

// The cast is unchecked, so the file must have a dictionary at its top level. A parse failure
// comes back as a null pointer beside the failed expectation, so callers test for null before use.
// The caller owns the result.
std::unique_ptr<ZmJsonDict> ParseFile(std::string dir, const char* name)
{
    std::string text, error;
    EXPECT_EQ(ZmReadFile(dir, name, text, false, 0, nullptr), 0) << dir << "/" << name;
    ZmJsonThing* parsed = ZmJsonParseBuf(text.c_str(), error);
    EXPECT_NE(parsed, nullptr) << error;
    return std::unique_ptr<ZmJsonDict>(static_cast<ZmJsonDict*>(parsed));
}

TEST(ConfigBinding, LimitsFromTheStockFileAndAFileWithoutLimits)
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    auto stock = ParseFile(ZM_SOURCE_DIR "/config", "limits.config");
    ASSERT_NE(stock, nullptr);
    std::string message;
    {
        JxScopedLock hold(editor.jobSetLock);
        EXPECT_EQ(editor.BindNewLimits(stock.get(), message), 0);
    }
    const std::string bound = LimitListing(editor);
    EXPECT_NE(bound.find("exclusive"), std::string::npos) << bound;

    zmtest::ScratchDir dir("zmlimits");
    struct Case {
        const char* name;
        const char* file;
    };
    // The first file has an entry shaped like a limit but under another key; the second has the
    // right key with a list as its value. Both count as having no limits.
    const Case cases[] = {
        {"no Limits at all", "{ \"Other\": { \"x\": {\"SiteMax\": 1} } }\n"},
        {"Limits not a dictionary", "{ \"Limits\": [\"x\"] }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("limits.config", c.file);
        auto config = ParseFile(dir.path(), "limits.config");
        ASSERT_NE(config, nullptr);
        LogCapture log(kZmLogInfo);
        {
            JxScopedLock hold(editor.jobSetLock);
            // A file without usable limits is no error: the bind returns 0, and the listing below
            // shows the stock file's limits still in force.
            EXPECT_EQ(editor.BindNewLimits(config.get(), message), 0);
        }
        EXPECT_NE(log.Text().find("no 'Limits' entry in limits.config!"), std::string::npos);
        EXPECT_EQ(LimitListing(editor), bound);
    }
}

}  // namespace
