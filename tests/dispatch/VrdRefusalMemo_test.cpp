// Remembered refusals: a job refused a kind of blade is refused the next blade of that kind
// without a walk, and every change that could alter the answer leads to a real test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "engine/VrdRequest.h"
#include "queue/VrdQueueEditor.h"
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
    // cmdExtras, when given, adds members to each command's record (so that categories may
    // share a service key).
    std::unique_ptr<VrdJob> JobOf(unsigned long long jid, const std::vector<std::string>& services,
                                  const std::string& jobExtra = "", const std::vector<std::string>& cmdExtras = {})
    {
        std::string cmds = "{";
        int cid = 0;
        for (const std::string& service : services) {
            if (cid > 0) cmds += ",";
            const std::string extra = static_cast<size_t>(cid) < cmdExtras.size() ? cmdExtras[cid] : "";
            ++cid;
            cmds += C(cid, "\"service\": \"" + service + "\"" + extra);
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

    VrdLimit* Limit(const char* name)
    {
        VrdLimitDict::ScopedLock hold(editor.limitDict.get());
        return editor.limitDict->findOrCreateLimitEntry(name);
    }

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

// A blade named by one job's key still gets the remembered answers of jobs that do not name it.
TEST_F(RefusalMemo, ANamedBladeKeepsTheOtherJobsRefusals)
{
    auto pinned = JobOf(520, {"bladeC"});
    auto other = JobOf(521, {"windows"});
    std::string note;
    EXPECT_EQ(Ask(*pinned, kB, &note), 0);
    EXPECT_EQ(Ask(*other, kB, &note), 0);
    bool remembered = false;
    EXPECT_EQ(Ask(*other, kC, &note, &remembered), 0);
    EXPECT_TRUE(remembered);
    EXPECT_EQ(Ask(*pinned, kC, &note, &remembered), 1) << note;
    EXPECT_FALSE(remembered);
    pinned->cmdById(1)->unsetAssigned(pinned.get());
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

// Over random changes of limits, ready commands, blades and time, a job tested with the
// memo answers exactly as its twin tested by a full walk each time.
TEST_F(RefusalMemo, AgreesWithAFullWalkOverRandomChanges)
{
    Limits(R"J({"lic": {"SiteMax": 2}, "seat": {"SiteMax": 1}, "perblade": {"BladeMax": 1}})J");
    const char* const services[] = {"linux", "windows", "linux&bladeC", "'blade?'&linux", "!bladeB", "linux && @.mem > 4"};
    const char* const tags[] = {"", ", \"tags\": [\"lic\"]", ", \"tags\": [\"seat\"]", ", \"tags\": [\"perblade\"]"};
    const char* const limitNames[] = {"lic", "seat", "perblade"};
    const Blade blades[] = {
        {"bladeB", "10.0.0.2", "q=nextcmd&pnm=cpu&mem=2"}, {"bladeC", "10.0.0.3", "q=nextcmd&pnm=cpu&mem=2"},
        {"bladeD", "10.0.0.4", "q=nextcmd&pnm=cpu&mem=8"}, {"bladeE", "10.0.0.5", "q=nextcmd&pnm=cpu", 1},
        {"bladeF", "10.0.0.6", "q=nextcmd&pnm=cpu"}};
    unsigned seed = 20261219;
    auto roll = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };

    struct Twin {
        std::unique_ptr<VrdJob> remembering, walking;
    };
    std::vector<Twin> jobs;
    for (unsigned long long j = 0; j < 6; ++j) {
        std::vector<std::string> cmds;
        for (int c = 0; c < 3; ++c) cmds.push_back(services[roll(6)]);
        const std::string extra = tags[roll(4)];
        // Some commands carry a limit of their own ("free" has no maximum): categories then
        // share a service key and the job's limits, which a walk tests once.
        const char* const ownTags[] = {", \"tags\": [\"perblade\"]", ", \"tags\": [\"free\"]", ""};
        std::vector<std::string> cmdExtras;
        for (unsigned long long c = 0; c < 3; ++c) cmdExtras.push_back(ownTags[(j + c) % 3]);
        jobs.push_back({JobOf(600 + j, cmds, extra, cmdExtras), JobOf(700 + j, cmds, extra, cmdExtras)});
    }
    struct Holder {
        const char* limit;
        std::string blade;
        const char* share;
    };
    std::vector<Holder> holders;
    // The remembering twins also sit in a job set, whose pass order (the array a dispatch
    // pass walks) must mirror the set as jobs change and take new places.
    VrdJobSet jobSet;
    for (Twin& twin : jobs) jobSet.insert(twin.remembering.get());
    auto passOrderMirrorsTheSet = [&jobSet]() {
        const std::vector<VrdJobSet::PassEntry>& order = jobSet.PassOrder();
        ASSERT_EQ(order.size(), jobSet.size());
        size_t i = 0;
        for (auto it = jobSet.begin(); it != jobSet.end(); ++it, ++i) {
            EXPECT_EQ(order[i].job, *it);
            EXPECT_TRUE(order[i].at == it);
        }
    };
    double age = 0;
    int asked = 0;
    int assigned = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned what = roll(100);
        if (what < 5 && holders.size() < 6) {
            // An outside holder takes one of a limit.
            Holder h{limitNames[roll(3)], blades[roll(5)].name, nullptr};
            if (Limit(h.limit)->TestAndIncr("bob", h.blade, ",", 0, LmtIncrBorrow, 1, 4, 0, &h.share, nullptr) != 0)
                holders.push_back(h);
        } else if (what < 10 && !holders.empty()) {
            const size_t at = roll(static_cast<unsigned>(holders.size()));
            Limit(holders[at].limit)->DecrOneLimit("bob", holders[at].blade, holders[at].share, 1, 0);
            holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (what < 13) {
            // A command leaves or rejoins the ready categories, in both twins.
            Twin& twin = jobs[roll(static_cast<unsigned>(jobs.size()))];
            const int cid = static_cast<int>(roll(3)) + 1;
            for (VrdJob* job : {twin.remembering.get(), twin.walking.get()}) {
                VrdCmd* cmd = job->cmdById(cid);
                if (cmd->state == Ready) {
                    job->RemoveReadyCmd(cmd, false);
                    cmd->CmdUpdateState(Blocked, nullptr, true);
                } else {
                    cmd->CmdUpdateState(Ready, nullptr, false);
                }
            }
            // The changed job takes its place anew, through the walk's own entry.
            for (const VrdJobSet::PassEntry& entry : jobSet.PassOrder()) {
                if (entry.job != twin.remembering.get()) continue;
                jobSet.erase(entry.at);
                break;
            }
            passOrderMirrorsTheSet();
            jobSet.insert(twin.remembering.get());
            passOrderMirrorsTheSet();
        } else if (what < 15) {
            age += roll(40);
        } else {
            Blade blade = blades[roll(5)];
            blade.age = age;
            Twin& twin = jobs[roll(static_cast<unsigned>(jobs.size()))];
            std::string truth, answer;
            // The reference walks every category in full, each test on its own.
            editor.refusalMemo->enabled = false;
            editor.refusalMemo->shareWalkTests = false;
            const int expected = Ask(*twin.walking, blade, &truth);
            editor.refusalMemo->enabled = true;
            editor.refusalMemo->shareWalkTests = true;
            // The walking twin's holders go first, so that both see the same counts.
            int expectedCid = 0;
            if (expected == 1) {
                expectedCid = twin.walking->assignedCmds.begin()->first;
                VrdCmd* cmd = twin.walking->FindAssignedCmd(expectedCid, 0, true);
                cmd->CmdUpdateState(Ready, nullptr, false);
            }
            const int got = Ask(*twin.remembering, blade, &answer);
            ++asked;
            ASSERT_EQ(got, expected) << blade.name << ": " << answer << " / " << truth;
            if (got == 1) {
                ++assigned;
                const int cid = twin.remembering->assignedCmds.begin()->first;
                EXPECT_EQ(cid, expectedCid);
                twin.remembering->FindAssignedCmd(cid, 0, true)->CmdUpdateState(Ready, nullptr, false);
            } else {
                EXPECT_EQ(answer, truth) << blade.name;
            }
            // Both twins' tests leave the same per-job records in every limit.
            const unsigned long long jid = twin.remembering->jid;
            for (const char* name : limitNames) {
                const std::map<uint64_t, int32_t>& counts = Limit(name)->jobCounts;
                const auto mine = counts.find(jid), reference = counts.find(twin.walking->jid);
                ASSERT_EQ(mine == counts.end(), reference == counts.end()) << name;
                if (mine != counts.end()) {
                    EXPECT_EQ(mine->second, reference->second) << name;
                }
            }
        }
    }
    passOrderMirrorsTheSet();
    jobSet.clear();
    EXPECT_TRUE(jobSet.PassOrder().empty());
    for (const Holder& h : holders) Limit(h.limit)->DecrOneLimit("bob", h.blade, h.share, 1, 0);
    // The run must have exercised both outcomes and the memo itself.
    EXPECT_GT(assigned, 50);
    EXPECT_GT(asked - assigned, 50);
    EXPECT_GT(editor.refusalMemo->hits, 50u);
}

}  // namespace
