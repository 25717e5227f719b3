// The ready search passes over settled subtasks and answers from its link counts: after
// random dispatches, exits, retries, requeues, skips and rebuilds, the counts agree with
// the children and searching any settled task again changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "support/JobModelHarness.h"

namespace {

using zmtest::C;
using zmtest::T;
using zmtest::letter;

// Every task and command state and the flags a search sets, with the ready commands.
std::string describe(VrdJob& job)
{
    std::string out;
    for (VrdTask* t : job.tasks) {
        if (t == nullptr) continue;
        out += "T" + std::to_string(t->tid) + letter(t->state) + (t->hasLogs ? "l" : "") +
               (t->hasCheckpoint ? "k" : "") + ":";
        for (VrdCmd* c = t->firstCmd; c != nullptr; c = c->nextCmd) {
            out += " " + std::to_string(c->cid) + letter(c->state) + (c->hasLogs ? "l" : "") +
                   (c->checkpointed ? "k" : "");
        }
        out += "\n";
    }
    return out + "ready " + std::to_string(job.readyCmdCount()) + " rebuild " +
           std::to_string(job.readyRebuild) + "\n";
}

std::string drainSql()
{
    std::string out;
    for (const std::string& s : zmtest::StateRecorder().Drain()) out += s + "\n";
    return out;
}

// A job of `count` tasks under random parents, some serial, some waiting for an earlier
// task that is not above them, with one to three commands each (now and then a D command).
std::unique_ptr<VrdJob> randomJob(std::mt19937& rng, unsigned long long jid, int count)
{
    std::vector<int> parent(count + 1, 0);
    std::vector<std::vector<int>> kids(count + 1);
    for (int i = 1; i <= count; ++i) {
        parent[i] = static_cast<int>(rng() % i);
        kids[parent[i]].push_back(i);
    }
    auto above = [&](int a, int b) {  // a is b or an ancestor of b
        for (int x = b; x != 0; x = parent[x]) {
            if (x == a) return true;
        }
        return a == 0;
    };
    std::string cmds = "{";
    std::vector<std::string> data(count + 1);
    int cid = 0;
    for (int i = 1; i <= count; ++i) {
        std::string cids;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            ++cid;
            if (cid > 1) cmds += ",";
            cmds += C(cid, rng() % 6 == 0 ? "\"type\": \"RD\"" : "");
            cids += (k > 0 ? ", " : "") + std::to_string(cid);
        }
        data[i] = "\"tid\": " + std::to_string(i) + ", \"cids\": [" + cids + "]";
        if (rng() % 4 == 0) data[i] += ", \"serialsubtasks\": 1";
        const int ante = 1 + static_cast<int>(rng() % count);
        if (ante < i && rng() % 3 == 0 && !above(ante, i)) data[i] += ", \"ants\": [" + std::to_string(ante) + "]";
    }
    cmds += "}";
    std::function<std::string(int)> node = [&](int i) {
        std::string sub;
        for (int k : kids[i]) sub += (sub.empty() ? "" : ",") + node(k);
        return T(data[i], sub);
    };
    std::string tree;
    for (int k : kids[0]) tree += (tree.empty() ? "" : ",") + node(k);
    const std::string record = "{\"jid\": " + std::to_string(jid) + ", \"user\": \"ann\"" +
                               (rng() % 3 == 0 ? ", \"serialsubtasks\": 1" : "") + "}";
    return zmtest::BuildJob(record, cmds, "[" + tree + "]", count);
}

std::vector<VrdCmd*> cmdsIn(VrdJob& job, VrdCmdState s)
{
    std::vector<VrdCmd*> out;
    for (VrdCmd* c : job.cmds) {
        if (c != nullptr && c->state == s) out.push_back(c);
    }
    return out;
}

// One random change, as the assigner, the exit handler and the queue edits make them.
void randomStep(std::mt19937& rng, VrdJob& job)
{
    std::vector<VrdCmd*> kills;
    std::string spec;
    const int tid = 1 + static_cast<int>(rng() % (job.tasks.size() - 1));
    switch (rng() % 10) {
    case 0: case 1: case 2: {  // dispatch
        std::vector<VrdCmd*> ready = cmdsIn(job, Ready);
        if (ready.empty()) break;
        VrdCmd* c = ready[rng() % ready.size()];
        job.RemoveReadyCmd(c, false);
        c->slotsInUse = 1;
        c->CmdUpdateState(Active, nullptr, true);
        job.AddAssignedCmd(c, 0);
        c->task->TaskTransitionState(Active, nullptr, c, false, false);
        break;
    }
    case 3: case 4: case 5: {  // exit report, now and then failed, with logs or a checkpoint
        std::vector<VrdCmd*> active = cmdsIn(job, Active);
        if (active.empty()) break;
        VrdCmd* c = job.FindAssignedCmd(active[rng() % active.size()]->cid, 0, true);
        if (c == nullptr) break;
        static const int kFlags[] = {0, 0, kVrdExitFlagHasLogs, kVrdExitFlagCheckpoint};
        VrdRequest req("/task", "hnm=b1&secs=2", 0, nullptr);
        c->ApplyExitCode(rng() % 4 == 0 ? 1 : 0, kFlags[rng() % 4], &req, 0, 0, nullptr);
        job.FlushNewReadyStateToDB(false);
        job.CheckUnloadable(true);
        break;
    }
    case 6: {  // requeue: errors, one task, or resume checkpointed work
        static const char* const kSpecs[] = {"error", "", ">"};
        const int which = static_cast<int>(rng() % 3);
        spec = which == 1 ? "," + std::to_string(tid) + "," : kSpecs[which];
        job.RetryCmds(spec, which == 2 ? "1" : nullptr, kills);
        break;
    }
    case 7:  // skip one task
        spec = "," + std::to_string(tid) + ",";
        job.BeginSkip(nullptr, spec, kills, false);
        break;
    case 8:  // the dispatch pass's rebuild
        if (job.readyRebuild != 0) {
            const unsigned int mode = job.readyRebuild;
            job.readyRebuild = 0;
            job.FindReadyCmds(mode != 1, false, mode == 3);
        }
        break;
    default:
        job.FindReadyCmds(rng() % 2 == 0, false, false);
        break;
    }
}

