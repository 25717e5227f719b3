// VrdEventMaster: the "usher" routing of client requests, the forwarding operations and
// notices other handlers use, the option getters, the configuration reload, the database
// backend listing and the drain end.
#include "engine/VrdEventMaster.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmText.h"
#include "queue/VrdShipper.h"
#include "queue/VrdSpooler.h"
#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdBladeCatalog.h"
#include "queue/VrdQueueEditor.h"
#include "users/MonLister.h"
#include "users/VrdWqProxy.h"
#include "users/ZmSiteExecMenu.h"

namespace {

constexpr const char* kDrainedForExit = "zembrel drain complete";
constexpr const char* kUnknownRequest = "unknown request type: ";
constexpr const char* kUsher = "usher";
// The 501 page echoes at most this much of the request: a huge URL must not make a huge reply.
constexpr size_t kUnknownEchoBytes = 4096;
// Seconds a send of the usher thread may wait, only while "generalReply" cannot take over
// a reply the client reads slowly (before the handlers are built).
constexpr int kUsherSendDeadlineSecs = 2;
// Notices are formatted into lines of this size; longer ones are cut.
constexpr size_t kNoticeLineBytes = 512;

struct VrdRoute {
    const char* prefix;
    const char* handlerName;
};

// The first matching prefix wins; the order matters ("/jspool" before "/spool").
constexpr VrdRoute kRoutes[] = {
    {"/task", "assigner"},     {"/monitor", "monitor"}, {"/jspool", "spoolRecv"},
    {"/spool", "spoolRecv"},   {"/queue", "qmanager"},  {"/config", "configs"},
    {"/btrack", "bladeTrack"}, {"/db", "wqReply"},      {"/ctrl", kUsher},
    {"/note", "generalReply"}, {"/menu", "xmuQueue"},
};

// The HTTP debug lines: the whole request for a watched peer (an address setting) or with
// bit 0x2, only the peer and the URL with bit 0x1.
void logHttpRequest(VrdRequest* request)
{
    const uint32_t setting = request->httpDebug;
    const bool watchedPeer = setting >= 8 && request->peerAddr != 0 && request->peerAddr == setting;
    if (watchedPeer || (setting < 8 && (setting & 0x2))) {
        std::string masked = VrdRequest::MaskCredentials(request->requestText);
        zmLog(kZmLogDebug, "http: %-15s %s\n%s\n", request->peerAddrText.c_str(),
              zmLogSafeText(request->path != nullptr ? *request->path : "").c_str(),
              zmLogSafeLines(masked).c_str());
    } else if (setting < 8 && (setting & 0x1)) {
        zmLog(kZmLogDebug, "http: %-15s %s\n", request->peerAddrText.c_str(),
              request->GetMaskedURL().c_str());
    }
}

// Appends text HTML-escaped, cut to kUnknownEchoBytes and marked "..." when longer.
void appendBoundedEcho(std::string& body, const std::string& text)
{
    const bool cut = text.size() > kUnknownEchoBytes;
    zmAppendHtmlEscaped(body, std::string_view(text).substr(0, kUnknownEchoBytes));
    if (cut) body += "...";
}

void replyUnknownRequest(VrdRequest* request)
{
    const std::string path = request->path != nullptr ? *request->path : std::string();
    // The log line and the trace get the same bounded text as the page.
    std::string text = kUnknownRequest + path.substr(0, kUnknownEchoBytes);
    if (path.size() > kUnknownEchoBytes) text += "...";
    request->TracerLog(text.c_str());
    zmLog(kZmLogNotice, "%s", zmLogSafeText(text).c_str());

    std::string body = kUnknownRequest;
    appendBoundedEcho(body, path);
    body += ": <br><pre>\n";
    appendBoundedEcho(body, VrdRequest::MaskCredentials(request->requestText));
    body += "\n</pre>\n";
    request->Reply(body.data(), body.size(), 501);
}

}  // namespace

