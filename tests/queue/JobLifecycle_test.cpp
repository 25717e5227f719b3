// The life of whole jobs in process: delete, restart, interrupt, eject all and the prune
// pass, each one table over where the job is (not loaded, in the job set, parked), its marks
// and its running commands -> the reply, where the job ends up, and what is queued: sweeps
// on "asyncAction", retirements and restart SQL on the state recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJob.h"
#include "engine/VrdRequest.h"
#include "engine/VrdRequest_testutil.h"
#include "foundation/ZmJson.h"
#include "queue/VrdQueueEditor.h"
#include "support/ConfigText.h"
#include "support/JobModelHarness.h"
#include "support/LogCapture.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

namespace {

// Keeps what reaches it, whole.
class Keeper : public zmtest::CapturingHandler {
public:
    explicit Keeper(const char* name) : CapturingHandler(name) {}
    std::vector<std::unique_ptr<VrdRequest>> Take()
    {
        std::vector<std::unique_ptr<VrdRequest>> out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) out.emplace_back(r);
        inbox.queue.clear();
        return out;
    }
};

Keeper& Sweeps()
{
    static Keeper* keeper = new Keeper("asyncAction");
    return *keeper;
}

// A sweep as "sweep:" and its directive; anything else by its type.
std::vector<std::string> SweepsQueued()
{
    std::vector<std::string> out;
    for (auto& r : Sweeps().Take())
        out.push_back(r->type == VrdRequest::VrdReqJobSweep ? "sweep:" + r->requestText
                                                           : "type " + std::to_string(r->type));
    return out;
}

Keeper& Recorder()
{
    static Keeper* keeper = new Keeper("stateRecorder");
    return *keeper;
}

// What the state recorder got: retirements as "retire jid/user/blame", state SQL as its
// text and, with a job id, " [jid N]".
std::vector<std::string> RecorderQueued()
{
    std::vector<std::string> out;
    for (auto& r : Recorder().Take()) {
        if (r->type == VrdRequest::VrdReqJobRetire) {
            out.push_back("retire " + r->requestMap["jid"] + "/" + r->requestMap["user"] + "/" +
                          r->requestMap["blame"]);
        } else {
            std::string text = r->payload;
            if (r->flags & kVrdReqNumberIsJobId) text += " [jid " + std::to_string(r->number) + "]";
            out.push_back(text);
        }
    }
    return out;
}

VrdQueueEditor& Editor()
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    editor.asyncShipper = &Sweeps();
    editor.stateRecorder = &Recorder();
    return editor;
}

// One running command: its task and command id, revision 1, and the blade it runs on.
struct Running {
    int cid;
    const char* blade;
    const char* addr;
};

// A job of owner with `tasks` tasks (task i holds command i); the listed commands run.
VrdJob* MakeJob(unsigned long long jid, const char* owner, int tasks,
                const std::vector<Running>& running = {})
{
    std::string cmds = "{";
    for (int i = 1; i <= tasks; ++i) {
        bool active = std::any_of(running.begin(), running.end(),
                                  [i](const Running& r) { return r.cid == i; });
        if (i > 1) cmds += ", ";
        cmds += zmtest::C(i, active ? "\"state\": \"A\"" : "");
    }
    cmds += "}";
    std::unique_ptr<VrdJob> job =
        zmtest::BuildJob("{\"jid\": " + std::to_string(jid) + ", \"user\": \"" + owner + "\"}",
                         cmds, zmtest::Tasks(tasks), tasks);
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    for (const Running& r : running) {
        VrdCmd* cmd = job->cmdById(r.cid);
        EXPECT_NE(cmd, nullptr);
        if (cmd == nullptr) continue;
        cmd->rev = 1;
        cmd->SetAssignedBlade(r.blade, r.addr, 9005);
    }
    Recorder().Take();  // the build's own ready-state SQL
    return job.release();
}

enum Place { kNotLoaded, kInSet, kParked };

void Put(VrdJob* job, Place place)
{
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    if (place == kInSet) {
        ASSERT_TRUE(editor.insertIntoJobSet(job));
    }
    if (place == kParked) editor.parkedJobs.push_back(job);
}

// "set", "parked" or "gone".
std::string WhereIs(unsigned long long jid)
{
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    for (VrdJob* job : editor.jobSet)
        if (job->jid == jid) return "set";
    for (VrdJob* job : editor.parkedJobs)
        if (job->jid == jid) return "parked";
    return "gone";
}

