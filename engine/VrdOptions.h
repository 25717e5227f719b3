// The engine's options: the command line of zembrel-engine and the settings of
// "zembrel.config".
//
// One instance, made by main before anything else and never destroyed while the process
// runs. The constructor and the first LoadBasicConfig run on the main thread before any
// other thread exists. Afterwards other threads read the record only through the engine
// object's getters, which hold the engine's options lock. A reload runs on the configuration
// handler's thread: it reads and checks the files into a new VrdSettingsLoad without any
// lock (PrepareBasicConfig), and only the swap (PublishBasicConfig) runs under the options
// lock, so a reload that fails anywhere leaves every setting as it was. Only that thread
// replaces the settings; the record has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ZmJson.h"

class VrdConfiger;
class VrdEventMaster;
class VrdQueueEditor;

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

// When a changed setting reaches the running engine.
enum class VrdReloadEffect {
    kAppliedByLoad,    // the load itself applies it (log, directories, environment, maps)
    kReappliedByEngine,  // VrdEventMaster::ReloadZembrelConfig hands it on after a reload
    kReadAtEachUse,    // the engine object's getters read it under the options lock
    kReadAtStart,      // read once while the engine starts; a reload only records it
};

// The environment exported to child processes: (name, value) in export order.
using VrdEnvironment = std::vector<std::pair<std::string, std::string>>;

// The usage text printed by usage() for the given program name.
std::string VrdUsageText(const char* programName);

// Every value one load of "zembrel.config" assigns or keeps, and the command-line values that
// share their fields. A load copies the current value, changes the copy, and publishes the
// copy whole only when every check has passed.
struct VrdSettings {
    // Listener port and interface from "--port" or "ListenerPort": a text of a host, a colon
    // and a number (port 0), or no text and a port. 0, or 3 with the reason logged.
    int setListenerPortAndInterface(const char* text, int port);
    // Builds the discovery advertisement from the "EngineDiscovery" setting (null when
    // absent); empty means no announcer.
    void mkDiscoveryAdvertisement(std::string* setting);

    bool operator==(const VrdSettings&) const = default;

    int listenerPort = 80;
    uint32_t listenerInterface = 0;   // IPv4, network byte order; 0: all interfaces
    int listenBacklog = 0;            // 0: the system maximum
    int requestReadTimeout = 30;      // seconds to send a whole request
    int maxBufferedRequestMiB = 512;  // "MaxBufferedRequestBytes", in MiB: all connections read
    int maxConnectionsPerPeer = 1000; // connections of one address being read; 0: no cap
    bool assignerInitiallyPaused = false;
    std::string dataDir = "/var/spool/zembrel";
    std::string webDir;               // the dashboard directory
    std::string cmdLogDir;
    std::string discoveryAdvertisement;
    std::string schedulingMode = "P+FIFO";
    int workerThreads = 12;
    std::string engineHost;

    std::string engineOwner;
    std::string dbDataDir;
    std::string cmdLogServerStartup;  // "SiteCmdLogServerStartup"
    std::string cmdLogUrlTemplate;    // "SiteCmdLogRetrievalURL"
    std::string cmdLogHost = "zembrel-engine:9180";  // "SiteCmdLogHost": for an empty template
    std::string dispatchTiers;        // compact JSON of "DispatchTiers"
    std::string corsOrigin = "*";     // "SiteHttpOriginAccess"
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
    int socketSendTimeout = 30;       // "SocketSendTimeout": seconds for one whole send
    int maxStatusBacklog = 10000;     // "MaxStatusBacklog": monitor inbox length for datagrams
    int maxMailboxJournal = 4 << 20;  // "MaxMailboxJournalBytes": an idle mailbox's journal
    int siteProgramTimeLimit = 600;   // "SiteProgramTimeLimit": seconds; 0 no limit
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
    VrdEnvironment childEnvironment;
};

