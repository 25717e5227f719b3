// VrdOptions: the engine settings of "zembrel.config" (LoadBasicConfig) and the child-process
// environment.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/VrdConfiger.h"
#include "engine/VrdDataDirectory.h"
#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"
#include "foundation/ZmUserLookup.h"

namespace {

const char kRootOwnerMessage[] =
    "zembrel-engine must not run as root after initial start; instead set EngineOwner to a "
    "real login, or run the engine as a non-root user.";
const char kUnknownOwnerMessage[] = "unable to determine current process owner, exit.";
// Where sites reach the command-log server that the default start-up command runs.
const char kDefaultCmdLogUrl[] = "http://zembrel-engine:9180/zembrel/cmd-logs/%u/J%j/T%t.log";
const char kInstallWebsitePrefix[] = "${ZembrelInstallDirectory}/website/";  // 35 characters
const char kDashboardReference[] = "${ZembrelDashboardDirectory}";

// ---- typed reads of the parsed dictionary: a value of the wrong kind counts as absent ----

ZmJsonThing* member(ZmJsonDict* config, const char* key)
{
    return config->GetThing(key, false);
}

// JSON numbers become 32-bit integers by truncation toward zero; values beyond the range
// are held at its ends rather than wrapped.
int truncateToInt(double value)
{
    if (std::isnan(value)) return 0;
    if (value >= double(INT_MAX)) return INT_MAX;
    if (value <= double(INT_MIN)) return INT_MIN;
    return int(value);
}

bool numberOf(ZmJsonThing* thing, double* out)
{
    auto* number = dynamic_cast<ZmJsonNumber*>(thing);
    if (!number) return false;
    *out = number->m_value;
    return true;
}

bool intOf(ZmJsonThing* thing, int* out)
{
    double value;
    if (!numberOf(thing, &value)) return false;
    *out = truncateToInt(value);
    return true;
}

bool intMember(ZmJsonDict* config, const char* key, int* out)
{
    return intOf(member(config, key), out);
}

int intMemberOr(ZmJsonDict* config, const char* key, int fallback)
{
    int value;
    return intMember(config, key, &value) ? value : fallback;
}

const std::string* textOf(ZmJsonThing* thing)
{
    auto* text = dynamic_cast<ZmJsonString*>(thing);
    return text ? &text->m_text : nullptr;
}

const std::string* textMember(ZmJsonDict* config, const char* key)
{
    return textOf(member(config, key));
}

ZmJsonList* listMember(ZmJsonDict* config, const char* key)
{
    return dynamic_cast<ZmJsonList*>(member(config, key));
}

bool searchable(const std::string& dir)
{
    return !dir.empty() && access(dir.c_str(), X_OK) == 0;
}

int logLevelFromName(const std::string& name)
{
    static const char* const kNames[] = {"SEVERE", "NOTICE", "INFO", "DEBUG", "TRACE"};
    for (int i = 0; i < 5; ++i)
        if (name == kNames[i]) return i + 1;
    return 2;
}

// The fields a reload must give back when it cannot lay out the new data directory.
struct DataDirectoryFields {
    std::string engineOwner, dataDir, dbDataDir, cmdLogDir;
    std::vector<std::pair<std::string, std::string>> childEnvironment;
};

}  // namespace

void VrdOptions::exportVariable(const char* name, const std::string& value, bool first)
{
    // setenv is not safe once other threads may start children, so only the first load
    // exports; later values reach children through ZmSubprocess's environment pairs.
    if (first) setenv(name, value.c_str(), 1);
    for (auto& entry : childEnvironment) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    childEnvironment.emplace_back(name, value);
}

std::string VrdOptions::expandText(const std::string& text) const
{
    // "${NAME}" and "${NAME-default}" of the exported directories take this load's values;
    // the process environment still holds the first load's after a reload.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find("${", pos);
        if (start == std::string::npos) break;
        size_t end = text.find('}', start + 2);
        if (end == std::string::npos) break;
        std::string ref = text.substr(start + 2, end - start - 2);
        std::string::size_type dash = ref.find('-');
        std::string name = ref.substr(0, dash);
        const std::string* value = nullptr;
        for (const auto& entry : childEnvironment)
            if (entry.first == name) value = &entry.second;
        out.append(text, pos, start - pos);
        if (!value)
            out.append(text, start, end + 1 - start);
        else if (!value->empty() || dash == std::string::npos)
            out += *value;
        else
            out += ref.substr(dash + 1);
        pos = end + 1;
    }
    out.append(text, pos, std::string::npos);
    return ZmEnvSubst(out);
}

