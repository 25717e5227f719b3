// ZmSiteExecMenu: "/menu" requests, the lookup of their entry in "menus.config" and the
// hand-over of its command line to the "xmuReply" shipper.
#include "users/ZmSiteExecMenu.h"

#include <cstring>
#include <memory>

#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdShipper.h"
#include "users/VrdUsers.h"

// The three JSON refusals number their cause in "rc" and go out through replyRefusal with an error
// status, unlike the plain texts after them.
const char kZmMenuNoLoginReply[] = "{\"rc\": 1, \"msg\": \"missing login\"}";
const char kZmMenuNoIdReply[] = "{\"rc\": 2, \"msg\": \"missing menu id\"}";
const char kZmMenuMalformedIdReply[] = "{\"rc\": 3, \"msg\": \"malformed menu id:  type:title\"}";
const char kZmMenuUnknownTypeText[] = "unknown zembrel menu type";
const char kZmMenuUnknownTitleText[] = "requested menu title not found";
const char kZmMenuDeniedText[] = "requested menu denied by crew access";

namespace {

const char kMenusConfig[] = "menus.config";

// The action-level texts go out as status 200 with a plain-text type: they may hold the
// requested title, which must never be read as a page.
void replyPlain(VrdRequest* request, const std::string& text)
{
    // The length is passed explicitly, so an empty text is a valid body.
    request->Reply(text.data(), text.size(), kZmHttpTextPlain);
}

void replyRefusal(VrdRequest* request, const char* body, ZmHttpCode code)
{
    request->Reply(body, strlen(body), code);
}

// A member's text, or empty when it is missing or not a text.
std::string memberText(ZmJsonDict* dict, const char* key)
{
    ZmJsonThing* value = dict->GetThing(key);
    // The kind test guards the unchecked static_cast; a number or list under the key reads as
    // empty text instead of being misread as a string object.
    if (value == nullptr || value->m_kind != kZmJsonKindString) return std::string();
    return static_cast<ZmJsonString*>(value)->m_text;
}

// A member that is a list, or null.
ZmJsonList* memberList(ZmJsonDict* dict, const char* key)
{
    ZmJsonThing* value = dict->GetThing(key);
    if (value == nullptr || value->m_kind != kZmJsonKindList) return nullptr;
    return static_cast<ZmJsonList*>(value);
}

// The first entry of the list whose title is `title`, or null.
ZmJsonDict* findEntry(ZmJsonList* entries, const std::string& title)
{
    // With duplicate titles the earliest entry in the file wins. The result points into the parsed
    // configuration and is valid only as long as that is.
    for (ZmJsonThing* item : entries->m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindDict) continue;
        auto* entry = static_cast<ZmJsonDict*>(item);
        if (memberText(entry, "title") == title) return entry;
    }
    return nullptr;
}

// Tells in advance whether ZmMenuCommandLine would produce anything: one text element is enough,
// even an empty one, which is written as a pair of quotes.
bool holdsText(const ZmJsonList* list)
{
    for (ZmJsonThing* item : list->m_list)
        if (item != nullptr && item->m_kind == kZmJsonKindString) return true;
    return false;
}

}  // namespace

