// VrdStatistics: taking a sample on the intake loop, with the figures gathered from the
// engine's services, the job model and the host, and handing it to the monitor.
#include <vector>

#include "dispatch/VrdBladeMapSnapshot.h"
#include "dispatch/VrdJob.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/ZmSystem.h"

namespace {

// Slot total and slots in use of the blade registry's current snapshot.
void readFarmSlots(VrdEventMaster* engine, VrdStatsFigures& figures)
{
    VrdBladeMapSnapshot* snapshot = engine->GetCurrentBladeCatalogSnapshot();
    if (snapshot == nullptr) return;
    int slots = 0, inUse = 0, blades = 0, live = 0;
    snapshot->GetFarmSlotTotal(&slots, &inUse, &blades, &live);
    if (snapshot->DecRef() == 0) delete snapshot;
    figures.farmSlots = slots;
    figures.farmSlotsInUse = inUse;
}

}  // namespace

void VrdStatistics::gatherFigures(VrdEventMaster* engine, VrdStatsFigures& figures)
{
    if (engine != nullptr) {
        readFarmSlots(engine, figures);
        // The queue editor's request-loop counters (reset by the call) and the state
        // recorder's waiting requests.
        engine->GetQManagerBacklog(&figures.qmSummedQueueLength, &figures.qmHandled,
                                   &figures.qmSummedLoadFigure, &figures.qmLoads,
                                   &figures.stateRecorderBacklog);
    }
    if (measuredPids.empty() || refreshBackends) {
        measuredPids.assign(1, databasePid);
        if (engine != nullptr) engine->CollectCurrentDBBackendPids(measuredPids);
    }
    ZmGetEngineResourceUsage(enginePid, measuredPids, &figures.engineCpu, &figures.engineMem,
                             &figures.dbCpu, &figures.dbMem);

    unsigned long total = 0, ready = 0;
    figures.assignedCmds = double(VrdJob::GetAssignedCmdCount(&total, &ready));
    figures.totalBacklog = double(total);
    figures.readyBacklog = double(ready);
    figures.loadAverage = ZmGetNormalizedLoadAvg();
}

VrdRequest* VrdStatistics::UpdateStats(unsigned long pending, unsigned long long connectionTotal,
                                       double now, VrdEventMaster* engine)
{
    double dt = 0.0;
    if (!sampleDue(pending, now, &dt)) return nullptr;
    VrdStatsFigures figures;
    gatherFigures(engine, figures);
    return recordSample(connectionTotal, now, dt, figures);
}

bool VrdStatistics::SampleToMonitor(unsigned long pending, unsigned long long connectionTotal,
                                    double now, VrdEventMaster* engine)
{
    VrdRequest* sample = UpdateStats(pending, connectionTotal, now, engine);
    if (sample == nullptr) return false;
    if (engine != nullptr)
        engine->FwdRequestToMonitor(sample);
    else
        delete sample;
    return true;
}
