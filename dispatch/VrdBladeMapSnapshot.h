// A reference-counted copy of the whole blade registry at one time, with the farm's slot
// totals worked out while copying.
//
// Made by the blade registry under its registry lock (the constructor copies the live
// records), never changed afterwards, so holders read it without a lock. Each holder owns
// one reference; whoever's DecRef returns 0 deletes it. refLock guards only the count and is
// a leaf.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdBladeInfo.h"
#include "foundation/JxMutex.h"

class VrdBladeMapSnapshot {
public:
    // Copies every record of `registry` (deep: tasks too); a copy last heard more than 180 s
    // before `time` counts as down. The new snapshot holds one reference.
    VrdBladeMapSnapshot(const std::map<std::string, std::unique_ptr<VrdBladeInfo>>& registry,
                        double time);
    VrdBladeMapSnapshot(const VrdBladeMapSnapshot&) = delete;
    VrdBladeMapSnapshot& operator=(const VrdBladeMapSnapshot&) = delete;

    void IncRef() EXCLUDES(refLock);
    // The references left; at 0 the caller deletes the snapshot.
    int DecRef() EXCLUDES(refLock);
    // Slots and slots in use of the live blades, the number of blades (live or not) and of
    // live ones.
    void GetFarmSlotTotal(int* slots, int* inUse, int* bladeCount, int* live) const;

    std::map<std::string, const VrdBladeInfo*> blades;  // key -> its copy in copies
    std::vector<VrdBladeInfo> copies;                   // in key order
    double time = 0;
    int totalSlots = 0;
    int totalFree = 0;
    int totalInUse = 0;
    int liveCount = 0;

private:
    JxMutex refLock{300};
    int refCount GUARDED_BY(refLock) = 1;
};