int VrdOptions::LoadBasicConfig(std::string& message, bool reload)
{
    const bool first = !reload;

    // 1. The configuration handler; the install directory is exported before anything is
    // expanded, so "<>" means the same at every load.
    if (first) {
        exportVariable("ZembrelInstallDirectory", appDir, true);
        exportVariable("ZEMBREL_INSTALL_DIR", appDir, true);
        if (!configer) configer = new VrdConfiger("configs", configDir, appDir + "/config");
    }

    // 2. The layered "zembrel.config".
    std::unique_ptr<ZmJsonDict> config(configer->LoadZembrelConfig(message, reload));
    if (!config) return 5;

    DataDirectoryFields saved{engineOwner, dataDir, dbDataDir, cmdLogDir, childEnvironment};

    // 3-4. Who the engine runs as.
    const bool root = ZmRunningAsRoot();
    std::string processLogin;
    if (!root) {
        if (ZmGetProcessUser(processLogin) != 0) {
            message = kUnknownOwnerMessage;
            return 6;
        }
        engineOwner = processLogin;
    }
    const std::string* ownerSetting = textMember(config.get(), "EngineOwner");
    std::string owner = ownerSetting ? expandText(*ownerSetting) : std::string();
    if ((root && owner.empty()) || owner == "root") {
        message = kRootOwnerMessage;
        return 6;
    }
    if (root) {
        engineOwner = owner;
    } else if (!owner.empty() && owner != processLogin) {
        message = "engine is running as '" + processLogin + "' but zembrel.config EngineOwner='" +
                  owner + "'. " + (first ? "Exiting. " : "") +
                  "Restart the engine as the given EngineOwner, or as root,or change the "
                  "zembrel.config EngineOwner setting.";
        return 6;
    }

    // 5-7. The data directory and the environment of child processes.
    const std::string* dataSetting = textMember(config.get(), "ZembrelDataDirectory");
    if (!dataSetting) dataSetting = textMember(config.get(), "ZembrelSpoolDirectory");
    dataDir = dataSetting ? expandText(*dataSetting) : std::string("/var/spool/zembrel");
    dbDataDir.clear();
    cmdLogDir.clear();
    exportVariable("ZEMBREL_ENGINE_VERSION", ZmShortVersion(), first);
    exportVariable("ZembrelDataDirectory", dataDir, first);
    exportVariable("ZEMBREL_DATA_DIR", dataDir, first);
    exportVariable("ZEMBREL_SPOOL_DIR", dataDir, first);
    exportVariable("ZembrelInstallDirectory", appDir, first);
    exportVariable("ZEMBREL_INSTALL_DIR", appDir, first);
    exportVariable("ZembrelConfigDirectory", configDir, first);
    exportVariable("ZEMBREL_CONFIG_DIR", configDir, first);

    // 8. "db.config" (it leaves the database data directory in dbDataDir).
    int rc = configer->LoadDatabaseConfig(&dbDataDir);
    if (rc != 0) {
        message = dbDataDir;
        dbDataDir = saved.dbDataDir;
        return rc;
    }

    // 9. The data-directory layout. A reload that cannot lay it out keeps the old settings.
    std::string layoutMessage;
    rc = SetZembrelSpoolRoot(engineOwner, dataDir, dbDataDir, &layoutMessage);
    if (rc != 0) {
        message = layoutMessage;
        if (reload) {
            zmLog(kZmLogSevere, "reload of zembrel.config keeps the previous settings: %s",
                  layoutMessage.c_str());
            engineOwner = saved.engineOwner;
            dataDir = saved.dataDir;
            dbDataDir = saved.dbDataDir;
            cmdLogDir = saved.cmdLogDir;
            childEnvironment = saved.childEnvironment;
        }
        return rc;
    }

    // 10. The dashboard directory.
    const std::string* webSetting = textMember(config.get(), "ZembrelDashboardDirectory");
    webDir = webSetting ? expandText(*webSetting) : appDir + "/lib/website";
    exportVariable("ZembrelDashboardDirectory", webDir, first);
    exportVariable("ZEMBREL_DASHBOARD_DIR", webDir, first);

    // 11. The listener, unless the command line gave it.
    if (!(cmdLineMarks & kVrdMarkPort)) {
        ZmJsonThing* port = member(config.get(), "ListenerPort");
        int n;
        if (const std::string* text = textOf(port))
            setListenerPortAndInterface(text->c_str(), 0);
        else if (intOf(port, &n))
            setListenerPortAndInterface(nullptr, n);
        else
            setListenerPortAndInterface(nullptr, listenerPort);
    }

    // 12. Backlog, log file and log level.
    listenBacklog = intMemberOr(config.get(), "ListenBacklog", 0);
    if (!(cmdLineMarks & kVrdMarkLogFile)) {
        if (const std::string* file = textMember(config.get(), "EngineLogFile")) {
            std::string name = expandText(*file);
            if (!name.empty()) zmLogSetLogFile(name.c_str());
        }
    }
    if (!(cmdLineMarks & kVrdMarkLogLevel)) {
        const std::string* level = textMember(config.get(), "EngineLogVerbosity");
        zmLogSetLogLevel(ZmLogLevel(level ? logLevelFromName(*level) : 2));
    }

    // 13. Thread counts, command-log server, list and retry limits.
    int n;
    if (!(cmdLineMarks & kVrdMarkWorkerCount) && intMember(config.get(), "EngineWorkerThreads", &n) &&
        n >= 1)
        workerThreads = n;
    if (intMember(config.get(), "SpoolHandlerCount", &n) ||
        intMember(config.get(), "EngineSpoolerThreads", &n)) {
        if (n >= 1) spoolHandlerCount = n;
    }
    wqHandlerCount = intMemberOr(config.get(), "wqHandlerCount", 0);
    const std::string* urlSetting = textMember(config.get(), "SiteCmdLogRetrievalURL");
    cmdLogUrlTemplate = urlSetting ? expandText(*urlSetting) : std::string(kDefaultCmdLogUrl);
    const std::string* serverSetting = textMember(config.get(), "SiteCmdLogServerStartup");
    cmdLogServerStartup = serverSetting
                              ? expandText(*serverSetting)
                              : "python3 " + appDir + "/utilities/zembrel-logserver.py " +
                                    "--port=9180 --filetemplate='" + dataDir +
                                    "/cmd-logs/%u/J%j/T%t.log'";
    maxListReplyCount = intMemberOr(config.get(), "SiteMaxListReplyCount", 2500);
    if (maxListReplyCount < 1) maxListReplyCount = 2500;
    initialJobLoadProgress = intMemberOr(config.get(), "InitialJobLoadProgressLog", 1000);
    if (initialJobLoadProgress < 1) initialJobLoadProgress = 0;
    autoRetryAttempts = std::min(intMemberOr(config.get(), "CmdAutoRetryAttempts", 0), 7);
    retryrcRetryAttempts = std::min(intMemberOr(config.get(), "CmdRetryrcRetryAttempts", 1), 7);

    // 14. Exit codes that end automatic retries.
    if (ZmJsonList* codes = listMember(config.get(), "CmdAutoRetryStopCodes")) {
        autoRetryStopCodes.clear();
        for (ZmJsonThing* item : codes->m_list)
            if (intOf(item, &n) && n != 0) autoRetryStopCodes.push_back(n);
    } else {
        autoRetryStopCodes = {-9, -15, 10110, 10111};
    }

    // 15. Spooling, database logging, assigner limits, edit delimiter.
    const std::string* quoting = textMember(config.get(), "JobScriptQuotingMode");
    jobScriptQuotingMode = !quoting                      ? 0
                           : *quoting == "ombrin"         ? 1
                           : *quoting == "omb-argv-subst" ? 2
                                                          : 0;
    jobOwnerOverride = intMemberOr(config.get(), "AllowJobOwnerOverride", 1) > 0;
    logDatabaseQueries = intMemberOr(config.get(), "LogDatabaseQueries", 0) > 0;
    bulkDispatchDbUpdates = intMemberOr(config.get(), "BulkDispatchDbUpdates", 0) > 0;
    maxAssignerCmdTests = intMemberOr(config.get(), "MaxAssignerCmdTestsPerJob", -1);
    if (maxAssignerCmdTests < 1) maxAssignerCmdTests = -1;
    maxAssignerJobTests = intMemberOr(config.get(), "MaxAssignerJobTestsPerRequest", -1);
    if (maxAssignerJobTests < 1) maxAssignerJobTests = -1;
    if (intMember(config.get(), "AssignerInitiallyPaused", &n)) assignerInitiallyPaused = n > 0;
    const std::string* delimiter = textMember(config.get(), "AttributeListEditDelimiter");
    attrListEditDelimiter = delimiter ? *delimiter : std::string(",");

    // 16. Tuning lists; a list that is too short, or another kind, changes nothing.
    if (ZmJsonList* udi = listMember(config.get(), "UDIWakeCacheParameters");
        udi && udi->m_list.size() >= 3) {
        static const int kDefaults[3] = {50, 5, 4};
        for (int i = 0; i < 3; ++i)
            if (!intOf(udi->m_list[i], &udiWakeCache[i])) udiWakeCache[i] = kDefaults[i];
    }
    if (ZmJsonList* stats = listMember(config.get(), "StatisticsParameters");
        stats && stats->m_list.size() >= 2) {
        if (!intOf(stats->m_list[0], &statisticsParams[0])) statisticsParams[0] = 40;
        if (!intOf(stats->m_list[1], &statisticsParams[1])) statisticsParams[1] = 15;
        if (stats->m_list.size() >= 3 && !intOf(stats->m_list[2], &statisticsParams[2]))
            statisticsParams[2] = 0;
    }
    if (ZmJsonList* lag = listMember(config.get(), "LogLongRunningRequests");
        lag && lag->m_list.size() >= 2) {
        if (!numberOf(lag->m_list[0], &logLongLag)) logLongLag = 0.0;
        if (!numberOf(lag->m_list[1], &logLongRun)) logLongRun = 5.0;
    }

    // 17. Timers.
    bladeSnapshotInterval = intMemberOr(config.get(), "timerBladeStatusUpdates", 2);
    if (bladeSnapshotInterval < 1) bladeSnapshotInterval = 2;
    activeTaskValidation = intMemberOr(config.get(), "timerActiveTaskValidation", 900);
    if (activeTaskValidation < 1) activeTaskValidation = 900;
    if (activeTaskValidation < 61) activeTaskValidation = 60;
    supersedeWaitSeconds = intMemberOr(config.get(), "SupersedeWaitSeconds", 600);

    // 18-19. Discovery and cross-origin access.
    const std::string* discovery = textMember(config.get(), "EngineDiscovery");
    std::string discoveryText = discovery ? *discovery : std::string();
    mkDiscoveryAdvertisement(discovery ? &discoveryText : nullptr);
    const std::string* origin = textMember(config.get(), "SiteHttpOriginAccess");
    corsOrigin = origin ? *origin : std::string("*");

    // 20-23. The URL map, which may move the dashboard and command-log directories.
    takeUrlMap(config.get(), reload);
    if (webDir.empty()) webDir = appDir + "/lib/website/";
    if (cmdLogDir.empty()) cmdLogDir = dataDir + "/cmd-logs";

    // 24. The content-type map.
    delete contentTypeMap;
    contentTypeMap = nullptr;
    if (dynamic_cast<ZmJsonDict*>(member(config.get(), "SiteContentTypeMap")))
        contentTypeMap = static_cast<ZmJsonDict*>(config->GetThing("SiteContentTypeMap", true));

    // 25-26. Scheduling mode and dispatch tiers.
    int result = 0;
    if (const std::string* mode = textMember(config.get(), "JobSchedulingMode")) {
        if (reload && *mode != schedulingMode) {
            zmLog(kZmLogNotice, "new scheduling mode: %s ", mode->c_str());
            result = kVrdReloadRebuildTiers;
        }
        schedulingMode = *mode;
    }
    if (auto* tiers = dynamic_cast<ZmJsonDict*>(member(config.get(), "DispatchTiers"))) {
        std::string compact;
        tiers->FormatAsJSON(compact, nullptr);
        if (compact != dispatchTiers) {
            dispatchTiers = compact;
            if (reload) {
                zmLog(kZmLogNotice, "loading new DispatchTiers definition\n");
                result = kVrdReloadRebuildTiers;
            }
        }
    }
    return result;
}

