// Job state recording (the state SQL queued to the state recorder and the monitor's activity
// lines), the engine-wide counters, the job's backlog share, progress estimates, retries and
// the unload test.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "queue/VrdQueueEditor.h"
#include "support/BareEngine.h"
#include "support/JobModelHarness.h"

namespace {

// Stands in for the engine's monitor: keeps the "/monitor" requests it is handed.
class MonitorCapture : public VrdHandler {
public:
    // The requests are deliberately left in the inbox for Drain to read. HandleRequest frees
    // whatever it is given, because a handler owns the requests handed to it.
    MonitorCapture() : VrdHandler("monitor", 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }

    struct Sent {
        std::string query;
        std::string user;
        std::string lines;
    };
    // Empties the inbox under its lock and takes over the requests: each non-null one is copied
    // into a Sent and then deleted. The queue is cleared before the lock goes, so no freed pointer
    // stays behind. The query text is put together from two dictionary fields, giving for example
    // "jactivity&flushprogress=1".
    std::vector<Sent> Drain()
    {
        std::vector<Sent> out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) {
            if (r == nullptr) continue;
            out.push_back({std::string(r->DictFind("q", "")) + "&flushprogress=" +
                               r->DictFind("flushprogress", ""),
                           r->activityUser, r->activityLines});
            delete r;
        }
        inbox.queue.clear();
        return out;
    }
    // All activity lines sent since the last call.
    std::string Lines()
    {
        std::string all;
        for (const Sent& s : Drain()) all += s.lines;
        return all;
    }
};

// Creates the capture on first use and hooks it into the shared queue editor. It is not freed, so
// the editor's pointer stays valid across tests.
MonitorCapture& Monitor()
{
    static MonitorCapture* monitor = [] {
        auto* m = new MonitorCapture();
        zmtest::QueueEditor().monitorWithoutEngine = m;
        return m;
    }();
    return *monitor;
}

// The current time appears in some texts; tests compare them with it masked.
std::string maskNow(const std::string& text)
{
    // The lookahead spares stamps that begin with 1700000, which are the fixed times the tests set
    // themselves. So TO_TIMESTAMP(1700000110.000) stays readable and is compared exactly, while a
    // stamp taken from the clock becomes TO_TIMESTAMP(now).
    static const std::regex stamp(R"(TO_TIMESTAMP\((?!1700000)[0-9]+\.[0-9]{3}\))");
    return std::regex_replace(text, stamp, "TO_TIMESTAMP(now)");
}

// Ends each text with a newline, so an empty result means that nothing was queued, and two texts
// show up as two lines in their queued order.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts) out += maskNow(t) + "\n";
    return out;
}

// Job 42 of ann: task 1 runs command 1, task 2 runs commands 2 and 3, task 3 has none.
const char kJobRecord[] = "{\"jid\": 42, \"user\": \"ann\"}";
const char kCmds[] =
    "{\"1\": {\"cid\": 1, \"tags\": [\"x\"], \"argv\": [\"a\"]},"
    " \"2\": {\"cid\": 2, \"tags\": [\"x\"], \"argv\": [\"b\"]},"
    " \"3\": {\"cid\": 3, \"tags\": [\"x\"], \"argv\": [\"c\"]}}";
const char kTree[] =
    "[{\"data\": {\"tid\": 1, \"cids\": [1]}, \"children\": []},"
    " {\"data\": {\"tid\": 2, \"cids\": [2, 3]}, \"children\": []},"
    " {\"data\": {\"tid\": 3}, \"children\": []}]";

// The half second is exact in binary, so it prints as 1700000000.500 without rounding noise.
constexpr double kT = 1700000000.5;