// One load read and checked but not yet published: the new settings, the two JSON values
// the record takes over from the file, and what the load applies once every check passed.
struct VrdSettingsLoad {
    VrdSettings settings;
    std::unique_ptr<ZmJsonList> urlMap;
    std::unique_ptr<ZmJsonDict> contentTypeMap;
    int result = 0;        // 0, or kVrdReloadRebuildTiers
    std::string logFile;   // "EngineLogFile"; empty: the log file stays
    int logLevel = 0;      // "EngineLogVerbosity"; 0: the level stays
    // Lines about the load (level, text), logged once it is applied.
    std::vector<std::pair<int, std::string>> notes;
};

class VrdOptions : public VrdSettings {
public:
    // Sets the initial values, derives the directories and parses the command line. Ends the
    // process on a command-line failure (see usage for the statuses).
    VrdOptions(int argc, char** argv);
    ~VrdOptions();
    VrdOptions(const VrdOptions&) = delete;
    VrdOptions& operator=(const VrdOptions&) = delete;

    // Prints the usage to standard error and ends the process with status.
    [[noreturn]] static void usage(const char* programPath, int status);

    // Writes the start-up summary to the log at "INFO".
    void Review();

    // Activates the configuration handler made by the first settings load and returns it.
    VrdConfiger* ActivateConfiger(VrdQueueEditor* editor, VrdEventMaster* master);

    // Loads "zembrel.config" into the record: PrepareBasicConfig, then PublishBasicConfig.
    // 0 on success, kVrdReloadRebuildTiers after a reload that changed the scheduling mode or
    // the tiers, else the failure code with the reason in message: 5 unreadable settings,
    // 6 wrong or unknown process owner, the code of the "db.config" load, 3 when the data
    // directory cannot be laid out. A load that fails changes no setting.
    int LoadBasicConfig(std::string& message, bool reload);

    // The first half of LoadBasicConfig: reads and checks "zembrel.config" and "db.config"
    // into load, then, with every check passed, lays out the data directory (g_spoolRoot)
    // and sets the log file and level. The record is not changed. The first load (reload
    // false) also creates the configuration handler and exports the environment, which
    // "db.config" may refer to; a first load that fails ends the process. Same results as
    // LoadBasicConfig.
    int PrepareBasicConfig(VrdSettingsLoad& load, std::string& message, bool reload);
    // The second half: makes the prepared settings and maps the record's, whole. Takes no
    // lock; a reload's caller holds the options lock around it.
    void PublishBasicConfig(VrdSettingsLoad&& load);

    const VrdSettings& Settings() const { return *this; }

    // The child-process environment of the last load as a null-ended array of (name, value)
    // pointers for ZmSubprocess. The pointers stay valid until the next load; copy them
    // while holding the options lock.
    void ChildEnvironmentPairs(std::vector<const char*>& pairs) const;

    // ---- the command line ----
    // The configuration handler, made by the first load and never replaced.
    std::unique_ptr<VrdConfiger> configer;
    unsigned cmdLineMarks = 0;        // VrdCmdLineMark bits
    bool daemon = false;
    bool ownFatalSignalHandlers = true;
    bool supersede = false;
    int startupDelay = 0;             // seconds
    uint32_t httpDebug = 0;           // 0 off, a small bit mask, or one peer's IPv4 address
    std::string appDir;               // the install directory
    std::string configDir;            // the site configuration directory
    std::string pidFile;
    // "testsession", one entry per occurrence: tests log in several users at once.
    std::vector<std::string> testSessions;

    // ---- the JSON values taken over from "zembrel.config" ----
    std::unique_ptr<ZmJsonList> urlMap;          // "SiteURLMap"
    std::unique_ptr<ZmJsonDict> contentTypeMap;  // "SiteContentTypeMap"

private:
    void parseCommandLine(int argc, char** argv);
    // The steps of PrepareBasicConfig that only read and check.
    int readBasicConfig(VrdSettingsLoad& load, std::string& message, bool reload);
};
