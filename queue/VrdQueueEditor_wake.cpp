// VrdQueueEditor: the idle-blade wake cache: recording refused blades and waking the best
// of them, and a job's spooling host, when work becomes ready.
#include <ctime>
#include <iterator>
#include <string>

#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "queue/VrdQueueEditor.h"

namespace {

// A refused blade that has not asked again for this long is presumed gone or busy.
constexpr long kWakeEntryLifetime = 300;

}  // namespace

void VrdQueueEditor::RecordAvailableByUDI(VrdRequest* request)
{
    if (udiCacheSize == 0 || request == nullptr) return;
    const float udi = request->GetUDI();
    const long t = request->handlingTime >= 1.0 ? static_cast<long>(request->handlingTime)
                                                : static_cast<long>(time(nullptr));
    char hostInfo[64];
    request->FmtWakeHostInfo(hostInfo);

    for (auto it = wakeSet.begin(); it != wakeSet.end();) {
        if (t - it->time > kWakeEntryLifetime || it->hostInfo == hostInfo) {
            it = wakeSet.erase(it);
        } else {
            ++it;
        }
    }
    wakeSet.emplace(hostInfo, udi, t);
    if (static_cast<long>(wakeSet.size()) > udiCacheSize) wakeSet.erase(std::prev(wakeSet.end()));
}

int VrdQueueEditor::releaseTheHoundsByUDI(VrdJob* job, long now)
{
    if (udiCacheSize == 0) return 0;
    if (job != nullptr) {
        // The registry resolves "name/address" to the blade on the spooling host.
        std::string key = job->spoolHost + "/" + job->spoolAddr;
        if (key != lastWokenHost || now - lastHostWake >= udiCycleInterval) {
            lastHostWake = now;
            lastWokenHost = key;
            SendOneWake(key.c_str(), engine, true);
        }
    }
    if (now - lastWakeCycle < udiCycleInterval) return udiCycleInterval;
    if (udiWakesPerCycle == 0) return 0;

    int sent = 0;
    auto it = wakeSet.begin();
    for (; it != wakeSet.end() && sent < udiWakesPerCycle; ++it, ++sent) {
        SendOneWake(it->hostInfo.c_str(), engine, false);
    }
    if (sent == 0) return 0;
    wakeSet.erase(wakeSet.begin(), it);
    lastWakeCycle = now;
    return sent;
}

void VrdQueueEditor::SendOneWake(const char* hostInfo, VrdEventMaster* master, bool viaCatalog)
{
    if (udiCacheSize == 0) return;
    auto* request = new VrdRequest(VrdRequest::VrdReqWakeUDI, nullptr, master, 0);
    request->payload = hostInfo != nullptr ? hostInfo : "";
    if (!viaCatalog) {
        QueueToAsyncShippers(request);
    } else if (master != nullptr) {
        master->FwdRequestToBladeCatalog(request, false);
    } else if (bladeCatalogWithoutEngine != nullptr) {
        bladeCatalogWithoutEngine->QueueRequest(request, true);
    } else {
        delete request;
    }
}
