// VrdRequest: the command snapshot and the service-key matcher a request owns.
//
// Both classes belong to the dispatch subsystem; until their headers exist no request can
// hold one, and the operations here only keep the request's own figures.
#include <cstdlib>

#include "engine/VrdRequest.h"

#if __has_include("dispatch/VrdCmdSnapshot.h")
#include "dispatch/VrdCmdSnapshot.h"
#define ZM_HAVE_CMD_SNAPSHOT 1
#endif
#if __has_include("dispatch/VrdSvckeyMatcher.h")
#include "dispatch/VrdSvckeyMatcher.h"
#define ZM_HAVE_SVCKEY_MATCHER 1
#endif

#ifdef ZM_HAVE_CMD_SNAPSHOT
namespace {

// Reads a blade's resource figure into `value` when the request carries it.
void readFigure(const VrdRequest& request, const char* key, double& value)
{
    const char* text = request.DictFind(key, static_cast<const char*>(nullptr));
    if (text != nullptr) value = strtod(text, nullptr);
}

}  // namespace
#endif

double VrdRequest::SnapshotCmd(VrdCmd* cmd, int count)
{
#ifdef ZM_HAVE_CMD_SNAPSHOT
    if (cmdSnapshot == nullptr) cmdSnapshot = new VrdCmdSnapshot();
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
#else
    (void)cmd;
    if (count > 0) flags |= kVrdReqDispatching;
    return 0.0;
#endif
}

void VrdRequest::freeSnapshot()
{
#ifdef ZM_HAVE_CMD_SNAPSHOT
    delete cmdSnapshot;
#endif
    cmdSnapshot = nullptr;
}

void VrdRequest::freeSvckeyMatcher()
{
#ifdef ZM_HAVE_SVCKEY_MATCHER
    delete svckeyMatcher;
#endif
    svckeyMatcher = nullptr;
}
