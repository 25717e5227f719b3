// VrdConfiger: finding and reading configuration files, the layered "zembrel.config" and
// "db.config", and the three whole-file loaders.
#include "engine/VrdConfiger.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ZmDatabase.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

// Locates configuration files in a stock and a site directory, parses them and passes the settings
// on. On the layered route, LoadZembrelConfig and LoadDatabaseConfig call loadLayeredConfigFile
// for the stock file first and then, with that dictionary as base, for the site file. On the
// whole-file route, ResolveConfigFile picks one copy, and the crews, limits and blade loaders pass
// its dictionary to a handOver method and free it. Both routes parse through parseConfigText.
// Database settings are applied by one successful load only, while the blade file is also kept as
// a ready HTTP reply.
const char kVrdConfigFailureSeparator[] =
    "//// -----------------------------------------------------------";

namespace {

const char kMtimeKey[] = "_ZM_CONFIG_MTIME_";
const char kZembrelConfig[] = "zembrel.config";
const char kDatabaseConfig[] = "db.config";
const char kStunPlaceholder[] = "AAA.AAA.AAA.AAA";

// Search permission is enough, since files are opened by name and the directory is not listed.
// stat follows links, so a link to a directory passes.
bool searchableDir(const std::string& dir) {
    struct stat info;
    return !dir.empty() && stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           access(dir.c_str(), X_OK) == 0;
}

// Parses a configuration text (directives on) with source name path and the directory of
// path for relative "@merge(" names. A non-null base is laid over; on failure it is freed.
ZmJsonThing* parseConfigText(const std::string& text, const std::string& path,
                             const std::string& dir, ZmJsonDict* base,
                             std::string& errorText) {
    std::vector<ZmJsonThing*> stack;
    // With base already on the parser's stack, the file's top-level keys land in that dictionary
    // instead of a new one.
    if (base) stack.push_back(base);
    unsigned int state = 0;
    ZmJsonThing* result = ZmJsonParseBuf(text.c_str(), errorText, path.c_str(), &dir,
                                         base ? &stack : nullptr, &state, kZmJsonConfigFile);
    // base is gone after a failed parse, so a caller must not fall back to it;
    // loadLayeredConfigFile returns null for this reason.
    if (!result && base) delete base;
    return result;
}

// Keeps the larger of the stored and the given time. With the stock file at 2000 and the site file
// at 1500 the entry stays 2000; with the site file at 2500 it becomes 2500.
void noteModificationTime(ZmJsonDict* dict, long mtime) {
    // operator[] adds a null entry when the key is missing; the cast and the delete below both
    // accept null, so the first stamp needs no separate case.
    ZmJsonThing*& slot = dict->m_dict[kMtimeKey];
    auto* number = dynamic_cast<ZmJsonNumber*>(slot);
    if (number && number->m_value >= static_cast<double>(mtime)) return;
    delete slot;
    slot = new ZmJsonNumber(static_cast<double>(mtime));
}

// The text of a scalar as plain text (a string's bytes, a number's JSON form); false for a
// container.
bool plainText(ZmJsonThing* value, std::string& out) {
    out.clear();
    if (auto* text = dynamic_cast<ZmJsonString*>(value)) {
        out = text->m_text;
        return true;
    }
    if (auto* number = dynamic_cast<ZmJsonNumber*>(value)) {
        number->FormatAsJSON(out, nullptr);
        return true;
    }
    return false;
}

}  // namespace

