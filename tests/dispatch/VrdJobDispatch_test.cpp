// A job against a blade: the whole-job test, the blade's profile and nimby admission, and
// the per-command loop over the job's ready categories with every refusal note.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdProfileSummary.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmTokens.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::C;

using zmtest::BuildJob;
using zmtest::Tasks;

// A job of commands given as (count, service key) groups.
std::unique_ptr<VrdJob> JobOf(int jid, const std::vector<std::pair<int, std::string>>& groups)
{
    // Command ids run on across the groups, starting at 1: {{1, "windows"}, {2, "linux"}} yields
    // command 1 for windows and commands 2 and 3 for linux. An empty service leaves the key out of
    // the record altogether instead of writing an empty one.
    std::string cmds = "{";
    int cid = 0;
    for (const auto& [count, service] : groups) {
        for (int i = 0; i < count; ++i) {
            if (cid > 0) cmds += ",";
            ++cid;
            cmds += C(cid, service.empty() ? "" : "\"service\": \"" + service + "\"");
        }
    }
    cmds += "}";
    // After the loop cid equals the number of commands built, so it serves both as the task count
    // and as the final count argument.
    return BuildJob("{\"jid\": " + std::to_string(jid) + ", \"user\": \"ann\", \"spoolhost\": \"annhost\"}", cmds,
                    Tasks(cid), static_cast<unsigned long>(cid));
}

// Fixture for asking a job directly, with no dispatch pass around it: Blade() makes the asking
// request and Test() runs the job's command loop against it. Both rely on the profile loaded in
// SetUp().
class JobDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        zmtest::LoadCpuProfile(editor);
    }

    // The request names the cpu profile in its query and resolves it through the editor, so
    // SetUp() must have loaded that profile first. With probe set, the level starts from 0 because
    // the probe test reads the count of matching commands from it.
    std::unique_ptr<VrdRequest> Blade(bool probe = false)
    {
        auto req = std::make_unique<VrdRequest>("/task", "q=nextcmd&pnm=cpu", 0.0, nullptr);
        req->SetPeerInfo("bladeB", "10.0.0.2", 0);
        req->GetProfileInfo(&editor);
        if (probe) {
            req->moreFlags |= kVrdReqProbeOnly;
            req->dispositionLevel = 0;
        }
        return req;
    }

    // Runs the command loop; returns the result, the request's note in *note.
    int Test(VrdJob& job, VrdRequest* req, int maxTests, std::string* note, bool nimbyLocal = false,
             LmtOverflowCache* cache = nullptr)
    {
        // Unless a caller hands in its own cache, each call starts with an empty one, so no
        // overflow recorded by one call can influence the next.
        LmtOverflowCache own;
        std::vector<const char*> keys;
        VrdRequest* out = nullptr;
        const std::string label = std::to_string(job.jid);
        int r = job.TestForAssignment(req, nimbyLocal, 4, 4, maxTests, label.c_str(), keys, cache ? cache : &own, &out);
        // The payload is copied whatever the result, so a row that expects no refusal text can
        // check for an empty note too.
        if (note != nullptr) *note = req->payload;
        return r;
    }

    VrdQueueEditor& editor = zmtest::QueueEditor();
};

