// VrdQueueEditor: construction, the job set and its order, state SQL queueing, the tier
// services and the request-loop counters.
#include "queue/VrdQueueEditor.h"

#include <ctime>
#include <iterator>
#include <vector>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"

// Keeps the jobs in their queue order and findable by number, answers who owns a job, and hands
// state SQL and other requests to the handlers that process them. VrdJobSet joins an ordered set,
// an index of iterators into it and a flat copy for passes that is rebuilt after a change. The
// live owner look-up remembers one job's answer, which updateCachedJobLock and dropCachedJobOwner
// keep in step. This pointer is set by the constructor and cleared last by the destructor.
VrdQueueEditor* VrdQueueEditor::s_theQueueEditor = nullptr;

namespace {

// Splits an "owner,policy,lockowner" answer (its commas from the query's field separator);
// without a second comma the rest is the policy. 1 when there is no comma at all.
int splitOwnerAnswer(const std::string& answer, std::string& owner, std::string& policy,
                     std::string& lockOwner)
{
    // In "ann,open,bob" the commas are at 3 and 8, giving owner "ann", policy "open" and lock
    // owner "bob". With no comma the outputs are left untouched.
    const size_t first = answer.find(',');
    if (first == std::string::npos) return 1;
    const size_t second = answer.find(',', first + 1);
    if (second == std::string::npos) {
        policy = answer.substr(first + 1);
    } else {
        policy = answer.substr(first + 1, second - first - 1);
        lockOwner = answer.substr(second + 1);
    }
    owner = answer.substr(0, first);
    return 0;
}

}  // namespace

// Compares the jobs, not their addresses. Whatever the job's operator< reads must stay unchanged
// while the job is in the set; to change it, erase the job, then insert it again.
bool VrdJobQueueOrder::operator()(const VrdJob* a, const VrdJob* b) const
{
    return *a < *b;
}

// The ordered set decides: a job that ranks equal to one already held is refused, and the index
// and pass order stay as they were. The set stores bare pointers and never deletes a job.
std::pair<VrdJobSet::iterator, bool> VrdJobSet::insert(VrdJob* job)
{
    auto placed = order_.insert(job);
    if (placed.second) {
        byJid_.emplace(job->jid, placed.first);
        passOrderStale_ = true;
    }
    return placed;
}

VrdJobSet::iterator VrdJobSet::erase(iterator at)
{
    // Several entries may share a jid, so the right one is found by comparing iterators. This must
    // happen before order_.erase, which makes the iterator invalid, and it needs the jid the job
    // had when inserted.
    auto [from, to] = byJid_.equal_range((*at)->jid);
    for (auto entry = from; entry != to; ++entry) {
        if (entry->second != at) continue;
        byJid_.erase(entry);
        break;
    }
    passOrderStale_ = true;
    return order_.erase(at);
}

void VrdJobSet::clear()
{
    byJid_.clear();
    order_.clear();
    passOrder_.clear();
    passOrderStale_ = true;
}

// Changes only mark the copy stale, so several inserts and erases cost one rebuild at the next
// call. Until then the vector returned earlier may still list an erased job with a dead iterator,
// and the rebuild overwrites that same vector.
const std::vector<VrdJobSet::PassEntry>& VrdJobSet::PassOrder()
{
    if (!passOrderStale_) return passOrder_;
    passOrder_.clear();
    passOrder_.reserve(order_.size());
    // Each entry carries its iterator beside the job, so a pass can erase the job without
    // searching for it.
    for (auto it = order_.begin(); it != order_.end(); ++it) passOrder_.push_back({*it, it});
    passOrderStale_ = false;
    return passOrder_;
}

VrdJobSet::iterator VrdJobSet::FindByJid(unsigned long long jid)
{
    auto [from, to] = byJid_.equal_range(jid);
    if (from == to) return order_.end();
    iterator first = from->second;
    for (auto entry = std::next(from); entry != to; ++entry) {
        // The index does not keep equal jids in queue order, so all of them are compared and the
        // one that ranks first is returned.
        if (order_.key_comp()(*entry->second, *first)) first = entry->second;
    }
    return first;
}

