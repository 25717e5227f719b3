// VrdJob: the dispatch order of the queue editor's job set.
#include "dispatch/VrdJob.h"
#include "dispatch/ZmDispatchTierList.h"

namespace {

// Priorities this close count as equal.
constexpr float kPriorityEpsilon = 1e-6f;

// -1 when a goes first, 1 when b goes first, 0 when the priorities count as equal.
int comparePriority(float a, float b)
{
    const float difference = a - b;
    if (difference > kPriorityEpsilon) return -1;
    if (difference < -kPriorityEpsilon) return 1;
    return 0;
}

template <class T>
int compareAscending(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Place in the order of everything below the tier: job priority and the mode's keys.
int compareWithinMode(const VrdJob& a, const VrdJob& b, ZmJobSortMode mode)
{
    if (mode != SortUserShare) {
        if (int c = comparePriority(a.priority, b.priority)) return c;
    }
    if (mode == SortPActiveCount || mode == SortPActiveCountRR) {
        if (int c = compareAscending(a.assignedCmds.size(), b.assignedCmds.size())) return c;
    }
    if (mode == SortPRoundRobin || mode == SortPActiveCountRR) {
        if (int c = compareAscending(a.lastAssignTime, b.lastAssignTime)) return c;
    }
    if (mode == SortPCheckpoint) {
        if (int c = compareAscending(a.lastResumeTime, b.lastResumeTime)) return c;
    }
    return compareAscending(a.pil, b.pil);
}

}  // namespace

bool VrdJob::operator<(const VrdJob& other) const
{
    if (this == &other) return false;
    const ZmDispatchTier* ta = tier;
    const ZmDispatchTier* tb = other.tier;
    const float pa = ta != nullptr ? ta->priority : 0.0f;
    const float pb = tb != nullptr ? tb->priority : 0.0f;
    if (int c = comparePriority(pa, pb)) return c < 0;

    const ZmJobSortMode ma = ta != nullptr ? ta->mode : SortPFifo;
    const ZmJobSortMode mb = tb != nullptr ? tb->mode : SortPFifo;
    if (ma != mb) {
        const int c = (ta != nullptr ? ta->name : std::string()).compare(
            tb != nullptr ? tb->name : std::string());
        if (c != 0) return c < 0;
    }

    if (int c = compareWithinMode(*this, other, ma)) return c < 0;
    // Two loaded jobs never compare equal, or the job set would drop one of them.
    return jid < other.jid;
}
