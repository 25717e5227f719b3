// The job set's index by job id against the set's own order: through inserts, erases,
// re-sorts and sort-key changes the look-up by id gives what a walk in dispatch order gives,
// and the queue editor's FindLiveJobByJid keeps its rules for deleting and parked jobs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "queue/VrdQueueEditor.h"
#include "support/JobModelHarness.h"

namespace {

std::unique_ptr<VrdJob> Job(unsigned long long jid, double priority)
{
    return zmtest::BuildJob("{\"jid\": " + std::to_string(jid) + ", \"priority\": " +
                                std::to_string(priority) + "}",
                            "{}", "[]", 0);
}

// What the look-up must give: the first job in the set's order with that id.
VrdJob* FirstByWalk(VrdJobSet& set, unsigned long long jid)
{
    for (VrdJob* job : set) {
        if (job->jid == jid) return job;
    }
    return nullptr;
}

VrdJob* Found(VrdJobSet& set, unsigned long long jid)
{
    auto it = set.FindByJid(jid);
    return it == set.end() ? nullptr : *it;
}

TEST(VrdJobSet, LookUpByIdFollowsEveryChangeOfTheSet)
{
    // Four ids, several loaded copies of some, so that one id has jobs at several places.
    constexpr unsigned long long kIds = 4;
    std::vector<std::unique_ptr<VrdJob>> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back(Job(1 + i % kIds, 1.0 + i));
    VrdQueueEditor& editor = zmtest::QueueEditor();
    JxScopedLock hold(editor.jobSetLock);

    VrdJobSet set;
    std::mt19937 draw(17);
    for (int step = 0; step < 2000; ++step) {
        const size_t pick = draw() % jobs.size();
        VrdJob* job = jobs[pick].get();
        const unsigned op = draw() % 4;
        auto at = set.find(job);
        const bool member = at != set.end() && *at == job;
        if (op == 0 && !member) {
            ASSERT_TRUE(set.insert(job).second);
        } else if (op == 1 && member) {
            set.erase(at);
        } else if (op == 2 && member) {
            // A sort key changes: out, changed, back in, as the job model does it. The
            // hundredths keep two copies of one id from ever comparing equal.
            set.erase(at);
            job->priority = static_cast<float>(draw() % 50) + static_cast<float>(pick + 1) / 100;
            if (!set.insert(job).second) ADD_FAILURE() << "refused at step " << step;
        } else if (op == 3 && step % 50 == 0) {
            // A re-sort: everything out and back in.
            std::vector<VrdJob*> members(set.begin(), set.end());
            set.clear();
            for (VrdJob* m : members) ASSERT_TRUE(set.insert(m).second);
        }
        for (unsigned long long jid = 1; jid <= kIds + 1; ++jid) {
            ASSERT_EQ(Found(set, jid), FirstByWalk(set, jid)) << "J" << jid << " step " << step;
        }
    }
    set.clear();
    EXPECT_EQ(Found(set, 1), nullptr);
}

TEST(VrdJobSet, FindLiveJobByJidRules)
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    auto live = Job(101, 5);
    auto earlier = Job(102, 9);  // two copies of 102: the higher priority goes first
    auto later = Job(102, 2);
    auto dying = Job(103, 5);
    dying->deleting = 1;
    auto parked = Job(104, 5);

    struct Case {
        const char* name;
        unsigned long long jid;
        bool includeParked;
        VrdJob* expected;
    };
    const Case cases[] = {
        {"a live job", 101, false, live.get()},
        {"the first of two copies", 102, false, earlier.get()},
        {"a deleting job is not live", 103, false, nullptr},
        {"a deleting job, parked ones included", 103, true, dying.get()},
        {"a parked job is not live", 104, false, nullptr},
        {"a parked job, parked ones included", 104, true, parked.get()},
        {"an unknown id", 105, true, nullptr},
    };
    JxScopedLock hold(editor.jobSetLock);
    for (VrdJob* job : {live.get(), earlier.get(), later.get(), dying.get()})
        ASSERT_TRUE(editor.insertIntoJobSet(job));
    editor.parkedJobs.push_back(parked.get());
    for (const Case& c : cases) {
        EXPECT_EQ(editor.FindLiveJobByJid(c.jid, false, c.includeParked), c.expected) << c.name;
    }

    // Taken out, a job is found no more until it is put back; the other copy then answers.
    EXPECT_EQ(editor.FindLiveJobByJid(102, true, false), earlier.get());
    EXPECT_EQ(editor.jobSet.count(earlier.get()), 0u);
    EXPECT_EQ(editor.FindLiveJobByJid(102, false, false), later.get());
    ASSERT_TRUE(editor.insertIntoJobSet(earlier.get()));
    EXPECT_EQ(editor.FindLiveJobByJid(102, false, false), earlier.get());
    EXPECT_EQ(editor.FindLiveJobByJid(104, true, true), parked.get());
    EXPECT_TRUE(editor.parkedJobs.empty());
    EXPECT_EQ(editor.FindLiveJobByJid(104, false, true), nullptr);

    editor.jobSet.clear();
    editor.parkedJobs.clear();
}

}  // namespace
