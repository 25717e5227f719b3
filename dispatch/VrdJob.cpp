// VrdJob: building a job from its records, commands and pending task links, references,
// projects, the after-job list, grafting expand results, and freeing a job.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJobArena.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLoadedJobTable.h"
#include "dispatch/VrdRecordFields.h"
#include "dispatch/ZmDispatchTierList.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"

namespace {

// The text of a list's string elements, each preceded by one blank; empty when none.
std::string joinStrings(ZmJsonList* list)
{
    // Callers test the result for emptiness, so the leading blank stays in the text: ["a", "b"]
    // gives " a b", while a null list or one without strings gives "".
    std::string out;
    if (list == nullptr) return out;
    for (ZmJsonThing* element : list->m_list) {
        if (element == nullptr || element->m_kind != kZmJsonKindString) continue;
        out += ' ';
        out += static_cast<ZmJsonString*>(element)->m_text;
    }
    return out;
}

// "%d %d %d %d:%d:%d" in local time; the time of loading when it does not read.
int64_t readSpoolTime(const std::string* text)
{
    // Read once up front, since a missing text, a partial match and a failed conversion all fall
    // back to it.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (text == nullptr) return now;
    struct tm parts = {};
    if (sscanf(text->c_str(), "%d %d %d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return now;
    }
    // struct tm counts years from 1900 and months from 0, so "2024 3 5 10:20:30" becomes year 124,
    // month 2. The -1 for tm_isdst lets mktime decide whether daylight saving applies; the zero
    // left by the initializer would claim standard time.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    // mktime reports failure as -1, so that case, and any time at or before the epoch, becomes the
    // time of loading.
    return t > 0 ? static_cast<int64_t>(t) : now;
}

// A zero under the first key counts as absent, so the fallback key is read both when the first is
// missing and when it is an explicit 0. With neither set the bound is 0.
int16_t slotBound(ZmJsonDict* record, const char* key, const char* fallbackKey)
{
    int64_t value = vrdRecordInt(record, key, 0);
    if (value == 0) value = vrdRecordInt(record, fallbackKey, 0);
    return static_cast<int16_t>(value);
}

}  // namespace

void* VrdJob::operator new(size_t size)
{
    // The arena reports exhaustion as null. It has to become an exception here, because a throwing
    // operator new that returned null would let the constructor run on a null record.
    void* record = VrdJobArena::Allocate(size);
    if (record == nullptr) throw std::bad_alloc();
    return record;
}

void VrdJob::operator delete(void* record)
{
    VrdJobArena::Free(record);
}

// The order of steps matters. The job's own attributes come first, since command loading logs the
// job id; commands come before the task tree, which is configured against the command table; links
// are resolved once the whole tree is registered; and the first search for ready commands follows
// all of these.
VrdJob::VrdJob(ZmJsonDict* jobRecord, ZmJsonDict* cmdDict, ZmJsonList* taskTree,
               unsigned long taskCount, ZmDispatchTierList& tiers, const std::string& policy)
    : editPolicy(policy)
{
    job = this;
    readJobRecord(jobRecord, tiers);

    // Command ids start at 1, so slot 0 stays null and three commands get four slots. Sparse ids
    // are covered by addNewCmds, which grows the table.
    cmds.assign((cmdDict != nullptr ? cmdDict->m_dict.size() : 0) + 1, nullptr);
    addNewCmds(cmdDict);

    // The cap bounds the allocation whatever count the caller passes; the extra slot is for the
    // job itself, which is task 0.
    const unsigned long tableSize = std::min<unsigned long>(taskCount, kVrdMaxTableId) + 1;
    tasks.assign(tableSize, nullptr);
    tasks[0] = this;
    TreeConfigTask(this, jobRecord, taskTree, cmds, 0);
    tasks[0] = this;
    // A link can name a task that appears later in the tree, so links are settled only after the
    // tree is complete.
    checkUnresolvedLinkages();

    loaded = 1;
    retryBatch = 1;
    // Anything made ready so far is put back and the ordering counter restarts, so the search
    // below numbers the commands from the beginning.
    ClearReadyCmds();
    FindReadyCmds(true, false, false);
    retryBatch = 0;

    FlushCheckpoint(false);
    updateDoneProgressEstimate(nullptr, false);
    // Null accumulators add this job's backlog to the engine-wide counters; the destructor takes
    // the counted amounts off again.
    TaskBacklogEstimate(true, nullptr, nullptr);
    VrdLoadedJobTable::Shared().JobLoaded(jid, tasks.size());
}

// Keys missing from the record leave the member defaults in most cases. The job id is read early
// because the default of pil and the filter on afterJids both depend on it.
void VrdJob::readJobRecord(ZmJsonDict* record, ZmDispatchTierList& tiers)
{
    if (const std::string* s = vrdRecordString(record, "user")) owner = *s;
    if (const std::string* s = vrdRecordString(record, "cwd")) cwd = *s;
    if (const std::string* s = vrdRecordString(record, "spoolhost")) spoolHost = *s;
    if (const std::string* s = vrdRecordString(record, "spooladdr")) spoolAddr = *s;
    const int64_t id = vrdRecordInt(record, "jid", 0);
    jid = id > 0 ? static_cast<uint64_t>(id) : 0;
    const int64_t place = vrdRecordInt(record, "pil", static_cast<int64_t>(jid));
    pil = place > 0 ? static_cast<uint64_t>(place) : 0;
    double number = 1.0;
    priority = vrdRecordDouble(record, "priority", &number) ? static_cast<float>(number) : 1.0f;
    if (vrdRecordInt(record, "paused", 0) != 0) paused = 1;
    envKey = VrdCmd::FormatEnvKey(record, "[]");
    if (const std::string* s = vrdRecordString(record, "service")) serviceKey = VrdCmd::FindOrCreateKey(*s);
    if (const std::string* s = vrdRecordString(record, "lockowner")) lockOwner = *s;

    const std::string tags = joinStrings(vrdRecordList(record, "tags"));
    if (!tags.empty()) limitTags = VrdCmd::FindOrCreateKey(tags);
    const std::string projects = joinStrings(vrdRecordList(record, "projects"));
    if (!projects.empty()) SetJobProject(&projects);

    // Given 4 and 2 the bounds are swapped to 2 and 4; given 4 and 0 they stay as they are,
    // because 0 stands for no maximum.
    minSlots = slotBound(record, "minSlots", "atleast");
    maxSlots = slotBound(record, "maxSlots", "atmost");
    // No maximum means no bound: a minimum alone stays a minimum.
    if (maxSlots != 0 && maxSlots < minSlots) std::swap(minSlots, maxSlots);
    maxActive = vrdClampInt32(vrdRecordInt(record, "maxActive", 0));

    spoolTime = readSpoolTime(vrdRecordString(record, "spooltime"));
    vrdRecordDouble(record, "elapsedTaskSecs", &lastElapsedTotal);
    vrdRecordDouble(record, "estTotalTaskSecs", &lastEstimateTotal);

    const std::string* tierName = vrdRecordString(record, "tier");
    tier = tiers.FindOrCreateTier(tierName != nullptr && !tierName->empty() ? tierName->c_str() : "default",
                                  SortUnset, nullptr, false);

    if (ZmJsonList* list = vrdRecordList(record, "crews")) {
        for (ZmJsonThing* element : list->m_list) {
            if (element != nullptr && element->m_kind == kZmJsonKindString) {
                crews.push_back(static_cast<ZmJsonString*>(element)->m_text);
            }
        }
    }
    if (ZmJsonList* list = vrdRecordList(record, "dirmaps")) {
        // The member starts as "[]", which must go before the record's own list is formatted into
        // it.
        dirmaps.clear();
        list->FormatAsJSON(dirmaps, nullptr);
    }

    // The -1 tells a missing key from a stored 0: an explicit 0 is kept, while a missing or
    // negative value falls through to delayUntil.
    afterTime = vrdRecordInt(record, "afterTime", -1);
    if (afterTime < 0) afterTime = vrdRecordInt(record, "delayUntil", 0);

    // Ids may be numbers or numeric strings. Text that does not start with a number parses to 0
    // and is dropped, as is the job's own id, since a job waiting for itself could not start. For
    // job 7, [12, "34", "x", 7] leaves 12 and 34.
    if (ZmJsonList* list = vrdRecordList(record, "afterJids")) {
        std::vector<unsigned long long> ids;
        for (ZmJsonThing* element : list->m_list) {
            unsigned long long other = 0;
            if (element == nullptr) continue;
            if (element->m_kind == kZmJsonKindNumber) {
                const int64_t n = vrdListInt(element, 0);
                other = n > 0 ? static_cast<unsigned long long>(n) : 0;
            } else if (element->m_kind == kZmJsonKindString) {
                other = strtoull(static_cast<ZmJsonString*>(element)->m_text.c_str(), nullptr, 10);
            }
            if (other != 0 && other != jid) ids.push_back(other);
        }
        SetJobAfterJidList(ids);
    }
}

// Pending activity is flushed while tasks and commands still exist. The ready categories are
// cleared before the commands are recycled, because clearing writes the state of each ready
// command and must not touch a record already back in the pool.
VrdJob::~VrdJob()
{
    VrdLoadedJobTable::Shared().JobRetired(jid);
    FlushCheckpoint(true);
    ClearReadyCmds();
    for (VrdCmd*& cmd : cmds) {
        if (cmd == nullptr) continue;
        cmd->DecrHeldLimits(this);
        // A blade request held for the command gets its answer rather than silence.
        if (std::unique_ptr<VrdRequest> held = std::move(cmd->heldRequest)) {
            // The array's size includes the terminating null, so one is subtracted for the reply
            // length. The request is freed when this block ends, after its answer.
            const char kGone[] = "{ \"rc\": 404, \"msg\": \"job removed\" }\n";
            held->Reply(kGone, sizeof kGone - 1, 404);
        }
        VrdCmdPool::RecycleCmd(cmd);
        cmd = nullptr;
    }
    // Slot 0 holds this job, so it is skipped; deleting it here would enter this destructor again.
    for (VrdTask*& t : tasks) {
        if (t != nullptr && t != static_cast<VrdTask*>(this)) delete t;
        t = nullptr;
    }
    {
        // The counters are unsigned, so each is reduced only when it is at least as large as this
        // job's share. With 3 in the counter and 5 counted here, subtracting would wrap to a huge
        // backlog; the counter stays at 3 instead.
        JxScopedLock lock(cmdCounterLock);
        if (countedTotalBacklog <= s_totalCmdBacklog) s_totalCmdBacklog -= countedTotalBacklog;
        if (countedReadyBacklog <= s_readyCmdBacklog) s_readyCmdBacklog -= countedReadyBacklog;
    }
}

VrdCmd* VrdJob::cmdById(long id) const
{
    // The negative test comes first because the cast would turn a negative id into a large index.
    // An id inside the table can still give null, where no command has been loaded.
    if (id < 0 || static_cast<unsigned long>(id) >= cmds.size()) return nullptr;
    return cmds[id];
}

// Used both for the first load and for expand results, so the table may already hold live
// commands. Each record that is turned into a command ends either in its slot or back in the pool.
void VrdJob::addNewCmds(ZmJsonDict* cmdDict)
{
    if (cmdDict == nullptr) return;
    for (auto& [key, thing] : cmdDict->m_dict) {
        if (thing == nullptr || thing->m_kind != kZmJsonKindDict) continue;
        VrdCmd* cmd = VrdCmd::CreateFromCmdDict(static_cast<ZmJsonDict*>(thing), this);
        if (cmd == nullptr) continue;
        const int32_t id = cmd->cid;
        // Checked before the table is resized, so a stray id cannot force a huge allocation, and
        // slot 0 stays free.
        if (id <= 0 || id > kVrdMaxTableId) {
            zmLog(kZmLogNotice, "loading /J%llu -- bad cid: %d\n", static_cast<unsigned long long>(jid), id);
            VrdCmdPool::RecycleCmd(cmd);
            continue;
        }
        // Id 9 in a table of four slots grows it to ten; the slots between stay null until their
        // records arrive.
        if (static_cast<size_t>(id) >= cmds.size()) cmds.resize(id + 1, nullptr);
        // The first record of an id keeps its slot: replacing it would lose a command that
        // may already be chained or assigned.
        if (cmds[id] != nullptr) {
            zmLog(kZmLogNotice, "loading /J%llu -- duplicate cid: %d, later record refused\n",
                  static_cast<unsigned long long>(jid), id);
            VrdCmdPool::RecycleCmd(cmd);
            continue;
        }
        cmds[id] = cmd;
        // A command recorded as Active was already handed out, so it joins the assigned commands,
        // where a later report can find it by id and revision.
        if (cmd->state == Active) AddAssignedCmd(cmd, 0);
    }
}

void VrdJob::checkUnresolvedLinkages()
{
    // The sign of `to` is kept in the children list while its magnitude names the task. A link
    // from 3 to -5 gives task 5 the successor 3 and task 3 the child -5. INT32_MIN is skipped
    // because its absolute value does not fit an int.
    for (const ZmTaskLinkage& link : pendingLinks) {
        if (link.to == INT32_MIN) continue;
        VrdTask* from = registeredTask(link.from);
        VrdTask* to = registeredTask(std::abs(link.to));
        if (from == nullptr || to == nullptr) continue;
        to->successors.push_back(link.from);
        from->children.push_back(link.to);
        from->CountLink(to);
    }
    // The list is emptied even of links whose tasks were not found, so a later call starts with
    // newly added links only.
    pendingLinks.clear();
}

// Serves both declaring a reference and binding it to a blade. The returned pointer stays valid as
// further references are added, since map entries do not move.
VrdJobRefResolver* VrdJob::AddReferenceID(const char* refText, const char* service, int declaringTid,
                                          const char* blade)
{
    if (refText == nullptr) return nullptr;
    // Assigning a null pointer to a std::string is undefined, so a missing service becomes empty
    // text.
    if (service == nullptr) service = "";
    NoteDispatchChange();
    auto found = refResolvers.find(refText);
    if (found != refResolvers.end()) {
        VrdJobRefResolver& entry = found->second;
        // A declaring task replaces the service but leaves any binding alone; a blade replaces the
        // binding but leaves the service alone. A call with neither returns the entry unchanged,
        // so a mere mention cannot overwrite a declaration.
        if (declaringTid > 0) {
            entry.tid = declaringTid;
            entry.serviceKey = service;
        } else if (blade != nullptr) {
            entry.boundBlade = blade;
            entry.boundKeys = service;
        }
        return &entry;
    }
    VrdJobRefResolver& entry = refResolvers[refText];
    entry.boundBlade = blade != nullptr ? blade : "";
    entry.serviceKey = service;
    entry.boundKeys = blade != nullptr ? service : "";
    entry.tid = declaringTid;
    return &entry;
}

void VrdJob::SetJobProject(const std::string* projects)
{
    projectKey = LmtFindOrCreateProjectString(projects);
    // The project is part of what a dispatch test may have refused on, so the stamp is renewed
    // after the key has changed.
    NoteDispatchChange();
}

// afterJidText keeps the full list as given, while afterJids keeps only the jobs still to be
// waited for. For 12 and 34 with 12 already finished, the text is "12,34" and the list holds 34.
void VrdJob::SetJobAfterJidList(std::vector<unsigned long long>& jids)
{
    afterJidText.clear();
    afterJids.clear();
    for (unsigned long long id : jids) {
        char number[32];
        snprintf(number, sizeof number, afterJidText.empty() ? "%llu" : ",%llu", id);
        afterJidText += number;
    }
    // An empty list would produce "IN ()", which is not valid SQL; both members are already
    // cleared here.
    if (jids.empty()) return;

    // The ids are formatted here, so the statement carries no outside text.
    const std::string sql = "SELECT jid FROM job WHERE numtasks=numdone AND jid IN (" + afterJidText + ")";
    std::string finishedText;
    ZmDatabase* session = VrdQueueEditor::s_theQueueEditor != nullptr
                              ? VrdQueueEditor::s_theQueueEditor->dispatcher : nullptr;
    ZmTokenSet finished;
    // Without a session, or when the query fails or yields nothing, no id is treated as finished.
    // The job then goes on waiting for all of them rather than starting too early.
    const bool fetched = session != nullptr &&
                         session->DBFetchText("afterjidchk", sql.c_str(), finishedText, " ", " ") == 0 &&
                         zmTokenize(finishedText, finished, " ", 0, '\'', '\\') > 0;
    for (unsigned long long id : jids) {
        if (fetched && finished.count(std::to_string(id)) != 0) continue;
        afterJids.push_back(id);
    }
}

void VrdJob::OneAfterJidFinished(unsigned long long finishedJid)
{
    auto it = std::find(afterJids.begin(), afterJids.end(), finishedJid);
    if (it != afterJids.end()) afterJids.erase(it);
    // Raised only from 0, so a stronger rebuild already requested, 2 or 3, is not lowered to 1.
    if (readyRebuild == 0) readyRebuild = 1;
}

// An expand result may arrive in chunks, before or after the command's exit report. expandChunks
// holds, per command, the highest chunk seen as a positive number, or the reported total negated
// once the exit has come. If chunk 1 arrives the entry is 1; an exit reporting 3 makes it -3;
// chunk 2 does not match; chunk 3 does, which erases the entry and completes the result. A chunk
// below 1 marks an undivided result.
void VrdJob::IntegrateExpandItems(int expandTid, int cid, int rev, int maxCid, ZmJsonList* newTasks,
                                  ZmJsonDict* newCmds, int chunk, VrdRequest* req)
{
    VrdTask* task = registeredTask(expandTid);

    bool done = true;
    if (chunk >= 1) {
        auto entry = expandChunks.find(cid);
        if (entry == expandChunks.end()) {
            expandChunks[cid] = chunk;
            done = false;
        } else if (entry->second < 0) {
            done = (chunk == -entry->second);
            if (done) expandChunks.erase(entry);
        } else {
            done = false;
            if (chunk > entry->second) entry->second = chunk;
        }
    }

    // The command leaves the assigned list only with the completing chunk; until then later chunks
    // must still find it there.
    VrdCmd* cmd = FindAssignedCmd(cid, rev, done);
    graftExpandItems(task, cmd, done, maxCid, newTasks, newCmds, req);
    readyRebuild = 3;
}

void VrdJob::graftExpandItems(VrdTask* task, VrdCmd* cmd, bool done, int maxCid, ZmJsonList* newTasks,
                              ZmJsonDict* newCmds, VrdRequest* req)
{
    if (task == nullptr) return;
    // No assigned command has this id and revision, so the result cannot be credited to one and
    // the task goes to Error.
    if (cmd == nullptr) {
        task->TaskTransitionState(Error, nullptr, nullptr, false, false);
        return;
    }
    if (newCmds != nullptr && maxCid != 0) {
        // Room for the highest id announced, capped, or for all present and new commands,
        // whichever is larger: ten slots, five new commands and a maxCid of 20 give 21. Commands
        // are added before the tree is configured, because the new tasks are built against this
        // table.
        const size_t wanted = std::max<size_t>(std::min<int64_t>(std::max(maxCid, 0), kVrdMaxTableId) + 1,
                                               cmds.size() + newCmds->m_dict.size());
        if (wanted > cmds.size()) cmds.resize(wanted, nullptr);
        addNewCmds(newCmds);
    }
    task->TreeConfigTask(this, nullptr, newTasks, cmds, task->depth);
    checkUnresolvedLinkages();

    // With chunks outstanding the command stays active, yet the tasks grafted so far are already
    // searched for ready commands.
    if (!done) {
        cmd->expanded = 1;
        task->FindReadyCmds(true, false, false);
        return;
    }
    // The command ends Done without moving its task. The chain is whole again before the
    // task looks at its new subtasks, so that commands after the expanding one still run
    // when the result added no tasks.
    VrdCmd* next = cmd->nextCmd;
    cmd->nextCmd = nullptr;
    cmd->ApplyExitCode(0, kVrdExitFlagExpand, req, 0, 0, nullptr);
    cmd->nextCmd = next;
    task->state = Blocked;
    task->FindReadyCmds(true, false, false);
}

// The exit side of the chunk bookkeeping. After chunks 1 and 2, an exit reporting 2 finds them all
// present, erases the entry and lets the command end. An exit reporting 3 stores -3 instead, and
// IntegrateExpandItems finishes the command when chunk 3 arrives.
bool VrdJob::CheckExpandChunkCmdExit(int cid, int chunks)
{
    auto entry = expandChunks.find(cid);
    if (entry == expandChunks.end()) {
        expandChunks[cid] = -chunks;
        return true;
    }
    if (entry->second == chunks) {
        expandChunks.erase(entry);
        return false;
    }
    entry->second = -chunks;
    return true;
}
