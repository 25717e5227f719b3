/*
 * Answers requests for work by walking the job queue in pass order and assigning a command from a
 * job that can run one. HandleRequest owns the requests it receives: it keeps tracer requests
 * until a work request matches them, and ships, hands on or deletes the others. handleTaskRequest
 * runs its pass under the job set lock and reports through the request itself, with number 0 for a
 * dispatch and 404 plus a text for a refusal. Dispatches go out through the state recorder when
 * there is one, refusals directly. A drain refuses new work and announces the exit once no command
 * is assigned.
 */
#include "dispatch/VrdAssigner.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdDispatchNotes.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/ZmDispatchTierList.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"

namespace {

constexpr unsigned kDefaultBacklogLimit = 500;

// The limit from "ZM_MAX_ASSIGN_BACKLOG": a 16-bit field, so 65536 must not wrap to 0.
unsigned backlogLimitFromEnvironment()
{
    const char* text = getenv("ZM_MAX_ASSIGN_BACKLOG");
    if (text == nullptr || *text == '\0') return kDefaultBacklogLimit;
    // Text that is not a number reads as 0 and gets the default, like zero and negative values;
    // 70000 becomes 65535.
    const long value = strtol(text, nullptr, 10);
    if (value <= 0) return kDefaultBacklogLimit;
    return value > 65535 ? 65535u : unsigned(value);
}

// {"rc": CODE, "msg": "MESSAGE"}, sent as JSON under that status.
void replyJson(VrdRequest* request, ZmHttpCode code, const std::string& message)
{
    std::string body = "{\"rc\": " + std::to_string(code) + ", \"msg\": \"";
    zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
    body += "\"}";
    request->Reply(body.data(), body.size(), code);
}

// A superseding engine: from the loopback address and carrying this engine's token, which
// only the engine owner can read. The address alone proves nothing on a shared host.
bool fromSupersedingEngine(VrdRequest* request, const VrdEventMaster* engine)
{
    if (engine == nullptr || request->sock < 0 || request->peerAddr != htonl(INADDR_LOOPBACK))
        return false;
    ZmRequestMap found;
    unsigned long headerEnd = request->headerLength != 0 ? request->headerLength
                                                         : request->requestText.size();
    if (ZmHttpExtractHeaderField(request->requestText, kVrdSupersedeHeader, "token", found, 0,
                                 headerEnd) == nullptr)
        return false;
    return engine->SupersedeTokenMatches(found["token"]);
}

// A refused job that is done with (restarting and idle, or unloadable) is pruned soon;
// otherwise it keeps the refusal for the dashboard.
void pruneTest(VrdQueueEditor* qe, VrdJob* job, const char* refusalNote) REQUIRES(qe->jobSetLock)
{
    if ((job->restarting && job->assignedCmds.empty() && !job->deleting) ||
        job->CheckUnloadable(true))
        qe->ScheduleInactivePrune();
    else if (refusalNote != nullptr)
        job->UpdateRefusalNote(refusalNote);
}

void refuse(VrdRequest* request, const std::string& text)
{
    // A pass calls this for job after job, and each call replaces the text before it, so an
    // unserved request carries the latest reason. The nonzero number is what HandleRequest reads
    // as nothing dispatched.
    request->number = 404;
    request->payload = text;
    request->TracerLog(text.c_str());
}

}  // namespace

// The backlog limit is stored one bit up in statusWord, which leaves bit 0 clear at the start: the
// default of 500 is stored as 1000.
VrdAssigner::VrdAssigner(const char* name, VrdShipper* replyShipper, VrdEventMaster* master,
                         int autoRetryAttempts, int retryrcAttempts, std::vector<int>& stopCodes,
                         int paused)
    : VrdHandler(name, 1),
      replyShipper(replyShipper),
      master(master),
      autoRetryAttempts(autoRetryAttempts),
      retryrcAttempts(retryrcAttempts),
      stopCodes(stopCodes),
      statusWord(backlogLimitFromEnvironment() << 1)
{
    // A non-empty text is what suspends dispatching. The master keeps it when there is one, and
    // currentSuspensionReason reads it from the same place.
    if (paused != 0) {
        if (master != nullptr)
            master->SetDispatchPauseText("start-up");
        else
            suspensionReason = "start-up";
    }
}

VrdAssigner::~VrdAssigner()
{
    for (VrdRequest* r : tracerList) delete r;
}

std::string VrdAssigner::currentSuspensionReason()
{
    return master != nullptr ? master->GetDispatchPauseText() : suspensionReason;
}