// The link counts of every task against a count over its children; empty when they agree.
std::string staleCounts(VrdJob& job)
{
    std::string out;
    for (VrdTask* t : job.tasks) {
        if (t == nullptr) continue;
        int notDone = 0, checkpoint = 0, restless = 0;
        for (int32_t id : t->children) {
            const VrdTask* linked = id == INT32_MIN ? nullptr : t->registeredTask(id < 0 ? -id : id);
            if (linked == nullptr) continue;
            notDone += linked->state != Done;
            checkpoint += linked->hasCheckpoint;
            restless += (linked->state == Ready || linked->state == Blocked) && !linked->searchSettled;
        }
        if (notDone != t->notDoneLinks || checkpoint != t->checkpointLinks || restless != t->restlessLinks) {
            out += "T" + std::to_string(t->tid) + " counts " + std::to_string(t->notDoneLinks) + "/" +
                   std::to_string(t->checkpointLinks) + "/" + std::to_string(t->restlessLinks) + ", walk finds " +
                   std::to_string(notDone) + "/" + std::to_string(checkpoint) + "/" + std::to_string(restless) + "\n";
        }
    }
    return out;
}

TEST(TaskSearch, SettledTasksWouldFindNothingNew)
{
    zmtest::QueueEditor();
    std::mt19937 rng(20261220);
    for (int round = 0; round < 40; ++round) {
        auto job = randomJob(rng, 500 + round, 4 + static_cast<int>(rng() % 14));
        JxScopedLock hold(zmtest::QueueEditor().jobSetLock);
        for (int step = 0; step < 150; ++step) {
            randomStep(rng, *job);
            job->FlushNewReadyStateToDB(false);
            drainSql();
            ASSERT_EQ(staleCounts(*job), "") << "round " << round << " step " << step;
            const std::string before = describe(*job);
            for (VrdTask* t : job->tasks) {
                if (t == nullptr || !t->searchSettled) continue;
                ASSERT_TRUE(t->state == Ready || t->state == Blocked) << "T" << t->tid;
                t->FindReadyCmds(false, false, false);
                ASSERT_EQ(describe(*job), before) << "round " << round << " step " << step << " T" << t->tid;
                ASSERT_EQ(drainSql(), "") << "round " << round << " step " << step << " T" << t->tid;
            }
        }
    }
}

// A subtask of a wide job that a search passes over still wakes up when it changes.
TEST(TaskSearch, PassedOverSubtasksStillMoveOn)
{
    zmtest::QueueEditor();
    auto job = zmtest::BuildJob("{\"jid\": 480}", "{" + C(1) + "," + C(2) + "," + C(3) + "}",
                                "[" + T("\"tid\": 1, \"cids\": [1, 2]") + "," + T("\"tid\": 2, \"cids\": [3]") + "]", 2);
    JxScopedLock hold(zmtest::QueueEditor().jobSetLock);
    job->FindReadyCmds(false, false, false);
    ASSERT_TRUE(job->tasks[1]->searchSettled && job->tasks[2]->searchSettled);

    struct Case {
        const char* name;
        void (*change)(VrdJob&);
        std::string expected;
    } cases[] = {
        {"a command readied behind the search's back",
         [](VrdJob& j) { j.cmdById(1)->CmdUpdateState(Blocked, nullptr, false); },
         "T0B:\nT1R: 1R 2B\nT2R: 3R\nready 2 rebuild 0\n"},
        {"a subtask sent back", [](VrdJob& j) { j.tasks[2]->TaskTransitionState(Blocked, nullptr, nullptr, false, false); },
         "T0B:\nT1R: 1R 2B\nT2R: 3R\nready 2 rebuild 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*job);
        job->FindReadyCmds(false, false, false);
        EXPECT_EQ(describe(*job), c.expected);
    }
}

}  // namespace
