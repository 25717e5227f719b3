// Remembered refusals: a job refused a kind of blade is refused the next blade of that kind
// without a walk, and every change that could alter the answer leads to a real test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "engine/VrdRequest.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::BuildJob;
using zmtest::C;
using zmtest::Tasks;

constexpr double kNow = 1700000000.0;

struct Blade {
    const char* name;
    const char* addr;
    const char* query = "q=nextcmd&pnm=cpu";
    int freeSlots = 4;
    double age = 0;  // seconds after kNow
};

class RefusalMemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        zmtest::LoadCpuProfile(editor);
        editor.refusalMemo->Clear();
    }

public:
    void Limits(const std::string& json)
    {
        auto dict = zmtest::ParseDict(json);
        ASSERT_EQ(editor.limitDict->ConfigureLimitsFromDict(dict.get()), 0);
    }

    // One command per (service, job-level tag) of the list, each its own category.
    std::unique_ptr<VrdJob> JobOf(unsigned long long jid, const std::vector<std::string>& services,
                                  const std::string& jobExtra = "")
    {
        std::string cmds = "{";
        int cid = 0;
        for (const std::string& service : services) {
            if (cid > 0) cmds += ",";
            ++cid;
            cmds += C(cid, "\"service\": \"" + service + "\"");
        }
        cmds += "}";
        return BuildJob("{\"jid\": " + std::to_string(jid) + ", \"user\": \"ann\", \"spoolhost\": \"annhost\"" +
                            jobExtra + "}",
                        cmds, Tasks(cid), static_cast<unsigned long>(cid));
    }

    std::unique_ptr<VrdRequest> Request(const Blade& blade)
    {
        auto req = std::make_unique<VrdRequest>("/task", blade.query, kNow + blade.age, nullptr);
        req->handlingTime = kNow + blade.age;
        req->SetPeerInfo(blade.name, blade.addr, 0);
        req->GetProfileInfo(&editor);
        return req;
    }

    // Tests the job for the blade as the assigner does; returns the result and the note,
    // and in *remembered whether the memo answered.
    int Ask(VrdJob& job, const Blade& blade, std::string* note, bool* remembered = nullptr)
    {
        auto req = Request(blade);
        return AskWith(job, req.get(), note, remembered, blade.freeSlots);
    }

    int AskWith(VrdJob& job, VrdRequest* raw, std::string* note, bool* remembered = nullptr, int freeSlots = 4)
    {
        VrdRequest* out = nullptr;
        std::vector<const char*> keys;
        LmtOverflowCache cache;
        const uint64_t hits = editor.refusalMemo->hits;
        const int r = job.TestForAssignment(raw, false, freeSlots, 4, -1, "j", keys, &cache, &out);
        if (note != nullptr) *note = raw->payload;
        if (remembered != nullptr) *remembered = editor.refusalMemo->hits != hits;
        return r;
    }

    VrdLimit* Limit(const char* name) { return editor.limitDict->findOrCreateLimitEntry(name); }

protected:

    VrdQueueEditor& editor = zmtest::QueueEditor();
};

const Blade kB{"bladeB", "10.0.0.2"};
const Blade kC{"bladeC", "10.0.0.3"};

TEST_F(RefusalMemo, SameKindOfBladeGetsTheRememberedAnswer)
{
    auto job = JobOf(500, {"windows", "linux&gpu"});
    std::string first, again;
    bool remembered = true;
    EXPECT_EQ(Ask(*job, kB, &first, &remembered), 0);
    EXPECT_FALSE(remembered);
    EXPECT_EQ(first, "  job requires service key: gpu ");

    for (const Blade& blade : {kB, kC}) {
        SCOPED_TRACE(blade.name);
        EXPECT_EQ(Ask(*job, blade, &again, &remembered), 0);
        EXPECT_TRUE(remembered);
        EXPECT_EQ(again, first);
    }
    // Other figures make another kind: a blade with one free slot is tested afresh.
    EXPECT_EQ(Ask(*job, {"bladeD", "10.0.0.4", "q=nextcmd&pnm=cpu", 1}, &again, &remembered), 0);
    EXPECT_FALSE(remembered);
    // A minute later the answer is tested again.
    EXPECT_EQ(Ask(*job, {"bladeB", "10.0.0.2", "q=nextcmd&pnm=cpu", 4, 61}, &again, &remembered), 0);
    EXPECT_FALSE(remembered);
}

