// VrdBladeCatalog: the request switch, registration, the "/btrack" answers, delisting, the
// address resolution of wakes and nimby changes, the validation half and the snapshots.
#include "dispatch/VrdBladeCatalog.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"

namespace {

constexpr char kPulseOk[] = "{\"rc\": 0}";
constexpr char kUnknownQuery[] = "{\"rc\": 9, \"msg\": \"unknown BladeInfo request\"}";
constexpr char kNoSuchBlade[] = " - no such blade registered";
constexpr char kZembrelPrefix[] = "/Zembrel/";

// The "q" entry wins over "0", and a leading "/Zembrel/" is cut, so "/Zembrel/bpulse" and "bpulse"
// name the same operation. With neither entry the text is empty, matches no operation, and ends in
// the unknown-query reply.
std::string operationOf(VrdRequest* request)
{
    const char* op = request->DictFind("q", static_cast<const char*>(nullptr));
    if (op == nullptr) op = request->DictFind("0", static_cast<const char*>(nullptr));
    std::string text = op != nullptr ? op : "";
    if (text.rfind(kZembrelPrefix, 0) == 0) text.erase(0, sizeof kZembrelPrefix - 1);
    return text;
}

}  // namespace

// Publishes a snapshot of the still empty registry, so readers have an object before the first
// blade reports. The registry lock is released before the snapshot lock is taken; the two are not
// nested here or in the later snapshot swap.
VrdBladeCatalog::VrdBladeCatalog(const char* name, ZmDatabase* session, VrdEventMaster* master)
    : VrdHandler(name, 1), session(session), master(master)
{
    VrdBladeMapSnapshot* first = nullptr;
    {
        JxScopedLock hold(registryLock);
        first = new VrdBladeMapSnapshot(registry, 0.0);
    }
    {
        JxScopedLock pointer(snapshotLock);
        currentSnapshot = first;
    }
    if (master != nullptr) snapshotInterval = master->GetBladeSnapshotInterval();
}

VrdBladeCatalog::~VrdBladeCatalog()
{
    VrdBladeMapSnapshot* last = nullptr;
    {
        JxScopedLock pointer(snapshotLock);
        last = currentSnapshot;
        currentSnapshot = nullptr;
    }
    // Gives up only the catalog's own reference; a reader that still holds one keeps the snapshot
    // alive and has to delete it.
    if (last != nullptr && last->DecRef() == 0) delete last;
    JxScopedLock hold(registryLock);
    registry.clear();
}

// Builds the "name/address" key without a port. Wakes, nimby changes and delist ids must carry
// this exact form to find a record.
std::string VrdBladeCatalog::RegistryKey(VrdRequest* request)
{
    return request->GetPeerName() + "/" + request->peerAddrText;
}

// Takes ownership of the request: each branch either hands it on or deletes it, so nothing may
// touch it after the branch's call. The typed internal requests are sorted out first, before the
// operation text is looked at.
void VrdBladeCatalog::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    const double now = ZmGetTimeValAsDoubleSecs(nullptr);
    const long nowSec = long(now);
    if (request->type == VrdRequest::VrdReqWakeUDI ||
        request->type == VrdRequest::VrdReqNimbyProxy) {
        // On success the payload has become the address to contact; on failure it has become the
        // error text, which the reply below sends as it is.
        if (resolveBladeAddress(request)) {
            toAsyncShipper(request);
            return;
        }
        // Plain text; an internal wake has nobody to tell.
        request->Reply(request->payload.data(), request->payload.size(), 400);
        delete request;
        return;
    }
    if (request->type == VrdRequest::VrdReqCmdValidate) {
        collectActiveCmds(request,
                          master != nullptr ? master->GetActiveTaskValidationTimer() : 900);
        toAsyncShipper(request);
        return;
    }
    const std::string op = operationOf(request);
    if (op == "bcount") {
        replyBladeCount(request, nowSec);
        return;
    }
    if (op == "bnames") {
        replyBladeNames(request, nowSec);
        return;
    }
    // An internal request never given a peer names no blade.
    if (request->peerAddr != 0 &&
        (op == "bpulse" || op == "restore" || op == "nextcmd" || op == "exitcode" ||
         op == "cfg")) {
        registerAndAnswer(request, op, now);
        return;
    }
    if (op == "delist") {
        delistBlade(request, now);
        return;
    }
    request->Reply(kUnknownQuery, sizeof kUnknownQuery - 1, 400);
    delete request;
}

