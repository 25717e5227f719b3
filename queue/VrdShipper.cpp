// VrdShipper: construction, the request switch, the state recorder, address reflection and
// the dispatch refusal and exit acknowledgement replies.
#include "queue/VrdShipper.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dispatch/VrdCmdSnapshot.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

// Takes requests from the instance's queue, chooses the handler by type and settles who frees each
// request. Answers that had to wait for state SQL are moved to another shipper once that SQL has
// run. Exit reports and dispatches are answered first and then given to the blade registry, while
// a dispatch that could not be sent returns to the assigner. State SQL runs on the instance's own
// database session and is repeated while that session is down, so later changes cannot overtake
// earlier ones.
VrdShipper::VrdShipper(const char* name, VrdEventMaster* master, int threads,
                       bool skipBacklogStats, ZmDatabase* database)
    : VrdHandler(name, threads),
      master(master),
      skipBacklogStats(skipBacklogStats),
      database(database)
{
}

VrdShipper::~VrdShipper()
{
    // The map is swapped into a local one, so pairingLock is held only for the swap and not while
    // requests are being deleted.
    std::map<int, VrdRequest*> waiting;
    {
        JxScopedLock hold(pairingLock);
        waiting.swap(pairingMap);
    }
    // Outside the lock: a request's end may still send its trace.
    for (auto& entry : waiting) delete entry.second;
}

void VrdShipper::HandleRequest(VrdRequest* request, HandlerThreadData* thread)
{
    if (request == nullptr) return;
    // Comes before the hand-over below, so a request moved to another shipper passes through this
    // recording again there.
    if (master != nullptr && master->GetStatistics() != nullptr)
        master->GetStatistics()->RecordEngineBacklogs(request, !skipBacklogStats);
    ZmDatabase* session = thread != nullptr ? thread->session : nullptr;
    // Without a reply shipper the flag is ignored and the request is answered by the switch on
    // this instance.
    if ((request->flags & kVrdReqAfterStateSQL) && dispatchReplyShipper != nullptr) {
        // Behind its state SQL on the state recorder: that SQL has run, now answer it.
        request->flags &= uint8_t(~kVrdReqAfterStateSQL);
        dispatchReplyShipper->QueueRequest(request, true);
        return;
    }

    // Ownership rule: a case that ends in break has its request deleted after the switch, so its
    // handler must neither delete nor queue it; a case that ends in return has given the request
    // away. Mixing the two means a double free or a leak.
    switch (request->type) {
    case VrdRequest::VrdReqWebFile:
        handleWebServerFileRequest(request);
        break;
    case VrdRequest::VrdReqReply:
        // Number 0 means a ready JSON body, kZmHttpRawMessage a message that goes out as it
        // stands, and other values a status code for ReplyDisposition.
        if (request->number == 0) {
            request->Reply(request->payload.data(), request->payload.size(), kZmHttpJson);
        } else if (request->number == kZmHttpRawMessage) {
            // The rest of a reply that a thread which must not wait handed over whole.
            request->Reply(request->payload.data(), request->payload.size(), kZmHttpRawMessage);
        } else if (!request->ReplyDisposition(request->payload.c_str(),
                                              ZmHttpCode(request->number),
                                              ZmLogLevel(request->dispositionLevel))) {
            return;  // codes 2 and 3: held elsewhere
        }
        break;
    case VrdRequest::VrdReqEngineLog:
        handleSendEngineLog(request);
        break;
    case VrdRequest::VrdReqJobRetire:
        if (master != nullptr)
            master->FwdRequestToSpoolTurnstile(request);
        else
            delete request;
        return;
    case VrdRequest::VrdReqHoldCmd:
        handleHoldRequest(request);
        return;
    case VrdRequest::VrdReqJobList:
        handleListFromSQL(request, 'J', session);
        return;
    case VrdRequest::VrdReqJobTree:
        handleSendJobTree(request, session);
        return;
    case VrdRequest::VrdReqTaskDetails:
        handleSendTaskDetails(request, session);
        return;
    case VrdRequest::VrdReqJobPackage:
        handleSendJobPackage(request, session);
        return;
    case VrdRequest::VrdReqIpReflect:
        handleReflectAddr(request);
        break;
    case VrdRequest::VrdReqDispatchRefusal:
        // With number 0 there is no refusal to send, and the request is just deleted.
        if (request->number != 0) handleDispatchRefusal(request, int(request->number));
        break;
    case VrdRequest::VrdReqLoadJobs:
        // The scan for unfinished jobs is run before the leftover incoming files are handed to the
        // spool turnstile.
        handleLoadOldJobsFromDB(request);
        RecoverUnprocessedIncomingJobs(long(request->handlingTime), master);
        break;
    case VrdRequest::VrdReqLogReopen:
        zmLogReopenLogfile("received SIGHUP, reopening log", "log reopened after SIGHUP");
        break;
    case VrdRequest::VrdReqNimbyProxy:
        handleNimbyProxy(request);
        break;
    case VrdRequest::VrdReqMailboxReply:
        request->ReplyMbox();
        break;
    case VrdRequest::VrdReqWakeUDI:
        handleWakeUDI(request);
        break;
    case VrdRequest::VrdReqJobSweep:
        handleJobSweep(request);
        break;
    case VrdRequest::VrdReqCmdValidate:
        handleCmdValidateResolve(request);
        return;
    case VrdRequest::VrdReqBladeList:
        handleListFromSQL(request, 'B', session);
        return;
    case VrdRequest::VrdReqBladeDetails:
        handleBladeDetails(request, session);
        return;
    // The braces give configDir a scope of its own; without them the later case labels would jump
    // past its initialisation, which C++ forbids.
    case VrdRequest::VrdReqMenuExec: {
        const std::string configDir = master != nullptr ? master->GetConfigDir() : std::string();
        handleExecCGI(request, request->payload, "custom-menu", configDir);
        break;
    }
    case VrdRequest::VrdReqStateRecord:
        handleJQStateRecorder(request);
        break;
    case VrdRequest::VrdReqLogin:
        handleLoginRequest(request);
        break;
    default:
        handleQueryRequest(request);
        return;
    }
    delete request;
}