const char* VrdEventMaster::RouteHandlerName(const VrdRequest& request)
{
    for (const VrdRoute& route : kRoutes) {
        if (request.MatchesHandler(route.prefix)) return route.handlerName;
    }
    return nullptr;
}

VrdHandler* VrdEventMaster::routeTarget(const char* name)
{
    VrdHandler* const targets[] = {assigner, monitor, spooler, qmanager, configs,
                                   bladeTrack, wqReply, generalReply, xmuQueue};
    for (VrdHandler* handler : targets) {
        if (handler != nullptr && handler->Name() == name) return handler;
    }
    return nullptr;
}

unsigned long VrdEventMaster::queueTo(VrdHandler* handler, VrdRequest* request, bool back)
{
    if (request == nullptr) return 0;
    if (handler == nullptr) {
        // Only before the handler construction has built the destination.
        zmLog(kZmLogNotice, "request for a handler not built yet dropped: %s",
              request->GetMaskedURL().c_str());
        VrdReplyNoHandler(request, "engine");
        return 0;
    }
    return handler->QueueRequest(request, back);
}

void VrdEventMaster::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    // This thread answers the 501 and "/ctrl" itself: one slow client must not hold it.
    VrdRequest::SetThreadReplyHandOff(generalReply);
    zmSetThreadSendDeadlineSeconds(kUsherSendDeadlineSecs);
    if (!request->ParseRequest()) {
        delete request;
        return;
    }
    logHttpRequest(request);
    if (!request->LocateCredentials()) {
        delete request;
        return;
    }
    if (request->RemapRequest(options)) {
        delete request;
        return;
    }
    if (request->type == VrdRequest::VrdReqWebFile || request->type == VrdRequest::VrdReqIpReflect) {
        FwdRequestToShipper(request, true);
        return;
    }

    const char* name = RouteHandlerName(*request);
    if (name == nullptr) {
        replyUnknownRequest(request);
        delete request;
        return;
    }
    if (strcmp(name, kUsher) == 0) {
        handleCtrlRequest(request);
        return;
    }
    VrdHandler* target = routeTarget(name);
    queueTo(target, request, true);
}

unsigned long VrdEventMaster::FwdRequestToShipper(VrdRequest* request, bool back)
{
    return queueTo(generalReply, request, back);
}

unsigned long VrdEventMaster::FwdRequestToQManager(VrdRequest* request)
{
    return queueTo(qmanager, request, true);
}

unsigned long VrdEventMaster::FwdRequestToBladeCatalog(VrdRequest* request, bool direct)
{
    if (!direct) return queueTo(bladeTrack, request, true);
    if (bladeTrack != nullptr && request != nullptr)
        bladeTrack->UpdateBladeCatalog(request, long(time(nullptr)), true, false);
    return 0;
}

VrdBladeMapSnapshot* VrdEventMaster::GetCurrentBladeCatalogSnapshot()
{
    return bladeTrack != nullptr ? bladeTrack->GetCurrentCatalogSnapshot() : nullptr;
}

unsigned long VrdEventMaster::FwdRequestToMonitor(VrdRequest* request)
{
    return queueTo(monitor, request, true);
}

unsigned long VrdEventMaster::FwdRequestToAssigner(VrdRequest* request, bool back)
{
    return queueTo(assigner, request, back);
}

unsigned long VrdEventMaster::FwdRequestToDBListShipper(VrdRequest* request)
{
    return queueTo(uiListReply, request, true);
}

unsigned long VrdEventMaster::FwdRequestToAsyncShipper(VrdRequest* request)
{
    if (qmanager == nullptr) return queueTo(nullptr, request, true);
    return qmanager->QueueToAsyncShippers(request);
}

unsigned long VrdEventMaster::FwdRequestToSpoolTurnstile(VrdRequest* request)
{
    if (spooler == nullptr) return queueTo(nullptr, request, true);
    return spooler->FwdRequestToSpoolTurnstile(request);
}