VrdJob* Find(unsigned long long jid)
{
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    return editor.FindLiveJobByJid(jid, false, true);
}

// Frees every job left, so that each test starts with an empty editor.
void Clear()
{
    VrdQueueEditor& editor = Editor();
    {
        JxScopedLock hold(editor.jobSetLock);
        for (VrdJob* job : editor.jobSet) delete job;
        editor.jobSet.clear();
        for (VrdJob* job : editor.parkedJobs) delete job;
        editor.parkedJobs.clear();
        editor.afterJidWaiters.clear();
        editor.prunePending = false;
    }
    SweepsQueued();
    RecorderQueued();
}

struct LifecycleTest : ::testing::Test {
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
};

using Texts = std::vector<std::string>;

TEST_F(LifecycleTest, DeleteRetiresAtOnceOrParksAndSweeps)
{
    struct Case {
        const char* name;
        Place place;
        bool deleting;
        std::vector<Running> running;
        const char* requester;
        const char* where;  // afterwards
        Texts sweeps;
        Texts recorder;
    };
    const Case cases[] = {
        {"not loaded", kNotLoaded, false, {}, "ann", "gone", {}, {"retire 31/tess/ann"}},
        {"loaded, nothing running", kInSet, false, {}, "ann", "gone", {},
         {"retire 31/tess/ann"}},
        {"two commands on two blades", kInSet, false,
         {{1, "b1", "10.0.0.5"}, {2, "b2", "10.0.0.6"}}, "ann", "parked",
         {"sweep:reqby=ann&owner=tess&jid=31/1.1,10.0.0.5:9005/2.1,10.0.0.6:9005"}, {}},
        {"parked again, nothing left", kParked, true, {}, "ann", "gone", {},
         {"retire 31/tess/ann"}},
        {"still running when asked again", kParked, true, {{2, "b2", "10.0.0.6"}}, "ann", "parked",
         {"sweep:reqby=ann&owner=tess&jid=31/2.1,10.0.0.6:9005"}, {}},
        {"a requester that would break the head", kInSet, false, {{1, "b1", "10.0.0.5"}},
         "a b&jid=9/", "parked",
         {"sweep:reqby=a+b%26jid%3D9%2F&owner=tess&jid=31/1.1,10.0.0.5:9005"}, {}},
        {"an empty requester is charged to the engine", kInSet, false, {}, "", "gone", {},
         {"retire 31/tess/engine"}},
    };
    VrdQueueEditor& editor = Editor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.place != kNotLoaded) {
            VrdJob* job = MakeJob(31, "tess", 2, c.running);
            job->deleting = c.deleting;
            Put(job, c.place);
        }
        std::string message;
        EXPECT_EQ(editor.initiateJobDelete("tess", "31", c.requester, message), 200);
        EXPECT_EQ(message, "{\"rc\": 0, \"msg\": \"job retire initiated\", \"jid\": 31}\n");
        EXPECT_EQ(WhereIs(31), c.where);
        EXPECT_EQ(SweepsQueued(), c.sweeps);
        EXPECT_EQ(RecorderQueued(), c.recorder);
        if (VrdJob* job = Find(31)) {
            EXPECT_TRUE(job->deleting);
            EXPECT_EQ(job->blame, c.requester);
        }
        Clear();
    }
}

