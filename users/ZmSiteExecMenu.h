// The site menus handler "xmuQueue" ("/menu"): a dashboard names a menu entry of
// "menus.config" by "id=type:title"; the handler checks the caller's crews against the entry
// and hands its command line to the "xmuReply" shipper, which runs it in the site
// configuration directory and streams its output to the client.
//
// "menus.config" is a dictionary from menu type to a list of entries, each a dictionary with
// "title" (text), "crews" (texts; missing or empty: every logged-in user) and "exec" (the
// program and its arguments, texts). It is read anew for every request, so edits take effect
// at once.
//
// One instance, built by the engine object on the main thread after the "xmuReply" shipper,
// and never destroyed while the engine runs. One worker runs HandleRequest; the handler keeps
// no state between requests and takes no lock of its own: the crew test takes the users
// registry's crews lock, the queueing the shipper's inbox lock, one after the other.
#pragma once

#include <string>

#include "engine/VrdHandler.h"

class VrdEventMaster;
class VrdRequest;
class VrdShipper;
class ZmJsonList;

// The replies of a refused menu request.
extern const char kZmMenuNoLoginReply[];      // 424
extern const char kZmMenuNoIdReply[];         // 400
extern const char kZmMenuMalformedIdReply[];  // 400
// The 200 texts of an action that cannot run.
extern const char kZmMenuUnknownTypeText[];
extern const char kZmMenuUnknownTitleText[];
extern const char kZmMenuDeniedText[];
// The menu type must end within this many leading characters of the identifier.
constexpr size_t kZmMenuTypeSpan = 63;

// The command line of an "exec" list: each text element in double quotes, joined by one
// blank; non-text elements are skipped. A `"` or `\` is written backslash-escaped between
// two quoted runs (the runner's tokenizer takes quoted text literally and honours the escape
// only outside quotes), so that each element comes back from the runner's split byte for
// byte. The split drops empty words, so an empty element gives no argument.
std::string ZmMenuCommandLine(const ZmJsonList& exec);

class ZmSiteExecMenu : public VrdHandler {
public:
    // Starts `threads` workers; engine and xmuReply must outlive the handler.
    ZmSiteExecMenu(const char* name, int threads, VrdEventMaster* engine, VrdShipper* xmuReply);
    ~ZmSiteExecMenu() override = default;

    // Checks the login and the "id" (replying 424 or 400), then runs handleMenuAction; frees
    // the request unless it was queued to the shipper.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // Finds the entry `title` of the menu type in "menus.config" and, when the crews admit
    // login, makes the request a VrdReqMenuExec whose payload is the entry's command line and
    // queues it at the back of the shipper: true, the request then belongs to the shipper.
    // Otherwise answers with status 200 and a plain text saying why and returns false.
    bool handleMenuAction(const char* login, const char* type, const std::string& title,
                          VrdRequest* request);

private:
    VrdEventMaster& eventMaster;
    VrdShipper& shipper;
};
