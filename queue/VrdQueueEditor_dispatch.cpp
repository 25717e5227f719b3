// VrdQueueEditor: the "/queue" dispatch on the "qmanager" thread. Every request is counted
// for the statistics, decoded, checked for job-edit rights job by job, handed to the
// operation of its action, and answered once for all the job ids it names.
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

namespace {

// The last two texts are fragments: the action is appended to one, and the other starts with a
// blank because it usually follows a text such as "skip J12/T3".
constexpr char kMissingAction[] = "missing q action in Queue request";
constexpr char kIncomplete[] = "incomplete job queue request parameters";
constexpr char kUnknownJob[] = "operation not supported on archived or unknown jid: ";
constexpr char kAccessDenied[] = " JobEditAccess denied";
// Seconds a "limits" listing is served from its cache.
constexpr long kLimitsCacheSeconds = 2;

void appendEscaped(std::string& out, const std::string& text)
{
    zmAppendSimpleEscapedString(out, text.data(), text.size(), '"', false);
}

// The reply of one job: { "rc": R, "msg": "T", "jid": J } and a newline.
std::string jobReply(int rc, const std::string& text, const std::string& jid)
{
    // The jid is written as a bare number, which is why an absent one becomes 0. The leading "{"
    // matters: the dispatcher passes on a message that starts with it as a finished reply.
    std::string out = "{ \"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    appendEscaped(out, text);
    out += "\", \"jid\": ";
    out += jid.empty() ? "0" : jid;
    out += " }\n";
    return out;
}

void logJobQueue(int rc, const std::string& jid, const std::string& text)
{
    zmLog(kZmLogInfo, "job queue: rc=%s, J%s %s", std::to_string(rc).c_str(), jid.c_str(),
          zmLogSafeText(text).c_str());
}

// A plain {"rc": N, "msg": "..."} answer.
void replyText(VrdRequest* request, int status, const std::string& text)
{
    // Answers but does not free the request; the caller still has to delete it.
    std::string body = "{\"rc\": " + std::to_string(status) + ", \"msg\": \"";
    appendEscaped(body, text);
    body += "\"}\n";
    request->Reply(body.data(), body.size(), status);
}

// The job id of a token: its leading decimal digits (0 when there are none).
unsigned long long parseJid(const std::string& token)
{
    // Needed because strtoull accepts a sign: "-1" would give the largest 64-bit number instead of
    // 0.
    if (token.empty() || !isdigit(static_cast<unsigned char>(token[0]))) return 0;
    return strtoull(token.c_str(), nullptr, 10);
}

// A parameter, with an empty value counted as absent.
bool param(VrdRequest* request, const char* key, std::string& value)
{
    // The value may have been overwritten even when the result is false, so callers go by the
    // result.
    return request->DictFind(key, &value) != nullptr && !value.empty();
}

// The pointer belongs to the given string and holds as long as that string is neither changed nor
// destroyed.
const char* noneIfEmpty(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

// What one "/queue" request carries and what its job ids have collected so far.
struct VrdQueueEditor::QueueCall {
    // Not owned by this struct: dispatchQueueRequest deletes the request or passes it on.
    VrdRequest* request = nullptr;
    std::string action;
    char loadType = '\0';
    long t = 0;
    std::string login;  // "unknown_user" when the request has none
    bool hasLogin = false;
    std::string peer;
    std::string tid, cid;  // empty when absent
    bool hasTid = false, hasCid = false;

    std::string owner;  // of the job handled last
    // Set by the first job of a "jshuffle"; the following jobs must have the same owner.
    std::string shuffleOwner;
    // Gathered job by job and moved by one call after the loop, since a shuffle concerns the jobs'
    // order among each other.
    std::vector<unsigned long long> shuffleJids;
    // Lines of all edited jobs, sent to the monitor in one go after the reply.
    std::string activityLines;
    std::string stopText;  // an early stop's reason; ends the request
    // Set by the first chunk of an expand result: the request then goes to the blade registry
    // instead of being answered.
    bool expandHandOff = false;

    bool loadLike() const { return action == "load" || action == "expanded"; }
};

// Takes over the request. After this call the caller must not use it, because it may have been
// deleted or moved to another queue.
void VrdQueueEditor::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    if (request == nullptr) return;
    const char* ldtype = request->DictFind("ldtype", static_cast<const char*>(nullptr));
    const char loadType = ldtype != nullptr ? ldtype[0] : '\0';
    {
        // Covers the counters alone and is released before the dispatch, so slow operations do not
        // hold up readers of the statistics.
        JxScopedLock hold(statsLock);
        ++requestsHandled;
        // The sums are unsigned, so a backlog that is not positive is left out before the
        // conversion.
        if (request->inboxBacklog > 0) summedBacklog += uint64_t(request->inboxBacklog);
        if (loadType == 'n' || loadType == 'x') {
            // The spool turnstile leaves its own inbox backlog in the reply-code field.
            ++loadsHandled;
            if (request->number > 0) summedLoadBacklog += uint64_t(request->number);
        }
    }
    // A handling time below one second counts as not set, and the clock is read instead.
    const long t = request->handlingTime >= 1.0 ? long(request->handlingTime) : long(time(nullptr));

    if (request->type == VrdRequest::VrdReqCmdValidate) {
        handleCmdValidateJQ(request);
        return;
    }
    dispatchQueueRequest(request, loadType, t);
}

// Requests that name no job are settled first, then each id of "jid" is run through jobAction, and
// the results are merged into one reply. Each way out deletes the request or hands it on, so
// nothing may touch it after a handler or queue has received it.
void VrdQueueEditor::dispatchQueueRequest(VrdRequest* request, char loadType, long t)
{
    QueueCall call;
    call.request = request;
    call.loadType = loadType;
    call.t = t;
    if (request->DictFind("q", &call.action) == nullptr || call.action.empty()) {
        replyText(request, 400, kMissingAction);
        delete request;
        return;
    }
    const std::string& action = call.action;

    // Loads, expand results, the scan's end and the prune are the engine's own requests: from
    // a client they would load archived jobs past the undelete check, graft foreign expand
    // results or open dispatch before the old jobs are back.
    if (request->sock >= 0 && (call.loadLike() || action == "startupLoadComplete" ||
                               action == "prune")) {
        zmLog(kZmLogNotice, "queue action '%s' refused from client %s",
              zmLogSafeText(action).c_str(), request->GetAuditPeer().c_str());
        replyText(request, 403, "Zembrel permission denied for: " + action);
        delete request;
        return;
    }

    // For loads and expand results the peer is the spool address, if given, and not the sender of
    // the request. It is also passed to loadOneJob.
    std::string spoolAddr;
    if (call.loadLike() && param(request, "spooladdr", spoolAddr))
        call.peer = spoolAddr;
    else
        call.peer = request->GetPeerName();

    // The actions from here to "prune" name no job, so they come before the check that demands a
    // jid.
    if (action == "ejectall") {
        handleEjectAll(request);
        return;
    }
    if (action == "limits") {
        replyLimits(request, t);
        return;
    }
    if (action == "limitclient") {
        handleLimitClient(request);
        return;
    }
    if (action == "startupLoadComplete") {
        closeStartupScan(request, t);
        // closeStartupScan only reads the request, so it is freed here.
        delete request;
        return;
    }
    if (action == "prune") {
        std::string message;
        int status = pruneJobs(message);
        replyText(request, status, message);
        delete request;
        return;
    }

    // Only the first character is checked here. A later token without leading digits becomes job 0
    // and gets its own failure in the list.
    std::string jidParam;
    if (request->DictFind("jid", &jidParam) == nullptr || jidParam.empty() ||
        !isdigit(static_cast<unsigned char>(jidParam[0]))) {
        replyText(request, 400, kIncomplete);
        delete request;
        return;
    }

    const char* login = request->GetLogin();
    call.hasLogin = login != nullptr && *login != '\0';
    call.login = call.hasLogin ? login : "unknown_user";
    // "tsubset" is read when "tid" is missing or empty; from then on both are handled alike.
    call.hasTid = param(request, "tid", call.tid) || param(request, "tsubset", call.tid);
    call.hasCid = param(request, "cid", call.cid);

    if (!call.loadLike()) {
        std::string line = "job action " + action + " by " + call.login + "@" + call.peer + " J" +
                           jidParam;
        // A number is shown as "/T5", while a subset such as "error" is shown as "/error".
        if (call.hasTid)
            line += (isdigit(static_cast<unsigned char>(call.tid[0])) ? "/T" : "/") + call.tid;
        if (call.hasCid) line += "/C" + call.cid;
        zmLog(kZmLogInfo, "%s", zmLogSafeText(line).c_str());
    }

    ZmTokenList tokens;
    // Blanks and commas both separate ids, so "12,13 14" names three jobs.
    zmTokenize(jidParam, tokens, " ,", 0, '\'', '\\');
    const bool several = tokens.size() > 1;

    // Stays 403 if the text yields no token, so an empty list is not reported as a success.
    int status = 403;
    std::string message;
    std::string lastJid;
    std::string joined;
    bool anySucceeded = false, anyFailed = false;
    for (const std::string& token : tokens) {
        const unsigned long long jid = parseJid(token);
        const std::string jidText = std::to_string(jid);
        lastJid = jidText;
        message.clear();
        status = jobAction(call, jid, jidText, message);
        // A stop ends the loop: the remaining ids are not tried, while what was done for earlier
        // ones stands. The reply names just the job where it stopped, with rc 400 in the body and
        // status 403.
        if (!call.stopText.empty()) {
            status = 403;
            message = jobReply(400, call.stopText, jidText);
            logJobQueue(400, jidText, call.stopText);
            break;
        }

        std::string reply;
        // Some operations, the attribute edits among them, return complete JSON; other texts are
        // wrapped by jobReply.
        if (!message.empty() && message[0] == '{') {
            reply = message;
        } else {
            // A job without a message gets a default text: "OK", or "job action failed: jdelete"
            // when, for example, the rights check of a delete said no.
            const std::string text =
                !message.empty() ? message
                                 : (status == 200 ? std::string("OK") : "job action failed: " + action);
            reply = jobReply(status == 200 ? 0 : status, text, jidText);
            if (status != 200) logJobQueue(status, jidText, text);
        }
        if (several) {
            if (!joined.empty()) {
                // Replies end with a newline, which has to go before the comma so that the list
                // reads "},\n  {".
                if (joined.back() == '\n') joined.pop_back();
                joined += ",\n  ";
            }
            joined += reply;
            (status == 200 ? anySucceeded : anyFailed) = true;
        } else {
            // A single job is answered with its own reply, without the surrounding "rclist".
            message = reply;
        }
    }
    const bool stopped = !call.stopText.empty();
    if (lastJid.empty()) lastJid = std::to_string(parseJid(jidParam));

    // Runs once, after the loop has checked the owner and the rights of the collected jobs. The
    // status tested is that of the job handled last.
    if (!stopped && status == 200 && !call.shuffleJids.empty()) {
        message.clear();
        status = handleJobShuffleForUser(call.shuffleOwner, call.shuffleJids, request, message);
        if (status == kOperationPending) {
            status = 501;
            message = "jshuffle: not available yet";
        }
    }

    if (call.expandHandOff) {
        // The expand command itself is finished: its exit goes to the blade registry.
        std::string exitQuery = std::string("q=exitcode&rc=") + (status == 200 ? "0" : "1");
        // The request object is used again with a new query instead of being answered here: a
        // status of 200 becomes rc=0 and any other rc=1.
        request->ModifyRequest(exitQuery, false);
        if (engine != nullptr)
            engine->FwdRequestToBladeCatalog(request, false);
        else
            delete request;
        return;
    }

    std::string body;
    if (several && !stopped) {
        int rc = 0;
        const char* text = "OK";
        // With job 12 done and job 13 failed the reply has rc 207 and "mixed successes and
        // failures"; the single results are in "rclist".
        if (anyFailed) {
            rc = 207;
            text = anySucceeded ? "mixed successes and failures" : "actions on all jids failed";
        }
        body = "{ \"rc\": " + std::to_string(rc) + ", \"jid\": 0, \"msg\": \"" + text +
               "\", \"rclist\": [\n  " + joined + " ]\n}\n";
        status = anyFailed ? 207 : 200;
    } else if (!message.empty() && message[0] == '{') {
        body = message;
    } else {
        // Reached when no finished JSON is at hand, for instance after a step that cleared the
        // message and left it empty.
        body = jobReply(status == 200 ? 0 : status, "unknown status", lastJid);
        if (status != 200) logJobQueue(status, lastJid, "unknown status");
    }
    // Sent before the request is changed for the monitor below, because ModifyRequest replaces its
    // query.
    request->Reply(body.data(), body.size(), status);

    if (!call.activityLines.empty()) {
        // The answered request travels on as the carrier of the activity lines, and the monitor's
        // queue takes it over, hence the return without a delete. The user shown is the owner of
        // the last job.
        request->ModifyRequest("q=jactivity", false);
        request->activityUser = call.owner;
        request->activityLines.swap(call.activityLines);
        FwdRequestToMonitor(request);
        return;
    }
    delete request;
}

// Denies when there is no users registry. An empty policy or lock owner is passed as null, so that
// it reads as absent.
bool VrdQueueEditor::editAllowed(QueueCall& call, const char* check, const std::string& owner,
                                 const std::string& policy, const std::string& lockOwner)
{
    VrdUsers* users = engine != nullptr ? engine->GetUsers() : nullptr;
    if (users == nullptr) return false;
    return users->CheckJobEditAccess(check, owner.c_str(), call.request, noneIfEmpty(policy),
                                     noneIfEmpty(lockOwner));
}

// Does the action for one id and returns its status. The message may be plain text, finished JSON
// or empty; setting stopText ends the whole request instead of failing this job alone.
int VrdQueueEditor::jobAction(QueueCall& call, unsigned long long jid, const std::string& jidText,
                              std::string& message)
{
    const std::string& action = call.action;
    VrdRequest* request = call.request;
    const char* id = jidText.c_str();
    // A reference into the call, so the owner is still known after the loop, when the activity
    // lines are sent.
    std::string& owner = call.owner;
    std::string policy, lockOwner;

    // Comes before the lookup below, which would refuse an archived job as unknown.
    if (action == "jrestore" || action == "unretire" || action == "undelete")
        return restoreJob(call, jid, jidText, message);

    // Loads and expand results take the owner from the request and skip the lookup, since a job
    // being loaded need not be known yet. They also make no rights check, because clients were
    // refused earlier.
    if (call.loadLike()) {
        owner = request->DictFind("owner", "unknown");
    } else if (lookupJobOwnerInfo(id, owner, policy, lockOwner) != 0) {
        message = kUnknownJob + action;
        return 403;
    }
    if (owner.empty()) owner = "unknown";

    // Turns the marker for an operation that cannot be done yet into status 501 with a text; other
    // results pass unchanged.
    auto pending = [&](int status) {
        if (status != kOperationPending) return status;
        message = action + ": not available yet";
        return 501;
    };
    auto allowed = [&](const char* check) {
        return editAllowed(call, check, owner, policy, lockOwner);
    };

    if (action == "load") {
        // The message works in both directions here: it carries the peer into loadOneJob and
        // brings the result back.
        message = call.peer;
        const int status = loadOneJob(owner.c_str(), id, message, call.t, call.loadType, nullptr);
        // Counted whether or not the load succeeded, so the progress reaches its end even with
        // jobs that fail.
        if (call.loadType == 'c') noteStartupLoad(request, call.t);
        return status;
    }
    if (action == "expanded") {
        if (!call.hasTid || !call.hasCid) {
            message = "missing tid/cid for expand edit";
            return 403;
        }
        const std::string rev = request->DictFind("rev", "0");
        const int chunk = atoi(request->DictFind("xchunk", "0"));
        int status = pending(handleExpandEdit(owner.c_str(), id, call.tid.c_str(),
                                              call.cid.c_str(), rev.c_str(), chunk, message,
                                              request));
        // Only chunk 0 hands the request to the blade registry and reports the real status. Later
        // chunks are answered with a plain 200.
        if (chunk == 0) {
            call.expandHandOff = true;
        } else {
            status = 200;
            message.clear();
        }
        return status;
    }
    if (action == "jretire" || action == "jdelete") {
        if (!allowed("delete")) return 403;
        int status = pending(initiateJobDelete(owner.c_str(), id, call.login.c_str(), message));
        // After a successful delete the cached owner entry is stale and must not answer the next
        // lookup.
        if (status == 200) dropCachedJobOwner(id);
        return status;
    }
    if (action == "jrestart") {
        if (!allowed("jrestart")) return 403;
        return pending(initiateJobRestart(call.login.c_str(), id, message));
    }
    if (action == "jretry" || action == "tretry") {
        // Set before the rights check so that a denial says what was refused: "retry J12/T3
        // JobEditAccess denied".
        message = "retry J" + jidText;
        if (call.hasTid)
            message += (isdigit(static_cast<unsigned char>(call.tid[0])) ? "/T" : "/") + call.tid;
        else
            message += " all error";
        if (!allowed("retry")) {
            message += kAccessDenied;
            return 403;
        }
        std::string recover;
        // A value that starts with "0" switches recovery off; other non-empty text is handed to
        // retryCmds as it is.
        const bool recovering = param(request, "recover", recover) && recover[0] != '0';
        // Without a task the subset "error" is retried, which matches the "all error" of the
        // message above.
        return pending(retryCmds(call.login.c_str(), owner.c_str(), id,
                                 call.hasTid ? call.tid.c_str() : "error",
                                 recovering ? recover.c_str() : nullptr, call.t, message));
    }
    if (action == "jretract") {
        if (!allowed("retract")) return 403;
        // A retract is a retry of the subset "active", so both actions share retryCmds.
        return pending(retryCmds(call.login.c_str(), owner.c_str(), id, "active", nullptr, call.t,
                                 message));
    }
    if (action == "tskip" || action == "jskip") {
        // The parameter is missing for each id alike, so the request is stopped instead of
        // repeating the failure per job.
        if (!call.hasTid) {
            call.stopText = "missing task-id for skip request";
            return 403;
        }
        message = "skip J" + jidText + "/T" + call.tid;
        if (!allowed("skip")) {
            message += kAccessDenied;
            return 403;
        }
        return pending(skipTask(request, owner.c_str(), id, call.tid.c_str(), call.t, message));
    }
    if (action == "jattr" || action == "cattr") {
        if (action == "cattr" && !call.hasCid) {
            call.stopText = "missing cmd-id for cattr request";
            return 403;
        }
        // An edit may change the owner or the policy: the cached entry is not trusted after.
        int status = pending(handleJobAttributeEdits(
            request, owner.c_str(), noneIfEmpty(policy), noneIfEmpty(lockOwner), id,
            action == "cattr" ? call.cid.c_str() : nullptr, call.t, message, call.activityLines));
        // Dropped whatever the status, since a request with several attributes may fail in part
        // and still have changed some.
        dropCachedJobOwner(id);
        return status;
    }
    if (action == "jshuffle") {
        // The first job fixes the owner. An empty list marks the first job because each accepted
        // job adds its id.
        if (call.shuffleJids.empty()) {
            call.shuffleOwner = owner;
        } else if (owner != call.shuffleOwner) {
            call.stopText = "mismatched job owners for jshuffle";
            return 403;
        }
        if (!allowed("jshuffle")) {
            call.stopText = "permission denied for jshuffle";
            return 403;
        }
        // Nothing is moved yet. The 200 means that this job may take part, and the shuffle itself
        // follows after the loop.
        call.shuffleJids.push_back(jid);
        return 200;
    }
    if (action == "jinterrupt") {
        message = "interrupt J" + jidText;
        if (!allowed("interrupt")) {
            message += kAccessDenied;
            return 403;
        }
        return pending(interruptJob(owner.c_str(), id, call.hasTid ? call.tid.c_str() : nullptr,
                                    call.t, call.login.c_str(), message));
    }
    // Reached only for a job that was found: with an unknown jid the lookup above fails first,
    // under its own text.
    call.stopText = "unknown queue edit request: " + action;
    return 403;
}

int VrdQueueEditor::restoreJob(QueueCall& call, unsigned long long jid, const std::string& jidText,
                               std::string& message)
{
    if (jid == 0) return 403;  // "job action failed: " and the action
    // The owner goes into the call, but policy and lock owner are local, so they cannot leak into
    // the check of the next job.
    std::string& owner = call.owner;
    std::string policy, lockOwner;
    // An archived job is judged by its own owner, policy and lock, not as "unknown".
    if (lookupJobOwnerInfo(jidText.c_str(), owner, policy, lockOwner) != 0 &&
        lookupArchivedJobOwnerInfo(jidText.c_str(), owner, policy, lockOwner) != 0) {
        message = kUnknownJob + call.action;
        return 403;
    }
    if (owner.empty()) owner = "unknown";
    if (!editAllowed(call, "undelete", owner, policy, lockOwner)) {
        message = kAccessDenied;
        return 403;
    }
    dropCachedJobOwner(jidText.c_str());

    // Held over the test and the queued statement, so that no other holder of the lock can bring
    // the job in between the two.
    JxScopedLock hold(jobSetLock);
    // Looked up in place: a live job stays where it is, in the set or on the parked list.
    if (FindLiveJobByJid(jid, false, true) == nullptr) {
        // The id text was formatted from a number, so it is digits alone and needs no quoting.
        const std::string sql = "SELECT ZembrelJobUndelete(" + jidText + ")";
        QueueDispatchUpdateSQL(sql.c_str(), jid, call.hasLogin ? call.login.c_str() : nullptr);
        jobAnnotateNotify(owner.c_str(), jidText.c_str(), call.login.c_str(),
                          "restore archived job", nullptr, false);
        // Says that the restore was handed over, not that it is finished, since no result of the
        // statement is examined here.
        return 200;
    }
    message = "error: attempt to unarchive an already current job, jid=" + jidText;
    zmLog(kZmLogNotice, "%s", message.c_str());
    return 500;
}

// Answers from one of two cached listings: the plain one with neither counts nor full details, and
// the one built with flags. The time is passed in by the caller, so the cache ages by the
// requests' own time.
void VrdQueueEditor::replyLimits(VrdRequest* request, long t)
{
    const char* countsText = request->DictFind("counts", static_cast<const char*>(nullptr));
    const char* fullText = request->DictFind("full", static_cast<const char*>(nullptr));
    // The defaults differ: counts are on unless "counts" starts with "0", while full details have
    // to be asked for.
    const bool counts = countsText == nullptr || countsText[0] != '0';
    const bool full = fullText != nullptr && fullText[0] != '0';
    {
        JxScopedLock hold(jobSetLock);
        if (!counts && !full) {
            // The age must exceed the limit: a listing built at 98 is still served at 100 and is
            // built anew at 101.
            if (t - limitsPlainBuilt > kLimitsCacheSeconds) {
                limitDict->EnumerateAllLimits(limitsListingPlain, false, false);
                limitsPlainBuilt = t;
            }
            request->payload = limitsListingPlain;
        } else {
            // Within the cache time every flag combination gets the text built last.
            if (t - limitsFlaggedBuilt > kLimitsCacheSeconds) {
                limitDict->EnumerateAllLimits(limitsListingFlagged, full, counts);
                limitsFlaggedBuilt = t;
            }
            request->payload = limitsListingFlagged;
        }
    }
    // The request itself becomes the reply and is handed to the shipper, so sending a long listing
    // does not occupy this thread. Without an engine it is answered and freed here.
    request->type = VrdRequest::VrdReqReply;
    request->number = 0;  // the shipper's plain JSON reply
    if (engine != nullptr) {
        engine->FwdRequestToShipper(request, true);
    } else {
        request->Reply(request->payload.data(), request->payload.size(), kZmHttpJson);
        delete request;
    }
}

void VrdQueueEditor::noteStartupLoad(VrdRequest* request, long t)
{
    const int64_t before = startupLoadsHandled++;
    // The test for a positive interval also keeps the remainder from dividing by zero.
    if (startupProgressInterval > 0 && startupLoadsHandled % startupProgressInterval == 0) {
        // The loads still queued behind this one estimate the total.
        const int64_t waiting = request->inboxBacklog > 0 ? request->inboxBacklog : 0;
        // For the 200th load with 300 waiting, before is 199, and 199 + 300 + 1 shows "200 / 500".
        zmLog(kZmLogDebug, "job load progress: %8ld / %-8ld\n", long(startupLoadsHandled),
              long(before + waiting + 1));
    }
    if (startupLoadsHandled % 500 == 0 && engine != nullptr)
        engine->PostAdminActionToSubscribers(t, "dispatching", "INITIAL_JOBDB_LOADING",
                                             "zembrel-engine restart, loading jobs");
}

void VrdQueueEditor::closeStartupScan(VrdRequest* request, long t)
{
    const char* endText = request->DictFind("t", static_cast<const char*>(nullptr));
    const double scanEnd = endText != nullptr && *endText != '\0' ? strtod(endText, nullptr) : 0;
    const double now = ZmGetTimeValAsDoubleSecs(nullptr);
    int64_t runnable = 0;
    {
        // The count is read and replaced by -1 in one step under the lock, so no scan can add to
        // it in between and be lost from the log line.
        JxScopedLock hold(scanLock);
        runnable = startupScanCounter;
        startupScanCounter = -1;
    }
    zmLog(kZmLogInfo, "job queue load:  runnable subset=%ld (%.3lfs)", long(runnable),
          now - scanEnd);
    // The counter is closed and logged in any case; the flush and the announcement need the
    // engine.
    if (engine == nullptr) return;
    // The loads batched their task progress; it reaches the database now, not at the
    // first flush a blade's report would cause.
    if (ZmDatabase* progress = engine->GetNamedSession("progress"))
        progress->FlushTaskProgress(t, true);
    // Announced after the flush, so that subscribers hear of the end of loading when the batched
    // progress has been sent to the database.
    engine->PostAdminActionToSubscribers(t, "dispatching", "INITIAL_JOBDB_LOADED", "");
}
