// VrdConfiger: the handler half — activation, "/config" fetches and reloads, the cached
// "blade.config" reply, the dashboard-functions script, blade packages, and the database
// reconnection run on this handler's worker.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdConfiger.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/JxMutex.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"

namespace {

constexpr const char kReconfigure[] = "reconfigure";
constexpr const char kDbReconnect[] = "dbreconnect";
constexpr const char kZembrelConfig[] = "zembrel.config";
constexpr const char kDatabaseConfig[] = "db.config";
constexpr const char kCrewsConfig[] = "crews.config";
constexpr const char kLimitsConfig[] = "limits.config";
constexpr const char kBladeConfig[] = "blade.config";
constexpr const char kUnknownFile[] = "unknown_file";
constexpr const char kSiteFunctions[] = "zmSiteDashboardFunctions.js";
// A name is the dashboard-functions script when it starts with this much of its name.
constexpr size_t kSiteFunctionsMatch = 26;
constexpr const char kBladePackageDir[] = "/../lib/python2.7/site-packages/zembrel/apps/blade/";

constexpr const char kReloadDenied[] =
    "{ \"rc\": 1, \"msg\": \"non-Administrator reconfigure denied\" }\n";
constexpr const char kReloaded[] = "{\"rc\": 0, \"msg\": \"OK reloaded\"}\n";
constexpr const char kNotWithinConfigDir[] =
    "{\"rc\": 101, \"msg\": \"file path not within config dir\"}\n";

bool readable(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

void reply(VrdRequest* request, const std::string& body, ZmHttpCode code)
{
    request->Reply(body.data(), body.size(), code);
}

// A failed reload or fetch of a known file: the message is the object's only member.
void replyFailure(VrdRequest* request, const std::string& message)
{
    std::string body = "{\"rc\": \"";
    zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
    body += "\"}\n";
    reply(request, body, 500);
}

// Reduces a fetched name to a plain file name of the configuration directory: "." and empty
// components go, ".." removes the component before it. False for a name that climbs out,
// is absolute, still names a subdirectory, is empty, or holds a NUL byte; every spelling of
// a file thus ends as the one name its access check is made on.
bool normaliseConfigName(const std::string& name, std::string& out)
{
    out.clear();
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.size() != 1) return false;
    out = parts[0];
    return true;
}

bool sameFile(const struct stat& a, const std::string& path)
{
    struct stat b;
    return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Holds the queue editor's job-set lock for a scope; none without an editor (tests).
class JobSetLockScope {
public:
    explicit JobSetLockScope(VrdQueueEditor* editor)
        : lock(editor != nullptr ? &editor->jobSetLock : nullptr)
    {
        if (lock != nullptr) lock->Lock();
    }
    ~JobSetLockScope()
    {
        if (lock != nullptr) lock->Unlock();
    }
    JobSetLockScope(const JobSetLockScope&) = delete;
    JobSetLockScope& operator=(const JobSetLockScope&) = delete;

private:
    JxMutex* lock;
};

}  // namespace

void VrdConfiger::Activate(VrdQueueEditor* queueEditor, VrdEventMaster* engine)
{
    editor = queueEditor;
    master = engine;
    StartThreads(1, nullptr);
    // The users registry takes its own locks, never inside the job-set lock.
    loadCrews(master, nullptr);
    {
        JobSetLockScope hold(editor);
        loadBladeProfiles(nullptr);
        loadLimits(nullptr);
    }
    lastConfigTime = static_cast<long long>(time(nullptr));
}

void VrdConfiger::QueueDatabaseReconnect()
{
    std::string query = std::string("q=") + kDbReconnect;
    QueueRequest(new VrdRequest("/config", query.c_str(), 0, master), true);
}

bool VrdConfiger::isDatabaseConfig(const std::string& path) const
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    if (sameFile(info, stockConfigDir + "/" + kDatabaseConfig)) return true;
    return !siteConfigDir.empty() && sameFile(info, siteConfigDir + "/" + kDatabaseConfig);
}

