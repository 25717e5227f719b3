// Task trees built from task records, the ready search, task state changes with the state
// SQL they queue, skipping and requeueing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::C;
using zmtest::T;
using zmtest::letter;

using zmtest::BuildJob;

// Joins link ids with commas and keeps their sign, so a negative child link shows up as it is
// stored: {-1} gives "-1", {3, 5, 7} gives "3,5,7", and an empty vector gives an empty string.
std::string ids(const std::vector<int32_t>& v)
{
    std::string out;
    for (int32_t i : v) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
}

// Every registered task: id, state, depth, successors, children and its chain of commands
// with their states.
std::string describe(VrdJob& job)
{
    std::string out;
    for (size_t i = 0; i < job.tasks.size(); ++i) {
        VrdTask* t = job.tasks[i];
        // Slots may be empty: a job with tasks 3, 5 and 7 still has an index for the ids between
        // them. Slot 0 is the job itself, which is why the expected trees begin with T0.
        if (t == nullptr) continue;
        out += "T" + std::to_string(t->tid) + letter(t->state) + " d" + std::to_string(t->depth);
        if (!t->successors.empty()) out += " s" + ids(t->successors);
        if (!t->children.empty()) out += " c" + ids(t->children);
        // The colon appears only when the task has commands, so "T0B d0 c1,2" is a Blocked task at
        // depth 0 with two children and no chain, while "T1R d1 s0 : 1R" holds one Ready command.
        if (t->firstCmd != nullptr) out += " :";
        for (VrdCmd* c = t->firstCmd; c != nullptr; c = c->nextCmd) {
            out += " " + std::to_string(c->cid) + letter(c->state);
        }
        if (t->hasLogs) out += " logs";
        out += "\n";
    }
    return out;
}

// The state SQL queued since the last call, times replaced by "T".
std::string takeSql()
{
    // Times differ on each run, so they must be masked before a statement can be compared as text.
    // Being static, the pattern is compiled once.
    static const std::regex stamp(R"(TO_TIMESTAMP\([0-9.]+\))");
    std::string out;
    for (const std::string& s : zmtest::StateRecorder().Drain()) {
        out += std::regex_replace(s, stamp, "TO_TIMESTAMP(T)") + "\n";
    }
    return out;
}

// Looks up a command and reports a missing one. The check is EXPECT_NE because gtest's fatal
// ASSERT_ macros work only in functions that return void.
VrdCmd* cmd(VrdJob& job, int cid)
{
    VrdCmd* c = job.cmdById(cid);
    EXPECT_NE(c, nullptr) << "C" << cid;
    return c;
}

// The dispatch of a Ready command, as the assigner does it, without a blade request.
void start(VrdJob& job, int cid)
{
    VrdCmd* c = cmd(job, cid);
    // The command leaves the ready set, turns Active and joins the assigned ones before its task
    // changes state. Later tests rely on this order: the command's update already records the task
    // as Active, so the task's own transition adds no activity line.
    job.RemoveReadyCmd(c, false);
    c->slotsInUse = 1;
    c->CmdUpdateState(Active, nullptr, true);
    // The 0 here has to match the 0 that finish() passes to FindAssignedCmd, which looks the
    // command up again.
    job.AddAssignedCmd(c, 0);
    c->task->TaskTransitionState(Active, nullptr, c, false, false);
}

// A blade's exit report for an assigned command, as the assigner applies it.
void finish(VrdJob& job, int cid, int rc, const std::string& extra = "")
{
    // Works only after start() for the same cid, since that is what adds the command to the
    // assigned ones. A failed ASSERT leaves this helper but not the calling test, which goes on to
    // its next check.
    VrdCmd* c = job.FindAssignedCmd(cid, 0, true);
    ASSERT_NE(c, nullptr) << "C" << cid << " not assigned";
    // The secs=2 sent here comes back as the 2.0000 in the ZembrelCommandStop statement that
    // SerialSubtasksRunOneAtATime expects. Changing it means changing that text too.
    VrdRequest req("/task", ("hnm=b1&secs=2" + extra).c_str(), 0, nullptr);
    c->ApplyExitCode(rc, 0, &req, 0, 0, nullptr);
}

class TaskTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zmtest::QueueEditor();
        // Drops the statements that earlier tests left in the shared recorder; otherwise the first
        // takeSql() of a test would return them as well.
        takeSql();
    }
};

