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

// The resource figures of an exit report, in the map's (bytewise) key order.
struct FigureKey {
    std::string_view key;
    double VrdCmdSnapshot::*member;
};
constexpr FigureKey kFigureKeys[] = {
    {"maxcpu", &VrdCmdSnapshot::maxcpu}, {"maxrss", &VrdCmdSnapshot::maxrss},
    {"maxvsz", &VrdCmdSnapshot::maxvsz}, {"secs", &VrdCmdSnapshot::secs},
    {"tsys", &VrdCmdSnapshot::tsys},     {"tuser", &VrdCmdSnapshot::tuser},
};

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
    // One ordered walk over the map instead of a look-up per figure; a figure the report
    // does not carry keeps its value.
    auto it = requestMap.lower_bound(std::string(kFigureKeys[0].key));
    for (const FigureKey& figure : kFigureKeys) {
        while (it != requestMap.end() && std::string_view(it->first) < figure.key) ++it;
        if (it == requestMap.end()) break;
        if (std::string_view(it->first) == figure.key)
            (*cmdSnapshot).*figure.member = zmParseDouble(it->second.c_str());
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
