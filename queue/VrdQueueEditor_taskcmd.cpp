// VrdQueueEditor: actions on parts of a job (task skips, command retries and retracts, the
// grafting of expand results), the queue editor's half of the periodic validation of
// long-running commands, and external limit sessions for outside clients.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdSpooler.h"

namespace {

// Carries out edits on parts of a job, lists commands that have run too long, and holds or
// releases limits for outside clients. Skip and retry share one path: find or load the job under
// jobSetLock, let the VrdJob change itself, start a sweep for the commands it wants killed, and
// wake idle blades. An expand result is read from a file and checked before that lock is taken.
// The validation pass takes scanLock and then jobSetLock, one after the other, and hands its
// request on. Limit requests touch no job and are answered and freed here.
constexpr char kIncompleteLimitClient[] = "incomplete limitclient request";
// The validation interval when there is no engine to ask.
constexpr int kDefaultValidationSecs = 900;

// {"rc": RC, "msg": "TEXT", "jid": N} and a newline.
std::string jidReply(int rc, const char* text, const char* jid)
{
    // The text must need no JSON escaping and jid must be a number, since it stands unquoted: (0,
    // "retry cmds", "12") gives {"rc": 0, "msg": "retry cmds", "jid": 12}.
    return "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"" + text + "\", \"jid\": " + jid +
           "}\n";
}

// A task selection as the job model takes it: a list of task ids gets a comma before
// and after it, a keyword passes unchanged.
std::string framedSpec(const char* spec)
{
    std::string text = spec != nullptr ? spec : "";
    // The first character alone decides: "5,15" becomes ",5,15,", so the id 5 can be looked for as
    // ",5," without also matching 15.
    if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) return "," + text + ",";
    return text;
}

// Turns the commands into text for a sweep, so that the sweep does not depend on the VrdCmd
// pointers; null entries are passed over.
void appendKillEntries(const std::vector<VrdCmd*>& cmds, std::string& out)
{
    for (VrdCmd* cmd : cmds)
        if (cmd != nullptr) cmd->AssembleCmdBlades(out);
}

