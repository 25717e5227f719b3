// The engine's options: the command line of zembrel-engine and the settings of
// "zembrel.config".
//
// One instance, made by main before anything else and never destroyed while the process
// runs. The constructor and the first LoadBasicConfig run on the main thread before any
// other thread exists. Afterwards other threads read the record only through the engine
// object's getters, which hold the engine's options lock; a reload (LoadBasicConfig with
// reload true) runs on the configuration handler's thread while the caller holds that same
// lock (and, outside it, the queue editor's job-set lock). The record has no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class VrdConfiger;
class VrdEventMaster;
class VrdQueueEditor;
class ZmJsonDict;
class ZmJsonList;

// The command-line marks: a setting given on the command line is not taken from the file.
enum VrdCmdLineMark : unsigned {
    kVrdMarkPort = 1,         // "ListenerPort"
    kVrdMarkLogFile = 4,      // "EngineLogFile"
    kVrdMarkLogLevel = 8,     // "EngineLogVerbosity"
    kVrdMarkWorkerCount = 16, // "EngineWorkerThreads"
};

// Result of a reload that changed the scheduling mode or the dispatch tiers: the caller
// rebuilds the tier list.
constexpr int kVrdReloadRebuildTiers = -123456;

// The usage text printed by usage() for the given program name.
std::string VrdUsageText(const char* programName);

class VrdOptions {
public:
    // Sets the initial values, derives the directories and parses the command line. Ends the
    // process on a command-line failure (see usage for the statuses).
    VrdOptions(int argc, char** argv);
    ~VrdOptions();
    VrdOptions(const VrdOptions&) = delete;
    VrdOptions& operator=(const VrdOptions&) = delete;

    // Listener port and interface from "--port" or "ListenerPort": a text of a host, a colon
    // and a number (port 0), or no text and a port. 0, or 3 with the reason logged.
    int setListenerPortAndInterface(const char* text, int port);

    // Prints the usage to standard error and ends the process with status.
    [[noreturn]] static void usage(const char* programPath, int status);

    // Builds the discovery advertisement from the "EngineDiscovery" setting (null when
    // absent); empty means no announcer.
    void mkDiscoveryAdvertisement(std::string* setting);

    // Writes the start-up summary to the log at "INFO".
    void Review();

    // Activates the configuration handler made by the first settings load and returns it.
    VrdConfiger* ActivateConfiger(VrdQueueEditor* editor, VrdEventMaster* master);

    // Loads "zembrel.config" into the record (first load: reload false, once, before any
    // thread starts). 0 on success, kVrdReloadRebuildTiers after a reload that changed the
    // scheduling mode or the tiers, else the failure code with the reason in message:
    // 5 unreadable settings, 6 wrong or unknown process owner, the code of the "db.config"
    // load, 3 when the data directory cannot be laid out. A reload that fails on the data
    // directory keeps every setting as it was.
    int LoadBasicConfig(std::string& message, bool reload);

    // The child-process environment of the last load as a null-ended array of (name, value)
    // pointers for ZmSubprocess. The pointers stay valid until the next load; copy them
    // while holding the options lock.
    void ChildEnvironmentPairs(std::vector<const char*>& pairs) const;

    // ---- the command line (and the settings that share its fields) ----
    int listenerPort = 80;
    uint32_t listenerInterface = 0;   // IPv4, network byte order; 0: all interfaces
    int listenBacklog = 0;            // 0: the system maximum
    VrdConfiger* configer = nullptr;  // made by the first load, never replaced
    unsigned cmdLineMarks = 0;        // VrdCmdLineMark bits
    bool daemon = false;
    bool ownFatalSignalHandlers = true;
    bool assignerInitiallyPaused = false;
    bool supersede = false;
    int startupDelay = 0;             // seconds
    uint32_t httpDebug = 0;           // 0 off, a small bit mask, or one peer's IPv4 address
    std::string appDir;               // the install directory
    std::string configDir;            // the site configuration directory
    std::string dataDir = "/var/spool/zembrel";
    std::string webDir;               // the dashboard directory
    std::string cmdLogDir;
    std::string discoveryAdvertisement;
    std::string pidFile;
    std::string schedulingMode = "P+FIFO";
    int workerThreads = 12;
    std::string engineHost;
    std::string testSession;

    // ---- the settings of "zembrel.config" ----
    std::string engineOwner;
    std::string dbDataDir;
    std::string cmdLogServerStartup;  // "SiteCmdLogServerStartup"
    std::string cmdLogUrlTemplate;    // "SiteCmdLogRetrievalURL"
    std::string dispatchTiers;        // compact JSON of "DispatchTiers"
    std::string corsOrigin = "*";     // "SiteHttpOriginAccess"
    ZmJsonList* urlMap = nullptr;     // "SiteURLMap", owned
    ZmJsonDict* contentTypeMap = nullptr;  // "SiteContentTypeMap", owned
    int maxListReplyCount = 2500;
    int spoolHandlerCount = 2;
    int wqHandlerCount = 0;
    int maxAssignerJobTests = -1;     // per request; -1 no limit
    int maxAssignerCmdTests = -1;     // per job; -1 no limit
    int autoRetryAttempts = 0;
    int retryrcRetryAttempts = 1;
    std::vector<int> autoRetryStopCodes{-9, -15, 10110, 10111};
    int initialJobLoadProgress = 1000;
    int bladeSnapshotInterval = 2;    // seconds
    int activeTaskValidation = 900;   // seconds
    int supersedeWaitSeconds = 600;   // "SupersedeWaitSeconds"; 0 or less: no bound
    int udiWakeCache[3] = {50, 5, 4}; // cache size, wakes per round, seconds between rounds
    int statisticsParams[3] = {40, 15, 0};
    double logLongLag = 0.0;          // seconds; 0 turns the line off
    double logLongRun = 5.0;
    std::string attrListEditDelimiter = ",";
    int jobScriptQuotingMode = 0;     // 0, 1 "ombrin", 2 "omb-argv-subst"
    bool jobOwnerOverride = true;
    bool logDatabaseQueries = false;
    bool bulkDispatchDbUpdates = false;

    // The directories exported to child processes by the last load, in export order.
    std::vector<std::pair<std::string, std::string>> childEnvironment;

private:
    void parseCommandLine(int argc, char** argv);
    // Records name=value for child processes; at the first load also exports it.
    void exportVariable(const char* name, const std::string& value, bool first);
    // Expands a configuration text: this load's exported directories first (the process
    // environment keeps the first load's values), then ZmEnvSubst.
    std::string expandText(const std::string& text) const;
    void takeUrlMap(ZmJsonDict* config, bool reload);
};
