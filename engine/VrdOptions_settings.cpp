// VrdOptions: the engine settings of "zembrel.config" (LoadBasicConfig) and the child-process
// environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/VrdConfiger.h"
#include "engine/VrdDataDirectory.h"
#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"
#include "foundation/ZmUserLookup.h"

namespace {

const char kRootOwnerMessage[] =
    "zembrel-engine must not run as root after initial start; instead set EngineOwner to a "
    "real login, or run the engine as a non-root user.";
const char kUnknownOwnerMessage[] = "unable to determine current process owner, exit.";
const char kInstallWebsitePrefix[] = "${ZembrelInstallDirectory}/website/";  // 35 characters
const char kDashboardReference[] = "${ZembrelDashboardDirectory}";

// ---- the settings table ----
//
// Each plain setting is one row: its key, the field it sets, its value when the key is absent
// or of the wrong kind, its bounds, the command-line mark that makes the file's value
// ignored, and when a changed value reaches the running engine. The settings with a shape of
// their own (EngineOwner, ListenerPort, EngineLogFile, EngineLogVerbosity,
// CmdAutoRetryStopCodes, JobScriptQuotingMode, UDIWakeCacheParameters, StatisticsParameters,
// LogLongRunningRequests, EngineDiscovery, SiteURLMap, SiteContentTypeMap, JobSchedulingMode,
// DispatchTiers) are the named steps of readBasicConfig.

// In a row: the value the record holds so far stays.
constexpr int kKeep = INT_MIN;

// Values below `limit` become `becomes` (kKeep: such a value is ignored).
struct Floor {
    int limit = INT_MIN;
    int becomes = kKeep;
};

// A JSON number truncated toward zero to an int, then bounded.
struct IntSetting {
    const char* key;
    int VrdSettings::*field;
    int absent;                   // also for a value that is not a number; kKeep keeps it
    Floor floor = {};
    Floor floor2 = {};            // applied after floor
    int ceiling = INT_MAX;        // values above become the ceiling
    const char* alias = nullptr;  // read when key is not a number
    unsigned mark = 0;
    VrdReloadEffect effect = VrdReloadEffect::kReadAtEachUse;
};

const IntSetting kIntSettings[] = {
    {.key = "ListenBacklog", .field = &VrdSettings::listenBacklog, .absent = 0,
     .effect = VrdReloadEffect::kReadAtStart},
    {.key = "RequestReadTimeout", .field = &VrdSettings::requestReadTimeout, .absent = 30,
     .floor = {1, 1}, .ceiling = 3600},
    // In MiB, despite its name: the int rows cannot hold bytes up to 16 GiB.
    {.key = "MaxBufferedRequestBytes", .field = &VrdSettings::maxBufferedRequestMiB,
     .absent = 512, .floor = {1, 1}, .ceiling = 16384},
    {.key = "MaxConnectionsPerPeer", .field = &VrdSettings::maxConnectionsPerPeer,
     .absent = 1000, .floor = {0, 0}},
    {.key = "EngineWorkerThreads", .field = &VrdSettings::workerThreads, .absent = kKeep,
     .floor = {1, kKeep}, .mark = kVrdMarkWorkerCount, .effect = VrdReloadEffect::kReadAtStart},
    {.key = "SpoolHandlerCount", .field = &VrdSettings::spoolHandlerCount, .absent = kKeep,
     .floor = {1, kKeep}, .alias = "EngineSpoolerThreads",
     .effect = VrdReloadEffect::kReadAtStart},
    {.key = "wqHandlerCount", .field = &VrdSettings::wqHandlerCount, .absent = 0,
     .effect = VrdReloadEffect::kReadAtStart},
    {.key = "SiteMaxListReplyCount", .field = &VrdSettings::maxListReplyCount, .absent = 2500,
     .floor = {1, 2500}, .effect = VrdReloadEffect::kReappliedByEngine},
    {.key = "InitialJobLoadProgressLog", .field = &VrdSettings::initialJobLoadProgress,
     .absent = 1000, .floor = {1, 0}, .effect = VrdReloadEffect::kReadAtStart},
    {.key = "CmdAutoRetryAttempts", .field = &VrdSettings::autoRetryAttempts, .absent = 0,
     .ceiling = 7, .effect = VrdReloadEffect::kReappliedByEngine},
    {.key = "CmdRetryrcRetryAttempts", .field = &VrdSettings::retryrcRetryAttempts, .absent = 1,
     .ceiling = 7, .effect = VrdReloadEffect::kReappliedByEngine},
    {.key = "MaxAssignerCmdTestsPerJob", .field = &VrdSettings::maxAssignerCmdTests,
     .absent = -1, .floor = {1, -1}},
    {.key = "MaxAssignerJobTestsPerRequest", .field = &VrdSettings::maxAssignerJobTests,
     .absent = -1, .floor = {1, -1}},
    {.key = "timerBladeStatusUpdates", .field = &VrdSettings::bladeSnapshotInterval,
     .absent = 2, .floor = {1, 2}},
    {.key = "timerActiveTaskValidation", .field = &VrdSettings::activeTaskValidation,
     .absent = 900, .floor = {1, 900}, .floor2 = {61, 60}},
    // The "--supersede" wait bound of this engine, not a setting of the older engines.
    {.key = "SupersedeWaitSeconds", .field = &VrdSettings::supersedeWaitSeconds, .absent = 600,
     .effect = VrdReloadEffect::kReadAtStart},
    {.key = "SocketSendTimeout", .field = &VrdSettings::socketSendTimeout, .absent = 30,
     .floor = {1, 1}, .ceiling = 3600, .effect = VrdReloadEffect::kReappliedByEngine},
    // Past this many requests in the monitor's inbox, status datagrams are dropped.
    {.key = "MaxStatusBacklog", .field = &VrdSettings::maxStatusBacklog, .absent = 10000,
     .floor = {1, 10000}},
    // Past this many bytes a mailbox's journal is sent at once, or the idle mailbox expires.
    // Read when the monitor is built: its flush workers read the bound without a lock.
    {.key = "MaxMailboxJournalBytes", .field = &VrdSettings::maxMailboxJournal,
     .absent = 4 << 20, .floor = {4096, 4096}, .effect = VrdReloadEffect::kReadAtStart},
    // Seconds a site menu command or dashboard program may run before it is killed with its
    // process group; 0 (or less) lets it run for ever.
    {.key = "SiteProgramTimeLimit", .field = &VrdSettings::siteProgramTimeLimit, .absent = 600,
     .floor = {0, 0}},
};

// A JSON number whose value above 0 sets the flag.
struct FlagSetting {
    const char* key;
    bool VrdSettings::*field;
    int absent;  // 0, 1, or kKeep
    VrdReloadEffect effect;
};

const FlagSetting kFlagSettings[] = {
    {"AllowJobOwnerOverride", &VrdSettings::jobOwnerOverride, 1,
     VrdReloadEffect::kReadAtEachUse},
    {"LogDatabaseQueries", &VrdSettings::logDatabaseQueries, 0,
     VrdReloadEffect::kReappliedByEngine},
    {"BulkDispatchDbUpdates", &VrdSettings::bulkDispatchDbUpdates, 0,
     VrdReloadEffect::kReadAtEachUse},
    // A number overrides the command line's "--paused".
    {"AssignerInitiallyPaused", &VrdSettings::assignerInitiallyPaused, kKeep,
     VrdReloadEffect::kReadAtStart},
};

// A JSON string, expanded or taken as it is. In `absent`, "{install}" stands for the install
// directory and "{data}" for this load's data directory.
struct TextSetting {
    const char* key;
    std::string VrdSettings::*field;
    bool expanded;
    const char* absent;
    const char* alias;  // read when key is not a text
    VrdReloadEffect effect;
};

// Read before the environment is exported, which carries it.
const TextSetting kDataDirectorySetting = {
    "ZembrelDataDirectory", &VrdSettings::dataDir, true, "/var/spool/zembrel",
    "ZembrelSpoolDirectory", VrdReloadEffect::kAppliedByLoad};
// Read after "db.config"; the URL map may move it.
const TextSetting kDashboardSetting = {
    "ZembrelDashboardDirectory", &VrdSettings::webDir, true, "{install}/lib/website", nullptr,
    VrdReloadEffect::kAppliedByLoad};

const TextSetting kTextSettings[] = {
    // Where sites reach the command-log server that the default start-up command runs.
    {"SiteCmdLogRetrievalURL", &VrdSettings::cmdLogUrlTemplate, true,
     "http://zembrel-engine:9180/zembrel/cmd-logs/%u/J%j/T%t.log", nullptr,
     VrdReloadEffect::kReappliedByEngine},
    // The host of the built-in address used when "SiteCmdLogRetrievalURL" is empty.
    {"SiteCmdLogHost", &VrdSettings::cmdLogHost, true, "zembrel-engine:9180", nullptr,
     VrdReloadEffect::kReadAtEachUse},
    {"SiteCmdLogServerStartup", &VrdSettings::cmdLogServerStartup, true,
     "python {install}/utilities/zembrel-logserver.py --port=9180 "
     "--filetemplate='{data}/cmd-logs/%u/J%j/T%t.log'",
     nullptr, VrdReloadEffect::kReadAtStart},
    {"AttributeListEditDelimiter", &VrdSettings::attrListEditDelimiter, false, ",", nullptr,
     VrdReloadEffect::kReadAtEachUse},
    {"SiteHttpOriginAccess", &VrdSettings::corsOrigin, false, "*", nullptr,
     VrdReloadEffect::kReadAtEachUse},
};

// ---- typed reads of the parsed dictionary: a value of the wrong kind counts as absent ----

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
    return intOf(config->GetThing(key), out);
}