void VrdShipper::handleQueryRequest(VrdRequest* request)
{
    // The cast picks the DictFind overload that returns a default text; a bare nullptr would fit
    // the std::string pointer overload as well.
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    if (request->path != nullptr && *request->path == "/note") {
        handleNoteAction(request, q);
        return;
    }
    // The acknowledgement has to go out first, because fwdToBladeCatalog closes the connection.
    if (q != nullptr && strcmp(q, "exitcode") == 0) {
        handleAckExitCode(request);
        fwdToBladeCatalog(request);
        return;
    }
    // A query that is neither an exit report nor a dispatch is served as a dashboard file. That
    // handler leaves the request alone, so it is deleted here.
    if (q == nullptr || strcmp(q, "nextcmd") != 0) {
        handleWebServerFileRequest(request);
        delete request;
        return;
    }
    if (request->number != 0) {
        handleDispatchRefusal(request, int(request->number));
    } else if (handleNewDispatchReply(request) != 0) {
        // A failed send has already passed the request on, or deleted it when there is no master,
        // so it must not be touched again.
        return;  // back with the assigner
    }
    fwdToBladeCatalog(request);
}

// Takes ownership, so a caller must have sent its reply and finished with the request before this
// call.
void VrdShipper::fwdToBladeCatalog(VrdRequest* request)
{
    request->ClearRequest(false, true, true);
    if (master == nullptr) {
        delete request;
        return;
    }
    master->FwdRequestToBladeCatalog(request, false);
}

namespace {
// Well under the session's reconnect backoff: the wait there decides when it tries again.
constexpr useconds_t kStateRetryMicros = 200 * 1000;
}  // namespace

