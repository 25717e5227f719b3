// Stand-ins for the handlers whose subsystems are not built yet (see VrdPendingHandler.h).
#include "engine/VrdPendingHandler.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

// The reply to a "drain_exit" request; no command is ever assigned here.
constexpr const char kDrainStartedReply[] =
    "{\n\"rc\": 0, \"msg\": \"OK drain started\", \"ncmds\": 0\n}\n";

// {"rc": CODE, "msg": "MESSAGE"}, sent as JSON under that status.
void replyJson(VrdRequest* request, ZmHttpCode code, const std::string& message)
{
    std::string body = "{\"rc\": " + std::to_string(code) + ", \"msg\": \"";
    zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
    body += "\"}";
    request->Reply(body.data(), body.size(), code);
}

bool fromLoopback(const VrdRequest* request)
{
    return request->peerAddr == htonl(INADDR_LOOPBACK);
}

// A superseding engine: from the loopback address and carrying this engine's token, which
// only the engine owner can read. The address alone proves nothing on a shared host.
bool fromSupersedingEngine(VrdRequest* request, const VrdEventMaster* engine)
{
    if (engine == nullptr || request->sock < 0 || !fromLoopback(request)) return false;
    ZmRequestMap found;
    unsigned long headerEnd = request->headerLength != 0 ? request->headerLength
                                                         : request->requestText.size();
    if (ZmHttpExtractHeaderField(request->requestText, kVrdSupersedeHeader, "token", found, 0,
                                 headerEnd) == nullptr)
        return false;
    return engine->SupersedeTokenMatches(found["token"]);
}

}  // namespace

std::string VrdNotAvailableText(const std::string& name)
{
    return name + ": not available yet";
}

void VrdAnswerNotAvailable(VrdRequest* request, const std::string& name)
{
    if (request->sock >= 0) {
        replyJson(request, 501, VrdNotAvailableText(name));
    } else {
        zmLog(kZmLogTrace, "%s: internal request type=%d dropped, not available yet",
              name.c_str(), int(request->type));
    }
}

void VrdReplyNotAvailable(VrdRequest* request, const std::string& name)
{
    VrdAnswerNotAvailable(request, name);
    delete request;
}

void VrdPendingHandler::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    VrdReplyNotAvailable(request, Name());
}

// ---- VrdAssigner ----

VrdAssigner::VrdAssigner(const char* name, VrdShipper* replyShipper, VrdEventMaster* engine,
                         int /*autoRetryAttempts*/, int /*retryrcAttempts*/,
                         std::vector<int>& /*stopCodes*/, int /*paused*/)
    : VrdPendingHandler(name, 1), replyShipper(replyShipper), engine(engine)
{
}

void VrdAssigner::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    const char* query = request->DictFind("q", static_cast<const char*>(nullptr));
    if (query == nullptr || strcmp(query, "drain_exit") != 0) {
        VrdReplyNotAvailable(request, Name());
        return;
    }
    if (!fromSupersedingEngine(request, engine) &&
        request->CheckAccessAtLevel(ZmAccessAdmin, "drain_exit", nullptr) != 200) {
        const char* login = request->GetLogin();
        zmLog(kZmLogNotice, "drain_exit refused for %s@%s",
              zmLogSafeText(login != nullptr ? login : "(guest)").c_str(),
              request->GetAuditPeer().c_str());
        replyJson(request, 403, "Zembrel permission denied for: drain_exit");
        delete request;
        return;
    }
    request->Reply(kDrainStartedReply, sizeof kDrainStartedReply - 1, kZmHttpJson);
    delete request;
    SetDrainFlag();
    // Nothing is ever assigned, so the drain is over at once.
    if (engine != nullptr) engine->SetDrainedForExit();
}

// ---- the other stand-ins ----

MonLister::MonLister(const char* name, VrdEventMaster* engine, VrdStatistics* statistics)
    : VrdPendingHandler(name, 1), engine(engine), statistics(statistics)
{
}

ZmSiteExecMenu::ZmSiteExecMenu(const char* name, int threads, VrdEventMaster* engine,
                               VrdShipper* xmuReply)
    : VrdPendingHandler(name, threads), engine(engine), xmuReply(xmuReply)
{
}

VrdWqProxy::VrdWqProxy(const char* name, std::vector<ZmDatabase*>* readers,
                       ZmDatabase* progress, VrdEventMaster* engine)
    : VrdPendingHandler(name, 0), readers(readers), progress(progress), engine(engine)
{
}

MonAntenna::MonAntenna(const char* name, int socket, VrdHandler* target, VrdEventMaster* engine)
    : name(name), socket(socket), target(target), engine(engine)
{
}

void MonAntenna::startAntennaThread()
{
    if (socket < 0) return;
    zmLog(kZmLogInfo, "%s: status datagrams are not read yet", name.c_str());
}
