// VrdQueueEditor: the life of whole jobs: deletion (retirement), restart, interrupt, taking
// every command off one blade (eject all) and the prune pass that unloads finished jobs and
// completes the restarts and retirements waiting for their commands to end. A job with
// commands still on blades is swept (its blades get a kill list on "asyncAction") and
// parked until the prune finds nothing assigned.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "users/VrdUsers.h"

namespace {

constexpr char kRestartArchived[] = "attempt to restart an archived job, restore it first";
constexpr char kRestartDeleting[] = "attempt to restart a job being deleted";
constexpr char kInterruptIgnored[] = "interrupt ignored for job in delete/restart state";

// {"rc": R, "msg": "T", "jid": N} and a newline; T is one of this file's constants.
std::string lifecycleReply(int rc, const char* text, const char* jid)
{
    // Nothing is escaped here, so text must hold no quotes or backslashes, and jid must be plain
    // digits because it goes in as a bare JSON number: 0, "job retire initiated" and "42" give
    // {"rc": 0, "msg": "job retire initiated", "jid": 42}.
    return std::string("{\"rc\": ") + std::to_string(rc) + ", \"msg\": \"" + text +
           "\", \"jid\": " + jid + "}\n";
}

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

}  // namespace

// Detaches a loaded job from whichever container holds it and notes in place where it was. Both
// callers hold jobSetLock from here until the job is settled: afterwards no container refers to
// it, so the caller must park it, put it back or delete it. Null means the job is not loaded, and
// place is then left unset.
VrdJob* VrdQueueEditor::takeOutLiveJob(unsigned long long jid, LivePlace& place)
{
    VrdJob* job = FindLiveJobByJid(jid, false, true);
    if (job == nullptr) return nullptr;
    for (auto it = parkedJobs.begin(); it != parkedJobs.end(); ++it) {
        if (*it != job) continue;
        place.parked = true;
        // erase yields the position after the job, and inserting before that position restores the
        // order: taking B from A, B, C remembers C. The position holds only while the parked list
        // is not changed in between.
        place.parkedNext = parkedJobs.erase(it);
        return job;
    }
    place.parked = false;
    return FindLiveJobByJid(jid, true, false);
}

void VrdQueueEditor::putBackLiveJob(VrdJob* job, const LivePlace& place)
{
    if (place.parked) {
        parkedJobs.insert(place.parkedNext, job);
        return;
    }
    // insertIntoJobSet logs a job it cannot file; it stays reachable on the parked list.
    if (!insertIntoJobSet(job)) parkedJobs.push_back(job);
}

// Hands the retirement to the state recorder as a request instead of doing it here. A loaded job
// object is not touched or freed, so this also serves jobs that are known only by their id.
int VrdQueueEditor::retireJob(const char* jid, const char* user, const char* blame)
{
    ZmDatabase::AccumulateProgress(jid, -1, 0);
    auto* request = new VrdRequest(VrdRequest::VrdReqJobRetire, nullptr, engine, 0);
    request->requestMap["jid"] = orEmpty(jid);
    request->requestMap["user"] = orEmpty(user);
    // A null or blank blame is recorded as "engine", so the request always names someone.
    request->requestMap["blame"] = blame != nullptr && *blame != '\0' ? blame : "engine";
    if (stateRecorder != nullptr) {
        stateRecorder->QueueRequest(request, true);
    } else {
        // The request was never queued, so it is still owned here and has to be freed.
        zmLog(kZmLogDebug, "no state recorder, retirement of J%s dropped", orEmpty(jid));
        delete request;
    }
    return 0;
}

// Takes owner and blame from the job, so blame must be set before the call. The job stays with the
// caller, and both callers in this file delete it right afterwards.
int VrdQueueEditor::retireJob(VrdJob* job)
{
    const std::string jid = std::to_string(job->jid);
    return retireJob(jid.c_str(), job->owner.c_str(), job->blame.c_str());
}

void VrdQueueEditor::restartJob(VrdJob* job, const char* requester)
{
    // The id is read first because the job is freed before the restart is queued. The caller must
    // already have taken the job out of its container and must not use the pointer again.
    const unsigned long long jid = job->jid;
    delete job;
    restartJob(jid, requester);
}

void VrdQueueEditor::restartJob(unsigned long long jid, const char* requester)
{
    // The fixed text takes 26 characters and the largest 64-bit id 20 digits, so with the
    // terminator 47 of the 64 bytes are needed at most.
    char sql[64];
    snprintf(sql, sizeof sql, "SELECT ZembrelJobRestart(%llu)", jid);
    QueueDispatchUpdateSQL(sql, jid, requester);
}

