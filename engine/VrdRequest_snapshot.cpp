// VrdRequest: the command snapshot, the service-key matcher and the refusal-memo view a
// blade request owns.
#include <cstdlib>

#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdSvckeyMatcher.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmNumberText.h"

namespace {

// Reads a blade's resource figure into `value` when the request carries it.
void readFigure(const VrdRequest& request, const char* key, double& value)
{
    const char* text = request.DictFind(key, static_cast<const char*>(nullptr));
    if (text != nullptr) value = zmParseDouble(text);
}

}  // namespace

double VrdRequest::SnapshotCmd(VrdCmd* cmd, int count)
{
    if (cmdSnapshot == nullptr) cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    cmdSnapshot->SnapshotCmd(cmd);
    if (count > 0) {
        flags |= kVrdReqDispatching;
        return 0.0;
    }
    readFigure(*this, "maxrss", cmdSnapshot->maxrss);
    readFigure(*this, "maxvsz", cmdSnapshot->maxvsz);
    readFigure(*this, "maxcpu", cmdSnapshot->maxcpu);
    readFigure(*this, "tuser", cmdSnapshot->tuser);
    readFigure(*this, "tsys", cmdSnapshot->tsys);
    readFigure(*this, "secs", cmdSnapshot->secs);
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