VrdQueueEditor::VrdQueueEditor(const char* name, VrdHandler* asyncShipper,
                               VrdHandler* stateRecorder, ZmDatabase* loader,
                               ZmDatabase* dispatcher, VrdEventMaster* engine)
    : VrdHandler(name, 1),
      engine(engine),
      loader(loader),
      dispatcher(dispatcher),
      asyncShipper(asyncShipper),
      stateRecorder(stateRecorder),
      cmdPool(std::make_unique<VrdCmdPool>()),
      limitDict(std::make_unique<VrdLimitDict>()),
      refusalMemo(std::make_unique<VrdRefusalMemo>())
{
    s_theQueueEditor = this;
    // Idle-blade wake cache: its settings and both wake times from the engine's start.
    uint16_t cacheSize = static_cast<uint16_t>(udiCacheSize);
    // The editor also works without an engine; the cache settings then keep their present values.
    if (engine != nullptr) {
        engine->GetUDICacheParams(&cacheSize, &udiWakesPerCycle, &udiCycleInterval);
        udiCacheSize = static_cast<int16_t>(cacheSize);
    }
    // Both wake times start at the engine's start time, or at the current time when there is no
    // engine.
    lastWakeCycle = lastHostWake = engine != nullptr ? engine->GetStartTime() : long(time(nullptr));
    zmLog(kZmLogTrace, "udi wake config: [%hd, %d, %d]", udiCacheSize, udiWakesPerCycle,
          udiCycleInterval);
    if (engine != nullptr) startupProgressInterval = engine->GetStartupJobScanProgress();
}

VrdQueueEditor::~VrdQueueEditor()
{
    // The shippers first: their workers may still queue state SQL or sweeps that reach the
    // editor through s_theQueueEditor.
    delete asyncShipper;
    // From here on, QueueToAsyncShippers deletes what it is given instead of reaching for the
    // destroyed handler.
    asyncShipper = nullptr;
    delete stateRecorder;
    stateRecorder = nullptr;
    {
        // Both steps happen under one hold of the lock, so no other holder sees one done without
        // the other.
        JxScopedLock hold(jobSetLock);
        profileSummaries.reset();
        VrdProfileSummary::SetSharedSummaryData(nullptr);
    }
    // An editor constructed later has taken over the pointer and must keep it.
    if (s_theQueueEditor == this) s_theQueueEditor = nullptr;
}

void VrdQueueEditor::ScheduleInactivePrune()
{
    if (prunePending) return;
    // Set before the request is queued, so further calls add no second prune while the flag
    // stands.
    prunePending = true;
    QueueRequest(new VrdRequest("/queue", "q=prune", 0, nullptr), true);
}

bool VrdQueueEditor::HasFinishedStartupScan()
{
    JxScopedLock hold(scanLock);
    // The counter holds -1 once the scan is over; other values mean it is still to be done.
    return startupScanCounter == -1;
}

// Gives 0 when found, 1 for a null jid or an answer without a comma, and -1 without a dispatcher;
// other nonzero codes come from the database call.
int VrdQueueEditor::lookupJobOwnerInfo(const char* jid, std::string& owner, std::string& policy,
                                       std::string& lockOwner)
{
    // Cleared first, so a failed look-up does not leave an earlier job's values with the caller.
    owner.clear();
    policy.clear();
    lockOwner.clear();
    if (jid == nullptr) return 1;
    // An empty cachedOwnerJid means nothing is cached; without that test an empty jid would match
    // it.
    if (!cachedOwnerJid.empty() && cachedOwnerJid == jid) {
        owner = cachedOwner;
        policy = cachedPolicy;
        lockOwner = cachedLockOwner;
        return 0;
    }
    if (dispatcher == nullptr) return -1;
    // Every caller passes the decimal text of a parsed job number. Prepared once: each
    // "/queue" request asks it, and planning would cost the server more than the look-up.
    std::string answer;
    int rc = dispatcher->DBFetchTextPrepared(
        "ownerinfo", "zm_ownerinfo",
        "SELECT owner,editpolicy,lockowner FROM ONLY job LEFT JOIN joblock USING(jid) "
        "WHERE jid=$1",
        jid, answer, ",", nullptr);
    if (rc == 0) rc = splitOwnerAnswer(answer, owner, policy, lockOwner);
    // Returning before the store keeps failures out of the cache, so the next call asks the
    // database again.
    if (rc != 0) return rc;
    cachedOwnerJid = jid;
    cachedOwner = owner;
    cachedPolicy = policy;
    cachedLockOwner = lockOwner;
    return 0;
}

// Neither reads nor fills the cache, so an archived job's answer cannot be returned for a live
// one.
int VrdQueueEditor::lookupArchivedJobOwnerInfo(const char* jid, std::string& owner,
                                               std::string& policy, std::string& lockOwner)
{
    owner.clear();
    policy.clear();
    lockOwner.clear();
    if (jid == nullptr) return 1;
    if (dispatcher == nullptr) return -1;
    std::string sql = "SELECT owner,editpolicy,lockowner FROM ONLY job_archive LEFT JOIN "
                      "joblock USING(jid) WHERE jid=";
    sql += jid;
    std::string answer;
    int rc = dispatcher->DBFetchText("ownerinfo", sql.c_str(), answer, ",", nullptr);
    if (rc != 0) return rc;
    return splitOwnerAnswer(answer, owner, policy, lockOwner);
}

