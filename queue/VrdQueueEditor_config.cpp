// VrdQueueEditor: binding reloaded configuration: "limits.config" to the limits registry, the
// dispatch tiers and the job order they give, and tier pauses.
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

int VrdQueueEditor::BindNewLimits(ZmJsonDict* config, std::string& /*message*/)
{
    ZmJsonThing* limits = config != nullptr ? config->GetThing("Limits") : nullptr;
    if (limits == nullptr || limits->m_kind != kZmJsonKindDict) {
        zmLogCStr(kZmLogInfo, "no 'Limits' entry in limits.config!");
        return 0;
    }
    return limitDict->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits));
}

bool VrdQueueEditor::insertIntoJobSet(VrdJob* job)
{
    auto [at, inserted] = jobSet.insert(job);
    if (inserted) return true;
    zmLog(kZmLogSevere, "job set: J%llu compares equal to J%llu and is not in dispatch order",
          static_cast<unsigned long long>(job->jid),
          static_cast<unsigned long long>((*at)->jid));
    return false;
}

long VrdQueueEditor::ApplyNewJobSortingMode(std::string& dispatchTiers,
                                            std::string& schedulingMode)
{
    JxScopedLock hold(jobSetLock);
    const int rc = tierList.ConfigureTiers(dispatchTiers, schedulingMode);
    if (jobSet.empty()) return rc;
    // The tiers' priorities and modes are sort keys: rebuild the set in the new order. A job
    // the new order cannot place stays owned on the parked list rather than being lost.
    std::vector<VrdJob*> jobs(jobSet.begin(), jobSet.end());
    jobSet.clear();
    for (VrdJob* job : jobs) {
        if (!insertIntoJobSet(job)) parkedJobs.push_back(job);
    }
    return static_cast<long>(jobSet.size());
}

long VrdQueueEditor::TierPauseMode(const char* tierName, int pause)
{
    JxScopedLock hold(jobSetLock);
    ZmDispatchTier* tier = tierList.FindTierByName(tierName);
    if (tier == nullptr) {
        zmLog(kZmLogNotice, "unknown tier name in pause request: '%s'",
              zmLogSafeText(tierName != nullptr ? tierName : "").c_str());
        return -1;
    }
    tier->paused = pause != 0;
    if (tier == tierList.defaultTier) tierList.RevertExpiredToDefault();
    return 0;
}
