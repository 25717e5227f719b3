// VrdJob: the engine-wide command counters, the job's assigned commands and backlog share,
// progress and elapsed-time estimates, state recording (state SQL and monitor activity
// lines), retries and the unload test.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmNumberText.h"
#include "foundation/ZmSystem.h"
#include "queue/VrdQueueEditor.h"

// Turns state changes of commands and tasks into database statements, activity lines and counts,
// and estimates how long the job will run. StoreCmdState and StoreTaskState lead into
// recordStateActivity, which builds the SQL, lets updateTaskStates move the per-state counts and
// collect task ids, appends a line to activityText and ends in FlushCheckpoint. The three static
// counters are shared by the jobs under cmdCounterLock; a job remembers the share it last added,
// so that a later call can replace it. During a retry batch the backlog, estimates and activity
// lines are held back until FinishRetries clears retryBatch and brings them up to date.
uint64_t VrdJob::s_assignedCmdCount = 0;
uint64_t VrdJob::s_totalCmdBacklog = 0;
uint64_t VrdJob::s_readyCmdBacklog = 0;
JxMutex VrdJob::cmdCounterLock(300);

namespace {

// Indexed by VrdCmdState.
constexpr const char kStateLetters[] = "BBACED";

// Room for a command's start statement and for one activity line, so that the appends around
// their quoted names do not grow the string step by step.
constexpr size_t kStateSqlReserve = 192;
constexpr size_t kActivityLineReserve = 128;

// Blades that report no callback port are reached here.
constexpr int kDefaultBladePort = 9005;

// Adds `value` minus the job's previous share to the accumulator, never below 0.
void addShare(unsigned long* acc, unsigned long value, uint32_t previous, bool delta)
{
    // Without delta the whole value is added, as for a sum built afresh. With an accumulator of
    // 50, a previous share of 10 and a value of 7, this gives 57, while the delta form below gives
    // 47.
    if (!delta) {
        *acc += value;
        return;
    }
    // Signed arithmetic, because the total may have been reset below this job's old share: 3 + 2 -
    // 10 is -5 and becomes 0, where unsigned arithmetic would wrap to a huge backlog.
    long long next = static_cast<long long>(*acc) + static_cast<long long>(value) -
                     static_cast<long long>(previous);
    *acc = next < 0 ? 0 : static_cast<unsigned long>(next);
}

// Builds a text in a stack buffer and appends it to `out` in one step, instead of appending
// each literal and number on its own. Before each item it flushes if the item's longest text
// might not fit, so a value of any size is written whole. Flush before anything else writes
// to `out`; the destructor flushes what is left.
class StateTextWriter {
public:
    explicit StateTextWriter(std::string& out) : out_(out) {}
    // A copy would carry a write position that points into the other writer's buffer, and both
    // destructors would flush.
    StateTextWriter(const StateTextWriter&) = delete;
    StateTextWriter& operator=(const StateTextWriter&) = delete;
    ~StateTextWriter() { Flush(); }

