// The blade registry, handler "bladeTrack": one record per blade keyed by its peer name, "/"
// and dotted address, updated from every blade request that reaches it; the "/btrack"
// queries; the address behind a wake or nimby change; the registry half of the command
// validation; and the reference-counted snapshots other threads read instead of the live
// records.
//
// One instance, built by the engine object on the main thread with the "blademetrics"
// session; it lives until the process ends. HandleRequest runs on its one worker;
// UpdateBladeCatalog also runs on the configuration handler's thread (a blade fetching its
// configuration is registered at once).
//
// Locks: registryLock guards the map and every record in it (and the records' database
// batches); inside it only a database session's lock and the log lock are taken.
// snapshotLock guards the current-snapshot pointer and its time; it is never taken while
// registryLock is held. Neither is taken with the queue editor's job-set lock held by us:
// the profile-stamp check of a pulse runs after the registry lock is released.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dispatch/VrdBladeInfo.h"
#include "dispatch/VrdBladeMapSnapshot.h"
#include "engine/VrdHandler.h"
#include "foundation/JxMutex.h"

class VrdEventMaster;
class VrdRequest;
class ZmDatabase;

class VrdBladeCatalog : public VrdHandler {
public:
    // session and master may be null (no database writes, no forwarding).
    VrdBladeCatalog(const char* name, ZmDatabase* session, VrdEventMaster* master);
    ~VrdBladeCatalog() override;

    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // Registers or updates the blade that sent the request; the caller keeps the request.
    // restoring: a command restored at start-up (no registration line, no forced write).
    void UpdateBladeCatalog(VrdRequest* request, long now, bool force, bool restoring)
        EXCLUDES(registryLock);

    // The current snapshot with one reference for the caller, who DecRefs it (and deletes
    // it at 0). Any thread.
    VrdBladeMapSnapshot* GetCurrentCatalogSnapshot() EXCLUDES(snapshotLock);
    // Replaces the current snapshot unless one was made less than the interval ago and
    // force is false.
    void generateNewCatalogSnapshot(double now, bool force)
        EXCLUDES(registryLock, snapshotLock);

    // Sends json (moved out, left empty) as the request's 200 JSON reply through
    // "generalReply"; the request is handed over.
    void reqReplyShipJSON(VrdRequest* request, std::string& json);

    // The registry key of the request's blade: peer name, "/", dotted address.
    static std::string RegistryKey(VrdRequest* request);

private:
    // A wake's or nimby change's payload (the registry key) becomes the blade's address,
    // "addr:port" or "profile/addr:port"; false, with the refusal text appended, when no
    // blade is registered under it.
    bool resolveBladeAddress(VrdRequest* request) EXCLUDES(registryLock);
    // The payload becomes ",list,list," of the active-command lists of the blades heard
    // within `timer` seconds of the request's handling time ("" when none).
    void collectActiveCmds(VrdRequest* request, long timer) EXCLUDES(registryLock);
    void toAsyncShipper(VrdRequest* request);
    void replyBladeCount(VrdRequest* request, long nowSec) EXCLUDES(registryLock);
    void replyBladeNames(VrdRequest* request, long nowSec) EXCLUDES(registryLock);
    void registerAndAnswer(VrdRequest* request, const std::string& op, double now)
        EXCLUDES(registryLock, snapshotLock);
    void delistBlade(VrdRequest* request, double now) EXCLUDES(registryLock, snapshotLock);

    ZmDatabase* session;
    VrdEventMaster* master;
    JxMutex registryLock{300};
    JxMutex snapshotLock{300};
    std::map<std::string, std::unique_ptr<VrdBladeInfo>> registry GUARDED_BY(registryLock);
    VrdBladeMapSnapshot* currentSnapshot GUARDED_BY(snapshotLock) = nullptr;  // one reference
    double lastSnapshotTime GUARDED_BY(snapshotLock) = 0;
    double snapshotInterval = 2;  // set once by the constructor

    friend class VrdBladeCatalogTestPeer;
};
