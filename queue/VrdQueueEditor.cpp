// VrdQueueEditor: construction, the job set and its order, state SQL queueing, the tier
// services and the request-loop counters.
#include "queue/VrdQueueEditor.h"

#include <ctime>
#include <vector>

#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"

VrdQueueEditor* VrdQueueEditor::s_theQueueEditor = nullptr;

namespace {

constexpr const char kNotServedYet[] = "{\"rc\": 501, \"msg\": \"qmanager: not available yet\"}\n";

}  // namespace

bool VrdJobQueueOrder::operator()(const VrdJob* a, const VrdJob* b) const
{
    return *a < *b;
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
    if (engine != nullptr) {
        engine->GetUDICacheParams(&cacheSize, &udiWakesPerCycle, &udiCycleInterval);
        udiCacheSize = static_cast<int16_t>(cacheSize);
    }
    lastWakeCycle = lastHostWake = engine != nullptr ? engine->GetStartTime() : long(time(nullptr));
    zmLog(kZmLogTrace, "udi wake config: [%hd, %d, %d]", udiCacheSize, udiWakesPerCycle,
          udiCycleInterval);
}

VrdQueueEditor::~VrdQueueEditor()
{
    if (s_theQueueEditor == this) s_theQueueEditor = nullptr;
}

void VrdQueueEditor::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    if (request == nullptr) return;
    {
        JxScopedLock hold(statsLock);
        ++requestsHandled;
    }
    if (request->sock >= 0) {
        request->ReplyDisposition(kNotServedYet, 501, kZmLogDebug);
    }
    delete request;
}

VrdJob* VrdQueueEditor::FindLiveJobByJid(unsigned long long jid, bool remove,
                                         bool includeParked)
{
    for (auto it = jobSet.begin(); it != jobSet.end(); ++it) {
        VrdJob* job = *it;
        if (job->jid != jid) continue;
        if (job->deleting && !includeParked) return nullptr;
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
    if (sql == nullptr) return;
    if (stateRecorder == nullptr) {
        zmLog(kZmLogDebug, "no state recorder, state SQL dropped: %s", sql);
        return;
    }
    bool bulk = engine != nullptr && engine->GetBulkDispatchUpdateMode();
    if (bulk && jid == 0) {
        stateRecorder->ExtendOrCreatePayload(VrdRequest::VrdReqStateRecord, sql, "; ");
        return;
    }
    VrdRequest* request = new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, engine, 0);
    request->payload = sql;
    if (jid != 0) {
        request->number = static_cast<int64_t>(jid);
        request->flags |= kVrdReqNumberIsJobId;
    }
    if (requester != nullptr) request->SetRequester(requester);
    stateRecorder->QueueRequest(request, true);
}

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
