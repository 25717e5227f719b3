// What zembrel-dbctl needs to know about the database server, read from the layered
// "db.config" (and "EngineOwner" and the data directory from the layered "zembrel.config"),
// the way the engine reads them: the stock copy in <install>/config, the site copy's keys
// laid over it.
//
// Plain value, made and used by the one thread of zembrel-dbctl.
#pragma once

#include <map>
#include <string>

struct DbctlSettings {
    std::string installDir;  // the program's directory less its trailing "/bin"
    std::string stockDir;    // installDir + "/config"
    std::string siteDir;     // --config-dir, empty for none
    bool debug = false;

    std::string dataDir;    // "DBDataDir": the cluster
    std::string socketDir;  // "DBConnection" "host": the only place the server listens
    std::string port;       // "DBConnection" "port" (names the socket file)
    std::string dbname;     // "DBConnection" "dbname"
    std::string engineOwner;  // "EngineOwner" of zembrel.config, expanded; may be empty
    // "DBRolePasswords": role -> password, for a server that is not ours. Never printed.
    std::map<std::string, std::string> rolePasswords;
    // "DBRolePrefix": put before every session role's name (lower-case letters, digits, "_").
    std::string rolePrefix;
};

// Fills everything after `debug` from the configuration files; the first four fields must be
// set. Exports the engine's directory variables (ZembrelInstallDirectory, ZEMBREL_DATA_DIR,
// ...) when they are not set yet, so that ${NAME} references expand as in the engine.
// Returns 0, or non-zero with the reason in message.
int LoadDbctlSettings(DbctlSettings& settings, std::string& message);