class JobCounters : public ::testing::Test {
protected:
    // The monitor is hooked in before the job is built, and whatever building queued is thrown
    // away, so a test sees just its own output.
    void SetUp() override
    {
        Monitor();
        job = zmtest::BuildJob(kJobRecord, kCmds, kTree, 3);
        drain();
    }
    // The assigned commands are dropped before the job is destroyed. The drain comes last so that
    // anything queued up to and during destruction does not leak into the next test.
    void TearDown() override
    {
        job->assignedCmds.clear();
        job.reset();
        drain();
    }
    void drain()
    {
        zmtest::StateRecorder().Drain();
        Monitor().Drain();
    }
    // Puts a task in a state with its counters as the recording would leave them.
    void setTask(int tid, VrdCmdState state)
    {
        VrdTask* task = job->tasks[tid];
        // This call moves the counters and may also append the task id to the ready or retry
        // lists. The lists are emptied afterwards, otherwise the next FlushNewReadyStateToDB would
        // write this setup step as if it were the change under test.
        job->updateTaskStates(task, state, false);
        job->readyTaskIds.clear();
        job->retryReadyTaskIds.clear();
        job->retryBlockedTaskIds.clear();
    }
    // A blade's request at time kT; with slots > 0 it carries an exit-report snapshot.
    VrdRequest* bladeRequest(const char* name, const char* query, int port, int slots)
    {
        auto* req = new VrdRequest("/task", query, kT, nullptr);
        req->handlingTime = kT;
        req->SetPeerInfo(name, "10.0.0.7", port);
        // A slots value of -1 leaves cmdSnapshot null, while 0 attaches a snapshot that reports no
        // slots. The table needs both, since they give different stop times in the activity line.
        if (slots >= 0) {
            req->cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
            req->cmdSnapshot->slots = static_cast<uint16_t>(slots);
            // The memory figures come out divided by 1024 in the stop SQL: 2048 gives 2.00000 and
            // 4096 gives 4.00000. The 10 seconds are added to the command's start time to get the
            // stop time.
            req->cmdSnapshot->maxrss = 2048;
            req->cmdSnapshot->maxvsz = 4096;
            req->cmdSnapshot->tuser = 1.5;
            req->cmdSnapshot->tsys = 0.25;
            req->cmdSnapshot->secs = 10;
            req->cmdSnapshot->maxcpu = 0.75;
        }
        return req;
    }

    std::unique_ptr<VrdJob> job;
};

