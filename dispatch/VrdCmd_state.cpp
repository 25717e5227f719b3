// VrdCmd: the command state machine, exit reports and automatic retries, releasing an
// assignment, start times and reference binding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"

namespace {

}  // namespace

// Moves a command through its states and settles what each run leaves behind. ApplyExitCode
// records an exit report and calls CmdUpdateState with Done or Error, then a second time with
// Ready if testAutoRetry grants another run. CmdUpdateState lets the task's retry mode or skip
// mark override the requested state, so callers must go by the state it returns. On the way back
// to Blocked or Ready after a run, unsetAssigned clears the assignment. The kind
// kVrdExitRetryPending tells the second call that it is an automatic retry.
VrdCmdState VrdCmd::CmdUpdateState(VrdCmdState newState, VrdRequest* req, bool readyRemoved)
{
    VrdJob* owner = job();
    if (task == nullptr || owner == nullptr) {
        state = newState;
        return state;
    }
    owner->NoteDispatchChange();
    const VrdCmdState old = state;
    const unsigned int mode = task->retryMode;
    const bool skip = task->skip;

    // Leaving Active: the limits go back, and the run's end is counted. The report's
    // figures are read once; the map does not change before the snapshot below.
    bool figuresRead = false;
    if (old == Active) {
        // This empties heldLimits, so the call inside unsetAssigned further down finds nothing
        // left and no limit is given back twice.
        DecrHeldLimits(owner);
        if (req != nullptr) {
            stopTime = startTime + req->ReadCmdFigures();
            figuresRead = true;
            if (!elapsedCounted) owner->UpdateElapsedTimeEstimate(0, this, false);
        }
        // A failed run that is to be repeated is stored as Error now, because the target below
        // becomes Blocked and the exit code is reset to 0.
        if (dispatched && mode != kVrdTaskRetryNone && exitCode != 0) {
            if (req != nullptr) req->RefreshCmdSnapshot(this);
            owner->StoreCmdState(task, cid, Error, static_cast<unsigned int>(hasLogs), exitCode, req, nullptr);
        }
    }

    VrdCmdState target = newState;
    bool bySkip = false;
    // A requeue or resume wins over skip, and both win over newState: a command reported Done
    // under kVrdTaskRetryRequeue ends up Blocked.
    if (mode == kVrdTaskRetryRequeue || mode == kVrdTaskRetryResume) {
        target = Blocked;
        if (mode == kVrdTaskRetryResume) resumePass++;
    } else if (skip) {
        target = Done;
        bySkip = true;
    }

    bool retry = mode != kVrdTaskRetryNone;
    if ((target == Blocked || target == Ready) && !bySkip) {
        const bool retryPending = exitKind == kVrdExitRetryPending;
        // Going from Blocked to Ready normally skips this reset, since no run has to be undone.
        // Clearing retryMode makes the request count once; the copy in mode and the retry flag
        // still describe this transition.
        if (old == Active || old == Cleaning || old == Error || old == Done || retryPending) {
            unsetAssigned(owner);
            exitCode = 0;
            exitKind = kVrdExitNone;
            task->retryMode = kVrdTaskRetryNone;
            if (owner->readyRebuild == 0) owner->readyRebuild = 1;
            if (retryPending) retry = true;
        }
    }

    // A caller that has already taken the command off the ready list passes readyRemoved as true.
    if (old == Ready && !readyRemoved) owner->RemoveReadyCmd(this, false);

    unsigned int flags = 0;
    if (hasLogs) flags |= kVrdFlagHasLogs;
    if (expanded) flags |= kVrdFlagExpanded;
    if (nextCmd == nullptr) flags |= kVrdFlagLastCmd;
    if (retry) flags |= kVrdFlagRetry;
    if (skip) flags |= kVrdFlagSkip;
    if (checkpointed) flags |= kVrdFlagCheckpointed;
    // The low 16 bits of the slot count share the word with the flags: 4 slots add 4 <<
    // kVrdFlagSlotsShift. Other targets leave these bits at 0.
    if (target == Active) flags |= (static_cast<unsigned int>(slotsInUse) & 0xffff) << kVrdFlagSlotsShift;

    state = target;
    std::string limitNames;
    if (target == Active) {
        dispatched = 1;
        SetStartTime(req != nullptr ? req->handlingTime : ZmGetTimeValAsDoubleSecs(nullptr));
        fmtAssignedLimitNames(limitNames);
    }
    if (req != nullptr) {
        if (figuresRead) req->RefreshCmdSnapshot(this);
        else req->SnapshotCmd(this, 0);
    }
    // An unchanged state is not stored again. After the reset above, the exit code passed here is
    // already 0.
    if (target != old) {
        owner->StoreCmdState(task, cid, target, flags, exitCode, req,
                             limitNames.empty() ? nullptr : limitNames.c_str());
    }
    if (state == Ready) owner->AddReadyCmd(this);
    task->Unsettle();
    return state;
}