    // A literal's bytes by a copy of known size, which the compiler inlines.
    template <size_t N>
    void Literal(const char (&text)[N])
    {
        // room() can do no more than empty the buffer, so a literal must fit an empty one.
        static_assert(N - 1 <= kBufSize);
        room(N - 1);
        memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void Char(char c)
    {
        room(1);
        *at_++ = c;
    }
    void Text(const char* text)
    {
        const size_t n = strlen(text);
        // A text longer than the whole buffer goes straight to the output. What is buffered must
        // be flushed first, or the text would land ahead of it; one of exactly 1024 bytes still
        // takes the buffered way.
        if (n > kBufSize) {
            Flush();
            out_.append(text, n);
            return;
        }
        room(n);
        memcpy(at_, text, n);
        at_ += n;
    }
    void Unsigned(unsigned long long value)
    {
        room(kZmUnsignedTextMax);
        at_ = zmWriteUnsigned(at_, value);
    }
    void Signed(long long value)
    {
        room(kZmSignedTextMax);
        at_ = zmWriteSigned(at_, value);
    }
    void Fixed(double value, int decimals)
    {
        room(kZmFixedTextMax);
        at_ = zmWriteFixed(at_, value, decimals);
    }
    void Flush()
    {
        if (at_ != buf_) out_.append(buf_, static_cast<size_t>(at_ - buf_));
        at_ = buf_;
    }

private:
    // Room for a command's stop statement or an activity line with every number at its
    // usual length, and for any one number at its longest.
    static constexpr size_t kBufSize = 1024;
    static_assert(kBufSize >= kZmFixedTextMax);

    // Inlined: it runs before every item, and the compiler leaves it out of line otherwise.
    [[gnu::always_inline]] void room(size_t n)
    {
        // Flushes when fewer than n bytes are left: with 1020 of 1024 used, an item of up to 5
        // bytes flushes first and one of 4 does not. Callers pass the longest length of an item,
        // since its real length is unknown until it is written.
        if (static_cast<size_t>(buf_ + kBufSize - at_) < n) Flush();
    }

    std::string& out_;
    char buf_[kBufSize];
    char* at_ = buf_;
};

// The id after a comma, unless the list is empty, in one append.
void appendTaskId(std::string& list, int tid)
{
    char text[1 + kZmSignedTextMax];
    char* at = text;
    if (!list.empty()) *at++ = ',';
    at = zmWriteSigned(at, tid);
    list.append(text, static_cast<size_t>(at - text));
}

// The session that quotes texts for state SQL (the loader, else the dispatcher); without
// either an unconnected one quotes by the standard-conforming rule.
ZmDatabase* quotingSession()
{
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    // Quoting takes its session's lock. The state recorder holds the dispatcher session's
    // lock for each statement it runs, and a dispatch quotes under the job-set lock, so the
    // loader session, idle between job loads, serves first.
    if (editor != nullptr && editor->loader != nullptr) return editor->loader;
    if (editor != nullptr && editor->dispatcher != nullptr) return editor->dispatcher;
    // Never freed: it must outlive every other static at exit.
    static ZmDatabase* unconnected = new ZmDatabase();
    return unconnected;
}

// Hands the text over; sql is left empty.
void queueStateSQL(std::string& sql)
{
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    if (editor == nullptr) {
        // Without a queue editor the statement is lost apart from this log line; it is not kept
        // for later.
        zmLog(kZmLogDebug, "no queue editor, state SQL dropped: %s", sql.c_str());
        sql.clear();
        return;
    }
    editor->QueueDispatchUpdateSQL(std::move(sql));
    // A moved-from string may hold anything, and callers test sql.empty() afterwards to decide
    // whether a statement is still waiting.
    sql.clear();
}

// A "/monitor" request for the job's activity lines. Its parameters never change: the first
// request parses them, every later one copies that parse.
VrdRequest* newActivityRequest()
{
    VrdRequest* request = nullptr;
    // The initializer runs once, during the first call, so its reference to the local request is
    // live whenever it is used. That call leaves request set and returns it; later calls find it
    // null and build their own from the saved map.
    static const ZmRequestMap parsed = [&request] {
        request = new VrdRequest("/monitor", "q=jactivity&flushprogress=1", 0, nullptr);
        return request->requestMap;
    }();
    if (request != nullptr) return request;
    request = new VrdRequest(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
    request->requestMap = parsed;
    auto it = request->requestMap.find("0");
    // The path must point into this request's own copy of the map, not into the shared one or
    // another request's.
    if (it != request->requestMap.end()) request->path = &it->second;
    return request;
}

// One depth's share of the job's estimate; refreshes the depth's average command time.
double depthEstimate(VrdDepthProgress* r)
{
    double a = r->avgCmdSecs;
    if (r->doneCount > 0) a = (r->doneSecs > 0.01 ? r->doneSecs : a) / r->doneCount;
    // Running commands that already take longer than the average raise it. With 4 of 10 commands
    // done in 40 s, the average is 10; 2 active ones at 30 s together average 15, so it becomes
    // (37.5 + 40) / 6, about 12.9, and the estimate 12.9 * 6 + 40, about 117.5 s.
    if (r->activeCount > 0 && r->activeSecs / r->activeCount > a) {
        a = (1.25 * r->activeSecs + r->doneSecs) / (r->activeCount + r->doneCount);
    }
    r->avgCmdSecs = static_cast<float>(a);
    double estimate = a * (r->cmdCount - r->doneCount) + r->doneSecs;
    // Time already spent may reach the estimate, which must stay ahead of it while commands run.
    // One of 2 commands done in 10 s and the other active for 10 s gives 20 against 20, so the
    // estimate becomes 10 + 12.5 = 22.5 s.
    if (r->doneSecs + r->activeSecs >= estimate) estimate = r->doneSecs + 1.25 * r->activeSecs;
    return estimate;
}

}  // namespace

// ---- engine-wide counters and the job's share ----

uint64_t VrdJob::GetAssignedCmdCount(unsigned long* totalBacklog, unsigned long* readyBacklog)
{
    // The values are read under one hold of the lock, so they belong together. A caller passes
    // null for a backlog it does not need.
    JxScopedLock hold(&cmdCounterLock);
    if (totalBacklog != nullptr) *totalBacklog = s_totalCmdBacklog;
    if (readyBacklog != nullptr) *readyBacklog = s_readyCmdBacklog;
    return s_assignedCmdCount;
}

void VrdJob::ResetGlobalTaskCounts(unsigned long totalBacklog, unsigned long assigned,
                                   unsigned long readyBacklog)
{
    JxScopedLock hold(&cmdCounterLock);
    if (assigned != s_assignedCmdCount) {
        zmLog(kZmLogDebug, "global active cmd count reset %d -> %d",
              static_cast<int>(s_assignedCmdCount), static_cast<int>(assigned));
    }
    // Replaces the totals but leaves the shares stored in the jobs alone. A later delta update
    // subtracts such a share from the new total, which is why addShare stops at 0.
    s_totalCmdBacklog = totalBacklog;
    s_assignedCmdCount = assigned;
    s_readyCmdBacklog = readyBacklog;
}

unsigned long VrdJob::TaskBacklogEstimate(bool delta, unsigned long* totalAcc,
                                          unsigned long* readyAcc)
{
    // An unloaded job or one in a retry batch leaves the accumulators and its stored shares
    // untouched. FinishRetries calls again after the batch, so many requeued tasks cost one
    // update.
    if (!loaded || retryBatch) return static_cast<unsigned long>(activeTaskCount);

    JxScopedLock hold(&cmdCounterLock);
    if (totalAcc == nullptr) totalAcc = &s_totalCmdBacklog;
    if (readyAcc == nullptr) readyAcc = &s_readyCmdBacklog;

    // A paused job offers no ready commands, yet its remaining tasks still count in the total
    // below.
    const unsigned long ready = paused ? 0 : readyCmdCount();
    addShare(readyAcc, ready, countedReadyBacklog, delta);

    const unsigned long assigned = assignedCmds.size();
    long long remaining = static_cast<long long>(taskCount) - static_cast<long long>(assigned) -
                          errorTaskCount - doneTaskCount;
    if (remaining < 0) remaining = 0;
    // The total is at least the ready count, because tasks and commands are counted in different
    // units. With 10 tasks, 2 assigned commands, 1 error and 4 done, 3 remain; if 5 commands are
    // ready, the total is 5.
    const unsigned long total = std::max(static_cast<unsigned long>(remaining), ready);

    countedReadyBacklog = static_cast<uint32_t>(ready);
    // Replaces the count that updateTaskStates keeps step by step with the number of assigned
    // commands, so the two can differ until the next call here.
    activeTaskCount = static_cast<int32_t>(assigned);
    addShare(totalAcc, total, countedTotalBacklog, delta);
    // Stored after addShare has used the old share; the other order would make the delta the new
    // value minus itself.
    countedTotalBacklog = static_cast<uint32_t>(total);
    return assigned;
}

void VrdJob::AddAssignedCmd(VrdCmd* cmd, double now)
{
    JxScopedLock hold(&cmdCounterLock);
    hasAssigned = 1;
    lastAssignTime = now;
    // A command id that is already present keeps its entry and is not counted twice, so the
    // engine-wide count rises just when the map grows.
    if (assignedCmds.emplace(cmd->cid, cmd).second) ++s_assignedCmdCount;
}

VrdCmd* VrdJob::FindAssignedCmd(int cid, int rev, bool remove)
{
    auto it = assignedCmds.find(cid);
    if (it == assignedCmds.end()) return nullptr;
    VrdCmd* cmd = it->second;
    // A rev of 0 accepts any assignment. AssignOneCmd raises rev each time, so a caller that asks
    // for rev 2 of a command now at 3 gets null, and the entry stays even if remove is set.
    if (rev != 0 && static_cast<int>(cmd->rev) != rev) return nullptr;
    if (!remove) return cmd;
    assignedCmds.erase(it);
    JxScopedLock hold(&cmdCounterLock);
    // ResetGlobalTaskCounts may have set the count lower than the entries still held; the test
    // keeps the unsigned counter from wrapping.
    if (s_assignedCmdCount > 0) --s_assignedCmdCount;
    return cmd;
}

// ---- progress and elapsed-time estimates ----

void VrdJob::createProgressEstimateAtDepth(unsigned long depth)
{
    // Depths index the vector directly, so it grows to depth + 1 and does not shrink. Growing may
    // move the records: take a pointer to one after this call, not before.
    if (progressByDepth.size() <= depth) progressByDepth.resize(depth + 1);
}

void VrdJob::TallyProgressEstimateCmdsAtDepth(unsigned long depth)
{
    createProgressEstimateAtDepth(depth);
    progressByDepth[depth].cmdCount += 1;
}

void VrdJob::AccumulateCmdElapsedTime(VrdCmd* cmd, bool remove)
{
    const unsigned long depth = cmd->task != nullptr ? cmd->task->depth : 0;
    createProgressEstimateAtDepth(depth);
    // A command that is Blocked or Ready has no run to count. To take a run back, call with remove
    // before the state is set back to one of these; afterwards the call changes neither the tally
    // nor elapsedCounted.
    if (cmd->state == Blocked || cmd->state == Ready) return;
    VrdDepthProgress* record = &progressByDepth[depth];
    // A stop time earlier than the start, such as one not set yet, counts as 0 rather than as
    // negative time.
    const double elapsed = std::max(0.0, cmd->stopTime - cmd->startTime);
    if (!remove) {
        record->doneSecs += elapsed;
        record->doneCount += 1;
    } else {
        record->doneSecs = record->doneSecs > elapsed ? record->doneSecs - elapsed : 0;
        if (record->doneCount > 0) record->doneCount -= 1;
    }
    cmd->elapsedCounted = remove ? 0 : 1;
}

void VrdJob::updateDoneProgressEstimate(VrdCmd* cmd, bool remove)
{
    if (cmd != nullptr) AccumulateCmdElapsedTime(cmd, remove);
    // The command's own run is tallied before this return, so nothing is lost when the totals are
    // skipped; FinishRetries computes them after the batch.
    if (!loaded || (retryBatch && !remove)) return;

    const long now = static_cast<long>(time(nullptr));
    const bool summing = taskCount == doneTaskCount && !remove;

    for (auto& [cid, active] : assignedCmds) {
        const unsigned long depth = active->task != nullptr ? active->task->depth : 0;
        createProgressEstimateAtDepth(depth);
        VrdDepthProgress* record = &progressByDepth[depth];
        record->activeCount += 1;
        // Truncation toward zero gives whole seconds: a start at 100.4 seen at 107 counts 6. The
        // clock here has whole seconds too, so a command started at 107.9 and seen at 107 counts
        // 0, not -1.
        record->activeSecs += std::trunc(static_cast<double>(now) - active->startTime);
    }

    double elapsed = 0;
    for (size_t d = 1; d < progressByDepth.size(); ++d) {
        elapsed += progressByDepth[d].doneSecs + progressByDepth[d].activeSecs;
    }

    // Once the done count equals the task count, the estimate is simply the time spent. Otherwise
    // it is summed from the depths below, leaving out depth 0 as the elapsed sum does; the loop
    // still visits depth 0 to clear its active figures.
    double estimate = summing ? elapsed : 0;
    for (size_t d = 0; d < progressByDepth.size(); ++d) {
        VrdDepthProgress* r = &progressByDepth[d];
        if (d > 0 && !summing) estimate += depthEstimate(r);
        // The active figures belong to this pass only.
        r->activeSecs = 0;
        r->activeCount = 0;
    }

    const double threshold = hasAssigned ? 5.0 : 1.0;
    const double elapsedMove = std::fabs(elapsed - lastElapsedTotal);
    // Reports a clear move of the elapsed time, or a clear move of the estimate while the elapsed
    // time is nearly still. With a threshold of 5, elapsed moving by 6 reports, and so does
    // elapsed moving by 2 with the estimate moving by 8.
    if (elapsedMove > threshold ||
        (elapsedMove < threshold && std::fabs(estimate - lastEstimateTotal) > threshold)) {
        ZmDatabase::AccumulateJobETA(jid, elapsed, estimate);
        lastEtaReportTime = now;
    }
    // Saved whether or not a report was made: the next pass measures its moves from here, and
    // activity lines print these figures.
    lastElapsedTotal = elapsed;
    lastEstimateTotal = estimate;
}

void VrdJob::UpdateElapsedTimeEstimate(long now, VrdCmd* cmd, bool remove)
{
    if (cmd != nullptr) {
        updateDoneProgressEstimate(cmd, remove);
        return;
    }
    // Without a finished command, the estimate is refreshed while commands run once the last
    // report is more than 30 s old. The time moves on when a report is made, so a pass that
    // reports nothing is repeated at the next call.
    if (now - lastEtaReportTime > 30 && !assignedCmds.empty()) {
        updateDoneProgressEstimate(nullptr, remove);
    }
}

// ---- state recording ----

void VrdJob::StoreCmdState(VrdTask* task, int cid, VrdCmdState state, unsigned int flags,
                           int exitCode, VrdRequest* req, const char* limitNames)
{
    recordStateActivity(task, cid, state, flags, exitCode, req, limitNames);
}

void VrdJob::StoreTaskState(VrdTask* task, VrdCmdState state, unsigned int flags,
                            VrdRequest* req)
{
    // A command id of 0 marks a change of the task itself and selects the task branches of
    // recordStateActivity.
    recordStateActivity(task, 0, state, flags, 0, req, nullptr);
}

void VrdJob::StoreHasLogs(unsigned long long jobId, int /*cid*/, VrdTask* task,
                          VrdRequest* req)
{
    task->hasLogs = 1;
    ZmDatabase::AccumulateHasLogs(jobId, task->tid);
    StoreTaskState(task, Active, kVrdFlagHasLogs, req);
    FlushCheckpoint(false);
}

void VrdJob::recordStateActivity(VrdTask* task, int cid, VrdCmdState state, unsigned int flags,
                                 int exitCode, VrdRequest* req, const char* limitNames)
{
    if (!loaded || task == nullptr) return;
    // Taken before updateTaskStates overwrites it: the branches and the quiet test at the end
    // compare the new state with the one recorded before this call.
    const VrdCmdState taskState = task->recordedState;
    double t = req != nullptr ? req->handlingTime : ZmGetTimeValAsDoubleSecs(nullptr);
    if (cid == 0) TaskBacklogEstimate(true);

    const bool ending = state == Error || state == Done;
    VrdCmdSnapshot* snap = req != nullptr ? req->cmdSnapshot.get() : nullptr;
    if (ending) {
        double start = task->firstCmd != nullptr ? task->firstCmd->startTime : task->startTime;
        // A start below 1 means that no start was recorded; the end then takes the event's own
        // time as the start.
        if (start < 1.0) {
            task->startTime = t;
            start = t;
        }
        double stop = 0;
        // Leaves the stop time of the command cid, or of the last one in the chain when cid is not
        // met.
        for (VrdCmd* c = task->firstCmd; c != nullptr; c = c->nextCmd) {
            stop = c->stopTime;
            if (c->cid == cid) break;
        }
        // A missing stop time is rebuilt from the start and the measured run: start 1000 with 12.5
        // s gives 1012.5. Task changes keep the event time, as the next line applies the result to
        // commands only.
        const double candidate = stop > 0 ? stop : (snap != nullptr ? start + snap->secs : start);
        if (cid != 0 && candidate > 0) t = candidate;
    }

    const char letter = kStateLetters[state];
    const unsigned int tid = static_cast<unsigned int>(task->tid);
    std::string sql;

    if (cid <= 0) {
        if (task->tid == 0 && ending) {
            // The end of task 0 is the end of the job. Repeating the same end writes nothing; a
            // job that never had a command assigned gets its states updated but no stop statement.
            if (state != taskState || state != lastJobStateRecorded) {
                updateTaskStates(task, state, false);
                lastJobStateRecorded = state;
                if (hasAssigned) {
                    StateTextWriter w(sql);
                    w.Literal("SELECT ZembrelJobStopped(");
                    w.Unsigned(jid);
                    w.Literal(", TO_TIMESTAMP(");
                    w.Fixed(t, 3);
                    w.Literal("))");
                }
            }
        } else if (letter == 'D') {
            if (taskState != Done) {
                StateTextWriter w(sql);
                if (task->firstCmd == nullptr) {
                    w.Literal("SELECT ZembrelTaskNoCommandsDone(");
                    w.Unsigned(jid);
                    w.Literal(", ");
                    w.Unsigned(tid);
                    w.Char(')');
                } else {
                    w.Literal("SELECT ZembrelTasksChangeState(");
                    w.Unsigned(jid);
                    w.Literal(",'");
                    w.Unsigned(tid);
                    w.Literal("','done','')");
                }
                w.Flush();
                updateTaskStates(task, Done, false);
            }
        } else if (letter == 'B') {
            // A task that falls back from a state beyond Ready is treated as a retry, which sends
            // its id to the retry lists instead of the ready list.
            if (state != taskState) updateTaskStates(task, state, taskState > Ready);
        }
    } else if (state == Active) {
        sql.reserve(kStateSqlReserve);
        unsigned int slots = (flags >> kVrdFlagSlotsShift) & 0xFFFF;
        if (slots == 0) slots = 1;
        StateTextWriter w(sql);
        w.Literal("SELECT ZembrelCommandStart(");
        w.Unsigned(jid);
        w.Literal(", ");
        w.Unsigned(tid);
        w.Literal(", ");
        w.Unsigned(static_cast<unsigned int>(cid));
        w.Literal(", ");
        w.Unsigned(slots);
        ZmDatabase* quoting = quotingSession();
        if (req != nullptr) {
            const std::string& peer = req->GetPeerName();
            // The quoting below appends directly to sql, so the buffered start of the statement
            // must be there first.
            w.Flush();
            quoting->AppendDBQuotedString(sql, peer.c_str(), peer.size(), true);
        } else {
            // An empty text holds the argument's place, so that the later ones keep their
            // positions.
            w.Literal(",''");
        }
        if (limitNames != nullptr) {
            w.Flush();
            quoting->AppendDBQuotedString(sql, limitNames, std::char_traits<char>::length(limitNames),
                                          true);
        } else {
            w.Literal(",''");
        }
        // Read before it is set, so the job's first start statement carries 't' and later ones
        // 'f'. AddAssignedCmd sets the same flag, which is why AssignOneCmd changes the command's
        // state before it calls that.
        const char first = hasAssigned ? 'f' : 't';
        hasAssigned = 1;
        w.Literal(", 1, TO_TIMESTAMP(");
        w.Fixed(t, 3);
        w.Literal("), '");
        w.Char(first);
        w.Literal("')");
        w.Flush();
        updateTaskStates(task, Active, false);
    } else if (ending) {
        const bool ran = snap != nullptr && snap->slots != 0;
        // A clean exit leaves the task Ready when more commands follow or when this one expanded
        // into others; Done needs the last command without an expansion, and a nonzero exit code
        // gives Error in either case.
        VrdCmdState dbState = Ready;
        if (exitCode != 0) {
            dbState = Error;
        } else if ((flags & kVrdFlagLastCmd) && !(flags & kVrdFlagExpanded)) {
            dbState = Done;
        }
        if (ran) {
            // Asks CheckDispatchable to search for ready commands again after an expansion. A
            // request already waiting is kept, since its mode may ask for more than 1 does.
            if ((flags & kVrdFlagExpanded) && readyRebuild == 0) readyRebuild = 1;
            StateTextWriter w(sql);
            w.Literal("SELECT ZembrelCommandStop(");
            w.Unsigned(jid);
            w.Char(',');
            w.Unsigned(tid);
            w.Char(',');
            w.Unsigned(static_cast<unsigned int>(cid));
            w.Char(',');
            w.Signed(exitCode);
            w.Literal(",'");
            w.Text(VrdCmd::DBStateNames[dbState]);
            w.Literal("',TO_TIMESTAMP(");
            w.Fixed(t, 3);
            w.Literal("),'");
            w.Char(task->hasLogs ? 't' : 'f');
            w.Literal("','");
            w.Char((flags & kVrdFlagCheckpointed) ? 't' : 'f');
            w.Literal("',");
            w.Fixed(snap->maxrss / 1024, 5);
            w.Char(',');
            w.Fixed(snap->maxvsz / 1024, 5);
            w.Literal(", ");
            w.Fixed(snap->tuser, 4);
            w.Char(',');
            w.Fixed(snap->tsys, 4);
            w.Char(',');
            w.Fixed(snap->secs, 4);
            w.Literal(", ");
            w.Fixed(snap->maxcpu, 4);
            w.Char(')');
        }
        if (flags & kVrdFlagSkip) {
            // The stop statement is queued on its own, ahead of the skip, so that the skip comes
            // after it. Skipping the last command makes the task Done even when the exit code was
            // an error.
            if (!sql.empty()) queueStateSQL(sql);
            sql.clear();
            if (flags & kVrdFlagLastCmd) {
                StateTextWriter w(sql);
                w.Literal("SELECT ZembrelTaskSkip(");
                w.Unsigned(jid);
                w.Literal(", ");
                w.Signed(task->tid);
                w.Char(')');
                w.Flush();
                dbState = Done;
            }
        }
        // Task states follow a written statement: a command that did not run, or a skipped one
        // that is not the last, leaves the task's state and counts as they are.
        if (!sql.empty()) updateTaskStates(task, dbState, false);
    } else if (letter == 'B') {
        const bool retry = (flags & kVrdFlagRetry) != 0;
        VrdCmdState next = state;
        // A task that had gone past Ready, or a blocked one being retried, takes its state from
        // its predecessors and not from the command. A task in Error whose predecessors are done
        // thus becomes Ready, and with the retry flag its id joins retryReadyTaskIds.
        if (taskState > Ready || (taskState == Blocked && retry)) {
            next = task->CheckPredecessorsDone(0) ? Ready : Blocked;
        }
        if (next != taskState) updateTaskStates(task, next, retry);
    }

    if (!sql.empty()) queueStateSQL(sql);

    // No line for a change that tells a reader nothing new: the state already recorded, or a
    // blocked task becoming ready.
    const bool quiet = (state == Done && cid == 0 && taskState == Done) || state == taskState ||
                       (taskState == Blocked && state == Ready);
    if (!quiet) {
        const bool cmdChange = cid > 0 && req != nullptr;
        activityText.reserve(activityText.size() + kActivityLineReserve);
        StateTextWriter w(activityText);
        w.Char('[');
        w.Fixed(t, 3);
        w.Char(',');
        w.Signed(exitCode);
        w.Char(',');
        w.Unsigned(jid);
        w.Char(',');
        w.Signed(task->tid);
        w.Char(',');
        w.Signed(cid);
        w.Literal(",\"");
        w.Char(letter);
        w.Literal("\",");
        w.Unsigned(flags);
        w.Literal(",\"");
        int port = 0;
        if (cmdChange) {
            // Peer names come from blades; keep the line valid JSON whatever they hold.
            const std::string& peer = req->GetPeerName();
            w.Flush();
            zmAppendSimpleEscapedString(activityText, peer.c_str(), peer.size(), '"', false);
            activityText += '/';
            zmAppendSimpleEscapedString(activityText, req->peerAddrText.c_str(),
                                        req->peerAddrText.size(), '"', false);
            port = req->peerPort;
            // The port comes from the request, then from its "lp" parameter, then from the
            // default, and is stored in the request so that later lines skip the search.
            if (port <= 0) port = atoi(req->DictFind("lp", "0"));
            if (port <= 0) port = kDefaultBladePort;
            req->peerPort = port;
        } else {
            w.Char('.');
        }
        // The active figure can count commands, so the sum may pass the task count: 3 active and 8
        // done in a job of 10 tasks show 11, which keeps the parts within the whole.
        const int shown = std::max(taskCount, activeTaskCount + doneTaskCount + errorTaskCount);
        w.Literal("\",");
        w.Signed(port);
        w.Char(',');
        w.Signed(shown);
        w.Char(',');
        w.Signed(activeTaskCount);
        w.Char(',');
        w.Signed(doneTaskCount);
        w.Char(',');
        w.Signed(errorTaskCount);
        w.Literal(", ");
        w.Fixed(lastElapsedTotal, 3);
        w.Char(',');
        w.Fixed(lastEstimateTotal, 3);
        w.Literal("],\n");
    }

    // The writer's scope has ended, so its last bytes are in activityText before the lines are
    // handed over.
    FlushCheckpoint(false);
}

void VrdJob::updateTaskStates(VrdTask* task, VrdCmdState state, bool retry)
{
    const VrdCmdState old = task->recordedState;
    task->state = state;
    task->recordedState = state;
    task->Unsettle();

    if (task->tid == 0) {
        if (task->firstCmd == nullptr) return;
        // An end of task 0 is counted when it comes from a state such as Active. Coming straight
        // from Blocked, Ready or Done, it leaves the counts alone, though the state itself has
        // been set above.
        if ((state == Error || state == Done) && (old == Blocked || old == Ready || old == Done)) {
            return;
        }
    }

    if (state == Blocked || state == Ready) {
        // Returning here also keeps a task's id from being listed twice for the same state.
        if (state == old) return;
        if (old >= Active || (state == Blocked && old == Ready)) {
            if (retry) {
                appendTaskId(state == Blocked ? retryBlockedTaskIds : retryReadyTaskIds, task->tid);
                taskIdsPending = 1;
            } else {
                zmLog(kZmLogTrace, "UpdateTaskCounts revert without retry? J%llu/T%d\n",
                      static_cast<unsigned long long>(jid), task->tid);
            }
        } else if (state == Ready && old == Blocked) {
            appendTaskId(readyTaskIds, task->tid);
            taskIdsPending = 1;
        }
    }

    // Stops at 0 because TaskBacklogEstimate may have lowered the active count in between. A
    // change from Active to Active takes one off and adds one, so it normally leaves the count as
    // it was.
    auto lower = [](int32_t& counter) { counter = counter > 0 ? counter - 1 : 0; };
    if (old == Active) lower(activeTaskCount);
    if (old == Done) lower(doneTaskCount);
    if (old == Error) lower(errorTaskCount);
    if (state == Active) activeTaskCount += 1;
    if (state == Done) doneTaskCount += 1;
    if (state == Error) errorTaskCount += 1;
}

void VrdJob::FlushNewReadyStateToDB(bool resumed)
{
    taskIdsPending = 0;
    // Both retry lists travel in one statement, queued ahead of the newly ready tasks. The lists
    // are cleared once their text has been copied, so an id is sent once.
    if (!retryReadyTaskIds.empty() || !retryBlockedTaskIds.empty()) {
        std::string sql = "SELECT ZembrelTasksRetry(";
        zmAppendUnsigned(sql, jid);
        sql += ", '";
        sql += retryReadyTaskIds;
        sql += "', '";
        sql += retryBlockedTaskIds;
        sql += "', '";
        sql += resumed ? "t" : "f";
        sql += "')";
        retryReadyTaskIds.clear();
        retryBlockedTaskIds.clear();
        queueStateSQL(sql);
    }
    if (!readyTaskIds.empty()) {
        std::string sql = "SELECT ZembrelTasksReady(";
        zmAppendUnsigned(sql, jid);
        sql += ", '";
        sql += readyTaskIds;
        sql += "', TO_TIMESTAMP(";
        zmAppendFixed(sql, ZmGetTimeValAsDoubleSecs(nullptr), 3);
        sql += "))";
        readyTaskIds.clear();
        queueStateSQL(sql);
    }
}

void VrdJob::FlushCheckpoint(bool force)
{
    // During a retry batch the lines gather in activityText unless force is set, and then leave
    // together in one request.
    if (!loaded || activityText.empty() || (retryBatch && !force)) return;
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    // Without a queue editor there is nobody to hand the lines to; they wait for one.
    if (editor == nullptr) return;
    VrdRequest* request = newActivityRequest();
    request->activityLines = std::move(activityText);
    activityText.clear();
    request->activityUser = owner;
    editor->FwdRequestToMonitor(request);
}

// ---- retries and unloading ----

int VrdJob::RetryCmds(std::string& spec, const char* note, std::vector<VrdCmd*>& killList)
{
    // Returns before retryBatch is set, so there is no batch to finish.
    if (restarting || deleting) return 0;
    retryBatch = 1;
    int count;
    // "R12" retries command 12 by its id; any other text, a lone "R" included, goes to RequeueCmds
    // as a specification. The cast is needed because isdigit is undefined for negative char
    // values.
    if (spec.size() >= 2 && spec[0] == 'R' && isdigit(static_cast<unsigned char>(spec[1]))) {
        count = autoRetryCmd(static_cast<int>(atol(spec.c_str() + 1)));
    } else {
        count = RequeueCmds(spec, note, killList);
    }
    FinishRetries(count, false);
    return count;
}

int VrdJob::autoRetryCmd(int cid)
{
    VrdCmd* cmd = cid >= 0 ? cmdById(cid) : nullptr;
    if (cmd != nullptr && cmd->exitKind == kVrdExitRetryPending) {
        cmd->CmdUpdateState(Ready, nullptr, false);
    }
    // Success is judged by the state reached, so a command that was Ready beforehand counts as
    // scheduled too.
    const bool ok = cmd != nullptr && cmd->state == Ready;
    zmLog(kZmLogInfo, "auto-retry %s for /%s/J%llu/C%d", ok ? "scheduled" : "failed",
          owner.c_str(), static_cast<unsigned long long>(jid), cid);
    if (ok && cmd->task != nullptr && cmd->task->state != Ready) {
        cmd->task->TaskTransitionState(Blocked, nullptr, cmd, false, false);
    }
    return ok ? 1 : 0;
}

void VrdJob::FinishRetries(int count, bool resumed)
{
    if (count > 0) {
        UpdateRefusalNote("retrying tasks");
        FindReadyCmds(false, resumed, false);
    }
    // Must be cleared before the three calls below: while it is set, the first and the last return
    // at once and the estimate stops short of its totals.
    retryBatch = 0;
    FlushCheckpoint(false);
    updateDoneProgressEstimate(nullptr, false);
    TaskBacklogEstimate(true);
    if (!resumed) return;

    // lastResumeTime orders P+CHKPT tiers: change it only while the job is out of the set.
    VrdQueueEditor* editor = VrdQueueEditor::s_theQueueEditor;
    if (editor == nullptr) {
        lastResumeTime = ZmGetTimeValAsDoubleSecs(nullptr);
        return;
    }
    editor->AssertJobSetLockHeld();
    auto it = editor->jobSet.find(this);
    // find() matches by the set's ordering, so the entry found is checked to be this very job
    // before it is erased.
    const bool reinsert = it != editor->jobSet.end() && *it == this;
    if (reinsert) editor->jobSet.erase(it);
    lastResumeTime = ZmGetTimeValAsDoubleSecs(nullptr);
    if (reinsert) editor->jobSet.insert(this);
}

bool VrdJob::CheckUnloadable(bool note)
{
    bool unloadable = assignedCmds.empty() && (deleting || state == Error || state == Done);
    // A job with errors left, nothing active and nothing ready cannot go on and is moved to Error
    // here. A pending readyRebuild holds this off, since the search may still find commands to
    // run.
    if (!restarting && !unloadable && readyRebuild == 0 && errorTaskCount != 0 &&
        activeTaskCount == 0 && readyCategories.empty()) {
        TaskTransitionState(Error, nullptr, nullptr, false, false);
        unloadable = true;
    }
    if (unloadable && note) UpdateRefusalNote("Error");
    return unloadable;
}
