// VrdRequest: the engine services a request reads, in one place.
//
// The engine object grows its getters, forwarding operations and users registry with the
// handlers; until it offers one of them, the request behaves here as it does without an
// engine (no HTTP debug, no registry, nothing forwarded) and sends the settings' default
// origin.
#include <concepts>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"

namespace {

// The default of "SiteHttpOriginAccess".
constexpr const char* kDefaultAllowedOrigin = "*";

template <class Engine>
uint32_t httpDebugOf(Engine* engine)
{
    if constexpr (requires { engine->GetHttpDebug(); })
        return static_cast<uint32_t>(engine->GetHttpDebug());
    else
        return 0;
}

template <class Engine>
std::string allowedOriginOf(Engine* engine)
{
    if constexpr (requires(std::string& text) { engine->GetAllowCORS(text); }) {
        std::string origin;
        engine->GetAllowCORS(origin);
        return origin;
    } else {
        return std::string(kDefaultAllowedOrigin);
    }
}

template <class Engine>
VrdUsers* usersOf(Engine* engine)
{
    if constexpr (requires { { engine->GetUsers() } -> std::convertible_to<VrdUsers*>; })
        return engine->GetUsers();
    else
        return nullptr;
}

template <class Engine>
bool fwdToShipper(Engine* engine, VrdRequest* request)
{
    if constexpr (requires { engine->FwdRequestToShipper(request, true); }) {
        engine->FwdRequestToShipper(request, true);
        return true;
    } else {
        return false;
    }
}

}  // namespace

uint32_t VrdRequest::engineHttpDebug(VrdEventMaster* engine)
{
    return engine != nullptr ? httpDebugOf(engine) : 0;
}

std::string VrdRequest::engineAllowedOrigin(VrdEventMaster* engine)
{
    return engine != nullptr ? allowedOriginOf(engine) : std::string();
}

VrdUsers* VrdRequest::engineUsers(VrdEventMaster* engine)
{
    return engine != nullptr ? usersOf(engine) : nullptr;
}

bool VrdRequest::engineFwdToShipper(VrdEventMaster* engine, VrdRequest* request)
{
    return engine != nullptr && fwdToShipper(engine, request);
}
