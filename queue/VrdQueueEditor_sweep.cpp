// VrdQueueEditor: the sweep request that asks the blades running a job's commands to stop
// them. The "asyncAction" shipper contacts the blades; the queue editor only queues it.
#include <string>

#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

void VrdQueueEditor::initiateSweepActiveCmds(const char* requester, const char* owner,
                                             const char* jid, const std::string& killList)
{
    // Encoded: a blank would break the blade's request line, and an "&jid=" inside an owner
    // would point the blade's lost-command report at another job.
    std::string text = "reqby=";
    zmEncodeURL(requester != nullptr && *requester != '\0' ? requester : "engine", text);
    text += "&owner=";
    zmEncodeURL(owner != nullptr && *owner != '\0' ? owner : "unknown", text);
    text += "&jid=";
    text += jid != nullptr && *jid != '\0' ? jid : "0000";
    zmLog(kZmLogDebug, "sweep job: %s %s", zmLogSafeText(text).c_str(),
          killList.empty() ? "(no blades?)" : zmLogSafeText(killList).c_str());
    if (killList.empty()) return;
    auto* request = new VrdRequest(VrdRequest::VrdReqJobSweep, nullptr, engine, 0);
    request->requestText = text + killList;
    QueueToAsyncShippers(request);
}