void VrdCmd::ApplyExitCode(int reportedCode, int reportFlags, VrdRequest* req, int autoRetryAttempts,
                           int retryrcAttempts, std::vector<int>* stopCodes)
{
    VrdJob* owner = job();
    if (task == nullptr || owner == nullptr) return;
    // Read before CmdUpdateState, which may clear retryMode.
    const bool requeueing = !owner->restarting && !owner->deleting && task->retryMode != kVrdTaskRetryNone;

    // The magnitude is taken in 64 bits, so the most negative code clamps like any other.
    int64_t magnitude = reportedCode < 0 ? -static_cast<int64_t>(reportedCode) : reportedCode;
    // The sign only picks the kind, and the magnitude is kept as the code: -9 gives kVrdExitKilled
    // with 9.
    exitKind = reportedCode < 0 ? kVrdExitKilled : kVrdExitExited;
    // Only the stored code is folded to 2; testAutoRetry below still gets reportedCode as it came,
    // sign included.
    if (magnitude == 20002) magnitude = 2;
    exitCode = static_cast<int16_t>(magnitude > 32675 ? 32765 : magnitude);

    if (reportFlags & kVrdExitFlagExpand) expanded = 1;
    checkpointed = (reportFlags & kVrdExitFlagCheckpoint) ? 1 : 0;
    if (reportFlags & kVrdExitFlagHasLogs) {
        hasLogs = 1;
        task->hasLogs = 1;
    } else {
        hasLogs = 0;
    }
    task->Unsettle();  // the chain's flags changed, also when the command stays Active
    // Keeps the blade's name, "b1" from "b1/host:90", for a later run. It has to happen before
    // CmdUpdateState, which may clear assignedBlades, and the interned copy outlives that entry.
    if (checkpointed && !assignedBlades.empty()) {
        const std::string& first = assignedBlades.front();
        size_t slash = first.find('/');
        if (slash != std::string::npos) MutableRare().boundBlade = FindOrCreateKey(first.substr(0, slash));
    }

    long chunks = 0;
    if (req != nullptr) chunks = atol(req->DictFind("xchunks", "0"));
    // chunks can be above 0 only when req is set, so the branch may use req without a test.
    if (magnitude == 0 && chunks > 0 && !requeueing &&
        owner->CheckExpandChunkCmdExit(cid, static_cast<int>(chunks))) {
        // More expand chunks are due: the command stays Active.
        owner->AddAssignedCmd(this, static_cast<double>(static_cast<long>(req->handlingTime)));
        return;
    }

    VrdCmdState reached = CmdUpdateState(magnitude == 0 ? Done : Error, req, false);
    if (req != nullptr) {
        req->LogLastCmdExitStatus();
        const char* swept = req->DictFind("swept", "");
        // testAutoRetry stands last because a true result has already used up one attempt.
        if (!requeueing && swept[0] != '1' &&
            testAutoRetry(reportedCode, owner, autoRetryAttempts, retryrcAttempts, stopCodes)) {
            // Must be set before the call: retryMode may be none here, and then this kind alone
            // makes CmdUpdateState add the retry flag.
            exitKind = kVrdExitRetryPending;
            reached = CmdUpdateState(Ready, req, false);
        }
    }
    if (expanded) return;
    // Only the value handed to the task changes. The command itself stays Done, but with another
    // command after it the chain is not finished.
    if (reached == Done && nextCmd != nullptr) reached = Blocked;
    task->TaskTransitionState(reached, req, this, false, false);
}