VrdQueueEditor* VrdAssigner::editor()
{
    return queueEditor != nullptr ? queueEditor : VrdQueueEditor::s_theQueueEditor;
}

void VrdAssigner::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    if (request == nullptr) return;
    request->assignerBacklog = request->inboxBacklog;
    if (request->type == VrdRequest::VrdReqTraceMatch ||
        request->type == VrdRequest::VrdReqTraceNext) {
        // The request stays alive here until chkTracerMatch attaches it to a work request or the
        // destructor deletes it.
        tracerList.push_back(request);
        return;
    }
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    const std::string query = q != nullptr ? q : "";
    if (query == "nextcmd") {
        VrdRequest* reply = handleTaskRequest(request);
        if (reply == nullptr) return;
        if (reply->number == 0) {
            // A crash before the SQL runs must not leave a running command recorded Ready.
            shipBehindStateSQL(reply);
        } else if (replyShipper != nullptr) {
            replyShipper->QueueRequest(reply, true);
        } else {
            delete reply;
        }
        // The flag is set during the pass but acted on here, so that the refusal is queued before
        // the exit is announced.
        if (drainedForExit && master != nullptr) {
            drainedForExit = false;
            master->SetDrainedForExit();
        }
        return;
    }
    if (query == "exitcode") {
        delete handleExitReport(request);
        return;
    }
    if (query == "cstatus") {
        handleStatusReport(request);
    } else if (query == "requeue") {
        handleRequeue(request);
    } else if (query == "drain_exit") {
        handleBeginDrainExit(request);
    } else {
        // Only blades and engines send these: a wrong query is a fault of theirs, and the
        // connection closes unanswered.
        const std::string shown = zmLogSafeText(q != nullptr ? q : "(null)");
        zmLog(kZmLogSevere, "%s: %s", "unknown assigner query", shown.c_str());
        request->TracerLog(("unknown assigner query - " + shown).c_str());
    }
    delete request;
}

void VrdAssigner::shipBehindStateSQL(VrdRequest* request)
{
    VrdQueueEditor* qe = editor();
    if (qe != nullptr && qe->stateRecorder != nullptr) {
        // The flag has to be set before queueing, because the request is the recorder's from then
        // on.
        request->flags |= kVrdReqAfterStateSQL;
        qe->stateRecorder->QueueRequest(request, true);
    } else if (replyShipper != nullptr) {
        replyShipper->QueueRequest(request, true);
    } else {
        delete request;
    }
}

void VrdAssigner::handleBeginDrainExit(VrdRequest* request)
{
    // The token is tried first, so a superseding engine needs no login; other senders need admin
    // access, shown by a result of 200.
    if (!fromSupersedingEngine(request, master) &&
        request->CheckAccessAtLevel(ZmAccessAdmin, "drain_exit", nullptr) != 200) {
        const char* login = request->GetLogin();
        zmLog(kZmLogNotice, "drain_exit refused for %s@%s",
              zmLogSafeText(login != nullptr ? login : "(guest)").c_str(),
              request->GetAuditPeer().c_str());
        replyJson(request, 403, "Zembrel permission denied for: drain_exit");
        return;
    }
    const uint64_t assigned = VrdJob::GetAssignedCmdCount(nullptr, nullptr);
    if (IsDraining())
        zmLog(kZmLogDebug, "draining for exit, cmds left: %llu",
              static_cast<unsigned long long>(assigned));
    else
        zmLog(kZmLogNotice, "begin drain and exit, sent by %s, cmds left: %llu",
              request->GetAuditPeer().c_str(), static_cast<unsigned long long>(assigned));
    char body[96];
    // Even a 20-digit count makes 70 characters, which fits the 96 bytes, so n is the full length
    // of the text.
    const int n = snprintf(body, sizeof body,
                           "{\n\"rc\": 0, \"msg\": \"OK drain started\", \"ncmds\": %llu\n}\n",
                           static_cast<unsigned long long>(assigned));
    request->Reply(body, size_t(n), kZmHttpJson);
    SetDrainFlag();
    // Ends the engine now when nothing runs; otherwise the first work request after the
    // last command finished does.
    if (assigned == 0 && master != nullptr) master->SetDrainedForExit();
}

