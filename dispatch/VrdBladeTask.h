// One command that the engine knows a blade to be running: added when its dispatch is
// confirmed or restored, removed when its exit is acknowledged.
//
// Held by value in its blade's record (VrdBladeInfo::tasks) and copied into snapshots; it
// has the record's lock (the blade registry's registry lock) and no lock of its own.
#pragma once

#include <cstdint>
#include <string>

struct VrdBladeTask {
    long t = 0;         // seconds: start time, renewed each time its dispatch is confirmed
    uint64_t jid = 0;
    int tid = 0;
    int cid = 0;
    std::string juser;  // the job's owner
    std::string argv;   // the argument list as JSON, as sent to the blade
};
