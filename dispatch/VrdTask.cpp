// VrdTask: building the tree from task records, predecessor tests, the ready search and
// task state changes. Skipping and requeueing are in VrdTask_requeue.cpp.
#include <algorithm>
#include <cstdlib>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdRecordFields.h"
#include "dispatch/VrdTask.h"
#include "dispatch/VrdLoadedJobTable.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

int32_t VrdTask::s_requeueGeneration = 0;
const char* const VrdTask::s_resumeSpec = ">";

namespace {

// The state a task record's "state" text loads as.
VrdCmdState loadedTaskState(const std::string* text)
{
    if (text == nullptr || text->size() < 2) return Blocked;
    switch ((*text)[1]) {
    case 'A': case 'a': case 'C': case 'c': return Active;
    case 'D': case 'd': return Done;
    case 'E': case 'e': return Error;
    default: return Blocked;
    }
}

bool isDictNode(ZmJsonThing* node)
{
    return node != nullptr && node->m_kind == kZmJsonKindDict;
}

// registeredTask for the walks below, inlined: a walk over a wide job calls it per subtask.
inline VrdTask* taskById(const VrdJob* job, int id)
{
    if (job == nullptr || id < 0 || static_cast<size_t>(id) >= job->tasks.size()) return nullptr;
    return job->tasks[id];
}

}  // namespace

VrdTask* VrdTask::registeredTask(int id) const
{
    return taskById(job, id);
}

bool VrdTask::TreeConfigTask(VrdJob* owner, ZmJsonDict* record, ZmJsonList* childNodes,
                             std::vector<VrdCmd*>& cmdTable, unsigned long treeDepth)
{
    bool pending = false;
    if (record != nullptr) pending = configFromDict(record, cmdTable, treeDepth, owner);
    if (job == nullptr) job = owner;

    if (childNodes != nullptr) {
        for (ZmJsonThing* node : childNodes->m_list) {
            if (!isDictNode(node)) continue;
            ZmJsonDict* nodeDict = static_cast<ZmJsonDict*>(node);
            ZmJsonDict* data = vrdRecordDict(nodeDict, "data");
            // A node without its record, or with an id that is not free, would be a task no
            // walk can reach (or would replace a live one): it is not built.
            const int64_t childTid = vrdRecordInt(data, "tid", 0);
            if (data == nullptr || childTid <= 0 || childTid > kVrdMaxTableId ||
                registeredTask(static_cast<int>(childTid)) != nullptr) {
                zmLog(kZmLogNotice, "loading /J%llu/T%d -- bad subtask record, tid: %lld\n",
                      static_cast<unsigned long long>(owner->jid), tid, static_cast<long long>(childTid));
                continue;
            }
            VrdTask* child = new VrdTask;
            child->job = owner;
            child->successors.push_back(tid);
            if (child->TreeConfigTask(owner, data, vrdRecordList(nodeDict, "children"), cmdTable,
                                      treeDepth + 1)) {
                pending = true;
            }
            children.push_back(child->tid);
            child->recount();
        }
    }
    std::sort(children.begin(), children.end());
    // An expand result grafted into a live task: its search has new subtasks to read.
    Unsettle();
    return pending;
}

