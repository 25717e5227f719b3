// The configuration handler "configs": finds, reads and hands out the engine's configuration
// files, reloads them on request and serves them under "/config".
//
// Two directories hold the files: the stock one (install directory + "/config") and the site
// one ("--configdir", else $ZEMBREL_CONFIG, else the stock one). "zembrel.config" and
// "db.config" are layered: the stock file is read and the site file's keys are laid over it.
// Every other file is taken whole from the site directory when readable there, else from the
// stock one.
//
// One instance, made by the first settings load (VrdOptions::LoadBasicConfig) on the main
// thread, owned by the options and never freed while the engine runs. Until activation it is
// used only by the settings loads on the main thread. Activate (main thread, handler
// construction) starts its one worker, which from then on runs HandleRequest: fetches,
// reloads and the database reconnection asked for by "/ctrl". A reload of "zembrel.config"
// runs without the queue editor's job-set lock (VrdEventMaster::ReloadZembrelConfig takes
// the options lock, and the tier re-sort takes the job-set lock itself), and so does a load
// of "crews.config" (the users registry takes its own locks, never inside it); the limits
// and blade profiles are handed over holding the job-set lock, the outer lock, as is every
// "blade.config" load (the profile digest needs it). Only that worker changes the members
// below after activation; crewsLoaded and lastConfigTime are atomic because "/ctrl" reads
// them on the "usher" thread.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

#include "engine/VrdHandler.h"

class ZmJsonDict;
class VrdEventMaster;
class VrdQueueEditor;
class VrdRequest;
struct HandlerThreadData;

// The separator line written before and after a configuration failure in the log.
extern const char kVrdConfigFailureSeparator[];

// Reads dir + "/" + name and parses it over base (the file's top-level keys replace or join
// those of base), recording the newest modification time of the layered files under
// "_ZM_CONFIG_MTIME_". The call takes base over: it returns the dictionary (*code 0); on a
// read failure base unchanged (null when none) with *code 22 for a missing or unsearchable
// dir, else the reader's error number (2 for a missing file); on a parse failure, or a text
// that is not a dictionary, null with *code -29 (base freed). message gets the reason.
ZmJsonDict* loadLayeredConfigFile(const std::string& dir, const char* name,
                                  std::string& message, int* code, ZmJsonDict* base);

class VrdConfiger : public VrdHandler {
public:
    // A handler without a worker; Activate starts it.
    VrdConfiger(const char* name, const std::string& siteConfigDir,
                const std::string& stockConfigDir);
    // Leaves the handler list (a configer can outlive no engine but may die before the
    // process ends, in tests and on a failed start).
    ~VrdConfiger() override;

    // Whole-file lookup: reads the site copy of name when readable, else the stock copy, into
    // text; with parsed given, parses it (the caller owns the result). Returns 0, the
    // reader's error number (text holds its reason), or 1 when the parse fails (text holds the
    // parser's message). quiet logs "loading <path>" at "TRACE" instead of "INFO". Any
    // thread: it reads nothing of the handler but the two directories, fixed at construction.
    int ResolveConfigFile(const char* name, std::string& text, ZmJsonDict** parsed,
                          bool quiet);

    // The layered "zembrel.config" (caller owns it), or null with the reason in message. A
    // site file that is missing leaves message empty; one that cannot be read leaves its
    // reason there while the stock settings are returned.
    ZmJsonDict* LoadZembrelConfig(std::string& message, bool reload);

    // Reads and checks the layered "db.config"; the first good load hands its keys to the
    // database layer (ZmDatabase), later loads only check the file. Returns 0, with *message
    // (when given) set to the database data directory from "DBDataDir" of the load that was
    // handed over (left as it was when that is empty); or the failing step's code (a read
    // error number, 22, -29, or -1 without "DBConnection") with the reason in *message.
    int LoadDatabaseConfig(std::string* message);

    // Each reads its file whole, hands the parsed dictionary to its owner (the users registry
    // of master, the queue editor) and frees it. 0, or non-zero with the reason logged at
    // "NOTICE" between two separator lines and copied to *message when given.
    int loadCrews(VrdEventMaster* master, std::string* message);
    int loadBladeProfiles(std::string* message);
    int loadLimits(std::string* message);

    // ---- request handling (VrdConfiger_requests.cpp) ----

    // Main thread, once, after the queue editor and its tiers exist: keeps both, starts the
    // worker, loads crews, blade profiles and limits (failures are only logged) and stamps
    // lastConfigTime.
    void Activate(VrdQueueEditor* editor, VrdEventMaster* master);
    // "/config" fetches and reloads (the worker); answers and deletes the request, except a
    // "blade.config" fetch, which goes to the "generalReply" shipper.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;
    // Answers with the site's dashboard-functions script (a placeholder when none exists).
    void sendSiteDashboardFuncs(VrdRequest* request);
    // For a "*.pyz" name missing from both directories: the blade package of that name, or
    // the one named by the "revpin" parameter, in the installation's blade package
    // directory. 0 with path set, or -1 with path untouched.
    int pyzStockCheck(const char* name, VrdRequest* request, std::string& path);

    // Queues the reconnection of every database session on this handler's worker, so that
    // the caller's thread (the router) does not wait for it. Any thread.
    void QueueDatabaseReconnect();

    const std::string& SiteConfigDir() const { return siteConfigDir; }
    const std::string& StockConfigDir() const { return stockConfigDir; }
    // Any thread.
    long long LastConfigTime() const { return lastConfigTime.load(); }
    bool CrewsLoaded() const { return crewsLoaded.load() != 0; }

private:
    // True when the site directory is set and is not the stock directory.
    bool hasSeparateSiteDir() const;
    // Logs a loader's failure between separator lines and copies it to *message.
    static void reportLoadFailure(const std::string& reason, std::string* message);

    // Hand-overs to the owners of the whole-file configurations (the users registry, the
    // queue editor): 0, or non-zero with the reason in message.
    int handOverCrews(VrdEventMaster* master, ZmJsonDict* crews, std::string& message);
    int handOverLimits(ZmJsonDict* limits, std::string& message);
    int handOverBladeProfiles(ZmJsonDict* profiles, const std::string& text, long now,
                              std::string& message);

    // ---- request handling helpers (VrdConfiger_requests.cpp) ----
    // One name of a reload: runs the loaders it names; false after a loader failed (message
    // holds why). *named is set when the name is a known file.
    bool reloadOne(const std::string& name, bool all, std::string& message, bool* named);
    // A fetch of one name; false when the request was handed over (not to be deleted).
    bool fetchOne(VrdRequest* request, const std::string& name, bool fromBareItem);
    bool sendBladeConfig(VrdRequest* request, bool fromBareItem);
    void sendConfigDirFile(VrdRequest* request, const std::string& name);
    // True when path is the site or the stock "db.config" (the same file by any name).
    bool isDatabaseConfig(const std::string& path) const;

    VrdEventMaster* master = nullptr;
    VrdQueueEditor* editor = nullptr;
    std::string siteConfigDir;
    std::string stockConfigDir;
    // The whole HTTP reply (header and body) carrying the current "blade.config".
    std::string bladeConfigReply;
    std::atomic<long long> lastConfigTime{0};
    std::atomic<int> crewsLoaded{0};
    // Set once "db.config" has been handed to the database layer; later loads (reloads of the
    // settings) check the file, return the database data directory of that load and touch
    // nothing else, because sessions on other threads read the connection details at any time.
    bool databaseConfigApplied = false;
    std::string appliedDbDataDir;
};