TEST_F(JobCounters, StateChangesToSqlAndActivity)
{
    // The kinds of request a row can ask for. They differ in whether the query names a port with
    // lp, whether a snapshot is attached and with how many slots, and whether the peer name needs
    // quoting.
    enum ReqKind { NoRequest, Blade, BladeNoLp, BladeNoSnapshot, BladeZeroSlots, OddName };
    struct Case {
        const char* name;
        int tid;
        VrdCmdState taskState;  // the task's recorded state before the change
        int cid;                // 0: a change of the task itself
        VrdCmdState state;
        // As the rows show, 0x01 goes with logs, 0x04 with an expanded task, 0x08 with the task's
        // last command, 0x10 with a retry, 0x20 with a skip and 0x40 with a checkpoint. The slot
        // count sits from bit 8 up. The activity line prints the whole value in decimal.
        unsigned int flags;
        int exitCode;
        ReqKind req;
        bool assignedBefore;
        const char* limits;
        std::string sql;        // after the change and FlushNewReadyStateToDB(false)
        // A "*" stands for a line that carries the current time; for it just the part after the
        // time is compared.
        std::string line;       // the activity line, empty for none
        // The job's task counters expected after the change; the activity line prints them in the
        // same order, right after the job's 3 tasks.
        int active, done, error;
        VrdCmdState taskAfter;
    } cases[] = {
        {"first start of the job", 1, Ready, 1, Active, 2u << 8, 0, Blade, false, "lic1,lic2",
         "SELECT ZembrelCommandStart(42, 1, 1, 2,'blade7','lic1,lic2', 1, "
         "TO_TIMESTAMP(1700000000.500), 't')\n",
         "[1700000000.500,0,42,1,1,\"A\",512,\"blade7/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"later start, no request, no limits", 1, Ready, 1, Active, 0, 0, NoRequest, true, nullptr,
         "SELECT ZembrelCommandStart(42, 1, 1, 1,'','', 1, TO_TIMESTAMP(now), 'f')\n", "*", 1, 0, 0,
         Active},
        {"blade without lp gets port 9005", 1, Ready, 1, Active, 1u << 8, 0, BladeNoLp, true, "",
         "SELECT ZembrelCommandStart(42, 1, 1, 1,'blade7','', 1, TO_TIMESTAMP(1700000000.500), 'f')\n",
         "[1700000000.500,0,42,1,1,\"A\",256,\"blade7/10.0.0.7\",9005,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"quotes in the peer name", 1, Ready, 1, Active, 1u << 8, 0, OddName, true, "it's",
         "SELECT ZembrelCommandStart(42, 1, 1, 1,'b\"7''x','it''s', 1, TO_TIMESTAMP(1700000000.500), 'f')\n",
         "[1700000000.500,0,42,1,1,\"A\",256,\"b\\\"7'x/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"last command done", 1, Active, 1, Done, 0x08, 0, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,1,1,0,'done',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,0,42,1,1,\"D\",8,\"blade7/10.0.0.7\",9100,3,0,1,0, 12.500,99.250],\n",
         0, 1, 0, Done},
        {"error exit", 1, Active, 1, Error, 0x08, 3, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,1,1,3,'error',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,3,42,1,1,\"E\",8,\"blade7/10.0.0.7\",9100,3,0,0,1, 12.500,99.250],\n",
         0, 0, 1, Error},
        {"not the last command: the task is ready again", 2, Active, 2, Done, 0, 0, Blade, true,
         nullptr,
         "SELECT ZembrelCommandStop(42,2,2,0,'ready',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,0,42,2,2,\"D\",0,\"blade7/10.0.0.7\",9100,3,0,0,0, 12.500,99.250],\n",
         0, 0, 0, Ready},
        {"expanded last command stays ready", 1, Active, 1, Done, 0x0C, 0, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,1,1,0,'ready',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,0,42,1,1,\"D\",12,\"blade7/10.0.0.7\",9100,3,0,0,0, 12.500,99.250],\n",
         0, 0, 0, Ready},
        {"checkpointed with logs", 1, Active, 1, Done, 0x49, 0, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,1,1,0,'done',TO_TIMESTAMP(1700000110.000),'t','t',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,0,42,1,1,\"D\",73,\"blade7/10.0.0.7\",9100,3,0,1,0, 12.500,99.250],\n",
         0, 1, 0, Done},
        {"end without a snapshot writes nothing", 1, Active, 1, Done, 0x08, 0, BladeNoSnapshot, true,
         nullptr, "",
         "[1700000100.000,0,42,1,1,\"D\",8,\"blade7/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"end with a snapshot of 0 slots writes nothing", 1, Active, 1, Done, 0x08, 0,
         BladeZeroSlots, true, nullptr, "",
         "[1700000110.000,0,42,1,1,\"D\",8,\"blade7/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"skipped last command", 1, Active, 1, Done, 0x28, 0, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,1,1,0,'done',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\nSELECT ZembrelTaskSkip(42, 1)\n",
         "[1700000110.000,0,42,1,1,\"D\",40,\"blade7/10.0.0.7\",9100,3,0,1,0, 12.500,99.250],\n",
         0, 1, 0, Done},
        {"skipped command that is not the last", 2, Active, 2, Done, 0x20, 0, Blade, true, nullptr,
         "SELECT ZembrelCommandStop(42,2,2,0,'ready',TO_TIMESTAMP(1700000110.000),'f','f',"
         "2.00000,4.00000, 1.5000,0.2500,10.0000, 0.7500)\n",
         "[1700000110.000,0,42,2,2,\"D\",32,\"blade7/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"skipped last command that never ran", 1, Active, 1, Done, 0x28, 0, BladeNoSnapshot, true,
         nullptr, "SELECT ZembrelTaskSkip(42, 1)\n",
         "[1700000100.000,0,42,1,1,\"D\",40,\"blade7/10.0.0.7\",9100,3,0,1,0, 12.500,99.250],\n",
         0, 1, 0, Done},
        {"command back to blocked by a retry", 1, Active, 1, Blocked, 0x10, 0, Blade, true, nullptr,
         "SELECT ZembrelTasksRetry(42, '1', '', 'f')\n",
         "[1700000000.500,0,42,1,1,\"B\",16,\"blade7/10.0.0.7\",9100,3,0,0,0, 12.500,99.250],\n",
         0, 0, 0, Ready},
        {"cleaning changes nothing", 1, Active, 1, Cleaning, 0, 0, Blade, true, nullptr, "",
         "[1700000000.500,0,42,1,1,\"C\",0,\"blade7/10.0.0.7\",9100,3,1,0,0, 12.500,99.250],\n",
         1, 0, 0, Active},
        {"task becomes ready: no line, written by the next ready flush", 2, Blocked, 0, Ready, 0,
         0, NoRequest, true, nullptr, "SELECT ZembrelTasksReady(42, '2', TO_TIMESTAMP(now))\n", "",
         0, 0, 0, Ready},
        {"task done", 2, Active, 0, Done, 0, 0, Blade, true, nullptr,
         "SELECT ZembrelTasksChangeState(42,'2','done','')\n",
         "[1700000000.500,0,42,2,0,\"D\",0,\".\",0,3,0,1,0, 12.500,99.250],\n", 0, 1, 0, Done},
        {"task already done", 2, Done, 0, Done, 0, 0, Blade, true, nullptr, "", "", 0, 1, 0, Done},
        {"task without commands done", 3, Ready, 0, Done, 0, 0, Blade, true, nullptr,
         "SELECT ZembrelTaskNoCommandsDone(42, 3)\n",
         "[1700000000.500,0,42,3,0,\"D\",0,\".\",0,3,0,1,0, 12.500,99.250],\n", 0, 1, 0, Done},
        {"task active: a line, no SQL", 2, Ready, 0, Active, 0, 0, Blade, true, nullptr, "",
         "[1700000000.500,0,42,2,0,\"A\",0,\".\",0,3,0,0,0, 12.500,99.250],\n", 0, 0, 0, Ready},
        {"task error: a line, no SQL", 2, Active, 0, Error, 0, 0, Blade, true, nullptr, "",
         "[1700000000.500,0,42,2,0,\"E\",0,\".\",0,3,0,0,0, 12.500,99.250],\n", 0, 0, 0, Active},
        {"the job ends after assignments", 0, Active, 0, Done, 0, 0, Blade, true, nullptr,
         "SELECT ZembrelJobStopped(42, TO_TIMESTAMP(1700000000.500))\n",
         "[1700000000.500,0,42,0,0,\"D\",0,\".\",0,3,0,0,0, 12.500,99.250],\n", 0, 0, 0, Done},
        {"the job ends without an assignment", 0, Active, 0, Error, 0, 0, Blade, false, nullptr, "",
         "[1700000000.500,0,42,0,0,\"E\",0,\".\",0,3,0,0,0, 12.500,99.250],\n", 0, 0, 0, Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        job = zmtest::BuildJob(kJobRecord, kCmds, kTree, 3);
        // Every task is first put to Blocked, which gives the counters a known start of 0, and
        // then the row's task gets its own starting state.
        for (int tid = 1; tid <= 3; ++tid) setTask(tid, Blocked);
        if (c.tid != 0) setTask(c.tid, c.taskState);
        // The job's state is set directly, so the job is not counted among its own tasks.
        if (c.tid == 0) job->recordedState = job->state = c.taskState;
        job->hasAssigned = c.assignedBefore ? 1 : 0;
        job->lastElapsedTotal = 12.5;
        job->lastEstimateTotal = 99.25;
        job->tasks[c.tid]->hasLogs = (c.flags & 0x01) ? 1 : 0;
        // Rows with cid 0 have no command, and the null check leaves them out. The others get a
        // fixed start time so that stop times can be predicted.
        if (VrdCmd* cmd = job->cmdById(c.cid)) cmd->startTime = 1700000100.0;
        // Setting the states up may have queued output of its own, which must not mix with the
        // row's.
        drain();

        VrdRequest* req = nullptr;
        switch (c.req) {
        case NoRequest: break;
        case Blade: req = bladeRequest("blade7", "q=x&lp=9100", 0, 1); break;
        case BladeNoLp: req = bladeRequest("blade7", "q=x", 0, 1); break;
        case BladeNoSnapshot: req = bladeRequest("blade7", "q=x&lp=9100", 0, -1); break;
        case BladeZeroSlots: req = bladeRequest("blade7", "q=x&lp=9100", 0, 0); break;
        case OddName: req = bladeRequest("b\"7'x", "q=x&lp=9100", 0, 1); break;
        }
        VrdTask* task = job->tasks[c.tid];
        if (c.cid == 0) {
            job->StoreTaskState(task, c.state, c.flags, req);
        } else {
            job->StoreCmdState(task, c.cid, c.state, c.flags, c.exitCode, req, c.limits);
        }
        // Ids that became ready or were retried wait in lists until a flush, so without this call
        // the retry and ready rows would show no SQL.
        job->FlushNewReadyStateToDB(false);
        EXPECT_EQ(joined(zmtest::StateRecorder().Drain()), c.sql);
        const std::string lines = Monitor().Lines();
        if (std::string(c.line) == "*") {
            EXPECT_NE(lines.find(",42,1,1,\"A\",0,\".\",0,3,1,0,0, 12.500,99.250],\n"),
                      std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines, c.line);
        }
        EXPECT_EQ(job->activeTaskCount, c.active);
        EXPECT_EQ(job->doneTaskCount, c.done);
        EXPECT_EQ(job->errorTaskCount, c.error);
        EXPECT_EQ(task->recordedState, c.taskAfter);
        if (c.req == BladeNoLp) {
            // The fallback port is also stored in the request, not just printed.
            EXPECT_EQ(req->peerPort, 9005);
        }
        // The request still belongs to the caller after the state has been stored. For NoRequest
        // this deletes null, which does nothing.
        delete req;
    }
}

TEST_F(JobCounters, JobEndRecordedOnceAndExpandRebuild)
{
    job->hasAssigned = 1;
    job->recordedState = job->state = Active;
    job->StoreTaskState(job.get(), Done, 0, nullptr);
    // The second call finds Done already recorded, so the job's stop is written once. With a null
    // request the time comes from the clock, hence the masked stamp.
    job->StoreTaskState(job.get(), Done, 0, nullptr);
    EXPECT_EQ(joined(zmtest::StateRecorder().Drain()),
              "SELECT ZembrelJobStopped(42, TO_TIMESTAMP(now))\n");

    setTask(1, Active);
    // Cleared first, so that the 1 checked below must come from the 0x04 bit in 0x0C, which asks
    // for the ready commands to be rebuilt.
    job->readyRebuild = 0;
    VrdRequest* req = bladeRequest("blade7", "q=x", 0, 1);
    job->StoreCmdState(job->tasks[1], 1, Done, 0x0C, 0, req, nullptr);
    EXPECT_EQ(job->readyRebuild, 1u);
    delete req;
}

TEST_F(JobCounters, ActivityGoesToTheMonitorAsOneRequest)
{
    setTask(1, Ready);
    drain();
    job->retryBatch = 1;
    job->StoreCmdState(job->tasks[1], 1, Active, 0, 0, nullptr, nullptr);
    job->StoreCmdState(job->tasks[1], 1, Cleaning, 0, 0, nullptr, nullptr);
    // A retry batch holds the lines until it is forced or closed.
    EXPECT_TRUE(Monitor().Drain().empty());
    // Forcing sends the two waiting lines in one request under the job's user and empties
    // activityText.
    job->FlushCheckpoint(true);
    auto sent = Monitor().Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "jactivity&flushprogress=1");
    EXPECT_EQ(sent[0].user, "ann");
    EXPECT_EQ(std::count(sent[0].lines.begin(), sent[0].lines.end(), '\n'), 2);
    EXPECT_TRUE(job->activityText.empty());
    // The batch has to end here: while it is open, lines are held back, and the check below that
    // nothing was sent would pass without proving anything.
    job->retryBatch = 0;

    // StoreHasLogs on an active task: the mark is set, but the state did not change.
    setTask(2, Active);
    drain();
    job->StoreHasLogs(42, 2, job->tasks[2], nullptr);
    EXPECT_EQ(job->tasks[2]->hasLogs, 1u);
    EXPECT_TRUE(Monitor().Drain().empty());
    EXPECT_TRUE(zmtest::StateRecorder().Drain().empty());
}