TEST_F(LifecycleTest, RestartResetsAtOnceOrParksAndSweeps)
{
    struct Case {
        const char* name;
        Place place;
        bool deleting;
        std::vector<Running> running;
        int status;
        const char* message;
        const char* where;
        Texts sweeps;
        Texts recorder;
    };
    const std::string ok = "{\"rc\": 0, \"msg\": \"job restart initiated\", \"jid\": 32}\n";
    const Case cases[] = {
        // The harness has no database: a job not loaded is not found there either.
        {"not loaded, not in the database", kNotLoaded, false, {}, 400,
         "{\"rc\": 400, \"msg\": \"attempt to restart an archived job, restore it first\", "
         "\"jid\": 32}\n",
         "gone", {}, {}},
        {"loaded, nothing running", kInSet, false, {}, 200, ok.c_str(), "gone", {},
         {"SELECT ZembrelJobRestart(32) [jid 32]"}},
        {"one command running", kInSet, false, {{2, "b1", "10.0.0.5"}}, 200, ok.c_str(),
         "parked", {"sweep:reqby=ann&owner=tess&jid=32/2.1,10.0.0.5:9005"}, {}},
        {"being deleted", kParked, true, {{2, "b1", "10.0.0.5"}}, 400,
         "{\"rc\": 400, \"msg\": \"attempt to restart a job being deleted\", \"jid\": 32}\n",
         "parked", {}, {}},
    };
    VrdQueueEditor& editor = Editor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.place != kNotLoaded) {
            VrdJob* job = MakeJob(32, "tess", 2, c.running);
            job->deleting = c.deleting;
            Put(job, c.place);
        }
        std::string message;
        EXPECT_EQ(editor.initiateJobRestart("ann", "32", message), c.status);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(WhereIs(32), c.where);
        EXPECT_EQ(SweepsQueued(), c.sweeps);
        EXPECT_EQ(RecorderQueued(), c.recorder);
        if (VrdJob* job = Find(32)) {
            EXPECT_EQ(bool(job->restarting), !c.deleting);
        }
        Clear();
    }
}

// A refused restart leaves a parked job at its own place among the others.
TEST_F(LifecycleTest, RefusedRestartKeepsTheParkedOrder)
{
    for (unsigned long long jid : {41ULL, 42ULL, 43ULL}) {
        VrdJob* job = MakeJob(jid, "tess", 1, {{1, "b1", "10.0.0.5"}});
        job->deleting = 1;
        Put(job, kParked);
    }
    std::string message;
    EXPECT_EQ(Editor().initiateJobRestart("ann", "42", message), 400);
    std::vector<unsigned long long> order;
    {
        JxScopedLock hold(Editor().jobSetLock);
        for (VrdJob* job : Editor().parkedJobs) order.push_back(job->jid);
    }
    EXPECT_EQ(order, (std::vector<unsigned long long>{41, 42, 43}));
}

TEST_F(LifecycleTest, InterruptPausesAndSweepsOrSweepsTheNamedTasks)
{
    struct Case {
        const char* name;
        Place place;
        bool deleting, restarting;
        const char* tids;  // null: the whole job
        int status;
        const char* message;
        bool paused;
        Texts sweeps;
    };
    const std::vector<Running> running = {{1, "b1", "10.0.0.5"}, {3, "b2", "10.0.0.6"}};
    const char* started = "{\"rc\": 0, \"msg\": \"job interrupt started\", \"jid\": 33}\n";
    const Case cases[] = {
        {"not loaded", kNotLoaded, false, false, nullptr, 404,
         "{\"rc\": 404, \"msg\": \"active job not found for interrupt\", \"jid\": 33}\n", false,
         {}},
        {"being deleted", kParked, true, false, nullptr, 404,
         "interrupt ignored for job in delete/restart state", false, {}},
        {"being restarted", kParked, false, true, nullptr, 404,
         "interrupt ignored for job in delete/restart state", false, {}},
        {"whole job", kInSet, false, false, nullptr, 200, started, true,
         {"sweep:reqby=ann&owner=tess&jid=33/1.1,10.0.0.5:9005/3.1,10.0.0.6:9005"}},
        {"task 3 only", kInSet, false, false, "3", 200, started, false,
         {"sweep:reqby=ann&owner=tess&jid=33/3.1,10.0.0.6:9005"}},
        {"tasks 2 and 1", kInSet, false, false, "2,1", 200, started, false,
         {"sweep:reqby=ann&owner=tess&jid=33/1.1,10.0.0.5:9005"}},
        // Whole ids only: "13" names neither task 1 nor task 3.
        {"a task that runs nothing", kInSet, false, false, "13", 200, started, false, {}},
    };
    VrdQueueEditor& editor = Editor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.place != kNotLoaded) {
            VrdJob* job = MakeJob(33, "tess", 3, running);
            job->deleting = c.deleting;
            job->restarting = c.restarting;
            Put(job, c.place);
        }
        std::string message = "interrupt J33";
        EXPECT_EQ(editor.interruptJob("tess", "33", c.tids, 0, "ann", message), c.status);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(SweepsQueued(), c.sweeps);
        if (VrdJob* job = Find(33)) {
            EXPECT_EQ(bool(job->paused), c.paused);
            EXPECT_EQ(WhereIs(33), c.place == kInSet ? "set" : "parked");  // stays loaded
        }
        Clear();
    }
}

