// VrdShipper: the start-up job scan. Once per engine start, on an "asyncAction" worker, the
// ids of the jobs left unfinished are read on the "bootstrap" session and one load per job
// is queued to the queue editor in job-id order, then the request that closes the scan and
// lets the assigner hand out work.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"
#include "queue/VrdShipper.h"

namespace {

constexpr char kEnumerationSql[] =
    "SELECT jid FROM ONLY job WHERE deletetime IS NULL AND (numactive > 0 OR numready > 0) "
    "ORDER BY jid";
// Pauses between enumeration attempts: doubled after each failure up to the cap.
constexpr int kFirstRetrySeconds = 1;
constexpr int kMaxRetrySeconds = 15;
// How often a pause looks whether the engine is stopping.
constexpr useconds_t kStopCheckMicros = 100000;

bool engineStopping()
{
    return g_exitReason.load() != nullptr || !VrdHandler::s_AppRunning.load();
}

// Sleeps for the given seconds; false as soon as the engine stops.
bool pauseUnlessStopping(int seconds)
{
    for (long waited = 0; waited < seconds * 1000000L; waited += kStopCheckMicros) {
        if (engineStopping()) return false;
        usleep(kStopCheckMicros);
    }
    return !engineStopping();
}

}  // namespace

void VrdShipper::handleLoadOldJobsFromDB(VrdRequest* /*request*/)
{
    if (master == nullptr) return;
    ZmDatabase* session = master->GetNamedSession("bootstrap");
    if (session == nullptr) {
        zmLog(kZmLogSevere, "job checkpoint enumeration failed: no bootstrap session");
        return;
    }
    const double start = ZmGetTimeValAsDoubleSecs(nullptr);

    // Opening dispatch without the old jobs would refuse their blades' exit reports and
    // lose them: the enumeration is tried again until it succeeds or the engine stops.
    std::string answer;
    for (int pause = kFirstRetrySeconds;; pause = std::min(pause * 2, kMaxRetrySeconds)) {
        if (session->DBFetchText("chkptreload", kEnumerationSql, answer, " ", " ") == 0) break;
        zmLog(kZmLogSevere, "job checkpoint enumeration failed: %s (again in %d s)",
              answer.c_str(), pause);
        if (!pauseUnlessStopping(pause)) {
            zmLog(kZmLogNotice, "job checkpoint enumeration given up: engine stopping");
            return;
        }
    }
    zmLog(kZmLogTrace, "restore jid checkpoints: %s", answer.empty() ? "(none)" : answer.c_str());

    long count = 0;
    const char* cursor = answer.c_str();
    for (;;) {
        const char* digits = cursor;
        while (isspace(static_cast<unsigned char>(*digits))) ++digits;
        const char* end = digits;
        while (isdigit(static_cast<unsigned char>(*end))) ++end;
        if (end == digits || strtoull(digits, nullptr, 10) == 0) break;
        ++count;
        const std::string query =
            "q=load&ldtype=c&jid=" + std::string(digits, size_t(end - digits));
        master->FwdRequestToQManager(new VrdRequest("/queue", query.c_str(), 0, nullptr));
        cursor = end;
    }
    while (isspace(static_cast<unsigned char>(*cursor))) ++cursor;
    if (*cursor != '\0') zmLog(kZmLogNotice, "incomplete job checkpoint enumeration");

    const double end = ZmGetTimeValAsDoubleSecs(nullptr);
    zmLog(kZmLogInfo, "job queue rescan:  nvis=%ld (%.3lfs)", count, end - start);
    char query[128];
    snprintf(query, sizeof query, "q=startupLoadComplete&&nviz=%ld&t=%.6lf", count, end);
    master->FwdRequestToQManager(new VrdRequest("/queue", query, end, nullptr));
}