// Null and empty texts fail, and so do signs and spaces, because each character must be a digit.
bool allDigits(const char* text)
{
    if (text == nullptr || *text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A command id as an expand result names it: decimal, or "cid.rev" with both decimal.
bool validExpandCid(const char* text)
{
    if (text == nullptr) return false;
    const char* dot = strchr(text, '.');
    if (dot == nullptr) return allDigits(text);
    // "12.3" splits into "12" and "3". "12." and ".3" fail on their empty half, and "1.2.3" fails
    // because the part after the first dot still holds a dot.
    const std::string head(text, size_t(dot - text));
    return allDigits(head.c_str()) && allDigits(dot + 1);
}

// The decimal value of a text's leading digits, 0 when it has none; clamped to int.
int leadingInt(const char* text)
{
    if (text == nullptr) return 0;
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    // The value test matters where long is wider than int: 9999999999 fits a 64-bit long without
    // ERANGE and still has to become INT_MAX.
    if (errno == ERANGE || value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

// An owner in the long-command list: URL-encoded, and "|" too, which separates its records.
void appendListField(std::string& out, const std::string& text)
{
    std::string encoded;
    zmEncodeURL(text.c_str(), encoded);
    // A second pass over the encoded text, so the separator is replaced even if the encoder let it
    // through; an owner "a|b" can then never start a new record.
    for (char c : encoded) {
        if (c == '|')
            out += "%7C";
        else
            out += c;
    }
}

}  // namespace

// Gives 404 when the job cannot be found or is being deleted or restarted, otherwise 200, even if
// BeginSkip reports that nothing was skipped. jobSetLock is held from the lookup to the end, so
// the job stays valid through the checkpoint, the sweep request and the wake.
int VrdQueueEditor::skipTask(VrdRequest* request, const char* owner, const char* jid,
                             const char* tid, long t, std::string& message)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    JxScopedLock hold(jobSetLock);
    VrdJob* job = FindLiveJobByJid(id, false, true);
    int loadStatus = 404;
    // A job that is not live can only be loaded when the owner is known. Without an owner
    // loadStatus keeps its 404, so the miss is logged below.
    if (job == nullptr && owner != nullptr) {
        std::string loadMessage = "skip task";
        loadStatus = loadOneJob(owner, jid, loadMessage, t, 'r', &job);
    }
    if (job == nullptr) {
        message = jidReply(404, "job not found for task skip", jid);
        if (loadStatus != 200) zmLog(kZmLogInfo, "no such job for task skip: %s", jid);
        return 404;
    }
    if (job->deleting || job->restarting) {
        message = "skip ignored for job in delete/restart state";
        return 404;
    }

    std::string spec = framedSpec(tid);
    std::vector<VrdCmd*> killList;
    // Bit 1: something was skipped (bit 2 only says the one named task was found).
    const bool skipped = (job->BeginSkip(request, spec, killList, false) & 1) != 0;
    // The checkpoint is written only when the job changed, and before the sweep and the wake act
    // on the new state.
    if (skipped) job->FlushCheckpoint(false);
    if (!killList.empty()) {
        const char* login = request != nullptr ? request->GetLogin() : nullptr;
        std::string peer = request != nullptr ? request->GetPeerName() : std::string();
        // With no request the caller reads "unknown@internal".
        const std::string caller = std::string(login != nullptr ? login : "unknown") + "@" +
                                   (peer.empty() ? "internal" : peer);
        std::string entries;
        appendKillEntries(killList, entries);
        initiateSweepActiveCmds(caller.c_str(), owner, jid, entries);
    }
    message = jidReply(0, "task skipped", jid);
    // Only a real skip can have made further work ready, so otherwise no blade is woken.
    if (skipped) releaseTheHoundsByUDI(job, t);
    return 200;
}

// Works in two stages: under jobSetLock the job resets the chosen commands and the kill entries
// are written out as text; after the lock is released the sweep is started from that text alone.
int VrdQueueEditor::retryCmds(const char* login, const char* owner, const char* jid,
                              const char* spec, const char* recover, long t,
                              std::string& message)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    // Declared outside the locked block because it carries the kill entries past the end of the
    // lock.
    std::string entries;
    {
        JxScopedLock hold(jobSetLock);
        VrdJob* job = FindLiveJobByJid(id, false, true);
        int loadStatus = 404;
        if (job == nullptr && owner != nullptr) {
            std::string loadMessage = "retry cmd";
            loadStatus = loadOneJob(owner, jid, loadMessage, t, 'r', &job);
        } else if (job != nullptr && (job->deleting || job->restarting)) {
            message = "retry ignored for job in delete/restart state";
            return 404;
        }
        if (job == nullptr) {
            message = jidReply(404, "job not found for retry", jid);
            if (loadStatus != 200) zmLog(kZmLogInfo, "no such job to retry: %s", jid);
            return 404;
        }

        // A null or empty selection falls back to the keyword "error", which framedSpec leaves
        // unframed.
        std::string text = framedSpec(spec != nullptr && *spec != '\0' ? spec : "error");
        std::vector<VrdCmd*> killList;
        // Blades are woken only if at least one command was retried, and still inside the lock,
        // since the wake reads the job's spool host and address.
        if (job->RetryCmds(text, recover, killList) > 0) releaseTheHoundsByUDI(job, t);
        // Must happen before the lock ends: the list holds bare pointers to the job's commands.
        appendKillEntries(killList, entries);
    }
    message = jidReply(0, "retry cmds", jid);
    if (!entries.empty()) initiateSweepActiveCmds(login, owner, jid, entries);
    return 200;
}

// Reads the result file, checks its shape, then grafts its tasks and commands into the live job
// under jobSetLock. Failures before the job lookup return 500 and leave message as the caller
// passed it.
int VrdQueueEditor::handleExpandEdit(const char* owner, const char* jid, const char* tid,
                                     const char* cid, const char* rev, int chunk,
                                     std::string& message, VrdRequest* request)
{
    // The texts become a file name: only numbers may reach it.
    if (!allDigits(jid) || !allDigits(tid) || !validExpandCid(cid) || !allDigits(rev)) {
        zmLog(kZmLogInfo, "expand integrate bad result name: J%s T%s C%s R%s",
              zmLogSafeText(jid != nullptr ? jid : "").c_str(),
              zmLogSafeText(tid != nullptr ? tid : "").c_str(),
              zmLogSafeText(cid != nullptr ? cid : "").c_str(),
              zmLogSafeText(rev != nullptr ? rev : "").c_str());
        return 500;
    }
    // Job 7, task 2, command 4, revision 0, chunk 1 gives "_xj.7.2.4.0.1".
    const std::string name = std::string("_xj.") + jid + "." + tid + "." + cid + "." + rev + "." +
                             std::to_string(chunk);
    std::string path =
        (engine != nullptr ? VrdSpooler::IncomingDir(engine) : incomingDirWithoutEngine) + "/" +
        name;
    std::string text;
    if (ZmReadFile(path, nullptr, text, true, 0, nullptr) != 0) {
        zmLog(kZmLogInfo, "expand integrate _xj read failed: %s\n", zmLogSafeText(text).c_str());
        return 500;
    }
    // Removed as soon as its text is in memory, so a result that then fails to parse leaves no
    // file behind either.
    ZmRemoveFile(path.c_str());

    std::string error;
    // Owns the whole parsed tree. xtasks and xcmds below point into it, so it has to live until
    // IntegrateExpandItems has returned.
    std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(text.c_str(), error, name.c_str()));
    if (parsed == nullptr || parsed->m_kind != kZmJsonKindDict) {
        zmLog(kZmLogInfo, "expand integrate parse failed: %s\n", zmLogSafeText(error).c_str());
        return 500;
    }
    auto* result = static_cast<ZmJsonDict*>(parsed.get());
    ZmJsonThing* tasks = result->GetThing("xtasks");
    // The kind is checked before the cast, since static_cast would accept a wrong node without
    // notice; a wrong kind is treated like a missing entry.
    auto* xtasks = tasks != nullptr && tasks->m_kind == kZmJsonKindList
                       ? static_cast<ZmJsonList*>(tasks) : nullptr;
    if (xtasks == nullptr || xtasks->m_list.empty()) {
        zmLog(kZmLogInfo, "expand integrate no 'xtasks' found\n");
        return 500;
    }
    ZmJsonThing* cmds = result->GetThing("xcmds");
    auto* xcmds = cmds != nullptr && cmds->m_kind == kZmJsonKindDict
                      ? static_cast<ZmJsonDict*>(cmds) : nullptr;
    if (xcmds == nullptr || xcmds->m_dict.empty()) {
        zmLog(kZmLogInfo, "expand integrate no 'xcmds' found\n");
        return 500;
    }

    const unsigned long long id = strtoull(jid, nullptr, 10);
    int status = 500;
    {
        JxScopedLock hold(jobSetLock);
        VrdJob* job = FindLiveJobByJid(id, true, false);
        if (job == nullptr) {
            message = "expand Job look-up failed!";
        } else {
            const int cmdId = leadingInt(cid);
            int revision = leadingInt(rev);
            const char* dot = strchr(cid, '.');
            // An explicit revision wins; the suffix of cid counts only when rev is 0. For cid
            // "4.2", rev "0" gives revision 2 and rev "3" gives 3, while cmdId is 4 in both cases.
            if (revision == 0 && dot != nullptr) revision = leadingInt(dot + 1);
            const int maxCid =
                request != nullptr ? leadingInt(request->DictFind("maxcid", "0")) : 0;
            job->IntegrateExpandItems(leadingInt(tid), cmdId, revision, maxCid, xtasks, xcmds,
                                      chunk, request);
            message = std::string("OK expanded ") + (owner != nullptr ? owner : "") + " " + jid +
                      "." + tid + "." + cid + "." + rev + "." + std::to_string(chunk);
            status = 200;
            // The job goes back into jobSet after its change; if the set refuses it, parkedJobs
            // keeps the pointer so that the job is not lost.
            if (!insertIntoJobSet(job)) parkedJobs.push_back(job);  // logged SEVERE; kept
        }
    }
    // Sent after the lock is released, and only when the graft was done.
    if (status == 200 && engine != nullptr)
        engine->SendMBoxJobChangeNotice(jid, owner, "expanded", nullptr);
    return status;
}