// Eject all on blade b1 by tess: her own jobs are permitted, ann's are not.
TEST_F(LifecycleTest, EjectAllCountsPermittedRetries)
{
    zmtest::ScratchDir usersDir("zmusers");
    auto* users = new VrdUsers(usersDir.path() + "/");
    users->mkDefaultCrews();
    std::string text;
    auto crews = zmtest::ParseConfigDict("{ \"Crews\": { \"ValidLogins\": [\"tess\", \"ann\"] } }",
                                         "test");
    ASSERT_EQ(users->RebuildCrewDefs(crews.get(), text), 0) << text;
    Editor().usersWithoutEngine = users;

    struct JobSpec {
        unsigned long long jid;
        const char* owner;
        std::vector<Running> running;
    };
    struct Case {
        const char* name;
        const char* query;
        bool login;
        std::vector<JobSpec> jobs;
        int status;
        std::string body;
        Texts sweeps;
        Texts requeued;  // "jid/tid" whose task got the requeue mark
    };
    const Case cases[] = {
        {"no blade", "q=ejectall", true, {}, 400,
         "{\"rc\": 1, \"msg\": \"missing blade-id in ejectall request\"}\n", {}, {}},
        {"no login", "q=ejectall&blade=b1", false, {}, 424,
         "{\"rc\": 2, \"msg\": \"missing login zsid in ejectall request\"}\n", {}, {}},
        {"all permitted, port ignored", "q=ejectall&blade=B1:9005", true,
         {{51, "tess", {{1, "b1", "10.0.0.5"}, {2, "b2", "10.0.0.6"}, {3, "b1", "10.0.0.5"}}}},
         200, "{ \"rc\": 0, \"msg\": \"2 of 2 command retries permitted\" }\n",
         {"sweep:reqby=tess%40127.0.0.1&owner=tess&jid=51/1,10.0.0.5:9005/3,10.0.0.5:9005"},
         {"51/1", "51/3"}},
        {"one of two jobs refused", "q=ejectall&blade=b1:9005", true,
         {{51, "tess", {{1, "b1", "10.0.0.5"}}}, {52, "ann", {{1, "b1", "10.0.0.5"}}}}, 403,
         "{ \"rc\": 11, \"msg\": \"1 of 2 command retries permitted\" }\n",
         {"sweep:reqby=tess%40127.0.0.1&owner=tess&jid=51/1,10.0.0.5:9005"}, {"51/1"}},
        {"all refused", "q=ejectall&blade=b1", true, {{52, "ann", {{1, "b1", "10.0.0.5"}}}}, 403,
         "{ \"rc\": 403, \"msg\": \"0 of 1 command retries permitted\" }\n", {}, {}},
        {"nothing on the blade", "q=ejectall&blade=b9", true,
         {{51, "tess", {{1, "b1", "10.0.0.5"}}}}, 200,
         "{ \"rc\": 0, \"msg\": \"0 of 0 command retries permitted\" }\n", {}, {}},
        // The parked list is not visited.
        {"a parked job", "q=ejectall&blade=b1", true, {{0, "tess", {{1, "b1", "10.0.0.5"}}}},
         200, "{ \"rc\": 0, \"msg\": \"0 of 0 command retries permitted\" }\n", {}, {}},
    };
    ZmUserInfo tess("tess", ZmAccessGuest | ZmAccessLogin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const JobSpec& spec : c.jobs) {
            const bool parked = spec.jid == 0;
            Put(MakeJob(parked ? 59 : spec.jid, spec.owner, 3, spec.running),
                parked ? kParked : kInSet);
        }
        zmtest::RequestOnPair pair(std::string("GET /queue?") + c.query + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(pair.request->ParseRequest());
        if (c.login) pair.request->user = &tess;
        VrdRequest* request = pair.request;
        pair.request = nullptr;
        Editor().handleEjectAll(request);
        const std::string got = pair.Received();
        EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << got;
        EXPECT_EQ(zmtest::BodyOf(got), c.body + "\r\n");
        EXPECT_EQ(SweepsQueued(), c.sweeps);
        Texts requeued;
        {
            JxScopedLock hold(Editor().jobSetLock);
            for (VrdJob* job : Editor().jobSet)
                for (VrdTask* task : job->tasks)
                    if (task != nullptr && task->retryMode == kVrdTaskRetryRequeue)
                        requeued.push_back(std::to_string(job->jid) + "/" +
                                           std::to_string(task->tid));
        }
        EXPECT_EQ(requeued, c.requeued);
        Clear();
    }
    Editor().usersWithoutEngine = nullptr;
    delete users;
}