TEST_F(JobDispatch, CheckDispatchable)
{
    // A fixed time keeps the rows repeatable. The expected start text is formatted through local
    // time, so the comparison holds in whatever time zone the test runs.
    const long now = 1700000000;
    char when[64];
    const time_t later = now + 3600;
    struct tm local;
    localtime_r(&later, &local);
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S", &local);

    struct Case {
        const char* name;
        // The lambdas capture nothing, which lets them convert to plain function pointers; the
        // current time therefore has to arrive as an argument.
        void (*setup)(VrdJob&, long);
        std::string reason;  // empty: may dispatch
    };
    // Rows that set two conditions pin down precedence: a job both paused and waiting must report
    // the pause. The cap rows show the boundary: two assigned commands against a maximum of 2
    // refuse, while one assigned command against a maximum of 0 does not.
    const Case cases[] = {
        {"ready job", [](VrdJob&, long) {}, ""},
        {"deleting", [](VrdJob& j, long) { j.deleting = 1; }, "job is being deleted"},
        {"restarting", [](VrdJob& j, long) { j.restarting = 1; }, "job is being restarted"},
        {"paused and waiting", [](VrdJob& j, long) { j.paused = 1; j.afterJids = {5}; }, "job is paused"},
        {"start time ahead", [](VrdJob& j, long t) { j.afterTime = t + 3600; },
         std::string("job not scheduled to start until after ") + when},
        {"start time passed", [](VrdJob& j, long t) { j.afterTime = t - 1; }, ""},
        {"MaxActive 0 is no cap", [](VrdJob& j, long) { j.maxActive = 0; j.assignedCmds[1] = j.cmdById(1); }, ""},
        {"MaxActive reached",
         [](VrdJob& j, long) { j.maxActive = 2; j.assignedCmds[1] = j.cmdById(1); j.assignedCmds[2] = j.cmdById(2); },
         "job's MaxActive count already reached"},
        {"waiting for jobs", [](VrdJob& j, long) { j.afterJids = {5, 6}; j.afterJidText = "5,6"; },
         "job is waiting for another job to complete: 5,6"},
        {"done", [](VrdJob& j, long) { j.state = Done; }, "job is done"},
        {"error", [](VrdJob& j, long) { j.state = Error; }, "job is stalled due to errors"},
        {"active", [](VrdJob& j, long) { j.state = Active; }, "no remaining queueable commands"},
        {"cleaning", [](VrdJob& j, long) { j.state = Cleaning; }, "no remaining queueable commands"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = JobOf(400, {{2, "linux"}});
        // Ready is set before the row's setup runs, so that the rows about other states can
        // overwrite it.
        job->state = Ready;
        c.setup(*job, now);
        std::string note;
        const char* reason = job->CheckDispatchable(now, note);
        if (c.reason.empty()) {
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(std::string(reason), c.reason);
            // The reason is checked in both places it is delivered: the returned pointer and the
            // note kept on the job.
            EXPECT_EQ(job->refusalNote, c.reason);
        }
        // The MaxActive rows put commands into this map by hand, without a real assignment. They
        // are taken out before the job is destroyed at the end of the iteration.
        job->assignedCmds.clear();
    }
}

TEST_F(JobDispatch, CheckBladeAccess)
{
    // The job's owner is ann, so the pattern "a*" admits her to cpu, while gpu lists only bob and
    // refuses her.
    auto cpu = zmtest::ParseDict(R"J({"Access": {"Crews": ["a*"]}})J");
    auto gpu = zmtest::ParseDict(R"J({"Access": {"Crews": ["bob"]}})J");
    std::map<std::string, VrdProfileSummary*> profiles = {
        {"cpu", new VrdProfileSummary(cpu.get(), nullptr, nullptr, 0)},
        {"gpu", new VrdProfileSummary(gpu.get(), nullptr, nullptr, 0)},
    };
    struct Case {
        const char* name;
        const char* profile;
        const char* bladeStamp;
        std::vector<std::string> nimby;
        bool withProfiles;
        const char* note;  // null: admitted
    };
    // The current stamp is "s1". A blade stamp of "s0" is refused even though its nimby list names
    // the owner, whereas "*x" differs from "s1" as well but passes because of its leading star. A
    // nimby list admits the job through either its owner or its spooling host.
    const Case cases[] = {
        {"admitted", "cpu", "s1", {}, true, nullptr},
        {"no crew access", "gpu", "s1", {}, true, "no job owner Crew access for blade profile: gpu"},
        {"star skips the revision", "cpu", "*x", {}, true, nullptr},
        {"other revision", "cpu", "s0", {"ann"}, true, "error testing job permissions in blade.config"},
        {"nimby others", "cpu", "s1", {"carl"}, true, "job does not pass nimby filter"},
        {"nimby owner", "cpu", "s1", {"carl", "ann"}, true, nullptr},
        {"nimby spooling host", "cpu", "s1", {"annhost"}, true, nullptr},
        {"no profiles ever", "cpu", "*", {}, false, "job does not match any profile 'Access' criteria"},
    };
    std::string stamp = "s1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh job for each row keeps access answers remembered under one row from deciding the
        // next.
        auto job = JobOf(401, {{1, "linux"}});
        ZmTokenList nimby;
        for (const std::string& n : c.nimby) nimby.push_back(n);
        std::string note;
        const char* reason =
            job->CheckBladeAccess(c.profile, c.bladeStamp, nimby, stamp, c.withProfiles ? &profiles : nullptr, note);
        if (c.note == nullptr) {
            EXPECT_EQ(reason, nullptr) << reason;
            // Names in this list are enclosed by semicolons on both sides. Only cpu appears,
            // because gpu refuses this owner.
            EXPECT_EQ(job->allowedProfiles, ";cpu;");
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.note);
            EXPECT_EQ(job->refusalNote, c.note);
        }
    }
    for (auto& [name, summary] : profiles) delete summary;
}