// Builds one record per job with overdue commands, then passes the request with that text to the
// async shippers, which own it from there. Job 12 of alice with commands 3.0 and 4.1 overdue gives
// "|alice,12,3.0,4.1".
void VrdQueueEditor::handleCmdValidateJQ(VrdRequest* request)
{
    const long now =
        request->handlingTime >= 1.0 ? long(request->handlingTime) : long(time(nullptr));
    const long timer = engine != nullptr ? engine->GetActiveTaskValidationTimer()
                                         : kDefaultValidationSecs;
    bool listing = false;
    {
        // The blade registry starts empty: until the blades have had one interval to report
        // after the scan, the commands restored from before the restart would look lost.
        JxScopedLock hold(scanLock);
        // The result is copied out so that scanLock is released before jobSetLock is taken. A
        // counter of -1 together with a full interval since the scan closed turns the listing on.
        listing = startupScanCounter == -1 && now - startupScanClosedAt >= timer;
    }

    std::string text;
    int count = 0;
    {
        JxScopedLock hold(jobSetLock);
        for (VrdJob* job : jobSet) {
            if (job->assignedCmds.empty()) continue;
            if (listing) {
                std::string group;
                for (const auto& [cid, cmd] : job->assignedCmds) {
                    // With now 10000 and a timer of 900, only commands started before 9100 are
                    // listed; one started at exactly 9100 waits for a later pass.
                    if (cmd == nullptr || !(cmd->startTime < double(now - timer))) continue;
                    group += "," + std::to_string(cid) + "." + std::to_string(cmd->rev);
                    ++count;
                }
                if (!group.empty()) {
                    // Encoded: a "," or "|" in an owner would shift the fields.
                    text += '|';
                    appendListField(text, job->owner);
                    text += "," + std::to_string(job->jid) + group;
                }
            }
            // Done for each job with assigned commands even while listing is off, so the estimates
            // keep moving during the wait after a start.
            job->UpdateElapsedTimeEstimate(now, nullptr, false);
        }
    }
    zmLog(count > 0 ? kZmLogDebug : kZmLogTrace, "blade pulse check, long cmds: %d\n", count);

    // Marks this as the queue editor's part for the validation pairing. The request is sent even
    // with an empty list, because its partner still needs it.
    request->flags |= kVrdReqJobQueueHalf;
    request->payload = std::move(text);
    QueueToAsyncShippers(request);
}