// Refusals that another blade of the kind could not share: its name or address decides, a
// per-blade limit decides, or the request's own figures do.
TEST_F(RefusalMemo, BladeSpecificRefusalsAreNotShared)
{
    Limits(R"J({"perblade": {"BladeMax": 1}})J");
    const char* empty = "";
    const char* held = nullptr;
    // bladeB already runs one holder of the per-blade limit.
    ASSERT_EQ(Limit("perblade")->TestAndIncr("bob", "bladeB", ",", 0, LmtIncrBorrow, 1, 4, 0, &held, nullptr), 1);

    struct Case {
        const char* name;
        std::vector<std::string> services;
        std::string jobExtra;
        Blade first;
        Blade second;
    };
    const Case cases[] = {
        {"the other blade's name is the key", {"bladeC"}, empty, kB, kC},
        {"a quoted wildcard takes the other name", {"linux&'*dec'"}, empty, {"bladeB", "10.0.0.2"},
         {"bladedec", "10.0.0.9"}},
        {"the other blade's address is the key", {"10.0.0.3"}, empty, kB, kC},
        {"letter case and blanks", {"BLADE C"}, empty, kB, kC},
        {"a per-blade limit is full on the first", {"linux"}, ", \"tags\": [\"perblade\"]", kB, kC},
        {"request figures", {"linux && @.mem > 4"}, empty, {"bladeB", "10.0.0.2", "q=nextcmd&pnm=cpu&mem=2"},
         {"bladeB", "10.0.0.2", "q=nextcmd&pnm=cpu&mem=8"}},
    };
    unsigned long long jid = 510;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = JobOf(jid++, c.services, c.jobExtra);
        std::string note;
        EXPECT_EQ(Ask(*job, c.first, &note), 0);
        EXPECT_FALSE(note.empty());
        bool remembered = true;
        EXPECT_EQ(Ask(*job, c.second, &note, &remembered), 1) << note;
        EXPECT_FALSE(remembered);
        job->cmdById(1)->unsetAssigned(job.get());
    }
    Limit("perblade")->DecrOneLimit("bob", "bladeB", held, 1, 0);
}

