// MonLister: status bulletins ("q=bulletin"), from the UDP status antenna or over HTTP.
//
// A bulletin is outside input: any host can send a datagram, and its text reaches every
// dashboard and the task rows. So the sender must be this host, a registered blade or (over
// HTTP) a wrangler or administrator; the job must be loaded and the task one of its slots, so
// that no progress or summary is kept for ids the queue does not hold; and the text that is
// journaled is written again from the scanned fields rather than passed on as sent.
#include "users/MonLister.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/VrdBladeMapSnapshot.h"
#include "dispatch/VrdLoadedJobTable.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"

namespace {

constexpr double kDropReportSeconds = 60.0;
// Waiting bulletins (about 10 kB each) past which a drained inbox gives its memory back.
constexpr unsigned long kBurstBacklog = 1000;
// Time figures beyond this are not times (about 31,000 years in seconds): written as 0.
constexpr double kLargestTimeFigure = 1e12;

constexpr ZmUrlAccessMode kOperatorsOnly =
    static_cast<ZmUrlAccessMode>(ZmAccessWrangler | ZmAccessAdmin);

double bulletinTime(const VrdRequest* request)
{
    if (request->handlingTime > 0.0) return request->handlingTime;
    if (request->creationTime > 0.0) return request->creationTime;
    return static_cast<double>(time(nullptr));
}

bool allDigits(const char* text)
{
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

double saneTimeFigure(double value)
{
    return std::isfinite(value) && std::fabs(value) <= kLargestTimeFigure ? value : 0.0;
}

void appendInt(std::string& out, long long value)
{
    char figure[32];
    snprintf(figure, sizeof figure, ",%lld", value);
    out += figure;
}

void releaseSnapshot(VrdBladeMapSnapshot* snapshot)
{
    if (snapshot != nullptr && snapshot->DecRef() == 0) delete snapshot;
}

}  // namespace

MonLister::~MonLister()
{
    releaseSnapshot(bladeSnapshot);
}

bool MonLister::RebuildStatusText(const char* text, std::string* out, uint64_t* jid,
                                  long long* tid)
{
    // The same trim as a feed line's, so that a blank before the job id is not a fault.
    size_t from = 0, length = strlen(text);
    while (from < length && isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (length > from && isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    const std::string line(text + from, length - from);

    char jobId[64] = {0}, quoted[64] = {0}, blade[64] = {0};
    int taskId = 0, commandId = 0, flags = 0, number = 0;
    int total = 0, active = 0, done = 0, error = 0, cut = -1;
    double t1 = 0.0, t2 = 0.0;
    const int fields =
        sscanf(line.c_str(), "%63[^,],%d,%d,%63[^,],%d,%63[^,],%d,%d,%d,%d,%d%n, %lf,%lf",
               jobId, &taskId, &commandId, quoted, &flags, blade, &number, &total, &active,
               &done, &error, &cut, &t1, &t2);
    const char letter = quoted[0] != '\0' ? quoted[1] : '\0';
    if (fields < 4 || !allDigits(jobId) || letter < 'A' || letter > 'Z') return false;
    errno = 0;
    const unsigned long long id = strtoull(jobId, nullptr, 10);
    if (errno == ERANGE || id == 0) return false;

    char head[96];
    snprintf(head, sizeof head, "%llu,%d,%d,\"%c\"", id, taskId, commandId, letter);
    out->assign(head);
    if (fields >= 5) appendInt(*out, flags);
    if (fields >= 6) {
        // The blade as sent, with its own quotes taken off, as a JSON string.
        std::string name(blade);
        if (!name.empty() && name.front() == '"') name.erase(0, 1);
        if (!name.empty() && name.back() == '"') name.pop_back();
        *out += ",\"";
        zmAppendSimpleEscapedString(*out, name.data(), name.size(), '"', false);
        *out += '"';
    }
    const int counts[] = {number, total, active, done, error};
    for (int i = 0; i < 5 && fields >= 7 + i; ++i) appendInt(*out, counts[i]);
    if (fields >= 12 && cut >= 0) {
        char times[96];
        snprintf(times, sizeof times, ", %.3lf,%.3lf", saneTimeFigure(t1),
                 fields >= 13 ? saneTimeFigure(t2) : 0.0);
        *out += times;
    }
    if (jid != nullptr) *jid = id;
    if (tid != nullptr) *tid = taskId;
    return true;
}

bool MonLister::bulletinSenderAccepted(VrdRequest* request)
{
    if (request->peerAddr == htonl(INADDR_LOOPBACK)) return true;
    if (engine != nullptr) {
        VrdBladeMapSnapshot* current = engine->GetCurrentBladeCatalogSnapshot();
        if (current != nullptr && current == bladeSnapshot) {
            releaseSnapshot(current);  // the cached one keeps its own reference
        } else if (current != nullptr) {
            bladeAddresses.clear();
            for (const auto& entry : current->blades) {
                const size_t slash = entry.first.rfind('/');
                in_addr address{};
                if (slash != std::string::npos &&
                    inet_pton(AF_INET, entry.first.c_str() + slash + 1, &address) == 1)
                    bladeAddresses.push_back(address.s_addr);
            }
            std::sort(bladeAddresses.begin(), bladeAddresses.end());
            releaseSnapshot(bladeSnapshot);
            bladeSnapshot = current;
        }
        if (std::binary_search(bladeAddresses.begin(), bladeAddresses.end(), request->peerAddr))
            return true;
    }
    return request->sock >= 0 &&
           request->CheckAccessAtLevel(kOperatorsOnly, "bulletin", nullptr) == 200;
}

void MonLister::countBulletinDrop(bool unknownSender, double now)
{
    if (unknownSender) {
        bulletinDrops.unknownSender += 1;
    } else {
        bulletinDrops.notLoaded += 1;
    }
    if (now - lastDropReport < kDropReportSeconds) return;
    zmLog(kZmLogInfo,
          "status bulletins dropped: %llu from senders that are neither this host nor a "
          "blade, %llu for jobs or tasks not loaded",
          static_cast<unsigned long long>(bulletinDrops.unknownSender -
                                          bulletinDropsReported.unknownSender),
          static_cast<unsigned long long>(bulletinDrops.notLoaded -
                                          bulletinDropsReported.notLoaded));
    bulletinDropsReported = bulletinDrops;
    lastDropReport = now;
}

void MonLister::releaseBurstMemory()
{
    // The allocator keeps what a flood's requests freed (most of it in the antenna thread's
    // arena), so without this the engine would keep a flood's peak for good.
    const unsigned long waiting = InboxLength();
    burstPeak = std::max(burstPeak, waiting);
    if (waiting != 0 || burstPeak < kBurstBacklog) return;
    zmLog(kZmLogDebug, "monitor: inbox drained after %lu waiting requests, memory released",
          burstPeak);
    burstPeak = 0;
    malloc_trim(0);
}

int MonLister::handleUdpStatusBulletin(VrdRequest* request, const std::string& peer)
{
    const double now = bulletinTime(request);
    if (!bulletinSenderAccepted(request)) {
        countBulletinDrop(true, now);
        return 0;
    }
    const char* tstate = request->DictFind("tstate", static_cast<const char*>(nullptr));
    if (tstate == nullptr || *tstate == '\0') {
        zmLog(kZmLogNotice, "malformed bulletin, no status, from %s", peer.c_str());
        return 0;
    }
    std::string status;
    uint64_t jid = 0;
    long long tid = 0;
    if (!RebuildStatusText(tstate, &status, &jid, &tid)) {
        zmLog(kZmLogInfo, "unrecognized status bulletin format '%s' from %s",
              zmLogSafeText(tstate).c_str(), peer.c_str());
        return 0;
    }
    if (!VrdLoadedJobTable::Shared().HoldsTask(jid, tid)) {
        countBulletinDrop(false, now);
        return 0;
    }
    std::string owner;
    zmAppendSimpleEscapedString(owner, request->activityUser.data(),
                                request->activityUser.size(), '"', false);
    updateMailboxes('c', status.c_str(), status.size(), peer,
                    owner.empty() ? nullptr : owner.c_str(), request, nullptr);
    return 0;
}
