// One registered blade: what it last reported about itself and the commands the engine
// knows it to be running, and the throttled, batched database record of it.
//
// Owned by the blade registry (VrdBladeCatalog), one per registry key; copies live in
// snapshots (VrdBladeMapSnapshot) and are never changed. A live record is read and written
// only under the registry lock, on the registry's worker or the configuration handler's
// thread; the process-wide database batches of UpdateInfo are guarded by that same lock
// (every caller holds it), so they have none of their own.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "dispatch/VrdBladeTask.h"

class VrdRequest;
class ZmDatabase;

class VrdBladeInfo {
public:
    // Applies one blade request (pulse, work request or exit handed over after its reply,
    // restore, configuration fetch) to the record at `now` (seconds), and writes the record
    // to the database through `session` when it is new, forced, 3 s old or its note changed.
    // `replaced` (the record was just renewed for a "starting" blade) changes nothing here.
    void UpdateInfo(VrdRequest* request, long now, ZmDatabase* session, bool replaced,
                    bool force);

    // Empties the task list and fills it with copies of every task of `from`, in order.
    void CopyAssignedTasks(const VrdBladeInfo* from);
    // A blade not heard from for too long: no slots, no free slots (slots in use stay).
    void SeemsToBeDown() { ns = 0; as = 0; }

    // Appends the record's database object (one member of the ZembrelBladesUpdate list).
    void AppendDbObject(std::string& out, VrdRequest* request) const;
    // The pending database objects of forced or ordinary writes, and dropping them (the
    // process start state); for tests, under the registry lock like every other use.
    static const std::string& PendingDbBatch(bool forced);
    static void ResetDbBatches();

    long t0 = 0;          // blade start, seconds; 0 unknown
    long t = 0;           // last report, seconds; 0 never (a new record)
    long lastDbWrite = 0;
    int lp = 0;           // control port
    uint16_t ncpu = 0;
    uint16_t ns = 0;      // slots
    uint16_t as = 0;      // free slots
    uint16_t siu = 0;     // slots in use
    float udi = 0;
    float cpu = 0;
    float mem = 0;
    float disk = 0;
    std::string vers;
    std::string profile;
    std::string acids;    // the blade's own list of its active commands
    std::string nimby;
    std::string ostype;
    std::string osinfo;
    std::string gpulabel;
    std::string hboot;    // boot time, seconds since the epoch as text; only ever a number
    std::string note;
    std::list<VrdBladeTask> tasks;  // in the order they were added

private:
    void applyParameters(VrdRequest* request, long now, bool* noteChanged);
    void applyCommand(VrdRequest* request, long now);
};