// A code in retryCodes is retried up to retryrcAttempts times, even code 0, and stopCodes is not
// consulted. Any other nonzero code needs a positive autoRetryAttempts and must not be in
// stopCodes. Codes are compared with their sign.
bool VrdCmd::testAutoRetry(int code, VrdJob* owner, int autoRetryAttempts, int retryrcAttempts,
                           std::vector<int>* stopCodes)
{
    const std::vector<int32_t>& retryCodes = Rare().retryCodes;
    const bool listed = std::find(retryCodes.begin(), retryCodes.end(), code) != retryCodes.end();
    // The counter holds at most kVrdMaxAutoRetries; a larger setting would wrap it.
    const int limit = std::min(listed ? retryrcAttempts : autoRetryAttempts, kVrdMaxAutoRetries);
    if (code == 0 && !listed) return false;
    if (code != 0 && !listed) {
        if (autoRetryAttempts <= 0) return false;
        if (stopCodes != nullptr && std::find(stopCodes->begin(), stopCodes->end(), code) != stopCodes->end()) {
            return false;
        }
    }
    // With a limit of 3, a count of 2 allows one more run and becomes 3, and the next failure is
    // refused. unsetAssigned leaves the count alone, so it adds up over the runs.
    if (owner == nullptr || static_cast<int>(autoRetryCount) >= limit || owner->restarting || owner->deleting) {
        return false;
    }
    autoRetryCount = autoRetryCount + 1;
    zmLog(kZmLogDebug, "prep auto-retry %d/%d for /%s/J%llu/C%d", static_cast<int>(autoRetryCount), limit,
          owner->owner.c_str(), static_cast<unsigned long long>(owner->jid), cid);
    return true;
}

int VrdCmd::unsetAssigned(VrdJob* owner)
{
    if (owner != nullptr) {
        // The job is told while the start time, blades and slots of the run are still in place.
        owner->UpdateElapsedTimeEstimate(static_cast<long>(time(nullptr)), this, true);
        owner->NoteDispatchChange();  // a local command's held blade goes
    }
    // Has to come before slotsInUse is zeroed, since the release hands that number to each limit.
    DecrHeldLimits(owner);
    dispatched = 0;
    checkpointed = 0;
    matchedKeys.clear();
    assignedBlades.clear();
    elapsedCounted = 0;
    slotsInUse = 0;
    startTime = 0;
    stopTime = 0;
    heldRequest.reset();
    return 0;
}

void VrdCmd::SetStartTime(double t)
{
    startTime = t;
    // Later commands of the chain leave the task's start time as the first one set it.
    if (task != nullptr && task->firstCmd == this) task->startTime = t;
}

void VrdCmd::updateRefersto(VrdRequest* req)
{
    VrdJob* owner = job();
    const std::string& refId = Rare().refId;
    if (refId.empty() || owner == nullptr || req == nullptr) return;
    auto it = owner->refResolvers.find(refId);
    // The first binding stays: once a resolver has a blade, further commands with the same refId
    // change nothing.
    if (it == owner->refResolvers.end() || !it->second.boundBlade.empty()) return;
    owner->NoteDispatchChange();
    it->second.boundBlade = req->GetPeerName();
    // Needs matchedKeys as the assignment left it, so this must run before unsetAssigned clears
    // it.
    it->second.boundKeys = matchedKeys;
}