// Checks the links and first states a job has right after building. A negative child marks a link
// to a task that is not nested there: with "ants": [1] on T2, T2 lists c-1 and T1 lists 2 among
// its successors. A further parent works the same way: T3 sits under T1 as c3, under T2 as c-3,
// and has successors 1,2.
TEST_F(TaskTreeTest, ShapesFromRecords)
{
    struct Case {
        const char* name;
        std::string job, cmds, tree;
        // In each case this is the highest task id, not the number of tasks: the serial case
        // builds three tasks but passes 7.
        unsigned long nTasks;
        std::string expected;
    } cases[] = {
        {"parallel subtasks", "{\"jid\": 10, \"user\": \"ann\"}", "{" + C(1) + "," + C(2) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1]") + "," + T("\"tid\": 2, \"cids\": [2]") + "]", 2,
         "T0B d0 c1,2\nT1R d1 s0 : 1R\nT2R d1 s0 : 2R\n"},
        {"serial subtasks in id order", "{\"jid\": 10, \"serialsubtasks\": 1}",
         "{" + C(1) + "," + C(2) + "," + C(3) + "}",
         "[" + T("\"tid\": 7, \"cids\": [3]") + "," + T("\"tid\": 3, \"cids\": [1]") + "," +
             T("\"tid\": 5, \"cids\": [2]") + "]",
         7, "T0B d0 c3,5,7\nT3R d1 s0 : 1R\nT5B d1 s0 : 2B\nT7B d1 s0 : 3B\n"},
        {"nested subtask first", "{\"jid\": 10}", "{" + C(1) + "," + C(2) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1]", T("\"tid\": 2, \"cids\": [2]")) + "]", 2,
         "T0B d0 c1\nT1B d1 s0 c2 : 1B\nT2R d2 s1 : 2R\n"},
        {"antecedent already built", "{\"jid\": 10}", "{" + C(1) + "," + C(2) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1]") + "," + T("\"tid\": 2, \"cids\": [2], \"ants\": [1]") + "]", 2,
         "T0B d0 c1,2\nT1R d1 s0,2 : 1R\nT2B d1 s0 c-1 : 2B\n"},
        {"antecedent built later (pending link)", "{\"jid\": 10}", "{" + C(1) + "," + C(2) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1], \"ants\": [2]") + "," + T("\"tid\": 2, \"cids\": [2]") + "]", 2,
         "T0B d0 c1,2\nT1B d1 s0 c-2 : 1B\nT2R d1 s0,1 : 2R\n"},
        {"instance with further parents", "{\"jid\": 10}", "{" + C(1) + "," + C(2) + "," + C(3) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1]", T("\"tid\": 3, \"cids\": [3], \"ptids\": [1, 2]")) + "," +
             T("\"tid\": 2, \"cids\": [2]") + "]",
         3, "T0B d0 c1,2\nT1B d1 s0 c3 : 1B\nT2B d1 s0 c-3 : 2B\nT3R d2 s1,2 : 3R\n"},
        {"chain after a D command", "{\"jid\": 10}",
         "{" + C(1) + "," + C(2, "\"type\": \"RD\"") + "," + C(3) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1, 2, 3]") + "]", 1, "T0B d0 c1\nT1R d1 s0 : 1R 2B 3B\n"},
        {"D command first", "{\"jid\": 10}", "{" + C(1, "\"type\": \"RD\"") + "," + C(2) + "," + C(3) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1, 2, 3]") + "]", 1, "T0B d0 c1\nT1R d1 s0 : 1R 3B 2B\n"},
        {"unresolved, refused and duplicate commands", "{\"jid\": 10}",
         "{" + C(1) + ", \"k1b\": {\"cid\": 1, \"tags\": [\"t\"], \"argv\": [\"dup\"]}," +
             "\"k2\": {\"cid\": 2, \"argv\": [\"no tags\"]}}",
         "[" + T("\"tid\": 1, \"cids\": [99, \"x\", 2, 1]") + "]", 1, "T0B d0 c1\nT1R d1 s0 : 1R\n"},
        {"done commands pass the task on", "{\"jid\": 10}",
         "{" + C(1, "\"state\": \"D\"") + "," + C(2, "\"state\": \"d\"") + "," + C(3) + "}",
         "[" + T("\"tid\": 1, \"cids\": [1, 2]") + "," + T("\"tid\": 2, \"cids\": [3]") + "]", 2,
         "T0B d0 c1,2\nT1D d1 s0 : 1D 2D logs\nT2R d1 s0 : 3R\n"},
        {"loaded task states", "{\"jid\": 10}", "{" + C(1, "\"state\": \"D\"") + "," + C(2, "\"state\": \"D\"") + "}",
         "[" + T("\"tid\": 1, \"state\": \"+D\"") + "," + T("\"tid\": 2, \"state\": \"D\", \"cids\": [1, 2]") + "]",
         2, "T0D d0 c1,2\nT1D d1 s0 logs\nT2D d1 s0 : 1D 2D\n"},
        {"nodes without a record or with a taken id are not built", "{\"jid\": 10}", "{" + C(1) + "}",
         "[{\"children\": []}," + T("\"tid\": 1, \"cids\": [1]") + "," + T("\"tid\": 1") + "," + T("\"tid\": 0") +
             "]",
         1, "T0B d0 c1\nT1R d1 s0 : 1R\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No search is called here, yet the expected trees contain Ready tasks: BuildJob has
        // already run the first ready search when it returns.
        auto job = BuildJob(c.job, c.cmds, c.tree, c.nTasks);
        EXPECT_EQ(describe(*job), c.expected);
    }
}