TEST_F(JobCounters, TaskCountersNeverBelowZero)
{
    for (int tid = 1; tid <= 3; ++tid) setTask(tid, Blocked);
    drain();
    ASSERT_EQ(job->doneTaskCount, 0);
    job->activeTaskCount = 0;
    // Makes the record disagree with the counter: leaving Active would take the count from 0 to
    // -1, and the update must stop at 0 instead.
    job->tasks[1]->recordedState = Active;
    job->updateTaskStates(job->tasks[1], Done, false);
    EXPECT_EQ(job->activeTaskCount, 0);
    EXPECT_EQ(job->doneTaskCount, 1);
    // A revert without the retry flag is counted but not listed for the database.
    job->updateTaskStates(job->tasks[1], Ready, false);
    EXPECT_EQ(job->doneTaskCount, 0);
    EXPECT_TRUE(job->retryReadyTaskIds.empty());
    // Task 1 ends up Blocked with the retry flag set, so it joins the retry-blocked list. Its
    // earlier step from Done to Ready did not enter readyTaskIds; tasks 2 and 3, coming from
    // Blocked, do.
    job->updateTaskStates(job->tasks[1], Active, false);
    job->updateTaskStates(job->tasks[1], Blocked, true);
    job->updateTaskStates(job->tasks[2], Ready, false);
    job->updateTaskStates(job->tasks[3], Ready, false);
    // Forces a different recorded state, so that the next Ready is seen as a change. With the
    // retry flag the id goes to the retry list and is not added to readyTaskIds a second time.
    job->tasks[3]->recordedState = Error;
    job->updateTaskStates(job->tasks[3], Ready, true);
    EXPECT_EQ(job->retryBlockedTaskIds, "1");
    EXPECT_EQ(job->retryReadyTaskIds, "3");
    EXPECT_EQ(job->readyTaskIds, "2,3");
    // The retry statement comes before the ready one and names the ready ids first, then the
    // blocked ones. Flushing also empties the lists, which is why the second flush writes nothing.
    job->FlushNewReadyStateToDB(true);
    EXPECT_EQ(joined(zmtest::StateRecorder().Drain()),
              "SELECT ZembrelTasksRetry(42, '3', '1', 't')\n"
              "SELECT ZembrelTasksReady(42, '2,3', TO_TIMESTAMP(now))\n");
    job->FlushNewReadyStateToDB(false);
    EXPECT_TRUE(zmtest::StateRecorder().Drain().empty());
}

