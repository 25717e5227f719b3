// VrdQueueEditor: loading one job from its database records into the job set: the three
// records, the job built from them, the unload of a job that is already finished, the jobs
// it waits for, the restore of the commands that were running on blades, and the job
// events that release the jobs waiting for a finished one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

namespace {

// Between reads of a job while its session reconnects: well under the reconnect backoff.
constexpr useconds_t kReloadRetryMicros = 200 * 1000;

// The blade name logged for a running command whose invocation row does not read.
constexpr char kUnreadableBlade[] = "error_reconstructing_from_db";

// Fetches one record and parses it; 0, or the status with the message set (the session's
// or the parser's text and the record's suffix).
int fetchRecord(ZmDatabase* session, const char* label, const char* function, const char* jid,
                const char* suffix, std::unique_ptr<ZmJsonThing>& out, std::string& message)
{
    const std::string sql = std::string("SELECT ") + function + "(" + jid + ")";
    message.clear();
    if (session->DBFetchText(label, sql.c_str(), message, nullptr, nullptr) != 0) {
        message += std::string(" [") + suffix + " J" + jid + "]";
        return 404;
    }
    // The parser may write its error into the text it reads: parse a copy.
    const std::string text = message;
    out.reset(ZmJsonParseBuf(text.c_str(), message));
    if (out == nullptr) {
        message += std::string(" [") + suffix + " J" + jid + "]";
        return 500;
    }
    return 0;
}

// A list item as a number, -1 when it is not one.
long long countItem(ZmJsonThing* item)
{
    if (item == nullptr || item->m_kind != kZmJsonKindNumber) return -1;
    return static_cast<long long>(static_cast<ZmJsonNumber*>(item)->m_value);
}

// One row of the prior-active answer: "cid,iid,name,address,port,slots,start,tags", split at
// the first seven commas; the rest of the line is the limit tags, which may be empty.
struct PriorActiveRow {
    int cid = 0;
    int iid = 0;
    std::string name;
    std::string address;
    int port = 0;
    int slots = 0;
    double start = 0;
    std::string tags;
    bool readable = false;
};

bool readInt(const std::string& text, int* value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int>(n);
    return true;
}

PriorActiveRow readPriorActiveRow(const std::string& line)
{
    PriorActiveRow row;
    std::vector<std::string> columns;
    size_t from = 0;
    while (columns.size() < 7) {
        const size_t comma = line.find(',', from);
        if (comma == std::string::npos) break;
        columns.push_back(line.substr(from, comma - from));
        from = comma + 1;
    }
    if (!columns.empty() && !readInt(columns[0], &row.cid)) row.cid = 0;
    if (columns.size() < 7) return row;
    row.tags = line.substr(from);
    row.name = columns[2];
    row.address = columns[3];
    char* end = nullptr;
    row.start = strtod(columns[6].c_str(), &end);
    // A run without its blade (no blade row, or one without a name or address) cannot be
    // put back on a blade.
    row.readable = readInt(columns[1], &row.iid) && !row.name.empty() && !row.address.empty() &&
                   readInt(columns[4], &row.port) && readInt(columns[5], &row.slots) &&
                   !columns[6].empty() && *end == '\0';
    return row;
}

}  // namespace

// The three records of one load, freed whatever the load's result.
struct VrdQueueEditor::LoadedRecords {
    std::unique_ptr<ZmJsonDict> jobInfo;
    std::unique_ptr<ZmJsonDict> cmdList;
    std::unique_ptr<ZmJsonList> taskList;
    unsigned long taskCount = 0;
    std::string editPolicy;
    VrdJob* placed = nullptr;  // the job filed in the job set (the set's from then on)
};

