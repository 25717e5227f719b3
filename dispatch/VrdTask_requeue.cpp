// VrdTask: the tree-wide edits of the queue (skipping and requeueing tasks, the cascade to
// dependent tasks, resuming checkpointed work) and renumbering of command ordering.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"

// Edits a job's task tree in place by walking down through the positive ids in children. A skip
// moves commands to Done. A requeue moves them back to Blocked through resetCmdsInTask and, when a
// task had commands reset, goes on to the tasks waiting for it through requeueSuccessors. Where
// either one picks an Active command, it leaves the state alone and hands the command to the
// caller in killList. The spec text chooses the tasks; an empty one skips nothing but requeues
// everything. Steps done once per edit, such as the generation bump or a skip's final ready
// search, happen only when the call starts at the job itself.
int VrdTask::BeginSkip(VrdRequest* req, std::string& spec, std::vector<VrdCmd*>& killList, bool all)
{
    if (state == Done || spec.empty()) return 0;
    const bool isRoot = (this == static_cast<VrdTask*>(job));
    if (isRoot) job->retryBatch = 1;

    int result = 0;
    bool selected = all;
    if (!all) {
        if (spec[0] == ',' && spec.size() > 1 && isdigit(static_cast<unsigned char>(spec[1]))) {
            char framed[32];
            // The framing commas make the search match whole ids: with spec ",3,12," task 12 looks
            // for ",12," and is found, while task 2 looks for ",2," and is not.
            snprintf(framed, sizeof framed, ",%d,", tid);
            if (spec.find(framed) != std::string::npos) {
                selected = true;
                if (spec == framed) result |= 2;
            }
        } else if (spec[0] == 'e') {
            selected = (state == Error);
        } else if (spec[0] == 'a') {
            selected = (state == Active);
        }
    }

    for (int32_t id : children) {
        if (id <= 0) continue;
        VrdTask* sub = registeredTask(id);
        if (sub == nullptr) continue;
        // Passing selected down as the child's all makes a chosen task take its whole subtree,
        // whatever the spec says about the subtasks.
        const int r = sub->BeginSkip(req, spec, killList, selected);
        result |= r;
        // Bit 2 means the spec's single id has been found below, so no sibling can match. The bit
        // travels up in result and ends the search at each level.
        if ((r & 2) && !selected) break;
    }

    if (selected) {
        bool activeFound = false;
        for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
            if (c->state == Done) continue;
            skip = 1;
            result |= 1;
            if (c->state == Active) {
                killList.push_back(c);
                activeFound = true;
                // The chain is ordered, so commands behind a running one keep their state in this
                // call.
                break;
            }
            c->CmdUpdateState(Done, req, false);
        }
        if (!activeFound && state != Done) {
            state = Blocked;
            // A settled task is passed over by its parent's ready search, so without this the
            // change to Blocked could go unnoticed.
            Unsettle();
            result |= 1;
        }
    }

    if (isRoot) {
        job->retryBatch = 0;
        job->FlushCheckpoint(false);
        if (result != 0) FindReadyCmds(true, false, false);
    }
    return result;
}

// The mode decides how far this task is affected: 0 and 2 cover the subtasks and its own commands,
// 1 only the subtasks, 3 only its own commands. For task 5, ",7," gives 1, ",5," gives 2 and
// ",5,7," gives 3.
int VrdTask::RequeueCmds(std::string& spec, const char* note, std::vector<VrdCmd*>& killList)
{
    // The recursion below runs on subtasks, not on the job, so one requeue shares one generation,
    // and a task that depends on two requeued tasks is reset by the cascade once.
    if (this == static_cast<VrdTask*>(job)) s_requeueGeneration += 1;
    const bool errorsOnly = spec.starts_with("error");
    const bool activeOnly = spec.starts_with("active");
    if ((errorsOnly || activeOnly) && state == Done) return 0;

    const bool resumeSpec = (spec == s_resumeSpec);
    int mode = resumeSpec ? 2 : 0;
    if (!spec.empty() && spec[0] == ',') {
        char framed[32];
        snprintf(framed, sizeof framed, ",%lu,", static_cast<unsigned long>(tid));
        if (spec.find(framed) == std::string::npos) mode = 1;
        else mode = (spec == framed) ? 2 : 3;
    }

    int sum = 0;
    if (mode != 3) {
        // The one named task takes its whole subtree with it; for the subtree the list
        // would otherwise name nothing.
        std::string everything;
        // The resume spec also has mode 2 but is passed on unchanged, so that each subtask still
        // looks for its own checkpointed command.
        std::string& subSpec = (mode == 2 && !resumeSpec) ? everything : spec;
        for (int32_t id : children) {
            if (id <= 0) continue;
            if (VrdTask* sub = registeredTask(id)) sum += sub->RequeueCmds(subSpec, note, killList);
        }
        if (mode == 1) return sum;
    }

    const int n = resetCmdsInTask(killList, false, activeOnly, errorsOnly, note != nullptr, resumeSpec, false);
    // Without a reset command there is no cascade; an Active command put in killList does not
    // count.
    if (n > 0) {
        std::vector<int> path;
        sum += n + requeueSuccessors(killList, path);
    }
    return sum;
}