TEST_F(JobCounters, AssignedCommandsAndGlobalCounts)
{
    // These counts are shared by the whole process, so they are zeroed before use and again at the
    // end. The arguments are total, assigned and ready, as the 7, 3, 5 below shows.
    VrdJob::ResetGlobalTaskCounts(0, 0, 0);
    VrdCmd* one = job->cmdById(1);
    VrdCmd* two = job->cmdById(2);
    one->rev = 3;
    job->AddAssignedCmd(one, 500.0);
    // Adding a command that is already assigned does not count it again: three calls leave a count
    // of 2.
    job->AddAssignedCmd(one, 501.0);
    job->AddAssignedCmd(two, 502.0);
    EXPECT_EQ(VrdJob::GetAssignedCmdCount(nullptr, nullptr), 2u);
    EXPECT_EQ(job->lastAssignTime, 502.0);
    EXPECT_EQ(job->hasAssigned, 1u);
    // The second argument must match the command's rev, and 0 matches any rev. The third asks for
    // removal, but a mismatch removes nothing: rev 4 against 3 finds no command and leaves the
    // entry, so the next lookup succeeds.
    EXPECT_EQ(job->FindAssignedCmd(1, 4, true), nullptr);
    EXPECT_EQ(job->FindAssignedCmd(1, 3, false), one);
    // Removal also lowers the engine-wide count, from 2 to 1, and a repeated lookup finds nothing.
    EXPECT_EQ(job->FindAssignedCmd(1, 0, true), one);
    EXPECT_EQ(job->FindAssignedCmd(1, 0, true), nullptr);
    EXPECT_EQ(VrdJob::GetAssignedCmdCount(nullptr, nullptr), 1u);
    EXPECT_EQ(job->FindAssignedCmd(2, 0, true), two);

    VrdJob::ResetGlobalTaskCounts(7, 3, 5);
    unsigned long total = 0, ready = 0;
    EXPECT_EQ(VrdJob::GetAssignedCmdCount(&total, &ready), 3u);
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(ready, 5u);
    VrdJob::ResetGlobalTaskCounts(0, 0, 0);
}

