// VrdQueueEditor: stand-ins for the job operations whose work is not built yet (expand
// results, deletion, restart, retries, skips, attribute edits, interrupts, shuffles,
// eject all, limit clients, the prune pass and command validation). Each leaves this file
// when its real body lands. The dispatch answers a job whose operation is pending with
// 501 "<action>: not available yet"; the stand-ins that own their request answer a client
// the same way and delete an internal one.
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

namespace {

void replyPending(VrdRequest* request, const char* action)
{
    if (request->sock >= 0) {
        std::string body = std::string("{\"rc\": 501, \"msg\": \"") + action +
                           ": not available yet\"}";
        request->Reply(body.data(), body.size(), 501);
    } else {
        zmLog(kZmLogTrace, "qmanager: internal %s request dropped, not available yet", action);
    }
    delete request;
}

}  // namespace

int VrdQueueEditor::handleExpandEdit(const char*, const char*, const char*, const char*,
                                     const char*, int, std::string&, VrdRequest*)
{
    return kOperationPending;
}

int VrdQueueEditor::initiateJobDelete(const char*, const char*, const char*, std::string&)
{
    return kOperationPending;
}

int VrdQueueEditor::initiateJobRestart(const char*, const char*, std::string&)
{
    return kOperationPending;
}

int VrdQueueEditor::retryCmds(const char*, const char*, const char*, const char*, const char*,
                              long, std::string&)
{
    return kOperationPending;
}

int VrdQueueEditor::skipTask(VrdRequest*, const char*, const char*, const char*, long,
                             std::string&)
{
    return kOperationPending;
}

int VrdQueueEditor::interruptJob(const char*, const char*, const char*, long, const char*,
                                 std::string&)
{
    return kOperationPending;
}

int VrdQueueEditor::pruneJobs(std::string& message)
{
    {
        JxScopedLock hold(jobSetLock);
        prunePending = false;
    }
    message = "prune: not available yet";
    return 501;
}

void VrdQueueEditor::handleEjectAll(VrdRequest* request)
{
    replyPending(request, "ejectall");
}

void VrdQueueEditor::handleLimitClient(VrdRequest* request)
{
    replyPending(request, "limitclient");
}

void VrdQueueEditor::handleCmdValidateJQ(VrdRequest* request)
{
    replyPending(request, "command validation");
}
