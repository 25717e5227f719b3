// Stand-ins for the handlers whose subsystems are not built yet (see VrdPendingHandler.h).
#include "engine/VrdPendingHandler.h"

#include <cstring>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

// {"rc": CODE, "msg": "MESSAGE"}, sent as JSON under that status.
void replyJson(VrdRequest* request, ZmHttpCode code, const std::string& message)
{
    // The status code goes into both the reply's status and the "rc" field, so the two agree. The
    // message is escaped with '"' as the quote character, so that a quote in it does not end the
    // JSON string early.
    std::string body = "{\"rc\": " + std::to_string(code) + ", \"msg\": \"";
    zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
    body += "\"}";
    request->Reply(body.data(), body.size(), code);
}

}  // namespace

std::string VrdNotAvailableText(const std::string& name)
{
    return name + ": not available yet";
}

void VrdAnswerNotAvailable(VrdRequest* request, const std::string& name)
{
    // A descriptor of 0 or more means a client is waiting for an answer; without one there is
    // nobody to reply to.
    if (request->sock >= 0) {
        replyJson(request, 501, VrdNotAvailableText(name));
    } else {
        zmLog(kZmLogTrace, "%s: internal request type=%d dropped, not available yet",
              name.c_str(), int(request->type));
    }
}

void VrdReplyNotAvailable(VrdRequest* request, const std::string& name)
{
    // The answer reads request->sock and request->type, so the delete must come last. The caller
    // must not touch the request afterwards.
    VrdAnswerNotAvailable(request, name);
    delete request;
}

void VrdPendingHandler::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    VrdReplyNotAvailable(request, Name());
}
