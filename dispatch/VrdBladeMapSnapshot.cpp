// VrdBladeMapSnapshot: the copy, its totals and its references.
#include "dispatch/VrdBladeMapSnapshot.h"

namespace {

// A blade silent for longer than this is shown as down.
constexpr double kBladeDownSeconds = 180.0;

}  // namespace

VrdBladeMapSnapshot::VrdBladeMapSnapshot(
    const std::map<std::string, std::unique_ptr<VrdBladeInfo>>& registry, double time)
    : time(time)
{
    copies.reserve(registry.size());
    for (const auto& [key, live] : registry) {
        copies.push_back(*live);  // every field, the tasks by value
        VrdBladeInfo& copy = copies.back();
        if (double(copy.t) < time - kBladeDownSeconds) {
            copy.SeemsToBeDown();
            continue;
        }
        ++liveCount;
        totalSlots += copy.ns;
        totalFree += copy.as;
        totalInUse += copy.siu;
    }
    // Pointers only once the vector no longer grows.
    size_t i = 0;
    for (const auto& entry : registry) blades[entry.first] = &copies[i++];
}

void VrdBladeMapSnapshot::IncRef()
{
    JxScopedLock hold(refLock);
    ++refCount;
}

int VrdBladeMapSnapshot::DecRef()
{
    JxScopedLock hold(refLock);
    return --refCount;
}

void VrdBladeMapSnapshot::GetFarmSlotTotal(int* slots, int* inUse, int* bladeCount,
                                           int* live) const
{
    if (slots != nullptr) *slots = totalSlots;
    if (inUse != nullptr) *inUse = totalInUse;
    if (bladeCount != nullptr) *bladeCount = int(blades.size());
    if (live != nullptr) *live = liveCount;
}