void VrdConfiger::HandleRequest(VrdRequest* request, HandlerThreadData* /*thread*/)
{
    std::unique_ptr<VrdRequest> owned(request);
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));

    // Only the engine itself makes internal requests; a client cannot ask for this here.
    if (request->type == VrdRequest::VrdReqIpc && request->sock < 0) {
        if (q != nullptr && strcmp(q, kDbReconnect) == 0) {
            ZmDatabase::RestartAllSessions();
            zmLog(kZmLogNotice, "dbreconnect finished");
        }
        return;
    }

    int reload = 0;
    if (q != nullptr && strcmp(q, kReconfigure) == 0) {
        reload = 1;
    } else if (const char* r = request->DictFind("reload", static_cast<const char*>(nullptr));
               r != nullptr && *r != '\0') {
        reload = static_cast<int>(atol(r));
    }
    std::string list;
    bool fromBareItem = false;
    if (request->DictFind("file", &list) == nullptr || list.empty()) {
        fromBareItem = request->DictFind("1", &list) != nullptr && !list.empty();
        if (!fromBareItem) list = kUnknownFile;
    }
    const bool all = reload != 0 && list == "ALL";

    if (reload != 0) {
        const char* login = request->GetLogin();
        zmLog(kZmLogNotice, "%s reload requested by %s@%s",
              all ? "all-configs" : zmLogSafeText(list).c_str(),
              zmLogSafeText(login != nullptr ? login : "(guest)").c_str(),
              request->GetAuditPeer().c_str());
        // Until crews (and so administrators) exist, only the engine's own host may reload.
        const bool admin = request->CheckAccessAtLevel(ZmAccessAdmin, kReconfigure, nullptr) == 200;
        if (!admin && (CrewsLoaded() || !request->FromLoopbackNet())) {
            reply(request, kReloadDenied, 403);
            return;
        }
    }

    ZmTokenList names;
    zmTokenize(list, names, ",", 0, '\'', '\\');

    if (reload == 0) {
        std::string first = names.empty() ? std::string() : names.front();
        if (!fetchOne(request, first, fromBareItem)) owned.release();
        return;
    }

    std::string message;
    bool ok = true;
    bool named = false;
    for (const std::string& name : names) {
        if (!(ok = reloadOne(name, all, message, &named))) break;
    }

    if (!ok) {
        replyFailure(request, message);
        return;
    }
    if (!named) {
        std::string first = names.empty() ? std::string() : names.front();
        std::string body = "{\"rc\": 1, \"msg\": \"file not found for reload: ";
        zmAppendSimpleEscapedString(body, first.data(), first.size(), '"', false);
        body += "\"}\n";
        reply(request, body, 404);
        return;
    }
    lastConfigTime = static_cast<long long>(request->creationTime);
    reply(request, kReloaded, kZmHttpJson);
}

bool VrdConfiger::reloadOne(const std::string& name, bool all, std::string& message, bool* named)
{
    auto is = [&](const char* file) { return name == file || (all && strcmp(file, kDatabaseConfig) != 0); };

    if (is(kZembrelConfig)) {
        *named = true;
        int rc = master != nullptr ? master->ReloadZembrelConfig(message) : -1;
        if (rc != 0) {
            if (master == nullptr) message = "no engine to reload the settings into";
            zmLogCStr(kZmLogSevere, message.c_str());
            message += " (reloading zembrel.config)";
            return false;
        }
    }
    if (name == kDatabaseConfig) *named = true;  // not reloadable: nothing to do

    // The users registry takes its own locks, never inside the job-set lock.
    if (is(kCrewsConfig)) {
        *named = true;
        if (loadCrews(master, &message) != 0) return false;
    }
    // The settings reload re-sorts the jobs under the job-set lock itself; the files below
    // are handed over under it, so no dispatch sees half of them.
    JobSetLockScope hold(editor);
    if (is(kLimitsConfig)) {
        *named = true;
        if (loadLimits(&message) != 0) return false;
    }
    if (is(kBladeConfig)) {
        *named = true;
        if (loadBladeProfiles(&message) != 0) return false;
    }
    return true;
}