bool VrdTask::configFromDict(ZmJsonDict* record, std::vector<VrdCmd*>& cmdTable,
                             unsigned long treeDepth, VrdJob* owner)
{
    job = owner;
    const bool isRoot = (this == static_cast<VrdTask*>(owner));
    tid = isRoot ? 0 : vrdClampInt32(vrdRecordInt(record, "tid", 0));
    depth = static_cast<uint16_t>(treeDepth);
    if (vrdRecordInt(record, "serialsubtasks", 0) != 0) serialSubtasks = 1;
    if (vrdRecordInt(record, "resumeblock", 0) != 0) resumeBlock = 1;
    const std::string* stateText = vrdRecordString(record, "state");
    if (stateText != nullptr && !stateText->empty() && (*stateText)[0] == '+') hasLogs = 1;
    const VrdCmdState loaded = loadedTaskState(stateText);

    bool pending = false;
    if (ZmJsonList* cids = vrdRecordList(record, "cids")) {
        for (ZmJsonThing* element : cids->m_list) {
            const int64_t id = vrdListInt(element, -1);
            if (id < 0 || static_cast<uint64_t>(id) >= cmdTable.size()) {
                zmLog(kZmLogInfo, "loading /J%llu/T%d -- unresolved cid: %d\n",
                      static_cast<unsigned long long>(owner->jid), tid, vrdClampInt32(id));
                continue;
            }
            VrdCmd* cmd = cmdTable[id];
            if (cmd == nullptr) continue;
            // A command already in a chain stays there: listing it twice would loop the chain.
            if (cmd->task != nullptr) {
                zmLog(kZmLogInfo, "loading /J%llu/T%d -- cid %d already in T%d\n",
                      static_cast<unsigned long long>(owner->jid), tid, cmd->cid, cmd->task->tid);
                continue;
            }
            cmd->task = this;
            cmd->ownerJob = owner;
            owner->TallyProgressEstimateCmdsAtDepth(treeDepth);
            if (cmd->state == Error || cmd->state == Done) owner->AccumulateCmdElapsedTime(cmd, false);
            if (cmd->state != Done) pending = true;
            appendToChain(cmd);
        }
    }

    state = loaded;
    recordedState = loaded;
    if (!isRoot) {
        owner->taskCount += 1;
        if (loaded == Active) owner->activeTaskCount += 1;
        else if (loaded == Done) owner->doneTaskCount += 1;
        else if (loaded == Error) owner->errorTaskCount += 1;
    }

    configTaskReference(record, isRoot);

    if (static_cast<size_t>(tid) >= owner->tasks.size()) {
        owner->tasks.resize(tid + 1, nullptr);
        // A task added to a loaded job (an expand): status reports may name it now.
        if (owner->loaded) VrdLoadedJobTable::Shared().TasksGrew(owner->jid, owner->tasks.size());
    }
    owner->tasks[tid] = this;

    if (ZmJsonList* ants = vrdRecordList(record, "ants")) {
        for (ZmJsonThing* element : ants->m_list) {
            const int64_t n = vrdListInt(element, -1);
            if (n <= 0 || n > kVrdMaxTableId || n == tid) continue;
            if (VrdTask* ante = registeredTask(static_cast<int>(n))) {
                children.push_back(static_cast<int32_t>(-n));
                ante->successors.push_back(tid);
                CountLink(ante);
            } else {
                owner->pendingLinks.push_back({tid, static_cast<int32_t>(-n)});
            }
        }
    }
    if (ZmJsonList* ptids = vrdRecordList(record, "ptids")) {
        for (size_t i = 1; i < ptids->m_list.size(); ++i) {
            const int64_t n = vrdListInt(ptids->m_list[i], -1);
            if (n <= 0 || n > kVrdMaxTableId || n == tid) continue;
            if (VrdTask* parent = registeredTask(static_cast<int>(n))) {
                successors.push_back(static_cast<int32_t>(n));
                parent->children.push_back(-tid);
                parent->CountLink(this);
                parent->Unsettle();
            } else {
                owner->pendingLinks.push_back({static_cast<int32_t>(n), -tid});
            }
        }
    }
    if (isRoot) owner->lastJobStateRecorded = loaded;
    return pending;
}

void VrdTask::appendToChain(VrdCmd* cmd)
{
    cmd->nextCmd = nullptr;
    if (firstCmd == nullptr) {
        firstCmd = cmd;
        return;
    }
    if (firstCmd->nextCmd == nullptr) {
        firstCmd->nextCmd = cmd;
        return;
    }
    VrdCmd* last = firstCmd;
    VrdCmd* firstD = nullptr;
    for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
        if (firstD == nullptr && c->kind == kVrdCmdKindD) firstD = c;
        last = c;
    }
    // A D command closes the chain; any other runs right after the first D command.
    if (cmd->kind != kVrdCmdKindD && firstD != nullptr) {
        cmd->nextCmd = firstD->nextCmd;
        firstD->nextCmd = cmd;
        return;
    }
    last->nextCmd = cmd;
}

void VrdTask::configTaskReference(ZmJsonDict* record, bool isRoot)
{
    const std::string* idText = vrdRecordString(record, "id");
    const std::string* ownService = vrdRecordString(record, "service");
    const bool hasId = idText != nullptr && !idText->empty();
    const bool hasOwnService = ownService != nullptr && !ownService->empty();
    const char* service = hasOwnService ? ownService->c_str() : job->serviceKey;
    const bool serviceKnown = service != nullptr && service[0] != '\0';
    if (hasId) {
        if (serviceKnown) {
            job->AddReferenceID(idText->c_str(), service, tid, nullptr);
        } else {
            zmLog(kZmLogDebug, "/J%llu/T%d futile task-level svc chkout, no -service for -id",
                  static_cast<unsigned long long>(job->jid), tid);
        }
    } else if (hasOwnService && !isRoot) {
        zmLog(kZmLogDebug, "/J%llu/T%d futile task-level svc chkout, no -id",
              static_cast<unsigned long long>(job->jid), tid);
    }
}