void VrdEventMaster::SendMBoxJobChangeNotice(const char* jobId, const char* login,
                                             const char* change, VrdRequest* request)
{
    if (request != nullptr) request->ModifyRequest("q=jactivity", false);
    else request = new VrdRequest("/monitor", "q=jactivity", 0, nullptr);

    char line[kNoticeLineBytes];
    snprintf(line, sizeof line, "0,0,\"%s\",%s,\"%s\"\n", change != nullptr ? change : "",
             jobId != nullptr ? jobId : "", login != nullptr ? login : "");
    request->activityLines += line;
    request->activityUser = login != nullptr ? login : "";
    FwdRequestToMonitor(request);
}

void VrdEventMaster::SendMBoxBladeChangeNotice(const char* bladeName, const char* change,
                                               VrdRequest* request)
{
    if (request != nullptr) request->ModifyRequest("q=b_note", false);
    else request = new VrdRequest("/monitor", "q=b_note", 0, nullptr);

    char line[kNoticeLineBytes];
    snprintf(line, sizeof line, "0,0,\"%s\",\"%s\"", change != nullptr ? change : "",
             bladeName != nullptr ? bladeName : "");
    request->payload = line;
    FwdRequestToMonitor(request);
}

int VrdEventMaster::ReloadZembrelConfig(std::string& message)
{
    // Everything that can fail runs first, on a new settings value and without a lock; a
    // failure leaves the options and what the engine derives from them as they were.
    VrdSettingsLoad load;
    int rc = options->PrepareBasicConfig(load, message, true);
    const bool rebuildTiers = rc == kVrdReloadRebuildTiers;
    if (rc != 0 && !rebuildTiers) return rc;

    {
        JxScopedLock lock(optionsLock);
        options->PublishBasicConfig(std::move(load));
        // Derived from the URL map and the template, so it changes with them.
        generateCmdLogBaseRemap();
        char quad[16];
        zmGetDottedQuad(options->listenerInterface, quad);
        listenerAddressText = std::string(quad) + ":" + std::to_string(options->listenerPort);
    }

    // Only this thread replaces the settings, so it reads them without the lock from here
    // on. The database statement and the tier re-sort (which takes the job-set lock, the
    // outer one) must not run under the options lock.
    ZmDatabase::s_dbLogLvl = options->logDatabaseQueries ? kZmLogNotice : kZmLogTrace;
    updateDBParams();
    VrdHandler::s_dtLogLongLag.store(options->logLongLag, std::memory_order_relaxed);
    VrdHandler::s_dtLogLongRun.store(options->logLongRun, std::memory_order_relaxed);
    zmSetSendDeadlineSeconds(options->socketSendTimeout);

    if (!rebuildTiers || qmanager == nullptr) return 0;
    std::string tiers = options->dispatchTiers;
    std::string mode = options->schedulingMode;
    // No "DispatchTiers": the default tier alone, in the configured scheduling mode.
    if (tiers.empty()) tiers = "{\"default\": {}}";
    qmanager->ApplyNewJobSortingMode(tiers, mode);
    JxScopedLock lock(optionsLock);
    lastTierListJSON = tiers;
    lastSchedulingMode = mode;
    return 0;
}

// A request made without an engine (tests, internal requests) has no lock to take.
VrdEventMaster::OptionsGuard::OptionsGuard(VrdEventMaster* engine) NO_THREAD_SAFETY_ANALYSIS
    : engine_(engine)
{
    if (engine_ != nullptr) engine_->LockOptions();
}

VrdEventMaster::OptionsGuard::~OptionsGuard() NO_THREAD_SAFETY_ANALYSIS
{
    if (engine_ != nullptr) engine_->UnlockOptions();
}

std::string VrdEventMaster::GetLastTierListJSON()
{
    JxScopedLock lock(optionsLock);
    return lastTierListJSON;
}

ZmJsonDict* VrdEventMaster::GetSiteContentTypeMap()
{
    return lockedOptions().contentTypeMap.get();
}