// Resets the waiting tasks depth first and returns how many commands that touched. The generation
// stamp handles shared dependents: if B and C both wait for A, and D waits for both, D is reset
// through B and passed over through C. The path holds the ids on the current branch and stops a
// cycle that comes back to a task already on it.
int VrdTask::requeueSuccessors(std::vector<VrdCmd*>& killList, std::vector<int>& path)
{
    if (std::find(path.begin(), path.end(), tid) != path.end()) return 0;
    int total = 0;
    for (int32_t s : successors) {
        VrdTask* t = registeredTask(s);
        if (t == nullptr || t->requeueGeneration == s_requeueGeneration) continue;
        t->requeueGeneration = s_requeueGeneration;
        // A dependent's results rest on work that will run again, so its Ready commands are reset
        // too, and the task returns to Blocked even when no command was eligible, unless one is
        // Active.
        total += t->resetCmdsInTask(killList, true, false, false, false, false, true);
        path.push_back(tid);
        total += t->requeueSuccessors(killList, path);
        path.pop_back();
    }
    return total;
}

// Walks the chain once and returns the number of commands set back to Blocked. An Active command
// ends the walk unless only errors are wanted; it goes to killList, and retryMode records whether
// a requeue or a resume was asked for.
int VrdTask::resetCmdsInTask(std::vector<VrdCmd*>& killList, bool forceTransition, bool activeOnly,
                             bool errorsOnly, bool resume, bool resumeSpec, bool includeReady)
{
    skip = 0;
    int count = 0;
    bool activeFound = false;
    bool resumeHolds = resumeSpec;
    for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
        const VrdCmdState s = c->state;
        if (s == Active && !errorsOnly) {
            killList.push_back(c);
            retryMode = resume ? kVrdTaskRetryResume : kVrdTaskRetryRequeue;
            activeFound = true;
            break;
        }
        if (activeOnly) continue;
        if (c->expands && c->expanded && s > Ready) continue;  // its expansion stays
        // The comparison relies on the declared order of VrdCmdState: inserting or moving a state
        // there changes what gets requeued.
        const bool eligible = s == Error || (!errorsOnly && (s > Ready || (includeReady && s == Ready)));
        if (!eligible) continue;
        // With the resume spec, eligible commands are passed over up to the first checkpointed
        // one; that one and the eligible ones after it are reset. For A, B (checkpointed), C, all
        // eligible, A stays and the count is 2.
        if (resumeHolds) {
            if (!c->checkpointed) continue;
            c->checkpointed = 0;
            resumeHolds = false;
        } else if (!resumeSpec) {
            if (!(includeReady && s == Ready)) retryMode = kVrdTaskRetryRequeue;
            if (!c->Rare().refId.empty()) {
                auto ref = job->refResolvers.find(c->Rare().refId);
                // A command that merely uses a reference held by another task must not drop that
                // task's binding.
                if (ref != job->refResolvers.end() && (c->definesId || ref->second.tid == tid)) {
                    ref->second.boundBlade.clear();
                    ref->second.boundKeys.clear();
                }
            }
        }
        c->autoRetryCount = 0;
        c->CmdUpdateState(Blocked, nullptr, false);
        c->resumePass = resume ? static_cast<int16_t>(c->resumePass + 1) : 0;
        count += 1;
    }
    // With an Active command in the chain the task keeps its state for now, since that command is
    // still running.
    if ((count > 0 || forceTransition) && !activeFound && (state != Ready || includeReady)) {
        TaskTransitionState(Blocked, nullptr, nullptr, false, false);
    }
    return count;
}

// Numbers subtasks before the task's own chain: from a counter of 0, a subtask with two commands
// gets 1 and 2, and its parent's first command gets 3. The counter is not reset here, so numbering
// goes on from its current value.
void VrdTask::renumberCmdOrdering()
{
    for (int32_t id : children) {
        if (id <= 0) continue;
        if (VrdTask* sub = registeredTask(id)) sub->renumberCmdOrdering();
    }
    for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
        job->orderingCounter += 1;
        c->ordering = job->orderingCounter;
    }
}

int VrdTask::yieldBlockResumeSubtasks()
{
    job->FlushNewReadyStateToDB(false);
    job->retryBatch = 1;
    std::string spec = s_resumeSpec;
    std::vector<VrdCmd*> scratch;
    // The non-null note makes this a resume, which raises resumePass on the commands reset instead
    // of zeroing it.
    const int n = RequeueCmds(spec, "1", scratch);
    job->FinishRetries(n, true);
    return n;
}
