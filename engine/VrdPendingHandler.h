// Stand-ins for the handlers whose subsystems are not built yet: each has its real class
// name, its real constructor and the few members the engine core calls, so that the engine
// builds every handler with its real name, thread count and database sessions. A stand-in
// answers the requests it cannot serve with status 501 and the JSON body
// {"rc": 501, "msg": "<handler>: not available yet"}; internal requests it cannot serve are
// deleted.
//
// Each class leaves this file when its subsystem brings the real one; the members the real
// class will use are kept, marked [[maybe_unused]] until then.
//
// Ownership and threads as for every handler: built by the engine object on the main thread
// during start-up, never destroyed while the process runs; HandleRequest runs on the
// handler's own workers. The stand-ins keep no state of their own besides what the engine
// hands them, so they take no lock but the inbox's.
#pragma once

#include <string>
#include <vector>

#include "engine/VrdHandler.h"
// Real classes that replaced their stand-ins, for the files that still look for them here.
#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdBladeCatalog.h"
#include "queue/VrdQueueEditor.h"
#include "users/MonLister.h"
#include "users/VrdWqProxy.h"
#include "users/ZmSiteExecMenu.h"

class VrdEventMaster;
class VrdRequest;
class VrdShipper;
class ZmDatabase;

// The message of a stand-in's 501 reply for the handler `name`.
std::string VrdNotAvailableText(const std::string& name);

// Answers a client request 501 with VrdNotAvailableText(name) as JSON; an internal request
// gets a TRACE line. The caller keeps the request.
void VrdAnswerNotAvailable(VrdRequest* request, const std::string& name);
// VrdAnswerNotAvailable, then deletes the request.
void VrdReplyNotAvailable(VrdRequest* request, const std::string& name);

// The common stand-in: every request is refused as not available.
class VrdPendingHandler : public VrdHandler {
public:
    VrdPendingHandler(const char* name, int threads) : VrdHandler(name, threads) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;
};