// Appends the blades of the job's assigned commands to list; a null taskIds means no filtering by
// task. The result tells whether this call added anything, measured by length, so list may already
// hold entries.
bool VrdQueueEditor::collectActiveBladesForJob(VrdJob* job, const char* /*jid*/,
                                               const char* taskIds, std::string& list)
{
    const size_t before = list.size();
    // Commas on both ends make the search match whole ids: "3,12" becomes ",3,12,", where ",12,"
    // is found but ",1," is not. The ids must be separated by bare commas, as a space would
    // prevent the match.
    const std::string wanted = taskIds != nullptr ? "," + std::string(taskIds) + "," : "";
    for (auto& [cid, cmd] : job->assignedCmds) {
        if (cmd == nullptr) continue;
        if (taskIds != nullptr) {
            // A command without a task counts as task 0, so a filtered call skips it unless 0 is
            // listed.
            const int tid = cmd->task != nullptr ? cmd->task->tid : 0;
            if (wanted.find("," + std::to_string(tid) + ",") == std::string::npos) continue;
        }
        cmd->AssembleCmdBlades(list);
    }
    return list.size() > before;
}

// Answers 200 on each path: a job that is not loaded is retired by id, a loaded one without blades
// to sweep is retired and freed at once, and one with running commands is parked for pruneJobs.
int VrdQueueEditor::initiateJobDelete(const char* owner, const char* jid, const char* login,
                                      std::string& message)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    {
        JxScopedLock hold(jobSetLock);
        LivePlace place;
        VrdJob* job = takeOutLiveJob(id, place);
        if (job == nullptr) {
            retireJob(jid, owner, login);
        } else {
            // This flag makes later restart and interrupt calls refuse the job, and tells
            // pruneJobs to retire it instead of merely unloading it.
            job->deleting = 1;
            std::string list;
            const bool sweep = !job->assignedCmds.empty() &&
                               collectActiveBladesForJob(job, jid, nullptr, list);
            zmLog(kZmLogDebug, "initiate retire: J%s by %s", jid,
                  zmLogSafeText(orEmpty(login)).c_str());
            // Stored on the job because the retirement may only happen in a later prune, when the
            // login is no longer at hand.
            job->blame = orEmpty(login);
            if (sweep) {
                // Parked at the end: the prune retires it once its commands are gone.
                parkedJobs.push_back(job);
                initiateSweepActiveCmds(login, job->owner.c_str(), jid, list);
            } else {
                retireJob(job);
                delete job;
            }
        }
    }
    message = lifecycleReply(0, "job retire initiated", jid);
    return 200;
}

int VrdQueueEditor::initiateJobRestart(const char* login, const char* jid, std::string& message)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    int status = 200;
    const char* text = "job restart initiated";
    std::string owner;
    {
        JxScopedLock hold(jobSetLock);
        LivePlace place;
        VrdJob* job = takeOutLiveJob(id, place);
        if (job == nullptr) {
            std::string policy, lockOwner;
            // A result of 0 means the job was found, and owner is then filled for the annotation
            // below. Anything else is answered as an archived job.
            if (lookupJobOwnerInfo(jid, owner, policy, lockOwner) == 0) {
                zmLog(kZmLogTrace, "restart unloaded job J%s", jid);
                restartJob(id, login);
            } else {
                status = 400;
                text = kRestartArchived;
            }
        } else if (job->deleting) {
            // The job was already detached by the lookup, so it must return to its place for the
            // pending delete to be completed by the prune.
            putBackLiveJob(job, place);
            status = 400;
            text = kRestartDeleting;
        } else {
            // Copied because restartJob frees the job, while the owner is still needed after the
            // lock is released.
            owner = job->owner;
            job->restarting = 1;
            std::string list;
            if (collectActiveBladesForJob(job, jid, nullptr, list)) {
                // With restarting set, pruneJobs queues the restart once assignedCmds is empty,
                // unless the job has been marked for deletion meanwhile.
                parkedJobs.push_back(job);
                initiateSweepActiveCmds(login, owner.c_str(), jid, list);
            } else {
                restartJob(job, login);
            }
        }
    }
    if (status == 200)
        jobAnnotateNotify(owner.c_str(), jid, login, "restart entire job", "restart_pending", true);
    else
        zmLog(kZmLogInfo, "%s: J%s", text, jid);
    message = lifecycleReply(status == 200 ? 0 : status, text, jid);
    return status;
}