bool VrdTask::CheckPredecessorsDone(int askingTid)
{
    for (int32_t id : children) {
        const long magnitude = std::labs(static_cast<long>(id));
        if (magnitude == askingTid) break;
        if (magnitude > INT32_MAX) continue;
        VrdTask* t = registeredTask(static_cast<int>(magnitude));
        if (t != nullptr && t->state != Done) return false;
    }
    for (int32_t s : successors) {
        if (s <= 0) continue;
        VrdTask* t = registeredTask(s);
        if (t != nullptr && t != this && t->serialSubtasks && !t->CheckPredecessorsDone(tid)) return false;
    }
    return true;
}

bool VrdTask::checkInstances()
{
    for (int32_t id : children) {
        if (id >= 0 || id == INT32_MIN) continue;
        VrdTask* t = taskById(job, -id);
        if (t != nullptr && t->state != Done) return true;
    }
    return false;
}

bool VrdTask::FindReadyCmds(bool forced, bool resumed, bool expand)
{
    const bool isRoot = (this == static_cast<VrdTask*>(job));
    if (isRoot && forced) {
        job->ClearReadyCmds();
        if (expand) renumberCmdOrdering();
        zmLog(kZmLogTrace, "J%llu ready cmd list rebuild forced=%d resumed=%d expand=%d\n",
              static_cast<unsigned long long>(job->jid), forced, resumed, expand);
    }
    if (state == Active || state == Error) return true;
    if (state == Done) return false;

    bool waiting = false;
    bool checkpoint = false;
    bool subtasksSettled = true;
    if (!forced && restlessLinks == 0 && checkpointLinks == 0) {
        // Every linked task would answer at once and change nothing: only its state counts.
        waiting = notDoneLinks > 0;
    } else {
        // Serial subtasks need the referenced tasks' answer before the first of them; any
        // other walk tests those as it passes, sparing a second walk over the children.
        waiting = serialSubtasks && checkInstances();
        for (int32_t id : children) {
            if (id <= 0) {
                if (!waiting && id < 0 && id != INT32_MIN) {
                    VrdTask* referenced = taskById(job, -id);
                    if (referenced != nullptr && referenced->state != Done) waiting = true;
                }
                continue;
            }
            VrdTask* sub = taskById(job, id);
            if (sub == nullptr) continue;
            if (!(serialSubtasks && waiting)) {
                // A running, failed or finished subtask answers at once, as the call would,
                // and so does a settled one (a search would change nothing and find it not
                // Done): the walk over a wide job is spared most calls.
                const VrdCmdState subState = sub->state;
                if (sub == job || (subState != Active && subState != Error && subState != Done)) {
                    const bool settled = !forced && sub != job && sub->searchSettled;
                    if (settled || sub->FindReadyCmds(forced, false, false)) waiting = true;
                } else if (subState != Done) {
                    waiting = true;
                }
            }
            if (sub->hasCheckpoint) checkpoint = true;
            if (!sub->searchSettled && sub != job && (sub->state == Ready || sub->state == Blocked)) {
                subtasksSettled = false;
            }
        }
    }

    const unsigned int logsBefore = hasLogs;
    const unsigned int checkpointBefore = hasCheckpoint;
    VrdCmdState target = Done;
    VrdCmd* readied = nullptr;
    if (waiting) {
        target = Blocked;
    } else {
        for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
            if (c->hasLogs) hasLogs = 1;
            if (c->checkpointed) checkpoint = true;
            if (c->state == Done || c->kind == kVrdCmdKindPE) continue;
            if (c->state == Blocked || (c->state == Ready && forced)) {
                c->CmdUpdateState(Ready, nullptr, false);
                target = Ready;
                readied = c;
            } else {
                target = c->state;
            }
            break;
        }
    }

    const bool moved = target != state;
    if (moved) {
        TaskTransitionState(target, nullptr, readied, true, checkpoint);
    } else if (checkpoint) {
        hasCheckpoint = 1;
    }
    const bool unchanged = !forced && !moved && readied == nullptr && hasLogs == logsBefore &&
                           hasCheckpoint == checkpointBefore;
    if (unchanged && subtasksSettled && (state == Ready || state == Blocked)) {
        searchSettled = 1;
        recount();
    } else {
        Unsettle();
    }
    if (isRoot) job->FlushNewReadyStateToDB(resumed);
    return state != Done;
}