TEST_F(JobCounters, BacklogShareByDelta)
{
    // Three tasks, nothing assigned or done; the job's present share is replaced by a delta.
    setTask(1, Blocked);
    setTask(2, Blocked);
    setTask(3, Blocked);
    // The new figure is the old one minus the job's former share plus its present one. With 3
    // ready commands, for example, the total would be 100 - 1 + 3 = 102 and the ready figure 10 -
    // 4 + 3 = 9. The total share is at least the 3 unfinished tasks.
    VrdJob::ResetGlobalTaskCounts(100, 0, 10);
    job->countedTotalBacklog = 1;
    job->countedReadyBacklog = 4;
    const unsigned long ready = job->readyCmdCount();
    EXPECT_EQ(job->TaskBacklogEstimate(true), 0u);
    unsigned long total = 0, readyAll = 0;
    VrdJob::GetAssignedCmdCount(&total, &readyAll);
    EXPECT_EQ(total, 100 - 1 + std::max(3ul, ready));
    EXPECT_EQ(readyAll, 10 - 4 + ready);

    // A share larger than the engine-wide figure leaves 0, never a wrap-around.
    VrdJob::ResetGlobalTaskCounts(0, 0, 0);
    // Taking 50 from 0 would wrap an unsigned count. The engine-wide figures stop at 0, while the
    // job still remembers its true share for the next delta.
    job->countedReadyBacklog = 50;
    job->countedTotalBacklog = 50;
    job->TaskBacklogEstimate(true);
    VrdJob::GetAssignedCmdCount(&total, &readyAll);
    // The checks below hold only if the new ready share is smaller than the 50 taken off.
    ASSERT_LT(ready, 50u);
    EXPECT_EQ(readyAll, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(job->countedTotalBacklog, std::max(3ul, ready));

    // A paused job has no ready share; the sums of a prune pass are plain additions.
    job->paused = 1;
    // Given sums to add to, the call adds the job's share: 5 + 3 tasks makes 8, and the paused job
    // adds 0 ready.
    unsigned long sumTotal = 5, sumReady = 5;
    job->TaskBacklogEstimate(false, &sumTotal, &sumReady);
    EXPECT_EQ(sumReady, 5u);
    EXPECT_EQ(sumTotal, 8u);
    // During a retry batch nothing is counted.
    job->retryBatch = 1;
    job->activeTaskCount = 9;
    // The return value is the active task count, which is still given during a batch while the
    // sums stay as they were.
    EXPECT_EQ(job->TaskBacklogEstimate(false, &sumTotal, &sumReady), 9u);
    EXPECT_EQ(sumTotal, 8u);
    job->retryBatch = 0;
    job->paused = 0;
    VrdJob::ResetGlobalTaskCounts(0, 0, 0);
}

TEST_F(JobCounters, ElapsedTimeAndEstimate)
{
    VrdCmd* cmd = job->cmdById(1);
    cmd->state = Done;
    cmd->startTime = 1000;
    cmd->stopTime = 1040;
    // Counts are compared with their value before the call, so the test does not depend on what
    // building the job left in this entry.
    VrdDepthProgress* depth1 = &job->progressByDepth.at(1);
    const int doneBefore = depth1->doneCount;
    job->AccumulateCmdElapsedTime(cmd, false);
    EXPECT_EQ(depth1->doneCount, doneBefore + 1);
    EXPECT_EQ(cmd->elapsedCounted, 1u);
    // Passing true takes the run back out. elapsedCounted records whether the command is currently
    // included, which keeps a run from being added or removed twice.
    job->AccumulateCmdElapsedTime(cmd, true);
    EXPECT_EQ(depth1->doneCount, doneBefore);
    EXPECT_EQ(cmd->elapsedCounted, 0u);
    // A run time of 0 still takes one off the count.
    cmd->stopTime = 1000;
    job->AccumulateCmdElapsedTime(cmd, false);
    job->AccumulateCmdElapsedTime(cmd, true);
    EXPECT_EQ(depth1->doneCount, doneBefore);
    // Commands that never ran are not counted.
    cmd->state = Ready;
    job->AccumulateCmdElapsedTime(cmd, false);
    EXPECT_EQ(depth1->doneCount, doneBefore);

    // Three commands of 30 s estimated, none done: 90 s.
    depth1->doneSecs = 0;
    depth1->doneCount = 0;
    // With no finished command to average, the default of 30 s applies to all three commands: 3 x
    // 30 = 90.
    job->updateDoneProgressEstimate(nullptr, false);
    EXPECT_DOUBLE_EQ(job->lastElapsedTotal, 0);
    EXPECT_DOUBLE_EQ(job->lastEstimateTotal, 90);
    // One done in 10 s: the average follows it.
    depth1->doneSecs = 10;
    depth1->doneCount = 1;
    // The average is 10 / 1 = 10 s, so three commands come to 30 s, of which 10 have passed.
    job->updateDoneProgressEstimate(nullptr, false);
    EXPECT_DOUBLE_EQ(job->lastElapsedTotal, 10);
    EXPECT_DOUBLE_EQ(job->lastEstimateTotal, 30);
    // With every task done the estimate is the elapsed total.
    job->doneTaskCount = job->taskCount;
    depth1->doneSecs = 75;
    // doneCount is still 1, so going by the average would give 3 x 75 = 225. Once doneTaskCount
    // reaches taskCount the average is not used.
    job->updateDoneProgressEstimate(nullptr, false);
    EXPECT_DOUBLE_EQ(job->lastEstimateTotal, 75);
    EXPECT_DOUBLE_EQ(job->lastElapsedTotal, 75);
}

TEST_F(JobCounters, RetriesAndUnloading)
{
    std::vector<VrdCmd*> kill;
    std::string spec = "R1";
    // A job being deleted refuses the retry before a batch is opened, so retryBatch stays 0.
    job->deleting = 1;
    EXPECT_EQ(job->RetryCmds(spec, nullptr, kill), 0);
    EXPECT_EQ(job->retryBatch, 0u);
    job->deleting = 0;
    // No automatic retry pending and no such command: nothing retried.
    job->cmdById(1)->state = Blocked;
    job->cmdById(1)->exitKind = 0;
    EXPECT_EQ(job->RetryCmds(spec, nullptr, kill), 0);
    spec = "R99";
    EXPECT_EQ(job->RetryCmds(spec, nullptr, kill), 0);
    EXPECT_EQ(job->retryBatch, 0u);
    // An automatic retry pending makes the command ready again.
    VrdCmd* cmd = job->cmdById(1);
    // The task's record, the command's state and its exit kind are set together, so that the
    // command looks like one that failed and is waiting for its automatic retry.
    setTask(1, Error);
    cmd->state = Error;
    cmd->exitKind = kVrdExitRetryPending;
    spec = "R1";
    EXPECT_EQ(job->RetryCmds(spec, nullptr, kill), 1);
    EXPECT_EQ(cmd->state, Ready);
    EXPECT_EQ(job->refusalNote, "retrying tasks");

    // A resumed retry moves the job in a P+CHKPT order: it leaves and re-enters the set.
    VrdQueueEditor& editor = zmtest::QueueEditor();
    {
        // FinishRetries is called with the set's lock already held, because it takes the job out
        // of the set and puts it back.
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.insert(job.get());
        job->FinishRetries(0, true);
        EXPECT_GT(job->lastResumeTime, 1e9);
        EXPECT_EQ(editor.jobSet.count(job.get()), 1u);
        EXPECT_EQ(editor.jobSet.size(), 1u);
        // The set holds a plain pointer to the job, so it must be emptied before the fixture
        // destroys the job.
        editor.jobSet.clear();
    }

    // Only errors left, nothing active or ready: the job goes to Error and may leave.
    auto stalled = zmtest::BuildJob(kJobRecord, kCmds, kTree, 3);
    // Nothing ready, nothing active and no rebuild due means that no further command can start, so
    // the remaining error decides the job's state.
    stalled->ClearReadyCmds();
    stalled->errorTaskCount = 1;
    stalled->activeTaskCount = 0;
    stalled->readyRebuild = 0;
    EXPECT_TRUE(stalled->CheckUnloadable(true));
    EXPECT_EQ(stalled->state, Error);
    EXPECT_EQ(stalled->refusalNote, "Error");
    // A restart under way keeps the job loaded, even though the other conditions still hold.
    stalled->restarting = 1;
    stalled->state = Active;
    EXPECT_FALSE(stalled->CheckUnloadable(false));
    stalled.reset();
    drain();
}

// A stand-in "stateRecorder" without workers: what reaches its inbox is listed, one line per
// request: state-record or not, payload, value field, job-id mark.
class Recorder : public VrdHandler {
public:
    Recorder() : VrdHandler("stateRecorder", 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
    // Lists and frees the waiting requests under the lock. The first field is 1 for a state record
    // and 0 for any other type; the last is 1 when the number is marked as a job id.
    std::string Drain()
    {
        std::string out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) {
            out += std::to_string(r->type == VrdRequest::VrdReqStateRecord) + " " + r->payload +
                   " " + std::to_string(r->number) + " " +
                   std::to_string((r->flags & kVrdReqNumberIsJobId) != 0) + "\n";
            delete r;
        }
        inbox.queue.clear();
        return out;
    }
};

// Handlers stay listed for the life of the program, so this one is never freed.
Recorder& TheRecorder()
{
    static Recorder& recorder = *new Recorder();
    return recorder;
}

// The state recorder receives one request per text, marked with the job id when one is given.
TEST(QueueDispatchUpdateSQL, RequestsForTheStateRecorder)
{
    Recorder& recorder = TheRecorder();
    VrdQueueEditor& editor = zmtest::QueueEditor();
    // The editor is shared with the other tests, so its recorder is put back at the end.
    VrdHandler* saved = editor.stateRecorder;
    editor.stateRecorder = &recorder;
    editor.QueueDispatchUpdateSQL("SELECT a()", 0, nullptr);
    editor.QueueDispatchUpdateSQL("SELECT ZembrelJobUndelete(77)", 77, "ann");
    // A null text queues nothing, which is why the backlog below is 2 after three calls.
    editor.QueueDispatchUpdateSQL(nullptr, 0, nullptr);
    EXPECT_EQ(editor.GetStateRecorderBacklog(), 2u);
    EXPECT_EQ(recorder.Drain(), "1 SELECT a() 0 0\n1 SELECT ZembrelJobUndelete(77) 77 1\n");
    // With no recorder set the text is dropped, and the backlog reads as 0.
    editor.stateRecorder = nullptr;
    editor.QueueDispatchUpdateSQL("SELECT dropped()", 0, nullptr);
    EXPECT_EQ(editor.GetStateRecorderBacklog(), 0u);
    editor.stateRecorder = saved;
}

// "BulkDispatchDbUpdates": texts join the waiting state-record request, never one that
// carries a job id and never across a job retirement queued behind them; a restore keeps
// its own request (and so its reload).
TEST(QueueDispatchUpdateSQL, BulkModeJoinsTextsUpToARetireOrAJobId)
{
    Recorder& recorder = TheRecorder();
    VrdQueueEditor& editor = zmtest::QueueEditor();
    zmtest::BareEngine& bare = zmtest::BareEngine::Shared();
    VrdHandler* savedRecorder = editor.stateRecorder;
    VrdEventMaster* savedEngine = editor.engine;
    editor.stateRecorder = &recorder;
    // The bulk option belongs to the engine's options, so the editor is given an engine for the
    // length of this test.
    editor.engine = bare.engine();
    bare.options()->bulkDispatchDbUpdates = true;

    editor.QueueDispatchUpdateSQL("SELECT a()", 0, nullptr);
    editor.QueueDispatchUpdateSQL("SELECT b()", 0, nullptr);
    // The retirement is queued behind "a(); b()". Joining c() to that earlier request would run it
    // before the retirement, so c() has to start a new one.
    recorder.QueueRequest(new VrdRequest(VrdRequest::VrdReqJobRetire, nullptr, nullptr, 0), true);
    editor.QueueDispatchUpdateSQL("SELECT c()", 0, nullptr);
    editor.QueueDispatchUpdateSQL("SELECT ZembrelJobUndelete(77)", 77, "ann");
    editor.QueueDispatchUpdateSQL("SELECT d()", 0, nullptr);
    editor.QueueDispatchUpdateSQL("SELECT e()", 0, nullptr);
    // The retirement prints as type 0 with an empty payload. The text for job 77 neither joins c()
    // nor lets d() join it, and e() then joins d().
    EXPECT_EQ(recorder.Drain(), "1 SELECT a(); SELECT b() 0 0\n"
                                "0  0 0\n"
                                "1 SELECT c() 0 0\n"
                                "1 SELECT ZembrelJobUndelete(77) 77 1\n"
                                "1 SELECT d(); SELECT e() 0 0\n");

    // The option is switched off and the borrowed pointers are put back, since the bare engine and
    // the editor are both shared.
    bare.options()->bulkDispatchDbUpdates = false;
    editor.engine = savedEngine;
    editor.stateRecorder = savedRecorder;
}

}  // namespace