// One job asked again and again against the queue editor's own profiles: its remembered
// access answers follow reloads of the profiles (also back to an earlier stamp), other
// profiles asked in turn, and names too long to be kept.
TEST_F(JobDispatch, AccessAnswersFollowTheProfiles)
{
    const std::string longName = "render-farm-gpu-nodes";  // longer than the job keeps
    // The lock is taken inside the lambda and released on return, before the loop takes the same
    // lock for the access check. The assertion leaves only the lambda, not the test.
    auto reload = [this](const std::string& text, long when) {
        auto config = zmtest::ParseDict(text);
        std::string message;
        JxScopedLock hold(editor.jobSetLock);
        ASSERT_EQ(editor.CacheBladeProfiles(config.get(), message, when), 0) << message;
    };
    // The two configurations give opposite answers for each of the three profiles, so an answer
    // wrongly kept across a reload shows up as a failure.
    const std::string annOnCpu = R"J({"BladeProfiles": [{"ProfileName": "cpu", "Access": {"Crews": ["ann"]}},
        {"ProfileName": "gpu", "Access": {"Crews": ["bob"]}},
        {"ProfileName": "render-farm-gpu-nodes", "Access": {"Crews": ["ann"]}}]})J";
    const std::string annOnGpu = R"J({"BladeProfiles": [{"ProfileName": "cpu", "Access": {"Crews": ["bob"]}},
        {"ProfileName": "gpu", "Access": {"Crews": ["ann"]}},
        {"ProfileName": "render-farm-gpu-nodes", "Access": {"Crews": ["bob"]}}]})J";
    auto job = JobOf(405, {{1, "linux"}});
    struct Step {
        const char* name;
        const std::string* profiles;  // loaded first when set
        long when;
        const char* profile;
        bool admitted;
    };
    // The steps depend on their order, since they share one job. For example, cpu is admitted
    // under the first profiles and must be refused once the second set is loaded; going back to
    // stamp 0x10 must then refuse gpu, which was admitted just before.
    const Step steps[] = {
        {"first profiles", &annOnCpu, 0x10, "cpu", true},
        {"another profile", nullptr, 0, "gpu", false},
        {"the first again", nullptr, 0, "cpu", true},
        {"a long name", nullptr, 0, longName.c_str(), true},
        {"the first after the long one", nullptr, 0, "cpu", true},
        {"profiles reloaded", &annOnGpu, 0x20, "cpu", false},
        {"its other profile", nullptr, 0, "gpu", true},
        {"the long name reloaded", nullptr, 0, longName.c_str(), false},
        {"back to the first stamp's text", &annOnCpu, 0x10, "gpu", false},
        {"and its admitted profile", nullptr, 0, "cpu", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.profiles != nullptr) reload(*step.profiles, step.when);
        JxScopedLock hold(editor.jobSetLock);
        ZmTokenList nimby;
        std::string note;
        // The editor's stamp is passed both as the blade's and as the current one, so the revision
        // always agrees, and the empty nimby list filters nothing. Crew access alone decides the
        // answer.
        const char* reason = job->CheckBladeAccess(step.profile, editor.profileStamp.c_str(), nimby,
                                                   editor.profileStamp, editor.profileSummaries.get(), note);
        if (step.admitted) {
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(std::string(reason), std::string("no job owner Crew access for blade profile: ") + step.profile);
        }
    }
}

TEST_F(JobDispatch, FirstFittingCommandIsAssigned)
{
    // 1 never matches this blade; 2 and 3 share a category.
    auto job = JobOf(402, {{1, "windows"}, {2, "linux"}});
    auto req = Blade();
    std::string note;
    // The walk passes over command 1, whose key does not match, and takes command 2, the first of
    // the linux category. A limit of -1 lets it go past the failed test, where a limit of 1 would
    // end it.
    EXPECT_EQ(Test(*job, req.get(), -1, &note), 1);
    EXPECT_EQ(job->cmdById(1)->state, Ready);
    EXPECT_EQ(job->cmdById(2)->state, Active);
    EXPECT_EQ(job->cmdById(2)->rev, 1);
    EXPECT_EQ(job->cmdById(3)->state, Ready);
    EXPECT_EQ(job->refusalNote, "active");
    EXPECT_NE(req->cmdSnapshot, nullptr);
    EXPECT_EQ(job->assignedCmds.count(2), 1u);

    // The second of the category is now its representative.
    std::string reps;
    // One command stands for each category. With command 2 assigned, command 3 moves up for linux
    // and command 1 still stands for windows.
    for (VrdCmd* c : job->GetDistinctReadyCmds()) reps += std::to_string(c->cid) + ",";
    EXPECT_EQ(reps, "1,3,");
}