ZmJsonDict* loadLayeredConfigFile(const std::string& dir, const char* name,
                                  std::string& message, int* code, ZmJsonDict* base) {
    int ignored = 0;
    // Lets every exit below store its code without testing the pointer again.
    if (!code) code = &ignored;
    if (!searchableDir(dir)) {
        message = "config directory not accessible: '" + dir + "'\n";
        *code = 22;
        return base;
    }
    std::string path = dir + "/" + name;
    std::string readPath = path;
    std::string text;
    long mtime = 0;
    // On failure text holds the reader's reason instead of file content, which is why it becomes
    // the message below.
    int rc = ZmReadFile(readPath, nullptr, text, true, 0, &mtime);
    if (rc != 0) {
        *code = rc;
        message = text + "\n";
        return base;
    }
    std::string errorText;
    ZmJsonThing* result = parseConfigText(text, path, dir, base, errorText);
    // A text can parse and still not be a dictionary, for example a bare list; the cast turns that
    // case and a failed parse into the same null.
    auto* dict = dynamic_cast<ZmJsonDict*>(result);
    if (!dict) {
        message = errorText.empty() ? "error parsing " + path + "\n" : errorText;
        *code = -29;
        delete result;
        return nullptr;
    }
    *code = 0;
    noteModificationTime(dict, mtime);
    return dict;
}

VrdConfiger::VrdConfiger(const char* name, const std::string& siteConfigDir,
                         const std::string& stockConfigDir)
    : VrdHandler(name, 0), siteConfigDir(siteConfigDir), stockConfigDir(stockConfigDir) {}

VrdConfiger::~VrdConfiger() = default;

// Compares the names as text and does not resolve them: "/z/config" and "/z/config/" count as two
// directories.
bool VrdConfiger::hasSeparateSiteDir() const {
    return !siteConfigDir.empty() && siteConfigDir != stockConfigDir;
}

// On success text is the file exactly as read and on failure it is the reason, so callers use the
// one string for both. A site copy that passes the access check but then fails to read still gives
// way to the stock copy, provided the directories differ.
int VrdConfiger::ResolveConfigFile(const char* name, std::string& text, ZmJsonDict** parsed,
                                   bool quiet) {
    const ZmLogLevel level = quiet ? kZmLogTrace : kZmLogInfo;
    std::string path;
    // Remembers which directory supplied the file, so that relative "@merge(" names are looked up
    // beside it. Null means no copy has been read yet.
    const std::string* from = nullptr;
    int rc = 0;
    bool siteTried = false;
    if (!siteConfigDir.empty()) {
        path = siteConfigDir + "/" + name;
        if (access(path.c_str(), R_OK) == 0) {
            siteTried = true;
            zmLog(level, "loading %s", path.c_str());
            text.clear();
            rc = ZmReadFile(path, nullptr, text, true, 0, nullptr);
            if (rc == 0) from = &siteConfigDir;
        }
    }
    if (!from) {
        // With one directory for both, a failed read of it is the answer.
        if (siteTried && siteConfigDir == stockConfigDir) return rc;
        path = stockConfigDir + "/" + name;
        zmLog(level, "loading %s", path.c_str());
        text.clear();
        rc = ZmReadFile(path, nullptr, text, true, 0, nullptr);
        if (rc != 0) return rc;
        from = &stockConfigDir;
    }
    // Without parsed the text goes back unchecked: a plain fetch returns a file even when it has
    // syntax errors.
    if (!parsed) return 0;

    std::string errorText;
    ZmJsonThing* result = parseConfigText(text, path, *from, nullptr, errorText);
    auto* dict = dynamic_cast<ZmJsonDict*>(result);
    if (!dict) {
        delete result;
        text = errorText.empty() ? "error parsing " + path : errorText;
        return 1;
    }
    *parsed = dict;
    return 0;
}

// The site layer can end in three ways: a missing or unreadable file returns the stock settings, a
// good one returns the merged settings, and one that does not parse returns null, because the
// stock dictionary was freed with the failed parse.
ZmJsonDict* VrdConfiger::LoadZembrelConfig(std::string& message, bool reload) {
    if (reload) zmLog(kZmLogInfo, "reloading %s", kZembrelConfig);
    int code = 0;
    ZmJsonDict* stock = loadLayeredConfigFile(stockConfigDir, kZembrelConfig, message, &code,
                                              nullptr);
    if (!stock || !hasSeparateSiteDir()) return stock;
    ZmJsonDict* layered =
        loadLayeredConfigFile(siteConfigDir, kZembrelConfig, message, &code, stock);
    // Code 2, a missing site file, is a normal setup and not reported; other codes keep their
    // reason in message even though a dictionary may be returned.
    if (code == 0 || code == 2) message.clear();
    return layered;
}