int VrdQueueEditor::LoadJobFromDB(ZmDatabase* session, const char* jid, ZmJsonDict** jobInfo,
                                  ZmJsonDict** cmdList, ZmJsonList** taskList,
                                  unsigned long* taskCount, std::string& editPolicy,
                                  std::string& message)
{
    message.clear();
    std::unique_ptr<ZmJsonThing> parsed;
    int rc = fetchRecord(session, "jinfo", "ZembrelJobinfoFile", jid, "jinfo", parsed, message);
    if (rc != 0) return rc;
    // The parser answers one dictionary or nothing.
    ZmJsonDict* info = static_cast<ZmJsonDict*>(parsed.release());
    *jobInfo = info;

    const unsigned long long wanted = strtoull(jid, nullptr, 10);
    ZmJsonThing* jidThing = info->GetThing("jid");
    const unsigned long long found =
        jidThing != nullptr && jidThing->m_kind == kZmJsonKindNumber
            ? static_cast<unsigned long long>(static_cast<ZmJsonNumber*>(jidThing)->m_value)
            : 0;
    if (found != wanted) {
        char text[256];
        snprintf(text, sizeof text, "inconsistent / missing jid (%s, %llu, %llu)", jid, wanted,
                 found);
        message = text;
        return 500;
    }

    ZmJsonThing* policy = info->GetThing("editpolicy");
    if (policy != nullptr && policy->m_kind == kZmJsonKindString)
        editPolicy = static_cast<ZmJsonString*>(policy)->m_text;

    long long tasks = 0, done = 0;
    ZmJsonThing* counts = info->GetThing("nTasks");
    if (counts != nullptr && counts->m_kind == kZmJsonKindList &&
        static_cast<ZmJsonList*>(counts)->m_list.size() == 4) {
        tasks = countItem(static_cast<ZmJsonList*>(counts)->m_list[0]);
        done = countItem(static_cast<ZmJsonList*>(counts)->m_list[1]);
    }
    // A job whose every task is done loads as done whatever its record's state says.
    ZmJsonThing* state = info->GetThing("state");
    if (tasks > 0 && tasks == done && state != nullptr && state->m_kind == kZmJsonKindString &&
        static_cast<ZmJsonString*>(state)->m_text != "-D") {
        static_cast<ZmJsonString*>(state)->m_text = "-D";
    }
    if (tasks < 0) {
        message = std::string("invalid task counts for jid=") + jid;
        return 500;
    }
    *taskCount = static_cast<unsigned long>(tasks) + 1;

    rc = fetchRecord(session, "load jtree", "ZembrelTasktreeFile", jid, "jtree", parsed, message);
    if (rc != 0) return rc;
    ZmJsonThing* children = static_cast<ZmJsonDict*>(parsed.get())->GetThing("children", true);
    parsed.reset();
    if (children == nullptr || children->m_kind != kZmJsonKindList) {
        delete children;
        message = "tasktree lookup failed";
        return 500;
    }
    *taskList = static_cast<ZmJsonList*>(children);

    rc = fetchRecord(session, "load cmds", "ZembrelCmdlistFile", jid, "cmds", parsed, message);
    if (rc != 0) return rc;
    *cmdList = static_cast<ZmJsonDict*>(parsed.release());
    message.clear();
    return 200;
}