void VrdBladeCatalog::UpdateBladeCatalog(VrdRequest* request, long now, bool force,
                                         bool restoring)
{
    const std::string key = RegistryKey(request);
    const char* note = request->DictFind("note", static_cast<const char*>(nullptr));
    JxScopedLock hold(registryLock);
    // operator[] adds an empty slot for an unknown key, so a null pointer here means a new blade.
    // Holding a reference to the slot lets a restarting blade's record be replaced in place.
    std::unique_ptr<VrdBladeInfo>& record = registry[key];
    bool replaced = false;
    if (record == nullptr) {
        record = std::make_unique<VrdBladeInfo>();
    } else if (note != nullptr && strcmp(note, "starting") == 0) {
        // A blade that restarts drops its old commands and figures.
        record = std::make_unique<VrdBladeInfo>();
        replaced = true;
    }
    // A record whose t is still 0 has its update forced even when the caller did not ask for it; a
    // restore is exempt and keeps the caller's choice.
    if (record->t == 0 && !restoring) {
        zmLog(kZmLogDebug, "blade register:  %s", key.c_str());
        force = true;
    }
    record->UpdateInfo(request, now, session, replaced, force);
}

// Records the blade first and then refreshes the snapshot, which the interval may skip. Only
// "bpulse" goes on to an answer; the other operations just update the record and end here without
// a reply.
void VrdBladeCatalog::registerAndAnswer(VrdRequest* request, const std::string& op, double now)
{
    UpdateBladeCatalog(request, long(now), false, op == "restore");
    generateNewCatalogSnapshot(now, false);
    if (op != "bpulse") {
        delete request;
        return;
    }
    // Checked with the registry lock released: the check takes the job-set lock.
    if (request->ValidateBladeConfig(nullptr) == nullptr) {
        // The request itself is turned into the refusal and passed to the shipper, which then owns
        // it; without a master it is dropped unanswered.
        request->type = VrdRequest::VrdReqDispatchRefusal;
        if (master != nullptr) {
            master->FwdRequestToShipper(request, true);
        } else {
            delete request;
        }
        return;
    }
    // A negative socket means no connection is waiting, so the record update was all there was to
    // do.
    if (request->sock < 0) {
        delete request;
        return;
    }
    std::string body = kPulseOk;
    reqReplyShipJSON(request, body);
}

// Moves the text into the request, leaving the caller's string empty, and gives the request away.
// Without a master the reply is sent directly and the request deleted here.
void VrdBladeCatalog::reqReplyShipJSON(VrdRequest* request, std::string& json)
{
    request->payload = std::move(json);
    json.clear();
    request->type = VrdRequest::VrdReqReply;
    request->number = 0;
    if (master != nullptr) {
        master->FwdRequestToShipper(request, true);
        return;
    }
    request->Reply(request->payload.data(), request->payload.size(), kZmHttpJson);
    delete request;
}

void VrdBladeCatalog::replyBladeCount(VrdRequest* request, long nowSec)
{
    size_t count = 0;
    {
        JxScopedLock hold(registryLock);
        count = registry.size();
    }
    char body[128];
    const int n = snprintf(body, sizeof body, "{\n \"timestamp\": %lld,\n \"bladecount\": %d\n}\n",
                           static_cast<long long>(nowSec), int(count));
    request->Reply(body, size_t(n), kZmHttpJson);
    delete request;
}

void VrdBladeCatalog::replyBladeNames(VrdRequest* request, long nowSec)
{
    char head[96];
    snprintf(head, sizeof head, "{\n\"timestamp\": %lld,\n\"bladenames\": [\n",
             static_cast<long long>(nowSec));
    std::string body = head;
    {
        JxScopedLock hold(registryLock);
        bool first = true;
        for (const auto& entry : registry) {
            // The address after the last "/" never holds one; a name may.
            const size_t slash = entry.first.rfind('/');
            if (slash == std::string::npos) continue;
            body += first ? " \"" : ",\n \"";
            zmAppendSimpleEscapedString(body, entry.first.data(), slash, '"', false);
            body += '"';
            first = false;
        }
        if (!registry.empty()) body += '\n';
    }
    body += "]\n}\n";
    reqReplyShipJSON(request, body);
}

bool VrdBladeCatalog::resolveBladeAddress(VrdRequest* request)
{
    const bool nimby = request->type == VrdRequest::VrdReqNimbyProxy;
    if (nimby) {
        if (const char* b = request->DictFind("b", static_cast<const char*>(nullptr))) {
            request->payload = b;
            const size_t colon = request->payload.find(':');
            if (colon != std::string::npos) request->payload.resize(colon);
        }
    }
    const size_t slash = request->payload.find('/');
    bool found = false;
    std::string profile;
    int port = 0;
    if (slash != std::string::npos) {
        // Profile and port are copied while the lock is held, because the record may be replaced
        // or erased once it is released.
        JxScopedLock hold(registryLock);
        auto it = registry.find(request->payload);
        if (it != registry.end()) {
            found = true;
            profile = it->second->profile;
            port = it->second->lp;
        }
    }
    if (!found) {
        request->payload += kNoSuchBlade;
        return false;
    }
    if (nimby)
        request->payload.replace(0, slash, profile);
    else
        request->payload.erase(0, slash + 1);
    char text[24];
    snprintf(text, sizeof text, ":%d", port);
    request->payload += text;
    return true;
}