bool VrdConfiger::fetchOne(VrdRequest* request, const std::string& name, bool fromBareItem)
{
    std::string clean;
    if (!normaliseConfigName(name, clean)) {
        reply(request, kNotWithinConfigDir, 404);
        return true;
    }
    if (clean == kBladeConfig) return sendBladeConfig(request, fromBareItem);

    if (clean == kDatabaseConfig) {
        std::string refusal;
        if (request->CheckAccessAtLevel(ZmAccessAdmin, kDatabaseConfig, &refusal) != 200) {
            reply(request, refusal, 403);
            return true;
        }
    }
    if (clean == kZembrelConfig || clean == kDatabaseConfig || clean == kCrewsConfig ||
        clean == kLimitsConfig) {
        std::string text;
        if (ResolveConfigFile(clean.c_str(), text, nullptr, false) != 0) {
            replyFailure(request, text);
            return true;
        }
        reply(request, text, kZmHttpJson);
        return true;
    }
    sendConfigDirFile(request, clean);
    return true;
}

bool VrdConfiger::sendBladeConfig(VrdRequest* request, bool fromBareItem)
{
    if (!bladeConfigReply.empty()) {
        if (request->IsTraced()) request->TracerLog("resending last blade.config cache");
    } else {
        // The profile digest changes what the assigner reads under the job-set lock.
        JobSetLockScope hold(editor);
        std::string message;
        if (loadBladeProfiles(&message) != 0) {
            replyFailure(request, message);
            return true;
        }
    }
    const char* q = request->DictFind("q", static_cast<const char*>(nullptr));
    const char* bvers = request->DictFind("bvers", static_cast<const char*>(nullptr));
    const bool isGet = q != nullptr && strcmp(q, "get") == 0;
    const bool isProfiles = q != nullptr && strcmp(q, "profiles") == 0;
    const bool viaCatalog =
        (fromBareItem && !isGet && bvers != nullptr && *bvers != '\0') || isProfiles;
    if (viaCatalog && master != nullptr) master->FwdRequestToBladeCatalog(request, true);

    request->SetTmpPayloadSubstSTUN(bladeConfigReply);
    request->type = VrdRequest::VrdReqReply;
    if (master == nullptr) {
        // No engine, no shipper: the reply goes out on this thread.
        request->Reply(request->payload.data(), request->payload.size(), kZmHttpRawMessage);
        return true;
    }
    master->FwdRequestToShipper(request, true);
    return false;
}

void VrdConfiger::sendConfigDirFile(VrdRequest* request, const std::string& name)
{
    if (name.compare(0, kSiteFunctionsMatch, kSiteFunctions, kSiteFunctionsMatch) == 0) {
        sendSiteDashboardFuncs(request);
        return;
    }
    std::string path = siteConfigDir + "/" + name;
    if (siteConfigDir.empty() || !readable(path)) {
        path = stockConfigDir + "/" + name;
        if (!readable(path)) pyzStockCheck(name.c_str(), request, path);
    }
    // The same file under another name (a link) is still the database settings.
    std::string refusal;
    if (isDatabaseConfig(path) &&
        request->CheckAccessAtLevel(ZmAccessAdmin, kDatabaseConfig, &refusal) != 200) {
        reply(request, refusal, 403);
        return;
    }
    request->ReplyHttpFile(path, true, false, 0);
}

void VrdConfiger::sendSiteDashboardFuncs(VrdRequest* request)
{
    const std::string shortName(kSiteFunctions, kSiteFunctionsMatch);
    const std::string candidates[] = {siteConfigDir + "/" + shortName,
                                      siteConfigDir + "/" + kSiteFunctions,
                                      stockConfigDir + "/" + shortName};
    std::string path = stockConfigDir + "/" + kSiteFunctions;
    for (const std::string& candidate : candidates) {
        if (readable(candidate)) {
            path = candidate;
            break;
        }
    }
    request->ReplyHttpFile(path, true, true, 0);
}

int VrdConfiger::pyzStockCheck(const char* name, VrdRequest* request, std::string& path)
{
    const size_t length = strlen(name);
    if (length <= 4 || strcmp(name + length - 4, ".pyz") != 0) return -1;
    const std::string dir = stockConfigDir + kBladePackageDir;
    if (readable(dir + name)) {
        path = dir + name;
        return 0;
    }
    std::string revpin;
    if (request->DictFind("revpin", &revpin) == nullptr || revpin.empty() ||
        revpin.find('/') != std::string::npos) {
        return -1;
    }
    std::string candidate = dir + "zembrel-blade-" + revpin + ".pyz";
    if (!readable(candidate)) return -1;
    path = candidate;
    return 0;
}
