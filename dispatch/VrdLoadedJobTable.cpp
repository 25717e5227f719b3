/*
 * Keeps one entry per job id with a copy count and the largest slot count reported, so a job and
 * task id can be checked with one map lookup under a short lock.
 */
#include "dispatch/VrdLoadedJobTable.h"

#include <algorithm>

VrdLoadedJobTable& VrdLoadedJobTable::Shared()
{
    // Never destroyed: jobs may still be torn down while the process exits.
    static VrdLoadedJobTable* table = new VrdLoadedJobTable;
    return *table;
}

void VrdLoadedJobTable::JobLoaded(uint64_t jid, size_t taskSlots)
{
    JxScopedLock hold(lock);
    Entry& entry = jobs[jid];
    entry.copies += 1;
    entry.taskSlots = std::max(entry.taskSlots, taskSlots);
}

void VrdLoadedJobTable::TasksGrew(uint64_t jid, size_t taskSlots)
{
    JxScopedLock hold(lock);
    auto it = jobs.find(jid);
    if (it != jobs.end()) it->second.taskSlots = std::max(it->second.taskSlots, taskSlots);
}

void VrdLoadedJobTable::JobRetired(uint64_t jid)
{
    JxScopedLock hold(lock);
    auto it = jobs.find(jid);
    if (it == jobs.end()) return;
    // With two copies loaded the first call leaves the count at 1 and the entry in place.
    if (--it->second.copies <= 0) jobs.erase(it);
}

bool VrdLoadedJobTable::HoldsTask(uint64_t jid, long long tid)
{
    if (tid < 0) return false;
    JxScopedLock hold(lock);
    auto it = jobs.find(jid);
    // The count is one past the last id: 3 slots hold ids 0 to 2.
    return it != jobs.end() && static_cast<unsigned long long>(tid) < it->second.taskSlots;
}

size_t VrdLoadedJobTable::Size()
{
    JxScopedLock hold(lock);
    return jobs.size();
}