// Traced example: the elements echo and a"b give "echo" "a"\""b". The second closes its quoted run
// after a, writes the escaped quote outside quotes, and opens a new run for b.
std::string ZmMenuCommandLine(const ZmJsonList& exec)
{
    std::string line;
    for (ZmJsonThing* item : exec.m_list) {
        if (item == nullptr || item->m_kind != kZmJsonKindString) continue;
        // Tests the line rather than an index, so skipped elements leave no stray blank. Each
        // written element adds at least its two quotes, so the line is non-empty from the first
        // one on.
        if (!line.empty()) line += ' ';
        line += '"';
        for (char c : static_cast<ZmJsonString*>(item)->m_text) {
            if (c == '"' || c == '\\') {
                // Closes the quoted run and starts the escape; the character and a reopening quote
                // follow. The backslash needs this as much as the quote does.
                line += "\"\\";
                line += c;
                line += '"';
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

// Both pointers are dereferenced here and kept as references, so neither may be null.
ZmSiteExecMenu::ZmSiteExecMenu(const char* name, int threads, VrdEventMaster* engine,
                               VrdShipper* xmuReply)
    : VrdHandler(name, threads), eventMaster(*engine), shipper(*xmuReply)
{
}

void ZmSiteExecMenu::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    const char* login = request->GetLogin();
    // Tested first because the log line and the crew test in handleMenuAction need a real login.
    if (login == nullptr) {
        zmLog(kZmLogNotice, "missing login for menu exec from %s",
              request->peerAddrText.c_str());
        replyRefusal(request, kZmMenuNoLoginReply, 424);
        delete request;
        return;
    }
    std::string id;
    // A missing "id" and an empty one get the same reply.
    if (request->DictFind("id", &id) == nullptr || id.empty()) {
        zmLog(kZmLogNotice, "missing menu exec identifier from %s",
              request->peerAddrText.c_str());
        replyRefusal(request, kZmMenuNoIdReply, 400);
        delete request;
        return;
    }
    // Splits at the first colon, so a title may hold colons itself: "tools:a:b" is type "tools"
    // and title "a:b".
    const size_t colon = id.find(':');
    // A colon at index 62 is accepted and one at 63 refused, so a type has at most 62 characters.
    // The title's length is not limited here.
    if (colon == std::string::npos || colon >= kZmMenuTypeSpan) {
        zmLog(kZmLogNotice, "malformed menu exec identifier from %s: %s",
              request->peerAddrText.c_str(), zmLogSafeText(id).c_str());
        replyRefusal(request, kZmMenuMalformedIdReply, 400);
        delete request;
        return;
    }
    const std::string type = id.substr(0, colon);
    // On true the request already belongs to the shipper and may be gone, so it must not be
    // touched here; on false it has been answered and is freed.
    if (!handleMenuAction(login, type.c_str(), id.substr(colon + 1), request)) delete request;
}

bool ZmSiteExecMenu::handleMenuAction(const char* login, const char* type,
                                      const std::string& title, VrdRequest* request)
{
    // For the log only; the lookup and the reply use the title as sent.
    const std::string safeTitle = zmLogSafeText(title);
    zmLog(kZmLogDebug, "menu handler request from %s: %s, '%s'", zmLogSafeText(login).c_str(),
          zmLogSafeText(type).c_str(), safeTitle.c_str());

    std::string text;
    ZmJsonDict* parsed = nullptr;
    VrdConfiger* configer = eventMaster.GetConfiger();
    const int rc = configer != nullptr
                       ? configer->ResolveConfigFile(kMenusConfig, text, &parsed, true)
                       : -1;
    // Takes ownership before rc is looked at, so a tree handed back along with an error is freed
    // too.
    std::unique_ptr<ZmJsonDict> config(parsed);
    // Success without a dictionary is treated as a failure as well, because everything below
    // dereferences config.
    if (rc != 0 || !config) {
        // Nothing has filled text in this case, so the reply gets its own wording; otherwise text
        // is what ResolveConfigFile left there.
        if (configer == nullptr) text = "no configuration handler";
        zmLog(kZmLogNotice, "loading menus.config failed: %s", zmLogSafeText(text).c_str());
        replyPlain(request, text);
        return false;
    }

    // The type is used directly as a key of the dictionary. The pointers found from here on lead
    // into config, which is freed on return.
    ZmJsonList* entries = memberList(config.get(), type);
    if (entries == nullptr) {
        zmLog(kZmLogNotice, "menu type '%s' not found", zmLogSafeText(type).c_str());
        replyPlain(request, kZmMenuUnknownTypeText);
        return false;
    }
    ZmJsonDict* entry = findEntry(entries, title);
    if (entry == nullptr) {
        zmLog(kZmLogInfo, "menu title '%s' not found", safeTitle.c_str());
        replyPlain(request, kZmMenuUnknownTitleText);
        return false;
    }

    const ZmJsonList* crews = memberList(entry, "crews");
    if (crews != nullptr && !crews->m_list.empty()) {
        VrdUsers* users = eventMaster.GetUsers();
        // Without a users registry membership can't be checked, so an entry that names crews is
        // denied.
        if (users == nullptr || !users->CheckMenuCrews(*crews, login)) {
            zmLog(kZmLogNotice, "menu '%s' denied %s by crews", safeTitle.c_str(),
                  zmLogSafeText(login).c_str());
            replyPlain(request, kZmMenuDeniedText);
            return false;
        }
    }

    const ZmJsonList* exec = memberList(entry, "exec");
    // Refuses a list without any text element, which would otherwise queue an empty command line.
    if (exec == nullptr || !holdsText(exec)) {
        zmLog(kZmLogInfo, "no 'exec' action for menu title '%s'", safeTitle.c_str());
        replyPlain(request, "no 'exec' action for menu title '" + title + "'\n");
        return false;
    }

    // Builds a separate string, so the request no longer depends on config, which is freed on
    // return while the request lives on.
    request->payload = ZmMenuCommandLine(*exec);
    request->type = VrdRequest::VrdReqMenuExec;
    // Must come last: once queued, the request may be handled by another thread, so payload and
    // type have to be set before.
    shipper.QueueRequest(request, true);
    return true;
}