std::string VrdEventMaster::GetSpoolRoot()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().dataDir;
}

std::string VrdEventMaster::GetConfigDir()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().configDir;
}

VrdConfiger* VrdEventMaster::GetConfiger() const
{
    return options->configer.get();
}

std::string VrdEventMaster::GetWebDir()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().webDir;
}

std::string VrdEventMaster::GetAttrListEditDelimiter()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().attrListEditDelimiter;
}

std::string VrdEventMaster::GetCmdLogLocationTemplate()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().cmdLogUrlTemplate;
}

std::string VrdEventMaster::GetCmdLogHost()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().cmdLogHost;
}

void VrdEventMaster::GetAllowCORS(std::string& origin)
{
    JxScopedLock lock(optionsLock);
    origin = lockedOptions().corsOrigin;
}

int VrdEventMaster::GetOmbEscCompatMode()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().jobScriptQuotingMode;
}

int VrdEventMaster::GetBladeSnapshotInterval()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().bladeSnapshotInterval;
}

int VrdEventMaster::GetActiveTaskValidationTimer()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().activeTaskValidation;
}

int VrdEventMaster::GetSupersedeWaitSeconds()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().supersedeWaitSeconds;
}

int VrdEventMaster::GetStartupJobScanProgress()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().initialJobLoadProgress;
}

int VrdEventMaster::GetMaxStatusBacklog()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().maxStatusBacklog;
}

int VrdEventMaster::GetMaxMailboxJournal()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().maxMailboxJournal;
}

int VrdEventMaster::GetSiteProgramTimeLimit()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().siteProgramTimeLimit;
}

std::string VrdEventMaster::GetCmdLogBase()
{
    // A reload regenerates it under the options lock.
    JxScopedLock lock(optionsLock);
    return cmdLogBase;
}

void VrdEventMaster::GetMaxAssignerTestCounts(int counts[2])
{
    JxScopedLock lock(optionsLock);
    counts[0] = lockedOptions().maxAssignerJobTests;
    counts[1] = lockedOptions().maxAssignerCmdTests;
}

void VrdEventMaster::GetUDICacheParams(uint16_t* cacheSize, uint8_t* wakesPerRound,
                                       uint8_t* roundSeconds)
{
    JxScopedLock lock(optionsLock);
    *cacheSize = static_cast<uint16_t>(lockedOptions().udiWakeCache[0]);
    *wakesPerRound = static_cast<uint8_t>(lockedOptions().udiWakeCache[1]);
    *roundSeconds = static_cast<uint8_t>(lockedOptions().udiWakeCache[2]);
}

bool VrdEventMaster::GetBulkDispatchUpdateMode()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().bulkDispatchDbUpdates;
}

bool VrdEventMaster::GetJobOwnerOverrideAllowed()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().jobOwnerOverride;
}

unsigned int VrdEventMaster::GetHttpDebug()
{
    JxScopedLock lock(optionsLock);
    return lockedOptions().httpDebug;
}

void VrdEventMaster::SetDrainedForExit()
{
    // The first reason stands: a signal or "shutdown" that came first is not overwritten.
    const char* none = nullptr;
    g_exitReason.compare_exchange_strong(none, kDrainedForExit);
    // The intake loop may sit in poll for many seconds; it must notice at once.
    WakeIntakeLoop();
}

void VrdEventMaster::CollectCurrentDBBackendPids(std::vector<int>& pids)
{
    if (dbBootstrap == nullptr) return;
    std::string text;
    if (dbBootstrap->DBFetchText("dbclients", "SELECT pid FROM pg_stat_activity", text, " ",
                                 " ") != 0) {
        zmLog(kZmLogNotice, "db client enumeration failed: %s", text.c_str());
        return;
    }
    const char* at = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long value = strtol(at, &end, 10);
        if (end == at || value == 0) break;
        pids.push_back(int(value));
        at = end;
    }
}