namespace {

// " key='value'" pairs of "DBConnection" in key order, without "user" and "password". Texts
// may refer to the engine's exported directories through ${NAME}.
std::string connectionParameters(ZmJsonDict* connection) {
    // Each pair starts with a blank: "dbname" set to "jobs" and "host" set to "db1" give "
    // dbname='jobs' host='db1'".
    std::string params;
    for (const auto& [key, value] : connection->m_dict) {
        if (key == "user" || key == "password") continue;
        std::string quoted;
        if (auto* text = dynamic_cast<ZmJsonString*>(value)) {
            // Expansion works on a copy, leaving the dictionary as it was read, and comes before
            // quoting so that the substituted text is quoted with the rest.
            std::string expanded = text->m_text;
            ZmEnvSubst(expanded);
            ZmJsonString(expanded).FormatAsStr(quoted, '\'');
        } else {
            value->FormatAsStr(quoted, '\'');
        }
        if (quoted.empty()) continue;  // a container has no parameter text
        params += " " + key + "=" + quoted;
    }
    return params;
}

void applyRolePasswords(ZmJsonDict* passwords) {
    for (const auto& [role, value] : passwords->m_dict) {
        std::string password;
        // An entry that is neither a string nor a number is passed over without an error.
        if (plainText(value, password)) ZmDatabase::AddToPasswdMap(role, password);
    }
}

}  // namespace

// Runs in the order read, check, hand over, report. Unlike LoadZembrelConfig, it fails as a whole
// when the site file exists but cannot be read, even though the stock settings were good.
int VrdConfiger::LoadDatabaseConfig(std::string* message) {
    std::string reason;
    int code = 0;
    ZmJsonDict* config =
        loadLayeredConfigFile(stockConfigDir, kDatabaseConfig, reason, &code, nullptr);
    if (code == 0 && hasSeparateSiteDir()) {
        config = loadLayeredConfigFile(siteConfigDir, kDatabaseConfig, reason, &code, config);
        // The stock dictionary came back unchanged, so the load goes on with it. From here code 0
        // implies a non-null config.
        if (code == 2) code = 0;
    }
    // "db.config" is not reloadable: a later load checks the file but hands nothing over,
    // because sessions on other threads read the connection details at any time.
    const bool apply = !databaseConfigApplied;
    if (code == 0) {
        // A missing key and a value of another type both cast to null and change nothing. The
        // value is cut to a whole number first, so 0.5 counts as 0.
        if (auto* n = dynamic_cast<ZmJsonNumber*>(config->GetThing("DBShutdown", false));
            apply && n && static_cast<int>(n->m_value) == 0) {
            ZmDatabase::SetSkipShutdown();
        }
        if (auto* n = dynamic_cast<ZmJsonNumber*>(config->GetThing("DBArchiving", false));
            apply && n && static_cast<int>(n->m_value) == 0) {
            ZmDatabase::SetNoDBArchiving();
        }
        std::string dbDataDir;
        if (auto* s = dynamic_cast<ZmJsonString*>(config->GetThing("DBDataDir", false))) {
            dbDataDir = s->m_text;
            ZmEnvSubst(dbDataDir);
        }
        if (apply && !dbDataDir.empty()) ZmDatabase::s_dbDataDir = dbDataDir;

        std::string rolePrefix;
        if (auto* s = dynamic_cast<ZmJsonString*>(config->GetThing("DBRolePrefix", false)))
            rolePrefix = s->m_text;
        auto* connection = dynamic_cast<ZmJsonDict*>(config->GetThing("DBConnection", false));
        if (!connection) {
            reason = std::string("'DBConnection' entry not found in ") + kDatabaseConfig;
            code = -1;
        } else if (!ZmDatabase::ValidRolePrefix(rolePrefix)) {
            reason = std::string("'DBRolePrefix' in ") + kDatabaseConfig +
                     " must be lower-case letters, digits and '_' (a letter or '_' first, "
                     "at most 32)";
            code = -1;
        } else if (apply) {
            std::string params = connectionParameters(connection);
            ZmDatabase::ResetConnDetails(params);
            ZmDatabase::SetRolePrefix(rolePrefix);
            if (auto* passwords =
                    dynamic_cast<ZmJsonDict*>(config->GetThing("DBRolePasswords", false))) {
                applyRolePasswords(passwords);
            }
            // Set only once the connection details were accepted; after a load refused above, the
            // next one still applies its settings.
            databaseConfigApplied = true;
            appliedDbDataDir = dbDataDir;
        }
        // Reports the directory in force, not the one just read: if the file changed from "/a" to
        // "/b" after the first good load, the answer is still "/a".
        if (code == 0 && message && !appliedDbDataDir.empty()) *message = appliedDbDataDir;
    }
    // Null after a failed parse and the stock dictionary after a failed site read; delete handles
    // both.
    delete config;
    if (code == 0) return 0;

    if (!message) zmLogCStr(kZmLogNotice, kVrdConfigFailureSeparator);
    zmLogCStr(kZmLogNotice, reason.c_str());
    zmLogCStr(kZmLogNotice, kVrdConfigFailureSeparator);
    if (message) *message = reason;
    return code;
}