// Whatever could admit the job after a refusal makes the next blade test it.
TEST_F(RefusalMemo, ChangesThatCouldAdmitAreSeen)
{
    struct Case {
        const char* name;
        std::vector<std::string> services;
        std::string jobExtra;
        void (*change)(RefusalMemo&, VrdJob&);
        const char* refusedNote;
    };
    const Case cases[] = {
        {"a command becomes Ready", {"windows", "linux"}, "",
         [](RefusalMemo&, VrdJob& j) { j.cmdById(2)->CmdUpdateState(Ready, nullptr, false); },
         "  job requires service key: windows "},
        {"a holder of a full limit leaves", {"linux"}, ", \"tags\": [\"lic\"]",
         [](RefusalMemo& t, VrdJob&) { t.Limit("lic")->DecrOneLimit("bob", "ws1", nullptr, 1, 7); },
         "limit exceeded: lic"},
        {"the limits are configured anew", {"linux"}, ", \"tags\": [\"zero\"]",
         [](RefusalMemo& t, VrdJob&) { t.Limits(R"J({"lic": {"SiteMax": 1}, "zero": {"SiteMax": 3}})J"); },
         "limit exceeded: zero"},
    };
    unsigned long long jid = 530;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits(R"J({"lic": {"SiteMax": 1}, "zero": {"SiteMax": 0}})J");
        const char* share = nullptr;
        ASSERT_EQ(Limit("lic")->TestAndIncr("bob", "ws1", ",", 7, LmtIncrBorrow, 1, 1, 0, &share, nullptr), 1);
        auto job = JobOf(jid++, c.services, c.jobExtra);
        if (c.services.size() > 1) {
            // The second command waits outside the ready categories until the change.
            VrdCmd* later = job->cmdById(2);
            job->RemoveReadyCmd(later, false);
            later->state = Blocked;
        }
        std::string note;
        bool remembered = false;
        EXPECT_EQ(Ask(*job, kB, &note), 0);
        EXPECT_EQ(note, c.refusedNote);
        EXPECT_EQ(Ask(*job, kC, &note, &remembered), 0);
        EXPECT_TRUE(remembered);
        EXPECT_EQ(note, c.refusedNote);

        c.change(*this, *job);
        EXPECT_EQ(Ask(*job, kC, &note, &remembered), 1) << note;
        EXPECT_FALSE(remembered);
        for (auto& [cid, cmd] : job->assignedCmds) cmd->unsetAssigned(job.get());
        if (std::string(c.name) != "a holder of a full limit leaves")
            Limit("lic")->DecrOneLimit("bob", "ws1", share, 1, 7);
    }
}

// A pass that outlives a start-over of the memo is not given another job's note.
TEST_F(RefusalMemo, StartingOverMidPassKeepsNotesApart)
{
    auto windows = JobOf(560, {"windows"});
    auto gpu = JobOf(561, {"gpu"});
    auto pass = Request(kB);
    std::string note;
    EXPECT_EQ(AskWith(*windows, pass.get(), &note), 0);
    editor.refusalMemo->Clear();
    EXPECT_EQ(Ask(*gpu, kC, &note), 0);
    EXPECT_EQ(note, "  job requires service key: gpu ");
    EXPECT_EQ(AskWith(*windows, pass.get(), &note), 0);
    EXPECT_EQ(note, "  job requires service key: windows ");
}

// Refusals that passed a limit test count nothing and gain no capacity; releases of limits
// that did not refuse leave the refusal remembered.
TEST_F(RefusalMemo, RefusedLimitTestsLeaveCountsAndGains)
{
    // Limits are tested in name order: "open" is counted, then "shut" refuses.
    Limits(R"J({"open": {"SiteMax": 10}, "other": {"SiteMax": 10}, "shut": {"SiteMax": 0}})J");
    auto job = JobOf(550, {"linux"}, ", \"tags\": [\"open\", \"shut\"]");
    const uint64_t clock = VrdLimitDict::GainClock();
    std::string note;
    EXPECT_EQ(Ask(*job, kB, &note), 0);
    EXPECT_EQ(note, "limit exceeded: shut");
    EXPECT_EQ(Limit("open")->siteCount, 0);
    EXPECT_EQ(VrdLimitDict::GainClock(), clock);
    bool remembered = false;
    EXPECT_EQ(Ask(*job, kC, &note, &remembered), 0);
    EXPECT_TRUE(remembered);
    // The remembered answer still records bladeC as a user of the limits its kind tests.
    EXPECT_EQ(Limit("open")->bladeUsage.blades.count("bladeC"), 1u);

    for (const char* released : {"other", "open"}) {
        SCOPED_TRACE(released);
        const char* share = nullptr;
        ASSERT_EQ(Limit(released)->TestAndIncr("bob", "ws1", ",", 9, LmtIncrBorrow, 1, 1, 0, &share, nullptr), 1);
        Limit(released)->DecrOneLimit("bob", "ws1", share, 1, 9);
        EXPECT_EQ(Ask(*job, kB, &note, &remembered), 0);
        EXPECT_TRUE(remembered);
    }
}

}  // namespace