TEST_F(JobDispatch, RefusalNotes)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> groups;
        void (*setup)(VrdJob&);
        int maxTests;
        bool nimbyLocal;
        int result;
        const char* note;
    };
    // Result 0 means the job was refused with a note; -1 goes with an empty note, when there is
    // nothing to offer. In the row allowing one test, the windows command uses it up, so the linux
    // command that would fit is never reached.
    const Case cases[] = {
        {"MaxAssignerCmdTestsPerJob 0", {{1, "linux"}}, [](VrdJob&) {}, 0, false, 0, "exceeded MaxAssignerCmdTestsPerJob"},
        {"one test allowed", {{1, "windows"}, {1, "linux"}}, [](VrdJob&) {}, 1, false, 0, "exceeded MaxAssignerCmdTestsPerJob"},
        {"pending auto-retry only", {{1, "linux"}},
         [](VrdJob& j) { j.cmdById(1)->exitKind = kVrdExitRetryPending; j.distinctReadyCmds.clear(); }, -1, false, -1, ""},
        {"nimby local only", {{1, "linux"}}, [](VrdJob&) {}, -1, true, 0,
         "  blade nimby mode accepts local Cmds only, no RemoteCmds"},
        {"not Ready in a category", {{1, "linux"}}, [](VrdJob& j) { j.cmdById(1)->state = Blocked; }, -1, false, 0,
         "assigner internal error, csig changed?"},
        {"no service key anywhere", {{1, ""}}, [](VrdJob&) {}, -1, false, 0, "RemoteCmd requires -service key"},
        {"no Ready commands", {{1, "linux"}}, [](VrdJob& j) { j.ClearReadyCmds(); }, -1, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = JobOf(403, c.groups);
        c.setup(*job);
        auto req = Blade();
        std::string note;
        EXPECT_EQ(Test(*job, req.get(), c.maxTests, &note, c.nimbyLocal), c.result);
        EXPECT_EQ(note, c.note);
        // The 404 status is expected only together with a note; rows ending with an empty note
        // leave the number unchecked.
        if (*c.note != '\0') {
            EXPECT_EQ(req->number, 404);
        }
    }

    // The command that can never run is put into Error with exit code 109 and not offered again.
    auto job = JobOf(404, {{1, ""}});
    auto req = Blade();
    Test(*job, req.get(), -1, nullptr);
    EXPECT_EQ(job->cmdById(1)->state, Error);
    EXPECT_EQ(job->cmdById(1)->exitCode, 109);
    EXPECT_TRUE(job->readyCategories.empty());

    // The inconsistent representative leaves every category.
    auto stale = JobOf(405, {{1, "linux"}});
    // Writing the state directly leaves the command listed in its ready category, which creates
    // the inconsistency the loop has to notice.
    stale->cmdById(1)->state = Blocked;
    // The temporary request lives until the end of this statement, which covers the whole call.
    Test(*stale, Blade().get(), -1, nullptr);
    EXPECT_TRUE(stale->readyCategories.empty());
}

TEST_F(JobDispatch, ProbeCountsWithoutAssigning)
{
    // The three service expressions form separate categories even though this blade satisfies each
    // of them.
    auto job = JobOf(406, {{60, "linux"}, {50, "linux|x"}, {5, "linux&linux"}});
    auto req = Blade(true);
    EXPECT_EQ(Test(*job, req.get(), -1, nullptr), 0);
    // The first category brings the count to 60 and the walk goes on; the second brings it to 110
    // and ends it, so the last 5 commands are not added.
    EXPECT_EQ(req->dispositionLevel, 110);  // stopped after the second category
    EXPECT_TRUE(job->assignedCmds.empty());
    // All 60 + 50 + 5 commands remain ready, showing that the probe consumed none of those it
    // counted.
    EXPECT_EQ(job->readyCmdCount(), 115u);
}

}  // namespace
