// VrdAssigner: the reports blades send about the commands they run ("exitcode",
// "cstatus"), the requeue of a dispatch that could not be sent, all on the assigner's one
// worker and under the queue editor's job-set lock.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "users/ZmUserInfo.h"

namespace {

constexpr char kExitNotApplied[] =
    "{ \"rc\": -91, \"note\": \"status received, but cannot be applied\" }";
constexpr char kExitStillLoading[] =
    "{ \"rc\": -90, \"note\": \"status refused, job database still loading\" }";
constexpr int kRequeueExitCode = 224;

// A job id as the reports carry it: decimal, starting with a digit, not 0.
unsigned long long reportJobId(const char* text)
{
    if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return 0;
    return strtoull(text, nullptr, 10);
}

const char* param(VrdRequest* request, const char* key)
{
    return request->DictFind(key, static_cast<const char*>(nullptr));
}

// The request becomes a prepared reply that the reply shipper sends as it is.
void prepareReply(VrdRequest* request, const char* text)
{
    request->type = VrdRequest::VrdReqReply;
    request->number = 0;  // sent as JSON with status 200
    request->payload = text;
}

// Puts a job taken out for an exit back where it belongs.
void putBack(VrdQueueEditor* qe, VrdJob* job) REQUIRES(qe->jobSetLock)
{
    if (job->deleting || !qe->insertIntoJobSet(job)) qe->parkedJobs.push_back(job);
}

}  // namespace

bool VrdAssigner::exitSenderAllowed(VrdRequest* request, const VrdCmd* cmd)
{
    if (request->sock < 0) return true;  // the spool turnstile's or validation's own report
    if (request->CheckAccessAtLevel(ZmUrlAccessMode(ZmAccessWrangler | ZmAccessAdmin),
                                    "exitcode", nullptr) == 200)
        return true;
    for (const std::string& entry : cmd->assignedBlades) {
        // "name/address:port"; a blade known only by name (no dotted quad) is matched by it.
        const size_t slash = entry.find('/');
        const size_t colon = entry.rfind(':');
        const std::string name = entry.substr(0, slash);
        std::string address;
        if (slash != std::string::npos)
            address = entry.substr(slash + 1, colon != std::string::npos && colon > slash
                                                  ? colon - slash - 1
                                                  : std::string::npos);
        in_addr parsed{};
        const std::string& expected =
            inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? address : name;
        if (!expected.empty() && expected == request->peerAddrText) return true;
    }
    return false;
}

/*
 * An exit report names one job and one or more of its commands ("cid" entries "id" or
 * "id.rev", comma-separated). Each named command still assigned gets the exit; the job is
 * out of the ordered set while its counts change. The reply (applied, or the -91/-90 note)
 * leaves only after the state SQL the exit queued has run.
 */