const std::string* textOf(ZmJsonThing* thing)
{
    auto* text = dynamic_cast<ZmJsonString*>(thing);
    return text ? &text->m_text : nullptr;
}

const std::string* textMember(ZmJsonDict* config, const char* key)
{
    return textOf(config->GetThing(key));
}

ZmJsonList* listMember(ZmJsonDict* config, const char* key)
{
    return dynamic_cast<ZmJsonList*>(config->GetThing(key));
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

// Records name=value for child processes.
void exportInto(VrdEnvironment& env, const char* name, const std::string& value)
{
    for (auto& entry : env) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// setenv is not safe once other threads may start children, so only the first load puts the
// environment into the process; later values reach children through ZmSubprocess's pairs.
void exportToProcess(const VrdEnvironment& env)
{
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

// Expands a configuration text: "${NAME}" and "${NAME-default}" of the load's exported
// directories take the load's values (after a reload the process environment still holds the
// first load's), everything else goes through ZmEnvSubst.
std::string expandText(const std::string& text, const VrdEnvironment& env)
{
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
        for (const auto& entry : env)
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

std::string replaceAll(std::string text, const char* what, const std::string& with)
{
    const size_t length = std::strlen(what);
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, length, with);
    return text;
}

void applyInt(const IntSetting& row, ZmJsonDict* config, unsigned marks, VrdSettings& next)
{
    if (marks & row.mark) return;
    int value;
    bool given = intMember(config, row.key, &value) ||
                 (row.alias != nullptr && intMember(config, row.alias, &value));
    if (!given) {
        if (row.absent == kKeep) return;
        value = row.absent;
    }
    for (const Floor& floor : {row.floor, row.floor2}) {
        if (value >= floor.limit) continue;
        if (floor.becomes == kKeep) return;
        value = floor.becomes;
    }
    next.*row.field = std::min(value, row.ceiling);
}

void applyFlag(const FlagSetting& row, ZmJsonDict* config, VrdSettings& next)
{
    int value;
    if (intMember(config, row.key, &value))
        next.*row.field = value > 0;
    else if (row.absent != kKeep)
        next.*row.field = row.absent > 0;
}

void applyText(const TextSetting& row, ZmJsonDict* config, const std::string& appDir,
               VrdSettings& next)
{
    const std::string* text = textMember(config, row.key);
    if (!text && row.alias) text = textMember(config, row.alias);
    if (text) {
        next.*row.field = row.expanded ? expandText(*text, next.childEnvironment) : *text;
        return;
    }
    next.*row.field =
        replaceAll(replaceAll(row.absent, "{install}", appDir), "{data}", next.dataDir);
}

// Takes "SiteURLMap" out of the dictionary when it is a list: pairs of (URL path, target
// directory), targets expanded; "/zembrel/" may move the dashboard directory and
// "/zembrel/cmd-logs" the command-log directory of next. Null when there is no map or the map
// is malformed.
std::unique_ptr<ZmJsonList> takeUrlMap(ZmJsonDict* config, ZmLogLevel level,
                                       VrdSettingsLoad& load)
{
    VrdSettings& next = load.settings;
    if (!dynamic_cast<ZmJsonList*>(config->GetThing("SiteURLMap"))) return nullptr;
    std::unique_ptr<ZmJsonList> map(static_cast<ZmJsonList*>(config->GetThing("SiteURLMap", true)));

    // An unpaired last item is ignored.
    const size_t pairedItems = map->m_list.size() & ~size_t(1);
    for (size_t i = 0; i < pairedItems; ++i) {
        if (!textOf(map->m_list[i])) {
            load.notes.emplace_back(level, "SiteURLMap must be a list of strings");
            return nullptr;
        }
    }
    for (size_t i = 0; i < pairedItems; i += 2) {
        const std::string& path = static_cast<ZmJsonString*>(map->m_list[i])->m_text;
        std::string& target = static_cast<ZmJsonString*>(map->m_list[i + 1])->m_text;
        if (target.empty()) continue;
        if (target.compare(0, std::strlen(kInstallWebsitePrefix), kInstallWebsitePrefix) == 0)
            target.replace(0, std::strlen(kInstallWebsitePrefix) - 1, kDashboardReference);
        target = expandText(target, next.childEnvironment);

        if (path == "/zembrel/") {
            if (target.back() != '/') target += '/';
            if (searchable(target)) {
                next.webDir = target;
                exportInto(next.childEnvironment, "ZembrelDashboardDirectory", next.webDir);
                exportInto(next.childEnvironment, "ZEMBREL_DASHBOARD_DIR", next.webDir);
            } else {
                load.notes.emplace_back(
                    level, "website remap target not accessible: '" + target + "'");
                target = next.webDir + "/_bad_config_/";
            }
        } else if (path == "/zembrel/cmd-logs") {
            if (searchable(target))
                next.cmdLogDir = target;
            else
                load.notes.emplace_back(
                    level, "cmd-log remap target not accessible: '" + target + "'");
        }
    }
    return map;
}

// A site "db.config" that names role passwords must be readable by the engine owner alone
// (root reads everything anyway). 0, or 5 with the reason in message; the passwords
// themselves are never read into the message.
int checkPasswordFileAccess(const std::string& siteDir, const std::string& owner,
                            std::string& message)
{
    if (siteDir.empty()) return 0;
    std::string path = siteDir;
    std::string text;
    if (ZmReadFile(path, "db.config", text, false, 0, nullptr) != 0) return 0;
    std::string error;
    std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(text.c_str(), error, path.c_str(),
                                                       &siteDir, nullptr, nullptr,
                                                       kZmJsonConfigFile));
    explicit_bzero(text.data(), text.size());
    auto* dict = dynamic_cast<ZmJsonDict*>(parsed.get());
    auto* passwords =
        dict ? dynamic_cast<ZmJsonDict*>(dict->GetThing("DBRolePasswords", false)) : nullptr;
    if (!passwords || passwords->m_dict.empty()) return 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    unsigned ownerUid = 0, ownerGid = 0;
    const bool known = ZmLookupUser(owner.c_str(), &ownerUid, &ownerGid, nullptr, true) == 1;
    const bool foreignOwner = st.st_uid != 0 && (!known || st.st_uid != ownerUid);
    if ((st.st_mode & 044) == 0 && !foreignOwner) return 0;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    message = path + " holds DBRolePasswords but can be read by others than the engine "
              "owner '" + owner + "' (mode " + mode + ", uid " + std::to_string(st.st_uid) +
              "): give it to that login with mode 0600";
    return 5;
}

}  // namespace

int VrdOptions::LoadBasicConfig(std::string& message, bool reload)
{
    VrdSettingsLoad load;
    int rc = PrepareBasicConfig(load, message, reload);
    if (rc != 0 && rc != kVrdReloadRebuildTiers) return rc;
    PublishBasicConfig(std::move(load));
    return rc;
}

int VrdOptions::PrepareBasicConfig(VrdSettingsLoad& load, std::string& message, bool reload)
{
    int rc = readBasicConfig(load, message, reload);
    if (rc != 0 && rc != kVrdReloadRebuildTiers) return rc;
    VrdSettings& next = load.settings;

    // Every check has passed. The layout is the one step left that can fail, so it goes
    // first; it publishes g_spoolRoot only when it succeeds.
    std::string layoutMessage;
    if (int failed = SetZembrelSpoolRoot(next.engineOwner, next.dataDir, next.dbDataDir,
                                         &layoutMessage)) {
        message = layoutMessage;
        if (reload) {
            zmLog(kZmLogSevere, "reload of zembrel.config keeps the previous settings: %s",
                  layoutMessage.c_str());
        }
        return failed;
    }
    if (!load.logFile.empty()) zmLogSetLogFile(load.logFile.c_str());
    if (load.logLevel != 0) zmLogSetLogLevel(ZmLogLevel(load.logLevel));
    for (const auto& [level, text] : load.notes) zmLogCStr(ZmLogLevel(level), text.c_str());
    if (!reload) exportToProcess(next.childEnvironment);
    return rc;
}

void VrdOptions::PublishBasicConfig(VrdSettingsLoad&& load)
{
    static_cast<VrdSettings&>(*this) = std::move(load.settings);
    urlMap = std::move(load.urlMap);
    contentTypeMap = std::move(load.contentTypeMap);
}

int VrdOptions::readBasicConfig(VrdSettingsLoad& load, std::string& message, bool reload)
{
    const bool first = !reload;
    VrdSettings& next = load.settings;
    next = Settings();
    const ZmLogLevel noteLevel = reload ? kZmLogNotice : kZmLogBanner;

    // 1. The configuration handler; the install directory is exported before anything is
    // expanded, so "<>" means the same at every load.
    if (first) {
        setenv("ZembrelInstallDirectory", appDir.c_str(), 1);
        setenv("ZEMBREL_INSTALL_DIR", appDir.c_str(), 1);
        if (!configer)
            configer = std::make_unique<VrdConfiger>("configs", configDir, appDir + "/config");
    }

    // 2. The layered "zembrel.config".
    std::unique_ptr<ZmJsonDict> config(configer->LoadZembrelConfig(message, reload));
    if (!config) return 5;

    // 3-4. Who the engine runs as.
    const bool root = ZmRunningAsRoot();
    std::string processLogin;
    if (!root) {
        if (ZmGetProcessUser(processLogin) != 0) {
            message = kUnknownOwnerMessage;
            return 6;
        }
        next.engineOwner = processLogin;
    }
    const std::string* ownerSetting = textMember(config.get(), "EngineOwner");
    std::string owner =
        ownerSetting ? expandText(*ownerSetting, next.childEnvironment) : std::string();
    if ((root && owner.empty()) || owner == "root") {
        message = kRootOwnerMessage;
        return 6;
    }
    if (root) {
        next.engineOwner = owner;
    } else if (!owner.empty() && owner != processLogin) {
        message = "engine is running as '" + processLogin + "' but zembrel.config EngineOwner='" +
                  owner + "'. " + (first ? "Exiting. " : "") +
                  "Restart the engine as the given EngineOwner, or as root,or change the "
                  "zembrel.config EngineOwner setting.";
        return 6;
    }

    // 5-7. The data directory and the environment of child processes.
    applyText(kDataDirectorySetting, config.get(), appDir, next);
    next.dbDataDir.clear();
    next.cmdLogDir.clear();
    VrdEnvironment& env = next.childEnvironment;
    exportInto(env, "ZEMBREL_ENGINE_VERSION", ZmShortVersion());
    exportInto(env, "ZembrelDataDirectory", next.dataDir);
    exportInto(env, "ZEMBREL_DATA_DIR", next.dataDir);
    exportInto(env, "ZEMBREL_SPOOL_DIR", next.dataDir);
    exportInto(env, "ZembrelInstallDirectory", appDir);
    exportInto(env, "ZEMBREL_INSTALL_DIR", appDir);
    exportInto(env, "ZembrelConfigDirectory", configDir);
    exportInto(env, "ZEMBREL_CONFIG_DIR", configDir);
    // "db.config" refers to these through the process environment.
    if (first) exportToProcess(env);

    // 8. "db.config": read and checked at every load, handed to the database layer only by
    // the first.
    std::string dbText;
    if (first) {
        if (int failed = checkPasswordFileAccess(configer->SiteConfigDir(), next.engineOwner,
                                                 message)) {
            zmLogCStr(kZmLogSevere, message.c_str());
            return failed;
        }
    }
    if (int failed = configer->LoadDatabaseConfig(&dbText)) {
        message = dbText;
        return failed;
    }
    next.dbDataDir = dbText;

    // 10. The dashboard directory.
    applyText(kDashboardSetting, config.get(), appDir, next);
    exportInto(env, "ZembrelDashboardDirectory", next.webDir);
    exportInto(env, "ZEMBREL_DASHBOARD_DIR", next.webDir);

    // 11. The listener, unless the command line gave it; its result is ignored.
    if (!(cmdLineMarks & kVrdMarkPort)) {
        ZmJsonThing* port = config->GetThing("ListenerPort");
        int n;
        if (const std::string* text = textOf(port))
            next.setListenerPortAndInterface(text->c_str(), 0);
        else if (intOf(port, &n))
            next.setListenerPortAndInterface(nullptr, n);
        else
            next.setListenerPortAndInterface(nullptr, next.listenerPort);
    }

    // 12. The log file and level, applied with the rest; the verbosity is set at every load.
    if (!(cmdLineMarks & kVrdMarkLogFile)) {
        if (const std::string* file = textMember(config.get(), "EngineLogFile"))
            load.logFile = expandText(*file, next.childEnvironment);
    }
    if (!(cmdLineMarks & kVrdMarkLogLevel)) {
        const std::string* level = textMember(config.get(), "EngineLogVerbosity");
        load.logLevel = level ? logLevelFromName(*level) : kZmLogNotice;
    }

    // 13-19. The plain settings.
    for (const IntSetting& row : kIntSettings) applyInt(row, config.get(), cmdLineMarks, next);
    for (const FlagSetting& row : kFlagSettings) applyFlag(row, config.get(), next);
    for (const TextSetting& row : kTextSettings) applyText(row, config.get(), appDir, next);

    if (ZmJsonList* codes = listMember(config.get(), "CmdAutoRetryStopCodes")) {
        next.autoRetryStopCodes.clear();
        for (ZmJsonThing* item : codes->m_list) {
            int n;
            if (intOf(item, &n) && n != 0) next.autoRetryStopCodes.push_back(n);
        }
    } else {
        next.autoRetryStopCodes = {-9, -15, 10110, 10111};
    }

    const std::string* quoting = textMember(config.get(), "JobScriptQuotingMode");
    next.jobScriptQuotingMode = !quoting                      ? 0
                                : *quoting == "ombrin"         ? 1
                                : *quoting == "omb-argv-subst" ? 2
                                                               : 0;

    // Tuning lists; a list that is too short, or another kind, changes nothing.
    if (ZmJsonList* udi = listMember(config.get(), "UDIWakeCacheParameters");
        udi && udi->m_list.size() >= 3) {
        static const int kDefaults[3] = {50, 5, 4};
        for (int i = 0; i < 3; ++i)
            if (!intOf(udi->m_list[i], &next.udiWakeCache[i])) next.udiWakeCache[i] = kDefaults[i];
    }
    if (ZmJsonList* stats = listMember(config.get(), "StatisticsParameters");
        stats && stats->m_list.size() >= 2) {
        int* params = next.statisticsParams;
        if (!intOf(stats->m_list[0], &params[0])) params[0] = 40;
        if (!intOf(stats->m_list[1], &params[1])) params[1] = 15;
        if (stats->m_list.size() >= 3 && !intOf(stats->m_list[2], &params[2])) params[2] = 0;
    }
    if (ZmJsonList* lag = listMember(config.get(), "LogLongRunningRequests");
        lag && lag->m_list.size() >= 2) {
        if (!numberOf(lag->m_list[0], &next.logLongLag)) next.logLongLag = 0.0;
        if (!numberOf(lag->m_list[1], &next.logLongRun)) next.logLongRun = 5.0;
    }

    const std::string* discovery = textMember(config.get(), "EngineDiscovery");
    std::string discoveryText = discovery ? *discovery : std::string();
    next.mkDiscoveryAdvertisement(discovery ? &discoveryText : nullptr);

    // 20-23. The URL map, which may move the dashboard and command-log directories.
    load.urlMap = takeUrlMap(config.get(), noteLevel, load);
    if (next.webDir.empty()) next.webDir = appDir + "/lib/website/";
    if (next.cmdLogDir.empty()) next.cmdLogDir = next.dataDir + "/cmd-logs";

    // 24. The content-type map.
    if (dynamic_cast<ZmJsonDict*>(config->GetThing("SiteContentTypeMap")))
        load.contentTypeMap.reset(
            static_cast<ZmJsonDict*>(config->GetThing("SiteContentTypeMap", true)));

    // 25-26. Scheduling mode and dispatch tiers.
    if (const std::string* mode = textMember(config.get(), "JobSchedulingMode")) {
        if (reload && *mode != next.schedulingMode) {
            load.notes.emplace_back(kZmLogNotice, "new scheduling mode: " + *mode + " ");
            load.result = kVrdReloadRebuildTiers;
        }
        next.schedulingMode = *mode;
    }
    if (auto* tiers = dynamic_cast<ZmJsonDict*>(config->GetThing("DispatchTiers"))) {
        std::string compact;
        tiers->FormatAsJSON(compact, nullptr);
        if (compact != next.dispatchTiers) {
            next.dispatchTiers = compact;
            if (reload) {
                load.notes.emplace_back(kZmLogNotice, "loading new DispatchTiers definition\n");
                load.result = kVrdReloadRebuildTiers;
            }
        }
    }
    return load.result;
}
