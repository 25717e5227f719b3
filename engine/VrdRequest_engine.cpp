// VrdRequest: the engine services a request reads, in one place. A request made without an
// engine (tests, internal tools) behaves as with no HTTP debug, no users registry and nothing
// forwarded.
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"

uint32_t VrdRequest::engineHttpDebug(VrdEventMaster* engine)
{
    return engine != nullptr ? static_cast<uint32_t>(engine->GetHttpDebug()) : 0;
}

std::string VrdRequest::engineAllowedOrigin(VrdEventMaster* engine)
{
    std::string origin;
    if (engine != nullptr) engine->GetAllowCORS(origin);
    return origin;
}

VrdUsers* VrdRequest::engineUsers(VrdEventMaster* engine)
{
    return engine != nullptr ? engine->GetUsers() : nullptr;
}

bool VrdRequest::engineFwdToShipper(VrdEventMaster* engine, VrdRequest* request)
{
    if (engine == nullptr) return false;
    engine->FwdRequestToShipper(request, true);
    return true;
}