// One prune over every kind of job: what it unloads, restarts and retires, what stays, and
// the engine-wide figures it leaves.
TEST_F(LifecycleTest, PruneUnloadsRestartsAndRetires)
{
    struct Case {
        const char* name;
        unsigned long long jid;
        Place place;
        VrdCmdState state;
        bool deleting, restarting;
        std::vector<Running> running;
        const char* where;
    };
    const Case cases[] = {
        {"done", 60, kInSet, Done, false, false, {}, "gone"},
        {"waiting for 60", 61, kInSet, Blocked, false, false, {{1, "b1", "10.0.0.5"}}, "set"},
        {"error", 62, kInSet, Error, false, false, {}, "gone"},
        {"restart, nothing running", 63, kParked, Blocked, false, true, {}, "gone"},
        {"restart, still running", 64, kParked, Blocked, false, true, {{1, "b1", "10.0.0.5"}},
         "parked"},
        {"delete, nothing running", 65, kParked, Blocked, true, false, {}, "gone"},
        {"delete and restart, nothing running", 66, kParked, Blocked, true, true, {}, "gone"},
        {"delete, still running", 67, kParked, Blocked, true, false, {{2, "b2", "10.0.0.6"}},
         "parked"},
    };
    VrdQueueEditor& editor = Editor();
    // A job object that is freed gives its command records back to the pool; one that
    // leaks keeps them (and stays reachable through the pool, out of a leak checker's view).
    std::map<unsigned long long, std::vector<VrdCmd*>> records;
    for (const Case& c : cases) {
        VrdJob* job = MakeJob(c.jid, "tess", 2, c.running);
        for (VrdCmd* cmd : job->cmds)
            if (cmd != nullptr) records[c.jid].push_back(cmd);
        job->state = c.state;
        job->deleting = c.deleting;
        job->restarting = c.restarting;
        if (c.deleting) job->blame = "ann";
        if (c.jid == 61) job->afterJids = {60};
        Put(job, c.place);
    }
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.afterJidWaiters[60] = {61};
        editor.prunePending = true;
    }
    zmtest::LogCapture log(kZmLogDebug);
    std::string message;
    EXPECT_EQ(editor.pruneJobs(message), 200);
    EXPECT_EQ(message, "OK");
    for (const Case& c : cases) {
        EXPECT_EQ(WhereIs(c.jid), c.where) << c.name;
        JxScopedLock hold(editor.cmdPool->poolLock);
        const std::vector<VrdCmd*> free = editor.cmdPool->freeList;  // a copy, read under the lock
        for (VrdCmd* cmd : records[c.jid]) {
            const bool recycled = std::find(free.begin(), free.end(), cmd) != free.end();
            EXPECT_EQ(recycled, std::string(c.where) == "gone") << c.name;
        }
    }
    EXPECT_EQ(RecorderQueued(), (Texts{"SELECT ZembrelJobRestart(63) [jid 63]",
                                       "retire 65/tess/ann", "retire 66/tess/ann"}));
    EXPECT_TRUE(SweepsQueued().empty());
    const std::string text = log.Text();
    EXPECT_NE(text.find("job Done /tess/J60\n"), std::string::npos) << text;
    EXPECT_NE(text.find("job ErrorStall /tess/J62\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unloading J62\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("J65\n"), std::string::npos) << text;  // retired, not unloaded
    {
        JxScopedLock hold(editor.jobSetLock);
        EXPECT_FALSE(editor.prunePending);
        EXPECT_TRUE(editor.FindLiveJobByJid(61, false, false)->afterJids.empty());
        EXPECT_EQ(editor.afterJidWaiters.count(60), 0u);
    }
    // Running: one command of 61, 64 and 67 each.
    EXPECT_EQ(VrdJob::GetAssignedCmdCount(nullptr, nullptr), 3u);
}

}  // namespace