void VrdAssigner::chkTracerMatch(VrdRequest* request, std::string& tracedJob)
{
    tracedJob.clear();
    if (tracerList.empty()) return;
    auto chosen = tracerList.end();
    std::string key;
    bool keyBuilt = false;
    // One tracer is picked for this request. A target that begins the "name/address" key wins and
    // ends the scan; failing that, the last job target in the list is taken, and failing that the
    // first VrdReqTraceNext entry.
    for (auto it = tracerList.begin(); it != tracerList.end(); ++it) {
        VrdRequest* t = *it;
        if (t->type == VrdRequest::VrdReqTraceMatch) {
            const std::string& target = t->payload;
            // A target such as "J123" names a job and is not compared with the key. It is
            // remembered for the pass while the scan goes on looking for a key match.
            if (target.size() > 1 && target[0] == 'J' &&
                isdigit(static_cast<unsigned char>(target[1]))) {
                tracedJob = target;
                chosen = it;
                continue;
            }
            if (!keyBuilt) {
                key = request->GetPeerName() + "/" + request->peerAddrText;
                keyBuilt = true;
            }
            // This is a prefix match: "blade1" also matches a key that starts with "blade12", and
            // an empty target matches any key.
            if (key.compare(0, target.size(), target) == 0) {
                t->payload.clear();
                t->number = 0;
                // A job target seen earlier is dropped, because its tracer stays in the list for a
                // later request.
                tracedJob.clear();
                chosen = it;
                break;
            }
        } else if (chosen == tracerList.end()) {
            chosen = it;
        }
    }
    if (chosen == tracerList.end()) return;
    VrdRequest* t = *chosen;
    if (!tracedJob.empty()) {
        t->payload.clear();
        t->number = 0;
    }
    // The entry leaves the list before it is handed over, or a later request could match it again
    // and the destructor would delete it.
    tracerList.erase(chosen);
    request->StartTracer(t);
}

