// The order of the idle-blade wake cache.
#include "queue/VrdUDIentry.h"

#include <cmath>

namespace {

// The rating in whole steps of 1e-6.
long long udiSteps(float udi)
{
    return std::llround(static_cast<double>(udi) * 1e6);
}

}  // namespace

bool udiCompare(const VrdUDIentry& a, const VrdUDIentry& b)
{
    const long long sa = udiSteps(a.udi);
    const long long sb = udiSteps(b.udi);
    if (sa != sb) return sa > sb;
    if (a.time != b.time) return a.time > b.time;
    return a.hostInfo < b.hostInfo;
}
