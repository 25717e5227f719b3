// One entry of the queue editor's idle-blade wake cache: a blade that recently asked for work
// and got none, with the idle rating (UDI) it had then. The cache keeps entries in a set
// ordered by udiCompare, best first; it lives in the queue editor under its job-set lock.
//
// Plain value, no lock of its own.
#pragma once

#include <string>

struct VrdUDIentry {
    VrdUDIentry(const char* hostInfo, float udi, long time)
        : hostInfo(hostInfo != nullptr ? hostInfo : ""), udi(udi), time(time)
    {
    }

    std::string hostInfo;  // "address:port" of the blade's control interface
    float udi = 0.0f;      // higher is better
    long time = 0;         // whole seconds when the assigner took the blade's request
};

// The cache order: higher UDI first, UDIs counted in whole steps of 1e-6 so that near-equal
// ratings rank alike; then the newer entry; then the host text. A strict weak order (a set
// needs one; a plain "within 1e-6" test is not transitive), and two distinct blades never
// compare equal.
bool udiCompare(const VrdUDIentry& a, const VrdUDIentry& b);

struct VrdUDIOrder {
    bool operator()(const VrdUDIentry& a, const VrdUDIentry& b) const { return udiCompare(a, b); }
};