void VrdBladeCatalog::collectActiveCmds(VrdRequest* request, long timer)
{
    // Blades last heard at or before the cutoff are left out: with handling time 10000 and timer
    // 900, t 9100 is skipped and 9101 counts.
    const long cutoff = long(request->handlingTime) - timer;
    std::string text;
    {
        JxScopedLock hold(registryLock);
        for (const auto& entry : registry) {
            const VrdBladeInfo& blade = *entry.second;
            if (blade.t <= cutoff || blade.acids.empty()) continue;
            // Commas end up on both sides of each list: "11,12" and "15" give ",11,12,15,". With
            // no active commands the payload stays empty, without a lone comma.
            text += ',';
            text += blade.acids;
        }
    }
    if (!text.empty()) text += ',';
    request->payload = std::move(text);
}

void VrdBladeCatalog::toAsyncShipper(VrdRequest* request)
{
    if (master == nullptr) {
        delete request;
        return;
    }
    master->FwdRequestToAsyncShipper(request);
}

// Clears the blade in the database and in the registry independently, then replies and logs one
// outcome. A refused access check leaves its own code, and any reply text it supplied is sent
// instead of the generic body with rc 41.
void VrdBladeCatalog::delistBlade(VrdRequest* request, double now)
{
    int code = 400;
    std::string outcome;
    std::string reply;
    std::string id;
    request->DictFind("id", &id);
    if (id.empty()) {
        outcome = "delist id not provided";
    } else if ((code = request->CheckAccessAtLevel(ZmAccessAdmin, "blade delist", &reply)) !=
               200) {
        outcome = "denied";
    } else {
        code = 400;
        // Not attempted (no name before the "/"): no result to show.
        std::string dbrc = "null";
        std::vector<char> name(512), rest(128);
        if (sscanf(id.c_str(), "%511[^/]/%127s", name.data(), rest.data()) == 2) {
            int rc = -1;
            if (session != nullptr) {
                std::string sql = "SELECT ZembrelBladeClear(";
                session->AppendDBQuotedString(sql, name.data(), strlen(name.data()), false);
                sql += ")";
                rc = session->DBUpdate("bdelist", sql.c_str());
            }
            dbrc = std::to_string(rc);
        }
        bool removed = false;
        {
            JxScopedLock hold(registryLock);
            removed = registry.erase(id) != 0;
        }
        // A blade missing from the registry is answered 404 even when the database call returned
        // 0; only the outcome text tells the two cases apart.
        if (!removed) {
            outcome = dbrc == "0" ? "(db only)" : "tracking id not found";
            code = 404;
        } else {
            reply = "{\"rc\": 0, \"msg\": \"OK\", \"dbrc\": " + dbrc + "}";
            code = kZmHttpJson;
            outcome = "succeeded";
            // Forced, so the blade disappears from the snapshot at once instead of after the
            // interval. It must run after the registry lock is released, since it takes that lock
            // itself.
            generateNewCatalogSnapshot(now, true);
        }
    }
    if (reply.empty()) {
        reply = "{\"rc\": 41, \"msg\": \"";
        zmAppendSimpleEscapedString(reply, outcome.c_str(), 0, '"', false);
        reply += "\"}";
    }
    request->Reply(reply.data(), reply.size(), ZmHttpCode(code));
    const char* login = request->GetLogin();
    zmLog(kZmLogInfo, "delist prior blade info: %s by %s@%s %s", zmLogSafeText(id).c_str(),
          login != nullptr ? login : "", request->GetPeerName().c_str(), outcome.c_str());
    delete request;
}

// Copies the registry before taking the snapshot lock, so readers wait only for the pointer swap.
// With an interval of 5 and the last snapshot at 100, a call at 104 returns early and one at 105
// builds, unless force is set.
void VrdBladeCatalog::generateNewCatalogSnapshot(double now, bool force)
{
    {
        JxScopedLock pointer(snapshotLock);
        if (!force && now - lastSnapshotTime < snapshotInterval) return;
    }
    VrdBladeMapSnapshot* fresh = nullptr;
    {
        JxScopedLock hold(registryLock);
        fresh = new VrdBladeMapSnapshot(registry, now);
    }
    VrdBladeMapSnapshot* old = nullptr;
    {
        JxScopedLock pointer(snapshotLock);
        old = currentSnapshot;
        currentSnapshot = fresh;
        lastSnapshotTime = now;
    }
    // The old snapshot is freed here only if no reader still holds it; otherwise the last holder
    // frees it.
    if (old != nullptr && old->DecRef() == 0) delete old;
}

// The reference is added under the lock that guards the swap; otherwise a swap could free the
// snapshot between reading the pointer and counting the reader. The caller must give the reference
// back with DecRef and delete the snapshot when that returns 0.
VrdBladeMapSnapshot* VrdBladeCatalog::GetCurrentCatalogSnapshot()
{
    JxScopedLock pointer(snapshotLock);
    if (currentSnapshot != nullptr) currentSnapshot->IncRef();
    return currentSnapshot;
}
