// One node of a job's task tree: an ordered chain of commands, the tasks it waits for and
// the tasks that wait for it.
//
// Tasks are made while a job is built or an expand result is grafted in, registered in the
// job's task table by id and freed only by the job's destructor; the job itself is the root
// task (tid 0). Every operation runs on a thread that holds the queue editor's job-set lock;
// tasks have no lock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"

class VrdJob;
class VrdRequest;
class ZmJsonDict;
class ZmJsonList;

// Values of VrdTask::retryMode.
enum : unsigned int {
    kVrdTaskRetryNone = 0,
    kVrdTaskRetryRequeue = 1,
    kVrdTaskRetryResume = 2,
};

class VrdTask {
public:
    VrdTask() = default;
    virtual ~VrdTask() = default;
    VrdTask(const VrdTask&) = delete;
    VrdTask& operator=(const VrdTask&) = delete;

    // Configures this task from its record (when given) and builds its subtree from the
    // node list; true when some command of the subtree is not Done.
    bool TreeConfigTask(VrdJob* job, ZmJsonDict* record, ZmJsonList* childNodes,
                        std::vector<VrdCmd*>& cmds, unsigned long depth);
    // True when some command of this task is not Done.
    bool configFromDict(ZmJsonDict* record, std::vector<VrdCmd*>& cmds, unsigned long depth,
                        VrdJob* job);

    // Readies the commands that may run now; true when the task is not Done.
    bool FindReadyCmds(bool forced, bool resumed, bool expand);
    void TaskTransitionState(VrdCmdState newState, VrdRequest* req, VrdCmd* cmd,
                             bool deferSuccessors, bool checkpointPass);
    bool CheckPredecessorsDone(int askingTid);
    // True when a referenced task (a negative child) is not Done.
    bool checkInstances();

    // 0, or an OR of 1 (something changed) and 2 (the single named task was found).
    int BeginSkip(VrdRequest* req, std::string& spec, std::vector<VrdCmd*>& killList, bool all);
    // The number of commands requeued; a non-null note makes it a resume.
    int RequeueCmds(std::string& spec, const char* note, std::vector<VrdCmd*>& killList);
    int requeueSuccessors(std::vector<VrdCmd*>& killList, std::vector<int>& path);
    int resetCmdsInTask(std::vector<VrdCmd*>& killList, bool forceTransition, bool activeOnly,
                        bool errorsOnly, bool resume, bool resumeSpec, bool includeReady);
    void renumberCmdOrdering();
    int yieldBlockResumeSubtasks();

    // The registered task of that id in the job, or null.
    VrdTask* registeredTask(int id) const;

    // Something a ready search of this task reads has changed (its state, a command of its
    // chain, a subtask, a referenced task): this task, and every settled task whose search
    // reads it, must be searched again.
    void Unsettle();
    // Adds what a newly linked task (a subtask or a referenced task) brings to this task's
    // link counts.
    void CountLink(const VrdTask* linked);

    // Increased by every requeue that starts at a root task.
    static int32_t s_requeueGeneration;
    // The requeue spec that resumes checkpointed work.
    static const char* const s_resumeSpec;

    std::vector<int32_t> successors;  // tasks waiting for this one
    std::vector<int32_t> children;    // > 0 subtask, < 0 reference to task -n
    int32_t tid = 0;
    VrdCmd* firstCmd = nullptr;
    VrdJob* job = nullptr;
    VrdCmdState state = Blocked;
    VrdCmdState recordedState = Blocked;
    int32_t requeueGeneration = 0;
    double startTime = 0;
    uint16_t depth = 0;
    unsigned int serialSubtasks : 1 = 0;
    unsigned int resumeBlock : 1 = 0;
    unsigned int hasLogs : 1 = 0;
    unsigned int retryMode : 2 = 0;
    unsigned int skip : 1 = 0;
    unsigned int hasCheckpoint : 1 = 0;
    // Set by a ready search that changed nothing, on a Ready or Blocked task whose Ready and
    // Blocked subtasks are settled too: searching it again would change nothing, so the
    // search of a parent passes over it. Unsettle clears it.
    unsigned int searchSettled : 1 = 0;
    // What this task last added to the link counts of each task in successors.
    unsigned int countedNotDone : 1 = 0;
    unsigned int countedCheckpoint : 1 = 0;
    unsigned int countedRestless : 1 = 0;
    // Over the registered tasks that children names: how many are not Done, how many have
    // a checkpoint, and how many are Ready or Blocked and not settled. With none of the
    // last two, a search answers from the first count without visiting them.
    int32_t notDoneLinks = 0;
    int32_t checkpointLinks = 0;
    int32_t restlessLinks = 0;

private:
    // Brings what this task adds to its successors' link counts up to date.
    void recount();
    // Links a command into the chain: a D command at the end, any other right after the
    // first D command (at the end when there is none).
    void appendToChain(VrdCmd* cmd);
    // The task-level reference of a record ("id", "service").
    void configTaskReference(ZmJsonDict* record, bool isRoot);
};