int VrdQueueEditor::loadOneJob(const char* owner, const char* jid, std::string& message, long t,
                               char loadType, VrdJob** jobOut)
{
    const unsigned long long id = strtoull(jid, nullptr, 10);
    const std::string requester = loadType == 'c' ? "chkpt-restore" : message;
    message.clear();

    // One job per id: a second copy would count its running commands in their limits twice.
    // Only this thread files jobs, so the answer holds until the insertion below.
    bool alreadyLoaded = false;
    if (jobOut != nullptr) {
        AssertJobSetLockHeld();
        alreadyLoaded = FindLiveJobByJid(id, false, true) != nullptr;
    } else {
        JxScopedLock hold(jobSetLock);
        alreadyLoaded = FindLiveJobByJid(id, false, true) != nullptr;
    }

    int status = 500;
    if (alreadyLoaded) {
        message = std::string("job already loaded: J") + jid;
    } else {
        ZmDatabase::AccumulateProgress(jid, -1, 0);
        LoadedRecords records;
        if (loader == nullptr) {
            message = "no database connection for load job";
        } else {
            for (;;) {
                ZmJsonDict* info = nullptr;
                ZmJsonDict* cmds = nullptr;
                ZmJsonList* tree = nullptr;
                status = LoadJobFromDB(loader, jid, &info, &cmds, &tree, &records.taskCount,
                                       records.editPolicy, message);
                records.jobInfo.reset(info);
                records.cmdList.reset(cmds);
                records.taskList.reset(tree);
                // The job was acknowledged when it was stored: while the session reconnects
                // (a server restart, a standby taking over) the load waits and reads again,
                // rather than leave the job out of the queue until the next start.
                if (status == 200 || !loader->ReconnectPending() ||
                    !VrdHandler::s_AppRunning.load())
                    break;
                usleep(kReloadRetryMicros);
            }
        }
        if (status == 200 && jobOut != nullptr) {
            AssertJobSetLockHeld();
            status = placeLoadedJob(records, owner, jid, message, t, loadType, true);
            if (status == 200) *jobOut = records.placed;
        } else if (status == 200) {
            JxScopedLock hold(jobSetLock);
            status = placeLoadedJob(records, owner, jid, message, t, loadType, false);
        }
        if (status == 200 && loadType == 'c') {
            // A closed scan stays closed.
            JxScopedLock hold(scanLock);
            if (startupScanCounter >= 0) ++startupScanCounter;
        }
    }

    const std::string who = zmLogSafeText(owner != nullptr ? owner : "");
    if (status == 200) {
        const std::string from = zmLogSafeText(requester);
        zmLog(loadType == 'c' ? kZmLogTrace : kZmLogInfo, "job Loaded J%s for %s %s", jid,
              who.c_str(), from.c_str());
    } else {
        // A failed load is seen whatever asked for it: a start-up load that fails leaves an
        // unfinished job out of the queue.
        ZmLogLevel level = kZmLogNotice;
        if (status == 304) level = loadType == 'c' ? kZmLogTrace : kZmLogInfo;
        zmLog(level, "job J%s %s, %s", jid, who.c_str(), zmLogSafeText(message).c_str());
    }
    return status;
}

int VrdQueueEditor::placeLoadedJob(LoadedRecords& records, const char* owner, const char* jid,
                                   std::string& message, long t, char loadType, bool inPlace)
{
    // Built under the job-set lock: the job takes its tier from the shared tier list,
    // counts itself in the engine-wide backlogs and interns its keys.
    jobEvent(jid, 'B');
    VrdJob* job = new VrdJob(records.jobInfo.get(), records.cmdList.get(),
                             records.taskList.get(), records.taskCount, tierList,
                             records.editPolicy);

    if (!inPlace) {
        if (loadType != 'c')
            sendJobChangeNotice(jid, owner,
                                loadType == 'r'   ? "retried"
                                : loadType == 'R' ? "restarted"
                                                  : "loaded");
        if (job->state == Error || job->state == Done) {
            message = VrdCmd::StateNames[job->state];
            zmLog(kZmLogDebug, "unloading J%llu - %s", static_cast<unsigned long long>(job->jid),
                  message.c_str());
            jobEvent(jid, message[0]);
            ZmDatabase::AccumulateProgress(jid, -1, 0);
            delete job;
            if (loadType != 'c') sendJobChangeNotice(jid, owner, message.c_str());
            return 304;
        }
    }

    for (unsigned long long waitedFor : job->afterJids)
        afterJidWaiters[waitedFor].push_back(job->jid);

    if (!job->assignedCmds.empty()) restorePriorActiveCmds(job);
    job->CacheProfilePermissions(profileStamp, profileSummaries.get());
    if (!insertIntoJobSet(job)) {
        // Not reached while ids are unique (the order ends on the job id); the job goes, its
        // limits with it.
        message = std::string("job already loaded: J") + jid;
        delete job;
        return 500;
    }
    records.placed = job;
    if (!inPlace) releaseTheHoundsByUDI(job, t);

    std::string who;
    zmAppendSimpleEscapedString(who, owner != nullptr ? owner : "", 0, '"', false);
    message = "{\n \"rc\": 0, \"msg\": \"loaded job /" + who + "/J" + jid + "\",\n \"jid\": " +
              jid + ", \"owner\": \"" + who + "\"\n}\n";
    return 200;
}