void VrdShipper::handleJQStateRecorder(VrdRequest* request)
{
    // An empty text is neither run nor counted, and it triggers no job reload even when a job id
    // is set.
    if (database == nullptr || request->payload.empty()) return;
    // number is read as a job id only under its flag; 0 then serves as "no job" throughout the
    // method.
    const unsigned long long jid = (request->flags & kVrdReqNumberIsJobId)
                                       ? static_cast<unsigned long long>(request->number)
                                       : 0;
    const char* label = jid != 0 ? "jrestart" : "jStateRecorder";
    int rc = database->DBUpdate(label, request->payload.c_str());
    // These changes were acknowledged already and the ones queued behind must follow them:
    // while the session reconnects (a server restart, a standby taking over) the same text
    // runs again here, on this one thread, until it runs or the engine stops.
    while (rc == -1 && database->LastError().code == -1 && s_AppRunning.load()) {
        usleep(kStateRetryMicros);
        rc = database->DBUpdate(label, request->payload.c_str());
    }
    // Counts each text once, however often it was repeated and whether or not it succeeded in the
    // end.
    statementsRun.fetch_add(1);
    if (jid == 0) return;
    // The reload is queued only after a successful update; after a failure it would read the job's
    // old state.
    if (rc != 0) {
        zmLog(kZmLogNotice, "job %llu restart/restore failed", jid);
        return;
    }
    if (master == nullptr) return;
    char query[64];
    // The fixed text has 20 characters and the largest 64-bit id has 20 digits, so 41 bytes with
    // the terminating null fit the 64.
    snprintf(query, sizeof query, "q=load&ldtype=R&jid=%llu", jid);
    master->FwdRequestToQManager(new VrdRequest("/queue", query, 0.0, master));
}

void VrdShipper::handleReflectAddr(VrdRequest* request)
{
    char body[64];
    // There are 20 characters before the address and 4 after it, which leaves room for an address
    // of 39 plus the terminating null. n is used as the reply's length, so the text must not be
    // cut short.
    const int n = snprintf(body, sizeof body, "{ \"rc\": 0, \"addr\": \"%s\" }\n",
                           request->peerAddrText.c_str());
    request->Reply(body, size_t(n), kZmHttpJson);
}

// Answers both real refusals and backlog probes. It does not free the request, because one caller
// passes it on to the blade registry and the other deletes it after the switch.
void VrdShipper::handleDispatchRefusal(VrdRequest* request, int code)
{
    constexpr int kProfileOutOfDate = 41201;
    const bool probe = (request->moreFlags & kVrdReqProbeOnly) != 0;
    const int backlog = request->dispositionLevel;  // a probe's backlog count
    // For a probe the incoming code is ignored: a backlog of 7 gives rc 1 and "backlog": 7, and
    // none gives rc 0. A probe can therefore never reach the profile refresh branches.
    const int rc = probe ? (backlog != 0 ? 1 : 0) : code;
    std::string body = "{ \"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    if (probe) {
        body += "backlog probe\", \"backlog\": " + std::to_string(backlog);
    } else {
        // Reasons carry blade, tier and profile names: escaped, the reply stays JSON.
        const std::string& reason =
            request->payload.empty() ? std::string("unknown refusal") : request->payload;
        zmAppendSimpleEscapedString(body, reason.data(), reason.size(), '"', false);
        body += '"';
        if (rc == kProfileOutOfDate) body += ",\n\"refreshprofile\": 1";
    }
    body += " }\n";
    // An outdated profile is answered with 412 and the refreshprofile key; other refusals, and
    // probes too, get 404.
    request->Reply(body.data(), body.size(), rc == kProfileOutOfDate ? 412 : 404);
}