void VrdTask::Unsettle()
{
    searchSettled = 0;
    recount();
    // The walk up stops at a task that is not settled: above it nothing settled reads this
    // change (a settled task's Ready and Blocked subtasks are settled; one in another state
    // is read only for its state and checkpoint flag, whose changes unsettle it).
    for (int32_t s : successors) {
        VrdTask* t = taskById(job, s);
        if (t != nullptr && t->searchSettled) t->Unsettle();
    }
}

void VrdTask::CountLink(const VrdTask* linked)
{
    notDoneLinks += linked->countedNotDone;
    checkpointLinks += linked->countedCheckpoint;
    restlessLinks += linked->countedRestless;
}

void VrdTask::recount()
{
    const unsigned int notDone = state != Done;
    const unsigned int checkpoint = hasCheckpoint;
    const unsigned int restless = (state == Ready || state == Blocked) && !searchSettled;
    if (notDone == countedNotDone && checkpoint == countedCheckpoint && restless == countedRestless) return;
    // Each entry of successors matches one entry of that task's children.
    for (int32_t s : successors) {
        VrdTask* t = taskById(job, s);
        if (t == nullptr) continue;
        t->notDoneLinks += static_cast<int32_t>(notDone) - static_cast<int32_t>(countedNotDone);
        t->checkpointLinks += static_cast<int32_t>(checkpoint) - static_cast<int32_t>(countedCheckpoint);
        t->restlessLinks += static_cast<int32_t>(restless) - static_cast<int32_t>(countedRestless);
    }
    countedNotDone = notDone;
    countedCheckpoint = checkpoint;
    countedRestless = restless;
}

void VrdTask::TaskTransitionState(VrdCmdState newState, VrdRequest* req, VrdCmd* cmd,
                                  bool deferSuccessors, bool checkpointPass)
{
    if (cmd != nullptr && cmd->task != this) cmd = nullptr;
    bool cmdDone = cmd != nullptr && cmd->state == Done;
    if (cmdDone && cmd->errorPost) {
        newState = Error;
        cmdDone = false;
    }
    if (newState == Ready) hasCheckpoint = 0;
    if (checkpointPass) hasCheckpoint = 1;
    else if (cmdDone) hasCheckpoint = cmd->checkpointed;

    unsigned int flags = hasLogs ? static_cast<unsigned int>(kVrdFlagHasLogs) : 0u;

    if (cmdDone || (newState == Ready && cmd == nullptr)) {
        VrdCmd* next = cmd != nullptr ? cmd->nextCmd : firstCmd;
        while (next != nullptr && (next->state == Done || next->kind == kVrdCmdKindPE)) next = next->nextCmd;
        if (next != nullptr) {
            if (newState == Blocked || newState == Ready) {
                const VrdCmdState s = skip ? Done : Ready;
                next->CmdUpdateState(s, cmd == nullptr ? req : nullptr, false);
                newState = s;
            }
        } else if (cmd != nullptr && cmd->expanded) {
            newState = Blocked;  // the expand output decides
        } else {
            newState = Done;
            flags |= kVrdFlagLastCmd;
        }
    }

    // The job ending in Error runs its post-error commands.
    if (newState == Error && successors.empty()) {
        bool any = false;
        for (VrdCmd* c = firstCmd; c != nullptr; c = c->nextCmd) {
            if ((c->state == Blocked || c->state == Ready) &&
                (c->kind == kVrdCmdKindP || c->kind == kVrdCmdKindPE)) {
                c->errorPost = 1;
                c->CmdUpdateState(Ready, nullptr, false);
                any = true;
            }
        }
        if (any) newState = Ready;
    }

    if (newState == Done && resumeBlock && yieldBlockResumeSubtasks() > 0) newState = Blocked;

    job->StoreTaskState(this, newState, flags, req);
    state = newState;
    Unsettle();

    if (newState != Done || successors.empty()) return;
    if (deferSuccessors) {
        if (job->readyRebuild == 0) job->readyRebuild = 1;
        return;
    }
    // The successor list may grow while successors are searched (an expand never runs
    // here): the walk goes by index over the entries it had at the start, which are
    // never removed or replaced.
    for (size_t i = 0, n = successors.size(); i < n; ++i) {
        if (VrdTask* t = registeredTask(successors[i])) t->FindReadyCmds(false, false, false);
    }
}