// Pauses the job in memory first and then stores the pause time. A false result concerns only the
// stored time: the job remains paused in memory, and error says why storing failed.
bool VrdQueueEditor::pauseJobForInterrupt(VrdJob* job, const char* jid, std::string& error)
{
    if (!job->paused) job->paused = 1;
    // The engine-wide backlog follows the paused state.
    job->TaskBacklogEstimate(true);
    if (dispatcher == nullptr) {
        error = "no database session for job edit";
        return false;
    }
    std::string value = "current_timestamp";
    if (dispatcher->StoreJobAttribute(jid, "pausetime", value) == 0) return true;
    error = dispatcher->LastError().text;
    return false;
}

// A null tid interrupts the whole job and pauses it as well; otherwise only commands of the listed
// tasks are swept and the paused state is left alone. The job is looked up without being detached,
// so it needs no putting back.
int VrdQueueEditor::interruptJob(const char* owner, const char* jid, const char* tid, long /*t*/,
                                 const char* login, std::string& message)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    std::string list;
    {
        JxScopedLock hold(jobSetLock);
        VrdJob* job = FindLiveJobByJid(id, false, true);
        if (job == nullptr) {
            message = lifecycleReply(404, "active job not found for interrupt", jid);
            zmLog(kZmLogInfo, "no active job for interrupt: %s", jid);
            return 404;
        }
        if (job->deleting || job->restarting) {
            message = kInterruptIgnored;
            return 404;
        }
        if (tid == nullptr) {
            std::string error;
            if (pauseJobForInterrupt(job, jid, error)) {
                jobAnnotateNotify(owner, jid, login, "interrupt+pause", nullptr, false);
                zmLog(kZmLogInfo, "job interrupt+pause /%s/J%s by %s",
                      zmLogSafeText(orEmpty(owner)).c_str(), jid,
                      zmLogSafeText(orEmpty(login)).c_str());
            } else {
                // A failed pause is only logged; the sweep below still goes ahead.
                zmLog(kZmLogNotice, "interrupt J%s: pause failed: %s", jid,
                      zmLogSafeText(error).c_str());
            }
        }
        collectActiveBladesForJob(job, jid, tid, list);
        message = lifecycleReply(0, "job interrupt started", jid);
    }
    // Sent after the lock is let go; the job stays loaded.
    if (!list.empty()) initiateSweepActiveCmds(login, owner, jid, list);
    return 200;
}

// Asks for the "retry" right on the job. Without a users object the answer is no, and empty policy
// or lock owner strings are passed as null.
bool VrdQueueEditor::ejectAllowed(VrdJob* job, VrdRequest* request)
{
    VrdUsers* users = engine != nullptr ? engine->GetUsers() : usersWithoutEngine;
    if (users == nullptr) return false;
    return users->CheckJobEditAccess("retry", job->owner.c_str(), request,
                                     job->editPolicy.empty() ? nullptr : job->editPolicy.c_str(),
                                     job->lockOwner.empty() ? nullptr : job->lockOwner.c_str());
}