void VrdQueueEditor::restorePriorActiveCmds(VrdJob* job)
{
    const unsigned long long id = job->jid;
    const std::string sql =
        "SELECT cid,iid,name,ipaddr,port,invocation.numslots,"
        "EXTRACT(EPOCH FROM invocation.starttime),array_to_string(limits,' ') "
        "FROM ONLY invocation LEFT JOIN blade USING(bladeid) WHERE jid=" +
        std::to_string(id) + " AND current AND stoptime IS NULL ORDER BY cid";
    std::string answer;
    if (loader->DBFetchText("priorActive", sql.c_str(), answer, ",", "\n") != 0) {
        zmLog(kZmLogNotice, "find prior active failed: %s", answer.c_str());
        answer.clear();
    }
    // The rows come in command-id order, as the commands are walked; a command's first row
    // is its run.
    std::vector<PriorActiveRow> rows;
    for (size_t from = 0; from < answer.size();) {
        size_t end = answer.find('\n', from);
        if (end == std::string::npos) end = answer.size();
        rows.push_back(readPriorActiveRow(answer.substr(from, end - from)));
        from = end + 1;
    }

    size_t next = 0;
    for (auto& [cid, cmd] : job->assignedCmds) {
        while (next < rows.size() && rows[next].cid < cid) ++next;
        const PriorActiveRow* row =
            next < rows.size() && rows[next].cid == cid ? &rows[next++] : nullptr;
        std::string blade;
        std::string tags;
        if (row != nullptr && row->readable) {
            cmd->iid = static_cast<uint16_t>(row->iid);
            cmd->slotsInUse = static_cast<uint16_t>(row->slots);
            cmd->SetStartTime(row->start);
            cmd->SetAssignedBlade(row->name.c_str(), row->address.c_str(), row->port);
            blade = row->name;
            tags = row->tags;

            // The blade registry records the command on its blade again.
            auto* restore = new VrdRequest("/prioractive&q=restore", nullptr, row->start, engine);
            restore->SetPeerInfo(row->name.c_str(), row->address.c_str(), row->port);
            restore->SnapshotCmd(cmd, 0);
            if (engine != nullptr)
                engine->FwdRequestToBladeCatalog(restore, false);
            else if (bladeCatalogWithoutEngine != nullptr)
                bladeCatalogWithoutEngine->QueueRequest(restore, true);
            else
                delete restore;
        } else if (row != nullptr) {
            blade = kUnreadableBlade;
        }
        zmLog(kZmLogInfo, "found prior active cmd J%llu/T%d/C%d.%d (%s)", id,
              cmd->task != nullptr ? cmd->task->tid : 0, cmd->cid, int(cmd->iid),
              zmLogSafeText(blade).c_str());
        cmd->IncrLimitsFromCheckpoint(job, tags.c_str());
    }
}

void VrdQueueEditor::sendJobChangeNotice(const char* jid, const char* owner, const char* change)
{
    if (engine != nullptr) engine->SendMBoxJobChangeNotice(jid, owner, change, nullptr);
}

void VrdQueueEditor::jobEvent(const char* jid, char event)
{
    zmLog(kZmLogTrace, "job event!! J%s -> %c\n", jid, event);
    if (event != 'D') return;
    const unsigned long long id = strtoull(jid, nullptr, 10);
    if (id > 0) handleAfterJidsOnJobDone(id);
}

void VrdQueueEditor::handleAfterJidsOnJobDone(unsigned long long jid)
{
    auto entry = afterJidWaiters.find(jid);
    if (entry == afterJidWaiters.end()) return;
    for (unsigned long long waiting : entry->second) {
        if (VrdJob* job = FindLiveJobByJid(waiting, false, false)) job->OneAfterJidFinished(jid);
    }
    afterJidWaiters.erase(entry);
}