VrdRequest* VrdAssigner::handleExitReport(VrdRequest* request)
{
    const char* jidText = param(request, "jid");
    const char* cidText = param(request, "cid");
    const char* revParam = param(request, "rev");
    const char* rcText = param(request, "rc");
    const std::string tidText = request->DictFind("tid", "");
    const unsigned long long jid = reportJobId(jidText);
    const int exitCode = rcText != nullptr ? atoi(rcText) : -1;
    int flags = atoi(request->DictFind("flg", "0"));

    // Display copies of the command and revision texts, for log lines only.
    std::string cmdDisplay = cidText != nullptr ? cidText : "";
    std::string revDisplay = revParam != nullptr ? revParam : "";
    if (revParam == nullptr) {
        const size_t dot = cmdDisplay.find('.');
        if (dot != std::string::npos) {
            const size_t comma = cmdDisplay.find(',', dot);
            revDisplay = cmdDisplay.substr(dot + 1, comma == std::string::npos
                                                         ? std::string::npos
                                                         : comma - dot - 1);
            if (comma != std::string::npos) revDisplay += "...";
            cmdDisplay.erase(dot);
        }
    }
    if (jid == 0 || cidText == nullptr || !isdigit(static_cast<unsigned char>(*cidText))) {
        zmLog(kZmLogInfo, "incomplete exit report from %s: J%llu/T%s/C%s.%s xcode(%d)",
              request->peerAddrText.c_str(), jid, zmLogSafeText(tidText).c_str(),
              zmLogSafeText(cmdDisplay).c_str(), zmLogSafeText(revDisplay).c_str(), exitCode);
        const char text[] = "bad task-exit report";
        request->Reply(text, sizeof text - 1, 400);
        return request;
    }
    const bool checkpoint = atoi(request->DictFind("chkpt", "0")) != 0;
    if (checkpoint) flags |= kVrdExitFlagCheckpoint;
    zmLog(kZmLogTrace, "recv exit from %s: J%llu/T%s/C%s.%s %s(%d), log=%d%s",
          request->peerAddrText.c_str(), jid, zmLogSafeText(tidText).c_str(),
          zmLogSafeText(cmdDisplay).c_str(), zmLogSafeText(revDisplay).c_str(),
          exitCode < 0 ? "killed" : "exit", exitCode, flags, checkpoint ? " (chkpt)" : "");

    VrdQueueEditor* qe = editor();
    if (qe == nullptr) {
        prepareReply(request, kExitStillLoading);
        shipBehindStateSQL(request);
        return nullptr;
    }
    const int defaultRev = revParam != nullptr ? atoi(revParam) : atoi(revDisplay.c_str());
    qe->jobSetLock.Lock();
    VrdJob* job = qe->FindLiveJobByJid(jid, true, true);
    if (job == nullptr) {
        const bool scanned = qe->HasFinishedStartupScan();
        const char* reason =
            scanned ? "got exit code for dormant job" : "exit code refused, still scanning job db";
        zmLog(scanned ? kZmLogInfo : kZmLogDebug, "%s J%llu/T%s/C%s exit=%d", reason, jid,
              zmLogSafeText(tidText).c_str(), zmLogSafeText(cmdDisplay).c_str(), exitCode);
        prepareReply(request, scanned ? kExitNotApplied : kExitStillLoading);
    } else {
        bool allApplied = true;
        for (const char* entry = cidText; entry != nullptr && *entry != '\0';) {
            const char* comma = strchr(entry, ',');
            const char* end = comma != nullptr ? comma : entry + strlen(entry);
            const int cid = atoi(entry);
            // A revision belongs to its own entry: "5,6.2" gives command 5 the default.
            const char* dot = static_cast<const char*>(memchr(entry, '.', size_t(end - entry)));
            const int rev = dot != nullptr ? atoi(dot + 1) : defaultRev;
            VrdCmd* cmd = job->FindAssignedCmd(cid, rev, false);
            if (cmd == nullptr) {
                zmLog(kZmLogInfo, "exit code for old/defunct command J%llu/T%s/C%d.%d exit=%d",
                      jid, zmLogSafeText(tidText).c_str(), cid, rev, exitCode);
                allApplied = false;
            } else if (!exitSenderAllowed(request, cmd)) {
                zmLog(kZmLogNotice, "exit report for J%llu/C%d.%d refused: %s is not its blade",
                      jid, cid, rev, request->GetAuditPeer().c_str());
                allApplied = false;
            } else {
                job->FindAssignedCmd(cid, rev, true);
                cmd->ApplyExitCode(exitCode, flags, request, autoRetryAttempts, retryrcAttempts,
                                   &stopCodes);
            }
            entry = comma != nullptr ? comma + 1 : nullptr;
        }
        if (!allApplied) prepareReply(request, kExitNotApplied);
        job->FlushNewReadyStateToDB(false);
        putBack(qe, job);
        if ((job->restarting && job->assignedCmds.empty() && !job->deleting) ||
            job->CheckUnloadable(true))
            qe->ScheduleInactivePrune();
    }
    qe->jobSetLock.Unlock();
    shipBehindStateSQL(request);
    return nullptr;
}

void VrdAssigner::handleStatusReport(VrdRequest* request)
{
    const unsigned long long jid = reportJobId(param(request, "jid"));
    const char* cidText = param(request, "cid");
    const int cid = cidText != nullptr && isdigit(static_cast<unsigned char>(*cidText))
                        ? atoi(cidText)
                        : 0;
    if (jid == 0 || cid <= 0) {
        const char text[] = "incomplete task-status report";
        request->Reply(text, sizeof text - 1, 400);
        return;
    }
    const int rev = atoi(request->DictFind("rev", "0"));
    const int flags = atoi(request->DictFind("flg", "0"));
    const std::string tidText = request->DictFind("tid", "");
    zmLog(kZmLogTrace, "J%llu/T%s/C%d.%d update = %s", jid, zmLogSafeText(tidText).c_str(), cid,
          rev, (flags & kVrdExitFlagHasLogs) ? "new logs" : "?");

    bool found = false;
    VrdQueueEditor* qe = editor();
    if (qe != nullptr) {
        qe->jobSetLock.Lock();
        if (VrdJob* job = qe->FindLiveJobByJid(jid, false, true)) {
            VrdCmd* cmd = job->FindAssignedCmd(cid, rev, false);
            if (cmd == nullptr) cmd = job->cmdById(cid);
            if (cmd != nullptr) {
                found = true;
                if ((flags & kVrdExitFlagHasLogs) && cmd->task != nullptr)
                    job->StoreHasLogs(jid, cid, cmd->task, request);
            }
        }
        qe->jobSetLock.Unlock();
    }
    if (found) {
        request->Reply("OK", 2, 200);
    } else {
        const char text[] = "jid/cid not found or no longer active";
        request->Reply(text, sizeof text - 1, 404);
    }
}

void VrdAssigner::handleRequeue(VrdRequest* request)
{
    VrdCmdSnapshot* snap = request->cmdSnapshot.get();
    VrdQueueEditor* qe = editor();
    if (snap == nullptr || qe == nullptr) return;
    qe->jobSetLock.Lock();
    // Out of the set while its counts change, as for an exit.
    if (VrdJob* job = qe->FindLiveJobByJid(snap->jid, true, false)) {
        if (VrdCmd* cmd = job->FindAssignedCmd(int(snap->cid), int(snap->rev), true)) {
            // The requeue mark sends the command back to waiting instead of failing it.
            cmd->task->retryMode = kVrdTaskRetryRequeue;
            cmd->ApplyExitCode(kRequeueExitCode, 0, request, 0, 0, nullptr);
        }
        putBack(qe, job);
    }
    qe->jobSetLock.Unlock();
}