// Owns the request and frees it after the reply on each path. Refusals are decided per job, so one
// call can eject the commands of some jobs and leave others running.
void VrdQueueEditor::handleEjectAll(VrdRequest* request)
{
    const char* login = request->GetLogin();
    const std::string& peer = request->GetPeerName();
    const std::string caller = std::string(login != nullptr ? login : "unknown") + "@" +
                               (peer.empty() ? "internal" : peer);
    std::string blade;
    request->DictFind("blade", &blade);
    zmLog(kZmLogDebug, "'eject all' on %s by %s",
          blade.empty() ? "(none)" : zmLogSafeText(blade).c_str(), zmLogSafeText(caller).c_str());

    if (blade.empty()) {
        static constexpr char kNoBlade[] =
            "{\"rc\": 1, \"msg\": \"missing blade-id in ejectall request\"}\n";
        request->Reply(kNoBlade, sizeof kNoBlade - 1, 400);
        delete request;
        return;
    }
    if (login == nullptr) {
        static constexpr char kNoLogin[] =
            "{\"rc\": 2, \"msg\": \"missing login zsid in ejectall request\"}\n";
        request->Reply(kNoLogin, sizeof kNoLogin - 1, 424);
        delete request;
        return;
    }

    // Drops whatever follows a colon: "blade7:9001" becomes "blade7". Without a colon find gives
    // npos, and substr keeps the whole name.
    const std::string bladeName = blade.substr(0, blade.find(':'));
    int matched = 0, permitted = 0;
    bool refused = false;
    {
        JxScopedLock hold(jobSetLock);
        for (VrdJob* job : jobSet) {
            std::string list;
            bool asked = false, allowed = false;
            const std::string jid = std::to_string(job->jid);
            for (auto& [cid, cmd] : job->assignedCmds) {
                std::string entry;
                if (cmd == nullptr || !cmd->TestActiveCmdBlades(bladeName, entry)) continue;
                ++matched;
                // Access is checked once per job, at its first command on this blade, and the
                // answer is reused for the rest. Jobs with nothing on the blade are never checked.
                if (!asked) {
                    asked = true;
                    allowed = ejectAllowed(job, request);
                    if (!allowed) refused = true;
                }
                if (!allowed) continue;
                ++permitted;
                list += entry;
                // Its exit after the kill sends the command back to wait for a blade.
                if (cmd->task != nullptr) cmd->task->retryMode = kVrdTaskRetryRequeue;
            }
            if (!list.empty())
                initiateSweepActiveCmds(caller.c_str(), job->owner.c_str(), jid.c_str(), list);
        }
    }
    // With 5 matches, 5 permitted gives rc 0, none gives 403 and 3 gives 11. No match at all
    // compares 0 with 0 and counts as success.
    const int rc = permitted == matched ? 0 : (permitted == 0 ? 403 : 11);
    char body[128];
    const int length = snprintf(body, sizeof body,
                                "{ \"rc\": %d, \"msg\": \"%d of %d command retries permitted\" }\n",
                                rc, permitted, matched);
    // The HTTP status is 403 as soon as one job refused, even if commands of other jobs were
    // ejected; the body carries the exact counts.
    request->Reply(body, size_t(length), refused ? 403 : 200);
    delete request;
}

// Works in two stages under one lock: first it takes the ready jobs out of both containers, then
// it restarts, retires or unloads them. Jobs are freed only in the second stage, when no container
// points to them any more.
int VrdQueueEditor::pruneJobs(std::string& message)
{
    JxScopedLock hold(jobSetLock);
    std::vector<VrdJob*> restarts, unloads;
    unsigned long total = 0, ready = 0, assigned = 0;
    // Restart once nothing runs any more; otherwise unload what is finished.
    auto sortOut = [&](VrdJob* job) {
        // A pending delete outranks a pending restart, so a job with both flags can leave only
        // through the unload test below.
        if (job->restarting && job->assignedCmds.empty() && !job->deleting) {
            restarts.push_back(job);
            return true;
        }
        if (job->CheckUnloadable(false)) {
            unloads.push_back(job);
            return true;
        }
        return false;
    };
    for (auto it = jobSet.begin(); it != jobSet.end();) {
        if (sortOut(*it)) {
            // erase gives the next element, so the loop must not advance again or it would skip a
            // job.
            it = jobSet.erase(it);
            continue;
        }
        assigned += (*it)->TaskBacklogEstimate(false, &total, &ready);
        ++it;
    }
    for (auto it = parkedJobs.begin(); it != parkedJobs.end();) {
        if (sortOut(*it)) {
            it = parkedJobs.erase(it);
            continue;
        }
        // Parked jobs add only their assigned commands to the counts, not to total or ready.
        assigned += (*it)->assignedCmds.size();
        ++it;
    }
    prunePending = false;
    // The totals cover only the jobs that stay loaded, since those sorted out above were skipped
    // before counting.
    VrdJob::ResetGlobalTaskCounts(total, assigned, ready);

    for (VrdJob* job : restarts) restartJob(job, nullptr);

    for (VrdJob* job : unloads) {
        const std::string jid = std::to_string(job->jid);
        // Only a job marked for deletion with no commands left is retired; the others are
        // announced and dropped from memory.
        if (job->deleting && job->assignedCmds.empty()) {
            retireJob(job);
            delete job;
            continue;
        }
        const char* state = job->state == Error ? "ErrorStall" : VrdCmd::StateNames[job->state];
        zmLog(kZmLogInfo, "job %s /%s/J%s\n", state, zmLogSafeText(job->owner).c_str(),
              jid.c_str());
        // The event carries just the first letter of the state text, so "ErrorStall" is sent as E.
        jobEvent(jid.c_str(), state[0]);
        if (engine != nullptr)
            engine->SendMBoxJobChangeNotice(jid.c_str(), job->owner.c_str(), state, nullptr);
        ZmDatabase::AccumulateProgress(jid.c_str(), -1, 0);
        zmLog(kZmLogDebug, "unloading J%s\n", jid.c_str());
        delete job;
    }
    message = "OK";
    return 200;
}
