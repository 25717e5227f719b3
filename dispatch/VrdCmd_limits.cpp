// VrdCmd: the limits a running command holds, released at its end and re-counted when its
// job is loaded while it runs.
#include <ctime>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdDispatchNotes.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "queue/VrdQueueEditor.h"

void VrdCmd::DecrHeldLimits(VrdJob* owner)
{
    if (heldLimits.empty()) return;
    VrdLimitDict* registry = vrdLimitsRegistry();
    if (registry != nullptr && owner != nullptr) {
        VrdLimitDict::ScopedLock hold(registry);
        for (const LimitsCmdReference_t& held : heldLimits) {
            // A limit that has left the registry is skipped.
            VrdLimit* limit = registry->FindLimitByName(held.limitKey);
            if (limit != nullptr) {
                limit->DecrOneLimit(owner->owner.c_str(), held.bladeHost, held.shareKey, slotsInUse, owner->jid);
            }
        }
    }
    heldLimits.clear();
}

void VrdCmd::IncrLimitsFromCheckpoint(VrdJob* owner, const char* limitTagText)
{
    VrdLimitDict* registry = vrdLimitsRegistry();
    if (registry == nullptr || owner == nullptr || limitTagText == nullptr) return;
    std::string host;
    if (!assignedBlades.empty()) host = assignedBlades.front().substr(0, assignedBlades.front().find('/'));
    const long now = static_cast<long>(time(nullptr));
    VrdLimitDict::ScopedLock hold(registry);
    std::vector<VrdLimit*> found;
    registry->FindOrCreateLimitEntries(limitTagText, found);
    for (VrdLimit* limit : found) {
        // The release gives back exactly the share that was counted here (none: no share).
        const char* shareKey = nullptr;
        limit->TestAndIncr(owner->owner.c_str(), host, owner->projectKey, owner->jid, LmtIncrRestore, 1, 1, now,
                           &shareKey, nullptr);
        LimitsCmdReference_t held;
        held.limitKey = limit->key;
        held.shareKey = shareKey;
        held.bladeHost = host;
        heldLimits.push_back(std::move(held));
    }
}

void VrdCmd::fmtAssignedLimitNames(std::string& out)
{
    bool first = true;
    for (const LimitsCmdReference_t& held : heldLimits) {
        if (held.limitKey == nullptr) continue;
        if (!first) out += ',';
        out += held.limitKey;
        first = false;
    }
}
