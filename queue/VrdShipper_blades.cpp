// VrdShipper: the blade-side actions of "asyncAction": waking an idle blade, passing a nimby
// change on to a blade, sweeping a job's commands off the blades that run them, and pairing
// the two halves of the periodic command validation. The first three call the blades'
// control interface over HTTP; commands that a blade does not take back, or that no blade
// lists, are reported to the assigner as ended with exit code -222.
//
// Owner and requester texts reach here already URL-encoded by the queue editor (sweep heads
// and long-command lists), so they are copied into report queries unchanged.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "queue/VrdShipper.h"

namespace {

constexpr char kWakePath[] = "/blade/ctrl?wake=1";
constexpr char kNimbyPath[] = "/blade/ctrl?nimby=";
constexpr char kSweepPath[] = "/blade/jdelete?";
constexpr char kLostReport[] = "q=exitcode&rc=-222&";
constexpr char kNimbyDenied[] = "request denied by profile ";
constexpr char kNimbyFetchFailed[] = ", http to blade failed";
constexpr char kNoSweepEnv[] = "ZEMBREL_NO_SWEEP";
constexpr size_t kNimbyPayloadMax = 1023;
constexpr size_t kSweepItemMax = 128;
constexpr int kNimbyRefused = 44;

// One blade's part of a sweep: "cid.rev" items, and the same items without revisions.
struct zmTmpCidList {
    std::string cidsRevs;
    std::string cids;
};

void appendListItem(std::string& list, const std::string& item)
{
    if (!list.empty()) list += ',';
    list += item;
}

// Sweeping is off while ZEMBREL_NO_SWEEP is set to anything but "0"; read at every sweep so
// that a site can switch it without a restart of the whole farm's work.
bool sweepingOff()
{
    const char* value = getenv(kNoSweepEnv);
    return value != nullptr && strcmp(value, "0") != 0;
}

// Files one sweep item ("cid.rev,host:port") under its blade; malformed items are skipped.
void addSweepItem(const std::string& item, std::map<std::string, zmTmpCidList>& blades)
{
    if (item.size() >= kSweepItemMax) return;
    const size_t comma = item.find(',');
    if (comma == std::string::npos) return;
    const std::string cmd = item.substr(0, comma);
    size_t end = comma + 1;
    while (end < item.size() && !isspace(static_cast<unsigned char>(item[end]))) ++end;
    const std::string address = item.substr(comma + 1, end - comma - 1);
    if (cmd.empty() || address.empty() || !isdigit(static_cast<unsigned char>(cmd[0])) ||
        strtol(cmd.c_str(), nullptr, 10) <= 0)
        return;
    zmTmpCidList& list = blades[address];
    appendListItem(list.cidsRevs, cmd);
    appendListItem(list.cids, cmd.substr(0, cmd.find('.')));
}

// The reply text as one log line: a final line end dropped.
void trimLineEnd(std::string& text)
{
    if (text.size() <= 2) return;
    if (text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

}  // namespace

void VrdShipper::queueExitReport(const std::string& query)
{
    if (master == nullptr) return;
    master->FwdRequestToAssigner(new VrdRequest("/task", query.c_str(), 0.0, master), true);
}

void VrdShipper::handleWakeUDI(VrdRequest* request)
{
    const std::string& address = request->payload;
    zmLog(kZmLogTrace, "sending UDIwake: %s", zmLogSafeText(address).c_str());
    std::string reply;
    const int rc = zmHttpFetchURL(address.c_str(), 0, kWakePath, reply);
    if (rc != 0)
        zmLog(kZmLogDebug, "UDIwake %s, %s rc=%d", zmLogSafeText(address).c_str(),
              zmLogSafeText(reply).c_str(), rc);
}

void VrdShipper::handleNimbyProxy(VrdRequest* request)
{
    // "profile/host:port", resolved by the blade registry.
    const std::string target = request->payload.substr(0, kNimbyPayloadMax);
    const size_t slash = target.rfind('/');
    const std::string profile = slash == std::string::npos ? std::string() : target.substr(0, slash);
    const std::string address = slash == std::string::npos ? target : target.substr(slash + 1);
    const char* nimby = request->DictFind("nimby", "");
    const char* login = request->GetLogin();

    std::string path = kNimbyPath;
    zmEncodeURL(nimby, path);
    path += "&pv=";
    int rc = kNimbyRefused;
    std::string message = kNimbyDenied;
    const bool allowed =
        master != nullptr && master->CheckOneProfileNimbyAccess(profile.c_str(), login, &path);
    if (allowed) {
        std::string reply;
        const int fetched = zmHttpFetchURL(address.c_str(), 0, path.c_str(), reply);
        rc = fetched == 0 ? 0 : 1;
        message = fetched == 0 ? "ok" : reply + kNimbyFetchFailed;
    }
    zmLog(kZmLogInfo, "nimby=%s to %s (%s), rc=%d %s, reqd by %s@%s", zmLogSafeText(nimby).c_str(),
          zmLogSafeText(address).c_str(), zmLogSafeText(profile).c_str(), rc,
          zmLogSafeText(message).c_str(), login != nullptr ? login : "unknown",
          request->peerAddrText.c_str());
    if (!allowed) message += profile;

    std::string body = "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"";
    zmAppendJsonEscaped(body, message);
    body += "\"}";
    request->Reply(body.data(), body.size(), kZmHttpJson);
}

void VrdShipper::handleJobSweep(VrdRequest* request)
{
    const std::string& directive = request->requestText;
    const size_t first = directive.find('/');
    if (first == std::string::npos) {
        zmLog(kZmLogDebug, "invalid job sweep directive\n");
        return;
    }
    const std::string head = directive.substr(0, first);
    std::map<std::string, zmTmpCidList> blades;
    for (size_t at = first + 1; at <= directive.size();) {
        size_t next = directive.find('/', at);
        if (next == std::string::npos) next = directive.size();
        addSweepItem(directive.substr(at, next - at), blades);
        at = next + 1;
    }

    const bool off = sweepingOff();
    for (const auto& [address, list] : blades) {
        const std::string path =
            kSweepPath + head + "&cids=" + list.cidsRevs + "&cid=" + list.cids;
        std::string text;
        int rc = 1;
        if (off) {
            text = "no-sweep mode, skip " + address;
        } else {
            zmLog(kZmLogTrace, "sweeping %s %s\n", address.c_str(), path.c_str());
            rc = zmHttpFetchURL(address.c_str(), 0, path.c_str(), text);
            if (rc == 404) text = "active cmd sweep failed (404), " + address;
        }
        if (!text.empty()) {
            trimLineEnd(text);
            zmLog(rc == 0 ? kZmLogDebug : kZmLogInfo, "%s", zmLogSafeText(text).c_str());
        }
        // A blade that took the sweep reports the exits itself.
        if (rc != 0) queueExitReport(kLostReport + head + "&cid=" + list.cidsRevs);
    }
}

void VrdShipper::handleCmdValidateResolve(VrdRequest* request)
{
    const int key = int(request->number);
    VrdRequest* partner = nullptr;
    {
        JxScopedLock hold(pairingLock);
        auto found = pairingMap.find(key);
        if (found == pairingMap.end()) {
            pairingMap[key] = request;
            return;
        }
        partner = found->second;
        pairingMap.erase(found);
    }
    const bool mine = (request->flags & kVrdReqJobQueueHalf) != 0;
    const std::string& j = mine ? request->payload : partner->payload;
    const std::string& b = mine ? partner->payload : request->payload;
    if (!j.empty()) {
        zmLog(kZmLogTrace, "validating long cmds via heartbeats\n");
        zmLog(kZmLogTrace, "  j: %s\n", zmLogSafeText(j).c_str());
        zmLog(kZmLogTrace, "  b: %s\n", zmLogSafeText(b).c_str());
    }
    // Records "|owner,jid,cid.rev,...": each command no blade lists is reported lost.
    for (size_t at = j.find('|'); at != std::string::npos;) {
        const size_t end = j.find('|', at + 1);
        const std::string record =
            j.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        const size_t ownerEnd = record.find(',');
        if (ownerEnd == std::string::npos) continue;
        const size_t jidEnd = record.find(',', ownerEnd + 1);
        const std::string jid = record.substr(ownerEnd + 1, jidEnd == std::string::npos
                                                                ? std::string::npos
                                                                : jidEnd - ownerEnd - 1);
        std::string lost;
        for (size_t item = jidEnd; item != std::string::npos; item = record.find(',', item + 1)) {
            size_t stop = item + 1;
            while (stop < record.size() &&
                   (isdigit(static_cast<unsigned char>(record[stop])) || record[stop] == '.'))
                ++stop;
            const std::string cmd = record.substr(item + 1, stop - item - 1);
            if (cmd.empty()) continue;
            if (b.find("," + jid + ":" + cmd + ",") != std::string::npos) continue;
            const size_t dot = cmd.find('.');
            if (dot != std::string::npos &&
                b.find("," + jid + ":" + cmd.substr(0, dot) + ",") != std::string::npos)
                continue;
            appendListItem(lost, cmd);
        }
        if (!lost.empty())
            queueExitReport(kLostReport + std::string("owner=") + record.substr(0, ownerEnd) +
                            "&jid=" + jid + "&cid=" + lost);
    }
    delete partner;
    delete request;
}