// Follows three serial subtasks through start, success and failure. Task ids 3, 5, 7 differ from
// command ids 1, 2, 3, so a swapped argument in the queued SQL would show.
TEST_F(TaskTreeTest, SerialSubtasksRunOneAtATime)
{
    auto job = BuildJob("{\"jid\": 7, \"user\": \"ann\", \"serialsubtasks\": 1}",
                        "{" + C(1) + "," + C(2) + "," + C(3) + "}",
                        "[" + T("\"tid\": 3, \"cids\": [1]") + "," + T("\"tid\": 5, \"cids\": [2]") + "," +
                            T("\"tid\": 7, \"cids\": [3]") + "]",
                        7);
    // Only T3 is announced, as T5 and T7 stay Blocked behind it.
    EXPECT_EQ(takeSql(), "SELECT ZembrelTasksReady(7, '3', TO_TIMESTAMP(T))\n");

    start(*job, 1);
    EXPECT_EQ(describe(*job), "T0B d0 c3,5,7\nT3A d1 s0 : 1A\nT5B d1 s0 : 2B\nT7B d1 s0 : 3B\n");
    EXPECT_EQ(takeSql(), "SELECT ZembrelCommandStart(7, 3, 1, 1,'','', 1, TO_TIMESTAMP(T), 't')\n");

    // Exit code 0 makes T3 Done, and the same call readies T5, the next in id order. T7 still
    // waits, now for T5.
    finish(*job, 1, 0);
    EXPECT_EQ(describe(*job), "T0B d0 c3,5,7\nT3D d1 s0 : 1D\nT5R d1 s0 : 2R\nT7B d1 s0 : 3B\n");
    // The stop of the last command already counts the task Done.
    EXPECT_EQ(takeSql(),
              "SELECT ZembrelCommandStop(7,3,1,0,'done',TO_TIMESTAMP(T),'f','f',0.00000,0.00000, "
              "0.0000,0.0000,2.0000, 0.0000)\n"
              "SELECT ZembrelTasksReady(7, '5', TO_TIMESTAMP(T))\n");
    EXPECT_EQ(job->doneTaskCount, 1);

    start(*job, 2);
    EXPECT_EQ(takeSql(), "SELECT ZembrelCommandStart(7, 5, 2, 1,'','', 1, TO_TIMESTAMP(T), 'f')\n");
    // A non-zero exit puts command and task in Error. T7 stays Blocked, because a serial subtask
    // moves on only when the one before it is Done, not merely ended.
    finish(*job, 2, 3);
    EXPECT_EQ(describe(*job), "T0B d0 c3,5,7\nT3D d1 s0 : 1D\nT5E d1 s0 : 2E\nT7B d1 s0 : 3B\n");
    EXPECT_EQ(job->errorTaskCount, 1);
}

