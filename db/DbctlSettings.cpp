// zembrel-dbctl's reading of the layered "db.config" and "zembrel.config".
#include "db/DbctlSettings.h"

#include "db/DbCluster.h"

#include "foundation/ZmDatabase.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Reads dir/name and parses it as a configuration file, over base when given. Returns the
// dictionary (base itself when layered) or null with the reason in message; *missing tells
// that the file does not exist (base is then returned untouched).
ZmJsonDict* parseConfigFile(const std::string& dir, const char* name, ZmJsonDict* base,
                            bool* missing, std::string& message) {
    *missing = false;
    std::string path = dir;
    std::string text;
    int rc = ZmReadFile(path, name, text, true, 0, nullptr);
    if (rc == ENOENT) {
        *missing = true;
        return base;
    }
    if (rc != 0) {
        message = text;
        return nullptr;
    }
    std::string error;
    ZmJsonThing* parsed = nullptr;
    if (base) {
        std::vector<ZmJsonThing*> stack{base};
        parsed = ZmJsonParseBuf(text.c_str(), error, path.c_str(), &dir, &stack, nullptr,
                                kZmJsonConfigFile);
    } else {
        parsed = ZmJsonParseBuf(text.c_str(), error, path.c_str(), &dir, nullptr, nullptr,
                                kZmJsonConfigFile);
    }
    if (!parsed || parsed->m_kind != kZmJsonKindDict) {
        message = error.empty() ? path + " - not a dictionary" : error;
        if (parsed != base) delete parsed;
        return nullptr;
    }
    return static_cast<ZmJsonDict*>(parsed);
}

// The stock copy with the site copy's keys laid over it. A missing stock file is an error
// only when required.
std::unique_ptr<ZmJsonDict> loadLayered(const DbctlSettings& s, const char* name, bool required,
                                        std::string& message) {
    bool missing = false;
    ZmJsonDict* dict = parseConfigFile(s.stockDir, name, nullptr, &missing, message);
    if (!dict && !missing) return nullptr;
    if (missing) {
        if (required) {
            message = s.stockDir + "/" + name + " - missing";
            return nullptr;
        }
        dict = new ZmJsonDict();
    }
    std::unique_ptr<ZmJsonDict> owned(dict);
    if (s.siteDir.empty() || s.siteDir == s.stockDir) return owned;
    ZmJsonDict* layered = parseConfigFile(s.siteDir, name, dict, &missing, message);
    if (!layered) return nullptr;  // the parser left the base to us: owned frees it
    return owned;
}

std::string textOf(ZmJsonDict* dict, const char* key, bool expand) {
    ZmJsonThing* t = dict ? dict->GetThing(key) : nullptr;
    if (!t) return "";
    std::string value;
    if (t->m_kind == kZmJsonKindString) {
        value = static_cast<ZmJsonString*>(t)->m_text;
    } else if (t->m_kind == kZmJsonKindNumber) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", (long long)static_cast<ZmJsonNumber*>(t)->m_value);
        value = buf;
    }
    if (expand) ZmEnvSubst(value);
    return value;
}

void exportIfUnset(const char* name, const std::string& value) {
    const char* now = getenv(name);
    if ((!now || !*now) && !value.empty()) setenv(name, value.c_str(), 1);
}

}  // namespace

int LoadDbctlSettings(DbctlSettings& s, std::string& message) {
    // The engine exports these for its children; run by hand, the same values are derived
    // here so that ${NAME} references in the files mean the same.
    exportIfUnset("ZembrelInstallDirectory", s.installDir);
    exportIfUnset("ZEMBREL_INSTALL_DIR", s.installDir);
    std::string configDir = s.siteDir.empty() ? s.stockDir : s.siteDir;
    exportIfUnset("ZembrelConfigDirectory", configDir);
    exportIfUnset("ZEMBREL_CONFIG_DIR", configDir);

    std::unique_ptr<ZmJsonDict> engine = loadLayered(s, "zembrel.config", false, message);
    if (!engine) return 1;
    s.engineOwner = textOf(engine.get(), "EngineOwner", true);
    std::string dataDir = textOf(engine.get(), "ZembrelDataDirectory", true);
    if (dataDir.empty()) dataDir = textOf(engine.get(), "ZembrelSpoolDirectory", true);
    if (dataDir.empty()) dataDir = "/var/spool/zembrel";
    exportIfUnset("ZembrelDataDirectory", dataDir);
    exportIfUnset("ZEMBREL_DATA_DIR", dataDir);
    exportIfUnset("ZEMBREL_SPOOL_DIR", dataDir);

    std::unique_ptr<ZmJsonDict> db = loadLayered(s, "db.config", true, message);
    if (!db) return 1;
    s.dataDir = textOf(db.get(), "DBDataDir", true);
    ZmJsonThing* conn = db->GetThing("DBConnection");
    if (!conn || conn->m_kind != kZmJsonKindDict) {
        message = "'DBConnection' entry not found in db.config";
        return 1;
    }
    ZmJsonDict* c = static_cast<ZmJsonDict*>(conn);
    s.socketDir = textOf(c, "host", true);
    s.port = textOf(c, "port", true);
    if (s.port.empty()) s.port = "5432";
    // Only our own server's port names a socket file; another server's may list several.
    if (!s.dataDir.empty() &&
        (s.port.find_first_not_of("0123456789") != std::string::npos || s.port.size() > 5)) {
        message = "db.config DBConnection \"port\" is not a port number: " + s.port;
        return 1;
    }
    s.dbname = textOf(c, "dbname", true);
    if (s.dbname.empty() && !s.dataDir.empty()) {
        message = "db.config DBConnection has no \"dbname\"";
        return 1;
    }
    if (ZmJsonThing* pw = db->GetThing("DBRolePasswords"); pw && pw->m_kind == kZmJsonKindDict) {
        ZmJsonDict* d = static_cast<ZmJsonDict*>(pw);
        for (const char* role : kDbctlSessionRoles) {
            std::string value = textOf(d, role, false);
            if (!value.empty()) s.rolePasswords[role] = value;
        }
    }
    s.rolePrefix = textOf(db.get(), "DBRolePrefix", false);
    if (!ZmDatabase::ValidRolePrefix(s.rolePrefix)) {
        message = "db.config \"DBRolePrefix\" must be lower-case letters, digits and \"_\" "
                  "(a letter or \"_\" first, at most 32)";
        return 1;
    }
    while (s.socketDir.size() > 1 && s.socketDir.back() == '/') s.socketDir.pop_back();
    while (s.dataDir.size() > 1 && s.dataDir.back() == '/') s.dataDir.pop_back();
    return 0;
}