void VrdQueueEditor::updateCachedJobLock(const char* jid, const char* lockOwner)
{
    // Other jobs need no action, since their next look-up reads the database. A null lockOwner
    // records that the lock is gone.
    if (jid == nullptr || cachedOwnerJid != jid) return;
    cachedLockOwner = lockOwner != nullptr ? lockOwner : "";
}

void VrdQueueEditor::dropCachedJobOwner(const char* jid)
{
    // A null jid drops whatever is cached; otherwise only the entry of that job goes.
    if (jid != nullptr && cachedOwnerJid != jid) return;
    cachedOwnerJid.clear();
    cachedOwner.clear();
    cachedPolicy.clear();
    cachedLockOwner.clear();
}

VrdJob* VrdQueueEditor::FindLiveJobByJid(unsigned long long jid, bool remove,
                                         bool includeParked)
{
    auto it = jobSet.FindByJid(jid);
    if (it != jobSet.end()) {
        VrdJob* job = *it;
        // A job marked as deleting is hidden from callers that did not ask for parked jobs, though
        // it is still in the set.
        if (job->deleting && !includeParked) return nullptr;
        // Removal only takes the pointer out of the set. The job itself lives on and is returned,
        // so the caller must see to it.
        if (remove) jobSet.erase(it);
        return job;
    }
    if (!includeParked) return nullptr;
    for (auto it = parkedJobs.begin(); it != parkedJobs.end(); ++it) {
        VrdJob* job = *it;
        if (job->jid != jid) continue;
        if (remove) parkedJobs.erase(it);
        return job;
    }
    return nullptr;
}

void VrdQueueEditor::QueueDispatchUpdateSQL(const char* sql, unsigned long long jid,
                                            const char* requester)
{
    // Stops here because building a std::string from a null pointer is undefined.
    if (sql == nullptr) return;
    QueueDispatchUpdateSQL(std::string(sql), jid, requester);
}

void VrdQueueEditor::QueueDispatchUpdateSQL(std::string&& sql, unsigned long long jid,
                                            const char* requester)
{
    if (stateRecorder == nullptr) {
        zmLog(kZmLogDebug, "no state recorder, state SQL dropped: %s", sql.c_str());
        return;
    }
    bool bulk = engine != nullptr && engine->GetBulkDispatchUpdateMode();
    // Only SQL without a job number takes the shared payload. A statement tied to a job needs its
    // own request, because number holds a single jid.
    if (bulk && jid == 0) {
        stateRecorder->ExtendOrCreatePayload(VrdRequest::VrdReqStateRecord, sql.c_str(), "; ");
        return;
    }
    VrdRequest* request = new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, engine, 0);
    // The text is moved out, so the caller's string must not be relied on afterwards.
    request->payload = std::move(sql);
    if (jid != 0) {
        request->number = static_cast<int64_t>(jid);
        // The flag marks number as a job id, so the two are set together.
        request->flags |= kVrdReqNumberIsJobId;
    }
    if (requester != nullptr) request->SetRequester(requester);
    stateRecorder->QueueRequest(request, true);
}

// Takes over the request in every case: it is queued, or deleted when there is no shipper. The
// caller must not touch it after the call.
unsigned long VrdQueueEditor::QueueToAsyncShippers(VrdRequest* request)
{
    if (asyncShipper == nullptr) {
        delete request;
        return 0;
    }
    return asyncShipper->QueueRequest(request, true);
}

void VrdQueueEditor::FwdRequestToMonitor(VrdRequest* request)
{
    if (request == nullptr) return;
    if (engine == nullptr) {
        // Without an engine, a monitor set directly gets the request; with neither, it is deleted
        // here so that it does not leak.
        if (monitorWithoutEngine != nullptr) {
            monitorWithoutEngine->QueueRequest(request, true);
        } else {
            delete request;
        }
        return;
    }
    engine->FwdRequestToMonitor(request);
}

void VrdQueueEditor::GetQManagerBacklog(double* summedQueueLength, double* handled,
                                        double* summedLoadFigure, double* loads)
{
    // Reading and zeroing share one hold of the lock, so no count made under it is lost in
    // between. Each call thus gives the sums since the previous one, and a second reader would
    // take away part of the first one's figures.
    JxScopedLock hold(statsLock);
    *summedQueueLength = static_cast<double>(summedBacklog);
    *handled = static_cast<double>(requestsHandled);
    *summedLoadFigure = static_cast<double>(summedLoadBacklog);
    *loads = static_cast<double>(loadsHandled);
    summedBacklog = requestsHandled = summedLoadBacklog = loadsHandled = 0;
}

unsigned long VrdQueueEditor::GetStateRecorderBacklog()
{
    return stateRecorder != nullptr ? stateRecorder->InboxLength() : 0;
}