// A hold takes precedence if both keys are present. Each path ends in one JSON reply, after which
// the request is deleted here.
void VrdQueueEditor::handleLimitClient(VrdRequest* request)
{
    std::string hold, release, projects;
    const bool holding = request->DictFind("hold", &hold) != nullptr;
    const bool releasing = request->DictFind("release", &release) != nullptr;
    const bool hasProjects = request->DictFind("projects", &projects) != nullptr;
    const char* login = request->GetLogin();
    const std::string peer = request->GetPeerName();

    // These defaults are the answer when neither key is given or the client has no login.
    int rc = -1;
    std::string text = kIncompleteLimitClient;
    std::string session;
    if (holding) {
        if (login != nullptr) {
            std::string out;
            // out has two meanings: on rc 0 it is the session id the client needs for its release,
            // otherwise it is the reason for the refusal.
            rc = limitDict->ExternalLimitCheckOut(hold, login, peer,
                                                  hasProjects ? &projects : nullptr, out);
            zmLog(kZmLogInfo, "extlimit hold: %s, %s", zmLogSafeText(out).c_str(),
                  zmLogSafeText(hold).c_str());
            if (rc == 0) {
                session = out;
                text = "OK";
            } else {
                text = out;
            }
        }
    } else if (releasing) {
        if (login != nullptr) {
            // Only the session's own login, or an administrator, ends it.
            const bool admin = request->CheckAccessAtLevel(ZmAccessAdmin, nullptr, nullptr) == 200;
            const std::string requester = login;
            // A null requester stands for an administrator, so no login is compared; others pass
            // their own login and can get rc 2, denied.
            rc = limitDict->ExternalLimitCheckIn(release, admin ? nullptr : &requester);
            switch (rc) {
            case 0: text = "extlimit released"; break;
            case 2: text = "extlimit release denied"; break;
            case 3: text = "extlimit released, checkpoint not saved"; break;
            default: text = "extlimit session not found"; break;
            }
            zmLog(kZmLogInfo, "%s: %s", text.c_str(), zmLogSafeText(release).c_str());
        }
    } else {
        zmLog(kZmLogInfo, "extlimit, unrecognized request from: %s", zmLogSafeText(peer).c_str());
    }

    // Limit names and the session id carry client text.
    std::string body = "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    zmAppendJsonEscaped(body, text);
    body += "\"";
    // Only a successful hold sets the session, so releases and errors reply without that key.
    if (!session.empty()) {
        body += ", \"session\": \"";
        zmAppendJsonEscaped(body, session);
        body += "\"";
    }
    body += "}";
    request->Reply(body.data(), body.size(), kZmHttpJson);
    delete request;
}