void VrdConfiger::reportLoadFailure(const std::string& reason, std::string* message) {
    zmLogCStr(kZmLogNotice, kVrdConfigFailureSeparator);
    zmLogCStr(kZmLogNotice, reason.c_str());
    zmLogCStr(kZmLogNotice, kVrdConfigFailureSeparator);
    if (message) *message = reason;
}

// The dictionary is freed as soon as the hand-over returns, so the receiver must not keep pointers
// into it. The same holds for limits and blade profiles.
int VrdConfiger::loadCrews(VrdEventMaster* master, std::string* message) {
    ZmJsonDict* crews = nullptr;
    std::string text;
    int rc = ResolveConfigFile("crews.config", text, &crews, false);
    if (rc == 0) {
        rc = handOverCrews(master, crews, text);
        delete crews;
    }
    if (rc != 0) {
        reportLoadFailure(text, message);
        return rc;
    }
    // Never reset, so a later failed reload leaves it set. HandleRequest stops accepting reloads
    // from non-administrators on the loopback net once it is set.
    crewsLoaded = 1;
    return 0;
}

// When an editor is set, its job-set lock must be held by the caller, because handOverLimits
// asserts it; Activate and reloadOne take it through JobSetLockScope.
int VrdConfiger::loadLimits(std::string* message) {
    ZmJsonDict* limits = nullptr;
    std::string text;
    int rc = ResolveConfigFile("limits.config", text, &limits, false);
    if (rc == 0) {
        rc = handOverLimits(limits, text);
        delete limits;
    }
    if (rc != 0) reportLoadFailure(text, message);
    return rc;
}

int VrdConfiger::loadBladeProfiles(std::string* message) {
    ZmJsonDict* profiles = nullptr;
    std::string text;
    int rc = ResolveConfigFile("blade.config", text, &profiles, false);
    if (rc == 0) {
        // The hand-over gets its own string for the reason because text must survive as the body
        // of the reply.
        std::string reason;
        // One clock reading serves both the hand-over and the reply header, so the two stamps
        // cannot differ.
        const long now = time(nullptr);
        rc = handOverBladeProfiles(profiles, text, now, reason);
        delete profiles;
        if (rc == 0) {
            // The STUN placeholder is as long as the longest dotted address; each send puts
            // the blade's own address in its place. The header's "X-Zembrel-Lmt" carries the
            // load time, the stamp the queue editor gave the profile set.
            std::string reply;
            ZmHttpMkReplyHeader(reply, kZmHttpJson, text.size(), now, 0, kStunPlaceholder,
                                nullptr, nullptr, nullptr);
            // Replaced only after a successful hand-over; when a reload fails, sendBladeConfig
            // goes on serving the previous reply.
            bladeConfigReply = reply + text;
        } else {
            // Moves the reason to where ResolveConfigFile leaves its own, so that one report below
            // covers both failures.
            text = reason;
        }
    }
    if (rc != 0) reportLoadFailure(text, message);
    return rc;
}
