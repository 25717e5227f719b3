// VrdRequest: the command snapshot, the service-key matcher and the refusal-memo view a
// blade request owns.
#include <cstdlib>
#include <string>
#include <string_view>

#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdSvckeyMatcher.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmNumberText.h"

namespace {

// The snapshot member an exit report's figure key fills, or null. The keys are compared at
// their fixed lengths, which the compiler does in registers: a call to memcmp per key cost
// more than the compare itself.
double VrdCmdSnapshot::*figureMember(std::string_view key)
{
    switch (key.size()) {
    case 4:
        if (key == "secs") return &VrdCmdSnapshot::secs;
        if (key == "tsys") return &VrdCmdSnapshot::tsys;
        break;
    case 5:
        if (key == "tuser") return &VrdCmdSnapshot::tuser;
        break;
    case 6:
        if (key == "maxcpu") return &VrdCmdSnapshot::maxcpu;
        if (key == "maxrss") return &VrdCmdSnapshot::maxrss;
        if (key == "maxvsz") return &VrdCmdSnapshot::maxvsz;
        break;
    default:
        break;
    }
    return nullptr;
}

}  // namespace

double VrdRequest::SnapshotCmd(VrdCmd* cmd, int count)
{
    RefreshCmdSnapshot(cmd);
    if (count > 0) {
        flags |= kVrdReqDispatching;
        return 0.0;
    }
    return ReadCmdFigures();
}

void VrdRequest::RefreshCmdSnapshot(VrdCmd* cmd)
{
    if (cmdSnapshot == nullptr) cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    cmdSnapshot->SnapshotCmd(cmd);
}

double VrdRequest::ReadCmdFigures()
{
    if (cmdSnapshot == nullptr) cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    // One ordered walk over the map instead of a look-up per figure, from the first figure
    // key ("maxcpu") to past the last ("tuser"); a figure the report does not carry keeps
    // its value.
    const auto end = requestMap.end();
    for (auto it = requestMap.lower_bound(std::string("maxcpu")); it != end; ++it) {
        const std::string& key = it->first;
        if (static_cast<unsigned char>(key[0]) > 't') break;
        if (double VrdCmdSnapshot::*member = figureMember(key))
            (*cmdSnapshot).*member = zmParseDouble(it->second.c_str());
    }
    return cmdSnapshot->secs;
}

void VrdRequest::freeSnapshot()
{
    cmdSnapshot.reset();
}

// The matcher and the memo view both describe this blade for its dispatch pass.
void VrdRequest::freeSvckeyMatcher()
{
    svckeyMatcher.reset();
    refusalView.reset();
}