// Activity lines collect while a retry batch holds the monitor flush back.
TEST_F(TaskTreeTest, ActivityLinesOfTaskChanges)
{
    static const std::regex stamp(R"(^\[[0-9]+\.[0-9]{3},)");
    auto job = BuildJob("{\"jid\": 16, \"user\": \"ann\"}", "{" + C(1) + "}", "[" + T("\"tid\": 1, \"cids\": [1]") + "]", 1);
    // Throws away whatever building the job wrote, so only the lines caused by start() are
    // compared.
    job->activityText.clear();
    // Has to be set before start(), or the lines could be flushed out of activityText before they
    // are read.
    job->retryBatch = 1;
    start(*job, 1);
    std::string lines;
    size_t from = 0;
    // Takes one line at a time, newline included, so that the ^ in the pattern meets the start of
    // each line. Text after the last newline would not be collected.
    for (size_t nl; (nl = job->activityText.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines += std::regex_replace(job->activityText.substr(from, nl + 1 - from), stamp, "[T,");
    }
    // One line: the command's start already recorded its task Active, so the task's own
    // change repeats a recorded state and writes none.
    EXPECT_EQ(lines, "[T,0,16,1,1,\"A\",264,\".\",0,1,1,0,0, 0.000,30.000],\n");
}

// The steps build on each other, so they share one job and their order matters. Between two
// commands the task falls back from Active to Ready rather than staying Active; it becomes Done
// only with its last command, and the job follows in the same call.
TEST_F(TaskTreeTest, ChainMovesOnAndEnds)
{
    struct Step {
        const char* name;
        int cid;
        int rc;  // -1: start the command
        std::string tree;
    } steps[] = {
        {"first command runs", 1, -1, "T0B d0 c1\nT1A d1 s0 : 1A 2B\n"},
        {"its end readies the next", 1, 0, "T0B d0 c1\nT1R d1 s0 : 1D 2R\n"},
        {"the last one runs", 2, -1, "T0B d0 c1\nT1A d1 s0 : 1D 2A\n"},
        {"the last end closes task and job", 2, 0, "T0D d0 c1\nT1D d1 s0 : 1D 2D\n"},
    };
    auto job = BuildJob("{\"jid\": 8}", "{" + C(1) + "," + C(2) + "}", "[" + T("\"tid\": 1, \"cids\": [1, 2]") + "]", 1);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.rc < 0) start(*job, s.cid);
        else finish(*job, s.cid, s.rc);
        EXPECT_EQ(describe(*job), s.tree);
    }
    // The job's own task T0 is Done too but is not counted, hence 1 and not 2.
    EXPECT_EQ(job->doneTaskCount, 1);
    // T1 was Active twice, once for each command, so each change to Active must have been matched
    // by one back.
    EXPECT_EQ(job->activeTaskCount, 0);
}

// A subtask's failure alone leaves the job Blocked and its own chain untouched. Only the job's
// transition to Error readies C2, and the Error state itself is held back until that command has
// run.
TEST_F(TaskTreeTest, JobErrorRunsPostErrorCommands)
{
    // The job's own chain holds a PE and a PD command after the failing task's parent.
    auto job = BuildJob("{\"jid\": 9, \"cids\": [2, 3]}",
                        "{" + C(1) + "," + C(2, "\"type\": \"RPE\"") + "," + C(3, "\"type\": \"RPD\"") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1]") + "]", 1);
    start(*job, 1);
    finish(*job, 1, 1);
    EXPECT_EQ(describe(*job), "T0B d0 c1 : 2B 3B\nT1E d1 s0 : 1E\n");

    // The job is asked to go to Error but shows up Ready, because it still has C2 to run. C3, the
    // other post command, stays Blocked.
    job->TaskTransitionState(Error, nullptr, nullptr, false, false);
    EXPECT_EQ(describe(*job), "T0R d0 c1 : 2R 3B\nT1E d1 s0 : 1E\n");
    EXPECT_TRUE(cmd(*job, 2)->errorPost);

    start(*job, 2);
    finish(*job, 2, 0);
    // C2 exited with 0, yet the job ends in Error: a successful post-error command does not turn
    // the failure into success.
    EXPECT_EQ(job->state, Error);
}