// Returns the request that carries the reply, which may be the second one made during the
// assignment, or null when the assignment result is 2. The job set lock is held from before the
// blade check until the pass is over, so a return in between has to release it.
VrdRequest* VrdAssigner::handleTaskRequest(VrdRequest* request)
{
    std::string tracedJob;
    chkTracerMatch(request, tracedJob);

    // The text "3,8,5" gives 3 free, 8 at most and 5 in use. Without it freeSlots stays 0, which
    // is refused below.
    int freeSlots = 0, maxSlots = 0, inUse = 0;
    const char* sa = request->DictFind("sa", static_cast<const char*>(nullptr));
    // Missing numbers stay 0.
    if (sa != nullptr && *sa != '\0') (void)sscanf(sa, "%d,%d,%d", &freeSlots, &maxSlots, &inUse);
    const char* probe = request->DictFind("onlyprobe", static_cast<const char*>(nullptr));
    // A given value sets or clears the probe flag; an absent or empty one leaves the flag as it
    // came.
    if (probe != nullptr && *probe != '\0') {
        if (atoi(probe) == 1)
            request->moreFlags |= kVrdReqProbeOnly;
        else
            request->moreFlags &= uint8_t(~kVrdReqProbeOnly);
    }
    const bool isProbe = (request->moreFlags & kVrdReqProbeOnly) != 0;
    // The probe's count shares the field of the log level a reply is logged at.
    if (isProbe) request->dispositionLevel = 0;
    {
        char line[600];
        snprintf(line, sizeof line, "%s request from %.475s: %d available",
                 isProbe ? "probe" : "task", request->GetPeerName().c_str(), freeSlots);
        if (request->tracer != nullptr)
            request->TracerLog(line);
        else
            zmLog(kZmLogTrace, "%s", line);
    }

    VrdQueueEditor* qe = editor();
    if (qe == nullptr) {
        refuse(request, "still loading job database");
        return request;
    }
    const long now = long(request->handlingTime);
    qe->jobSetLock.Lock();
    qe->AssertJobSetLockHeld();

    const char* bladeStamp = request->ValidateBladeConfig(qe);
    if (bladeStamp == nullptr) {
        qe->jobSetLock.Unlock();
        return request;
    }
    const char* profileName = request->GetProfileInfo(qe);
    const uint64_t assigned = VrdJob::GetAssignedCmdCount(nullptr, nullptr);

    bool localOnly = false;
    ZmTokenList nimbyNames;
    const char* nimby = request->DictFind("nimby", static_cast<const char*>(nullptr));
    if (nimby != nullptr && *nimby != '\0' && strcmp(nimby, "0") != 0) {
        std::string list = nimby;
        // The value "/local/x,y" sets localOnly and leaves the names x and y; "0" or an empty
        // value sets no restriction.
        if (list.compare(0, 7, "/local/") == 0) {
            localOnly = true;
            list.erase(0, 7);
        }
        zmTokenize(list, nimbyNames, " ,", 0, '\'', '\\');
    }

    // A count of -1 means no limit on job tests, because the countdown in the walk starts below 0
    // and moves away from it.
    int caps[2] = {-1, -1};
    if (master != nullptr) master->GetMaxAssignerTestCounts(caps);
    int jobTests = caps[0];
    const int cmdTests = caps[1];

    const std::string suspension = currentSuspensionReason();
    const unsigned backlogLimit = GetBacklogLimit();
    int last = 0;
    bool tested = false;  // the walk ran
    VrdJob* dispatchedJob = nullptr;
    VrdRequest* second = nullptr;
    // The first condition that applies gives the refusal. A draining engine with no assigned
    // command also sets drainedForExit, which HandleRequest acts on once this reply is dealt with.
    if (IsDraining()) {
        refuse(request, "engine is draining for exit");
        if (assigned == 0) drainedForExit = true;
    } else if (!suspension.empty()) {
        refuse(request, suspension + " has suspended all dispatching");
    } else if (!qe->HasFinishedStartupScan()) {
        refuse(request, "still loading job database");
    } else if (qe->jobSet.empty()) {
        refuse(request, "job queue is empty");
    } else if (freeSlots < 1) {
        refuse(request, "no available slots in blade request(?)");
    } else if (request->inboxBacklog > int64_t(backlogLimit) ||
               qe->GetStateRecorderBacklog() > backlogLimit) {
        refuse(request, "waiting for event backlog to clear");
    } else {
        tested = true;
    }

    bool tracedReached = false;
    if (tested) {
        std::vector<const char*> bladeTags;
        qe->limitDict->FindBladeTags(profileName != nullptr ? profileName : "", bladeTags);
        LmtOverflowCache candidate;
        VrdJob* candidateJob = nullptr;
        auto candidateAt = qe->jobSet.end();
        auto assignedAt = qe->jobSet.end();
        std::string note;
        // The jobs are asked for a few ahead of their tests: a pass is bound by memory.
        constexpr size_t kPrefetchAhead = 4;
        // Each entry pairs a job with its iterator into jobSet. This function does its own erasing
        // and inserting after the walk, not inside it, because the walk relies on those iterators.
        const std::vector<VrdJobSet::PassEntry>& order = qe->jobSet.PassOrder();
        for (size_t i = 0; i < order.size() && i < kPrefetchAhead; ++i) order[i].job->PrefetchDispatchFields();
        for (size_t i = 0; i < order.size(); ++i) {
            if (i + kPrefetchAhead < order.size()) order[i + kPrefetchAhead].job->PrefetchDispatchFields();
            VrdJob* job = order[i].job;
            const auto it = order[i].at;
            // With a limit of 2, the counter reads 2 and 1 for the first two jobs and 0 at the
            // third, which ends the walk. A candidate found by then is still tried below.
            if (jobTests-- == 0) {
                refuse(request, "exceeded MaxAssignerJobTestsPerRequest");
                break;
            }
            // The job's label, formatted only when a trace or the traced job's match reads it:
            // a pass tests every job.
            char label[24] = "J";
            const bool labelled = !tracedJob.empty() || request->parkedTracer != nullptr || vrdDispatchTraced(request);
            // to_chars writes no NUL, so one byte is kept back for it: "J", up to 20 digits and
            // the NUL take at most 22 of the 24 bytes.
            if (labelled) *std::to_chars(label + 1, label + sizeof label - 1, job->jid).ptr = '\0';
            // With a traced job, the tracer is parked while other jobs are tested and put back for
            // that one, which keeps their tests out of the trace. Without a traced job, the tracer
            // stays on for each job.
            if (tracedJob.empty() || tracedJob == label) {
                if (request->tracer == nullptr && request->parkedTracer != nullptr)
                    request->tracer = std::move(request->parkedTracer);
                if (vrdDispatchTraced(request)) request->TracerLog("check", label, job->owner.c_str());
                tracedReached = true;
            } else if (request->tracer != nullptr) {
                request->parkedTracer = std::move(request->tracer);
            }
            job->UpdateElapsedTimeEstimate(now, nullptr, false);
            const char* reason = nullptr;
            note.clear();
            // The first reason found ends the checks: a paused tier, then the job itself, then the
            // blade's access to it.
            if (job->tier != nullptr && job->tier->paused) {
                reason = job->tier->pauseNote.c_str();
            } else {
                reason = job->CheckDispatchable(now, note);
                if (reason == nullptr)
                    reason = job->CheckBladeAccess(profileName, bladeStamp,
                                                   nimbyNames, qe->profileStamp,
                                                   qe->profileSummaries.get(), note);
            }
            if (reason != nullptr) {
                // reason may point into note or the tier's pause text, so it is copied before the
                // request and the job are updated.
                const std::string text = reason;
                refuse(request, text);
                pruneTest(qe, job, text.c_str());
                continue;
            }
            // A positive result is a dispatch and ends the walk, 0 moves on without a new refusal,
            // -2 reports a command that would exceed a nominal share, and other negative values
            // mean the job has nothing to run here.
            const int result = job->TestForAssignment(request, localOnly, freeSlots, maxSlots,
                                                      cmdTests, labelled ? label : nullptr, bladeTags,
                                                      &candidate, &second);
            // The command is set aside and not run yet, because a later job may still fit inside
            // its nominal part. This test has to come before the one for negative results, which
            // would refuse the job.
            if (result == -2) {
                candidateJob = job;
                candidateAt = it;
                continue;
            }
            if (result < 0) {
                refuse(request, "no dispatchable tasks");
                pruneTest(qe, job, nullptr);
                continue;
            }
            if (result == 0) continue;
            last = result;
            dispatchedJob = job;
            assignedAt = it;
            break;
        }
        // The walk can end with the tracer still parked; it is put back so that the messages below
        // reach it.
        if (request->tracer == nullptr && request->parkedTracer != nullptr)
            request->tracer = std::move(request->parkedTracer);

        // Borrowing is the last resort, tried when the walk dispatched nothing. The limits are
        // tested again, now in LmtIncrBorrow mode, and have to give 1 before the command is
        // assigned.
        if (last <= 0 && candidate.cmd != nullptr && candidateJob != nullptr) {
            last = 0;
            if (candidate.cmd->TestAndIncrLimits(candidateJob, request, bladeTags, maxSlots,
                                                 LmtIncrBorrow, false) == 1) {
                last = candidateJob->AssignOneCmd(
                    candidate.cmd, candidate.local ? CmdMatchLocal : CmdMatchRemote, request,
                    maxSlots, &second);
            }
            if (last > 0) {
                dispatchedJob = candidateJob;
                assignedAt = candidateAt;
            } else {
                // The request keeps the refusal that the walk left in it; the message below goes
                // to the trace and does not replace that text.
                last = 0;
                request->TracerLog("assignment would overflow nominal shared allocation");
            }
        }

        if (last > 0) {
            // Jobs tested earlier in the walk may have left a refusal here. Clearing it turns the
            // request into a dispatch reply, which HandleRequest recognizes by number 0.
            request->payload.clear();
            request->number = 0;
            // The assignment made a second request: the first is shipped now, and the second takes
            // its place as the one returned to HandleRequest.
            if (second != nullptr) {
                if (replyShipper != nullptr)
                    replyShipper->QueueRequest(request, true);
                else
                    delete request;
                request = second;
            }
            // A dispatch changed the job's counts and times: move it to its new place,
            // erasing through the walk's iterator (a look-up would use the changed keys).
            if (last == 1 && dispatchedJob->tier != nullptr &&
                dispatchedJob->tier->mode != SortPFifo && assignedAt != qe->jobSet.end()) {
                qe->jobSet.erase(assignedAt);
                // The job is out of the set at this point, so one that cannot be inserted again is
                // kept in parkedJobs and not lost.
                if (!qe->insertIntoJobSet(dispatchedJob)) qe->parkedJobs.push_back(dispatchedJob);
            }
        }
    }

    // A probe gets a fixed text in place of the walk's last refusal; other unserved requests keep
    // theirs and are passed to RecordAvailableByUDI.
    if (last <= 0) {
        if (isProbe)
            refuse(request, "backlog probe complete");
        else
            qe->RecordAvailableByUDI(request);
    }
    if (request->tracer == nullptr && request->parkedTracer != nullptr)
        request->tracer = std::move(request->parkedTracer);
    qe->jobSetLock.Unlock();

    // Returning null for result 2 makes HandleRequest neither ship nor delete the request.
    if (last == 2) {
        if (!tracedJob.empty() && !tracedReached)
            request->TracerLog("traced job awaiting more '-atleast' blades");
        return nullptr;
    }
    if (!tracedJob.empty() && !tracedReached)
        request->TracerLog("traced job not reached during assignment pass");
    return request;
}