void VrdShipper::handleAckExitCode(VrdRequest* request)
{
    if (request->sock < 0) return;  // made inside the engine: nobody to tell
    // Exactly these 35 bytes, without the line end other replies get: blades compare them.
    static constexpr char kAck[] = "{ \"rc\": 0, \"note\": \"status recvd\" }";
    std::string message;
    // The header is built here because a raw message is sent as it stands. The length is sizeof
    // minus 1, which leaves out the terminating null.
    ZmHttpMkReplyHeader(message, kZmHttpJson, sizeof kAck - 1, 0, 0,
                        request->peerAddrText.c_str(), &request->replyHeaderLines,
                        request->allowedOrigin.c_str(), nullptr);
    message.append(kAck, sizeof kAck - 1);
    request->Reply(message.data(), message.size(), kZmHttpRawMessage);
}

// The result tells the caller who owns the request: 0 leaves it with the caller, another value
// means it is gone.
int VrdShipper::handleNewDispatchReply(VrdRequest* request)
{
    VrdCmdSnapshot* snap = request->cmdSnapshot.get();
    if (snap == nullptr) {
        // Code 0 always carries a snapshot; without one there is nothing to send.
        zmLog(kZmLogSevere, "dispatch reply to %s without a command", request->GetPeerName().c_str());
        return 0;
    }
    std::string body;
    std::string addr = request->peerAddrText;
    snap->FormatSnapshot(body, addr);
    std::string errText;
    const int e = request->Reply(body.data(), body.size(), kZmHttpJson, &errText);
    // The active status entry is written only once the blade has the command, so a failed send
    // leaves no such entry behind.
    if (e == 0) {
        snap->GenerateActiveStatusLogEntry();
        return 0;
    }
    zmLog(kZmLogInfo, "ship J%llu/T%d/C%d, fail=%d to %s, requeuing",
          static_cast<unsigned long long>(snap->jid), int(snap->tid), int(snap->cid), e,
          request->GetPeerName().c_str());
    // Turns the same request into a requeue order for the assigner, so the command can be given
    // out again. The log line above reads the snapshot before this change.
    request->ModifyRequest("q=requeue", false);
    if (master != nullptr)
        master->FwdRequestToAssigner(request, false);
    else
        delete request;
    return e;
}

// Frees the request on both paths: at once without a snapshot, otherwise through the blade
// registry, even when the send failed.
void VrdShipper::handleHoldRequest(VrdRequest* request)
{
    VrdCmdSnapshot* snap = request->cmdSnapshot.get();
    if (snap == nullptr) {
        delete request;
        return;
    }
    // Names are escaped so that the reply stays JSON.
    std::string uid;
    zmAppendSimpleEscapedString(uid, snap->owner.data(), snap->owner.size(), '"', false);
    char ids[160];
    // The longest values make 97 characters, so 160 is enough. The owner is added separately
    // because its length has no bound. The revision is sent one higher than the snapshot's, and
    // the log line below uses the same number.
    snprintf(ids, sizeof ids, "\"jid\": %llu, \"tid\": %d, \"cid\": %d, \"rev\": %d, \"uid\": \"",
             static_cast<unsigned long long>(snap->jid), int(snap->tid), int(snap->cid),
             int(snap->rev) + 1);
    std::string body = "{\n\"argv\": [\"ZembrelBuiltIn\", \"Hold\"],\n";
    body += ids;
    // envKey and dirmaps are inserted without quotes or escaping, so they must already be valid
    // JSON values.
    body += uid + "\", \"envkey\": " + snap->envKey + ", \"dirmaps\": " + snap->dirmaps + "\n}\n";
    std::string errText;
    const int e = request->Reply(body.data(), body.size(), kZmHttpJson, &errText);
    if (e != 0)
        zmLog(kZmLogNotice, "hold msg /J%llu/T%d/C%d.%d to %s failed(%d)",
              static_cast<unsigned long long>(snap->jid), int(snap->tid), int(snap->cid),
              int(snap->rev) + 1, request->GetPeerName().c_str(), e);
    fwdToBladeCatalog(request);
}