// Each case starts C1 first, so T1 is Active, T3 and T4 are Ready, and T2 is Blocked by its
// subtask T3. Skipping an idle task makes it Done at once, while a running one keeps its state
// until its command has exited.
TEST_F(TaskTreeTest, SkipSpecs)
{
    const std::string cmds = "{" + C(1) + "," + C(2) + "," + C(3) + "," + C(4) + "," + C(5) + "}";
    const std::string tree = "[" + T("\"tid\": 1, \"cids\": [1, 2]") + "," +
                             T("\"tid\": 2, \"cids\": [3]", T("\"tid\": 3, \"cids\": [4]")) + "," +
                             T("\"tid\": 4, \"cids\": [5]") + "]";
    struct Case {
        const char* name;
        std::string spec;
        // Not a count of skipped tasks: ",4," skips one task and ",2," skips two, and both return
        // 3. An unknown id or a spec that matches nothing returns 0.
        int result;
        std::string kills;
        std::string tree;
    } cases[] = {
        {"one task by id", ",4,", 3, "",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2B d1 s0 c3 : 3B\nT3R d2 s2 : 4R\nT4D d1 s0 : 5D\n"},
        {"a task and its subtree", ",2,", 3, "",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2D d1 s0 c3 : 3D\nT3D d2 s2 : 4D\nT4R d1 s0 : 5R\n"},
        {"the active task: its running command is killed, the rest waits", ",1,", 3, "1",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2B d1 s0 c3 : 3B\nT3R d2 s2 : 4R\nT4R d1 s0 : 5R\n"},
        {"active tasks", "active", 1, "1",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2B d1 s0 c3 : 3B\nT3R d2 s2 : 4R\nT4R d1 s0 : 5R\n"},
        {"tasks in error: none", "error", 0, "",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2B d1 s0 c3 : 3B\nT3R d2 s2 : 4R\nT4R d1 s0 : 5R\n"},
        {"an unknown id", ",9,", 0, "",
         "T0B d0 c1,2,4\nT1A d1 s0 : 1A 2B\nT2B d1 s0 c3 : 3B\nT3R d2 s2 : 4R\nT4R d1 s0 : 5R\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since a skip changes the states that the next case starts
        // from.
        auto job = BuildJob("{\"jid\": 11}", cmds, tree, 4);
        start(*job, 1);
        std::string spec = c.spec;
        std::vector<VrdCmd*> kills;
        EXPECT_EQ(job->BeginSkip(nullptr, spec, kills, false), c.result);
        std::string killed;
        for (VrdCmd* k : kills) killed += (killed.empty() ? "" : ",") + std::to_string(k->cid);
        EXPECT_EQ(killed, c.kills);
        EXPECT_EQ(describe(*job), c.tree);
    }
}

// Carries on where the skip of an Active task stops. Once the killed command reports its exit, the
// task becomes Done instead of Error despite the code -9, and C2, which never started, is closed
// along with it.
TEST_F(TaskTreeTest, SkippedRunningCommandEndsItsTask)
{
    auto job = BuildJob("{\"jid\": 12}", "{" + C(1) + "," + C(2) + "}", "[" + T("\"tid\": 1, \"cids\": [1, 2]") + "]", 1);
    start(*job, 1);
    std::string spec = ",1,";
    std::vector<VrdCmd*> kills;
    job->BeginSkip(nullptr, spec, kills, false);
    ASSERT_EQ(kills.size(), 1u);
    takeSql();
    finish(*job, 1, -9);  // the kill's exit goes through the skip branch
    EXPECT_EQ(describe(*job), "T0D d0 c1\nT1D d1 s0 : 1D 2D\n");
    EXPECT_EQ(job->doneTaskCount, 1);
}

// Requeues parts of a mostly finished job. A single id takes its subtree along: ",4," resets T4
// and T5, so T4 is Blocked until T5 has run again. "error" resets T2 alone; its subtask T3 stays
// Done, so T2 is Ready at once.
TEST_F(TaskTreeTest, RequeueSpecs)
{
    // T1 and T4 done, T2 in error with a done subtask T3, T5 under T4 done; T6 waits for T1.
    const std::string cmds = "{" + C(1, "\"state\": \"D\"") + "," + C(2, "\"state\": \"E\"") + "," +
                             C(3, "\"state\": \"D\"") + "," + C(4, "\"state\": \"D\"") + "," +
                             C(5, "\"state\": \"D\"") + "," + C(6) + "}";
    const std::string tree = "[" + T("\"tid\": 1, \"cids\": [1], \"state\": \"-D\"") + "," +
                             T("\"tid\": 2, \"cids\": [2], \"state\": \"-E\"", T("\"tid\": 3, \"cids\": [3], \"state\": \"-D\"")) +
                             "," +
                             T("\"tid\": 4, \"cids\": [4], \"state\": \"-D\"", T("\"tid\": 5, \"cids\": [5], \"state\": \"-D\"")) +
                             "," + T("\"tid\": 6, \"cids\": [6], \"ants\": [1]") + "]";
    struct Case {
        const char* name;
        std::string spec;
        // Tasks taken back because of a link count as well: ",1," gives 2, for T1 and for T6,
        // which was Ready and returns to Blocked now that its antecedent is no longer Done.
        int count;
        std::string tree;
    } cases[] = {
        {"errors only", "error", 1,
         "T0B d0 c1,2,4,6\nT1D d1 s0,6 : 1D\nT2R d1 s0 c3 : 2R\nT3D d2 s2 : 3D\nT4D d1 s0 c5 : 4D\nT5D d2 s4 : 5D\nT6R d1 s0 c-1 : 6R\n"},
        {"one task and its subtree", ",4,", 2,
         "T0B d0 c1,2,4,6\nT1D d1 s0,6 : 1D\nT2E d1 s0 c3 : 2E\nT3D d2 s2 : 3D\nT4B d1 s0 c5 : 4B\nT5R d2 s4 : 5R\nT6R d1 s0 c-1 : 6R\n"},
        {"two listed tasks: only themselves", ",4,5,", 1,
         "T0B d0 c1,2,4,6\nT1D d1 s0,6 : 1D\nT2E d1 s0 c3 : 2E\nT3D d2 s2 : 3D\nT4R d1 s0 c5 : 4R\nT5D d2 s4 : 5D\nT6R d1 s0 c-1 : 6R\n"},
        {"an antecedent takes its dependants back", ",1,", 2,
         "T0B d0 c1,2,4,6\nT1R d1 s0,6 : 1R\nT2E d1 s0 c3 : 2E\nT3D d2 s2 : 3D\nT4D d1 s0 c5 : 4D\nT5D d2 s4 : 5D\nT6B d1 s0 c-1 : 6B\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = BuildJob("{\"jid\": 13}", cmds, tree, 6);
        std::string spec = c.spec;
        std::vector<VrdCmd*> kills;
        EXPECT_EQ(job->RetryCmds(spec, nullptr, kills), c.count);
        // Nothing is running in this job, so a requeue has no command to stop.
        EXPECT_TRUE(kills.empty());
        EXPECT_EQ(describe(*job), c.tree);
    }
}

TEST_F(TaskTreeTest, RequeueRecordsRetriedTasks)
{
    auto job = BuildJob("{\"jid\": 14}", "{" + C(1, "\"state\": \"E\"") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1], \"state\": \"-E\"") + "]", 1);
    // Clears the statements from building, so the comparison below sees only those of the requeue.
    takeSql();
    std::string spec = "error";
    std::vector<VrdCmd*> kills;
    EXPECT_EQ(job->RetryCmds(spec, nullptr, kills), 1);
    // The requeue queues exactly one statement, with the task id in the list; no separate
    // ZembrelTasksReady is queued by this call.
    EXPECT_EQ(takeSql(), "SELECT ZembrelTasksRetry(14, '1', '', 'f')\n");
    EXPECT_EQ(job->errorTaskCount, 0);
}

// C1 runs twice. Its first exit finds C2 checkpointed, so C2 is resumed and T1 goes back to
// Blocked instead of Done. C2 then ends without a new checkpoint, and the second exit of C1
// completes T1 and the job.
TEST_F(TaskTreeTest, ResumeBlockWaitsForCheckpointedWork)
{
    // T1 holds the resume block; its subtask's command ended with a checkpoint.
    auto job = BuildJob("{\"jid\": 15}", "{" + C(1) + "," + C(2, "\"state\": \"D\"") + "}",
                        "[" + T("\"tid\": 1, \"resumeblock\": 1, \"cids\": [1]", T("\"tid\": 2, \"cids\": [2], \"state\": \"-D\"")) + "]",
                        2);
    // Set by hand because finish() passes exit flags of 0 and so cannot report a checkpoint.
    cmd(*job, 2)->checkpointed = 1;
    VrdTask::s_requeueGeneration = 5;  // requeues from the root happened before
    struct Step {
        const char* name;
        int cid, rc;
        std::string tree;
    } steps[] = {
        // The resumed subtask takes the waiting task back with it.
        {"block reached: checkpointed work resumed", 1, 0, "T0B d0 c1\nT1B d1 s0 c2 : 1B\nT2R d2 s1 : 2R\n"},
        {"resumed work done", 2, 0, "T0B d0 c1\nT1R d1 s0 c2 : 1R\nT2D d2 s1 : 2D\n"},
        {"nothing left to resume", 1, 0, "T0D d0 c1\nT1D d1 s0 c2 : 1D\nT2D d2 s1 : 2D\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        start(*job, s.cid);
        finish(*job, s.cid, s.rc);
        EXPECT_EQ(describe(*job), s.tree);
    }
    // C2 was resumed exactly once; the second end of C1 must not start another pass.
    EXPECT_EQ(cmd(*job, 2)->resumePass, 1);
}

}  // namespace