void VrdOptions::takeUrlMap(ZmJsonDict* config, bool reload)
{
    const ZmLogLevel level = reload ? kZmLogNotice : kZmLogBanner;
    delete urlMap;
    urlMap = nullptr;
    if (!dynamic_cast<ZmJsonList*>(member(config, "SiteURLMap"))) return;
    std::unique_ptr<ZmJsonList> map(static_cast<ZmJsonList*>(config->GetThing("SiteURLMap", true)));

    // Pairs of (URL path, target directory); an unpaired last item is ignored.
    const size_t pairedItems = map->m_list.size() & ~size_t(1);
    for (size_t i = 0; i < pairedItems; ++i) {
        if (!textOf(map->m_list[i])) {
            zmLog(level, "SiteURLMap must be a list of strings");
            return;
        }
    }
    for (size_t i = 0; i < pairedItems; i += 2) {
        const std::string& path = static_cast<ZmJsonString*>(map->m_list[i])->m_text;
        std::string& target = static_cast<ZmJsonString*>(map->m_list[i + 1])->m_text;
        if (target.empty()) continue;
        if (target.compare(0, std::strlen(kInstallWebsitePrefix), kInstallWebsitePrefix) == 0)
            target.replace(0, std::strlen(kInstallWebsitePrefix) - 1, kDashboardReference);
        target = expandText(target);

        if (path == "/zembrel/") {
            if (target.back() != '/') target += '/';
            if (searchable(target)) {
                webDir = target;
                exportVariable("ZembrelDashboardDirectory", webDir, !reload);
                exportVariable("ZEMBREL_DASHBOARD_DIR", webDir, !reload);
            } else {
                zmLog(level, "website remap target not accessible: '%s'", target.c_str());
                target = webDir + "/_bad_config_/";
            }
        } else if (path == "/zembrel/cmd-logs") {
            if (searchable(target))
                cmdLogDir = target;
            else
                zmLog(level, "cmd-log remap target not accessible: '%s'", target.c_str());
        }
    }
    urlMap = map.release();
}
