// VrdQueueEditor: the comment note a job action leaves on its job, saying what was done and by
// whom. The note goes as an internal "/note" request to "generalReply", which stores it on the
// annotator session, so the action itself never waits for the database.
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "queue/VrdQueueEditor.h"

namespace {

void appendEncoded(std::string& url, const char* name, const char* value)
{
    url += name;
    zmEncodeURL(value != nullptr ? value : "", url);
}

}  // namespace

void VrdQueueEditor::jobAnnotateNotify(const char* owner, const char* jid, const char* caller,
                                       const char* note, const char* notice, bool noAttributes)
{
    std::string url = "/note?q=add&notetype=comment&itemtype=job&itemid=";
    url += jid != nullptr ? jid : "";
    appendEncoded(url, "&notetext=", note);
    appendEncoded(url, "&client=", caller);
    appendEncoded(url, "&jowner=", owner);
    if (notice != nullptr) appendEncoded(url, "&cnotice=", notice);
    if (noAttributes) url += "&noattr=1";
    if (engine == nullptr) return;  // nobody to store it
    auto* request = new VrdRequest(url.c_str(), nullptr, 0.0, engine);
    request->activityUser = owner != nullptr ? owner : "";
    engine->FwdRequestToShipper(request, true);
}
