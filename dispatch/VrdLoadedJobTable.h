// Which jobs are loaded, and how many task slots each has, readable without the job-set lock.
//
// Status bulletins name a job and a task; the monitor must not record progress or summaries
// for jobs the queue does not hold (the progress store pads a job's letters up to the task id,
// and summary entries pile up per job id), yet it must not wait for the job-set lock through a
// whole dispatch pass. So a job enters this table when it is built and leaves it when it is
// destroyed, and a job whose task table grows (an expand) updates its entry.
//
// One process-wide table (Shared). Its lock is a leaf: taken alone or inside the job-set lock,
// nothing taken inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "foundation/JxMutex.h"

class VrdLoadedJobTable {
public:
    static VrdLoadedJobTable& Shared();

    // A job with `taskSlots` slots in its task table (slot 0 is the job itself) was built.
    void JobLoaded(uint64_t jid, size_t taskSlots) EXCLUDES(lock);
    // A loaded job's task table now has `taskSlots` slots.
    void TasksGrew(uint64_t jid, size_t taskSlots) EXCLUDES(lock);
    // A job was destroyed; the entry goes with the last loaded copy of that id.
    void JobRetired(uint64_t jid) EXCLUDES(lock);

    // True when job `jid` is loaded and `tid` is one of its task slots (0 names the job).
    bool HoldsTask(uint64_t jid, long long tid) EXCLUDES(lock);
    size_t Size() EXCLUDES(lock);

private:
    struct Entry {
        int copies = 0;        // two loaded copies of one id may sit in different tiers
        size_t taskSlots = 0;  // the largest of the copies
    };
    JxMutex lock{300};
    std::unordered_map<uint64_t, Entry> jobs GUARDED_BY(lock);
};
