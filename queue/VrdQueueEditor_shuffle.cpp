// VrdQueueEditor: "jshuffle", the reordering of one user's jobs. The named jobs take the best
// queue places (pil) and priorities that the user's affected jobs held, in queue order; the
// new values go to the database in one call and to the monitor's mailboxes in one notice.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

namespace {

// Reorders one user's jobs by dealing the places they already hold out again, so other users' jobs
// are not moved. Under the job-set lock the handler takes the affected jobs out of the set, noting
// their places in queue order, and updatePIL files them again, named jobs first. The same pass
// writes the changed values as text for the database and the monitor. Both are contacted after the
// lock is released, the monitor only once the database has accepted the update.
constexpr char kMoreThanDispatchable[] = "jshuffle of more jids than dispatchable jobs";
constexpr char kShuffleNote[] = "shuffle user jobs";

const char* callerLogin(VrdRequest* request)
{
    const char* login = request != nullptr ? request->GetLogin() : nullptr;
    return login != nullptr ? login : "unknown";
}

}  // namespace

// Named jobs keep their relative queue order, whatever order the request lists them in. Returns
// 200, 400 when a named job is not among the user's jobs in the set, or 500 when the database
// update cannot be made.
int VrdQueueEditor::handleJobShuffleForUser(std::string& user,
                                            std::vector<unsigned long long>& jids,
                                            VrdRequest* request, std::string& message)
{
    message.clear();
    const char* startText =
        request != nullptr ? request->DictFind("insertbefore", static_cast<const char*>(nullptr))
                           : nullptr;
    // Only a value starting with a digit counts as a start job; with anything else, collecting
    // begins at the user's first job.
    const bool hasStart = startText != nullptr && isdigit(static_cast<unsigned char>(*startText));
    const unsigned long long start = hasStart ? strtoull(startText, nullptr, 10) : 0;
    // A job named twice is still one job to find.
    const std::set<unsigned long long> named(jids.begin(), jids.end());
    size_t toFind = named.size();

    int status = 200;
    std::string sqlEntries, mailboxEntries;
    {
        JxScopedLock hold(jobSetLock);
        std::vector<VrdJob*> namedJobs, otherJobs;
        std::vector<unsigned long long> places;
        std::vector<float> priorities;
        bool collecting = !hasStart;
        // Ends at the last named job, so the user's jobs behind it keep their places. An empty
        // list of jids never enters the loop.
        for (auto it = jobSet.begin(); it != jobSet.end() && toFind > 0;) {
            VrdJob* job = *it;
            if (job->owner != user) {
                ++it;
                continue;
            }
            if (hasStart && job->jid == start) collecting = true;
            if (named.count(job->jid) != 0) {
                namedJobs.push_back(job);
                // A named job ahead of the start job opens the range too, so the user's jobs after
                // it are collected even before the start job is reached.
                collecting = true;
                --toFind;
            } else if (collecting) {
                otherJobs.push_back(job);
            } else {
                ++it;
                continue;
            }
            places.push_back(job->pil);
            priorities.push_back(job->priority);
            // A job leaves the set before its place changes and is filed again afterwards, so no
            // entry changes its place while in the set. erase returns the next job to look at.
            it = jobSet.erase(it);
        }
        if (toFind > 0) {
            status = 400;
            message = kMoreThanDispatchable;
            // Unchanged: each goes back where it was.
            for (VrdJob* job : namedJobs)
                if (!insertIntoJobSet(job)) parkedJobs.push_back(job);
            for (VrdJob* job : otherJobs)
                if (!insertIntoJobSet(job)) parkedJobs.push_back(job);
        } else {
            // With jobs A, B, C at places 10, 20, 30 and only C named, C takes index 0 and gets
            // 10; the others start at index 1, so A gets 20 and B gets 30.
            updatePIL(namedJobs, places, priorities, 0, sqlEntries, mailboxEntries);
            updatePIL(otherJobs, places, priorities, namedJobs.size(), sqlEntries,
                      mailboxEntries);
        }
    }

    const std::string who = zmLogSafeText(user);
    const std::string caller = zmLogSafeText(callerLogin(request));
    // Empty after a 400, for an empty request, and when each collected job already held the place
    // dealt to it; the status set above is returned without a database call.
    if (sqlEntries.empty()) {
        zmLog(kZmLogInfo, "job shuffle /%s/J%llu... by %s (no effect)", who.c_str(),
              jids.empty() ? 0ULL : jids.front(), caller.c_str());
        return status;
    }

    // The entries hold only formatted numbers and punctuation, so the quoted argument needs no
    // escaping.
    const std::string sql = "SELECT ZembrelJobsUpdatePilsPris('[" + sqlEntries + "]')";
    if (dispatcher == nullptr) {
        message = "no database connection";
        return 500;
    }
    if (dispatcher->DBUpdate("jshuffle", sql.c_str()) != 0) {
        // The new places stay in memory.
        message = dispatcher->LastError().text;
        return 500;
    }
    sendBulkJobUpdatesToMboxes(mailboxEntries);
    std::string list;
    for (unsigned long long jid : jids) {
        const std::string id = std::to_string(jid);
        jobAnnotateNotify(user.c_str(), id.c_str(), callerLogin(request), kShuffleNote, nullptr,
                          false);
        list += id + ",";
    }
    zmLog(kZmLogInfo, "job shuffle /%s/J%s by %s", who.c_str(), list.c_str(), caller.c_str());
    return 200;
}

// Expects the job-set lock held and the jobs already out of the set. pils and priorities run in
// parallel, and first is the index of the place for jobs[0].
void VrdQueueEditor::updatePIL(std::vector<VrdJob*>& jobs, std::vector<unsigned long long>& pils,
                               std::vector<float>& priorities, size_t first, std::string& sqlText,
                               std::string& mailboxText)
{
    for (size_t i = 0; i < jobs.size(); ++i) {
        VrdJob* job = jobs[i];
        const size_t at = first + i;
        // A job whose place stays the same also keeps its priority and adds no entry, but is still
        // filed again below.
        if (at < pils.size() && pils[at] != job->pil) {
            job->pil = pils[at];
            job->priority = priorities[at];
            // Large enough for either form: two 20-digit numbers, a %g value and the longer
            // mailbox wording stay under 90 characters.
            char entry[128];
            // The comma depends on the text gathered so far, not on i, so the second call
            // continues the list the first one began.
            snprintf(entry, sizeof entry, "%s[%llu, %llu, %g]", sqlText.empty() ? "" : ",",
                     static_cast<unsigned long long>(job->jid),
                     static_cast<unsigned long long>(job->pil), double(job->priority));
            sqlText += entry;
            snprintf(entry, sizeof entry, "%s{\"jid\": %llu, \"pil\": %llu, \"priority\": %g}",
                     mailboxText.empty() ? "" : ",", static_cast<unsigned long long>(job->jid),
                     static_cast<unsigned long long>(job->pil), double(job->priority));
            mailboxText += entry;
        }
        // A job the set cannot place stays owned on the parked list rather than being lost.
        if (!insertIntoJobSet(job)) parkedJobs.push_back(job);
    }
}

// Takes the comma-joined objects without brackets and wraps them as one "updates" list, so a
// shuffle sends a single request however many jobs moved.
void VrdQueueEditor::sendBulkJobUpdatesToMboxes(std::string& entries)
{
    auto* request = new VrdRequest("/monitor&q=j_bulk", nullptr, 0.0, engine);
    request->payload = "\"updates\", [" + entries + "]";
    FwdRequestToMonitor(request);
}
