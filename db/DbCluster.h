// The PostgreSQL cluster that zembrel-dbctl keeps for the engine: made with initdb on first
// use, configured to listen on a Unix socket only (peer authentication, an ident map that
// lets the server's login act as each session role), started with pg_ctl, given its
// database, roles and schema, and stopped.
//
// Every operation runs the server's programs as the calling process's user: the caller has
// already given up root (PostgreSQL refuses to run as root). One thread; no locks.
#pragma once

#include "db/DbctlSettings.h"

#include <string>

// The ten roles the engine's sessions connect as.
extern const char* const kDbctlSessionRoles[10];

class DbCluster {
public:
    // login: the operating-system login the server runs as (the cluster's superuser and the
    // one login the ident map admits).
    DbCluster(const DbctlSettings& settings, const std::string& login);

    // Creates the cluster when the data directory holds none yet (an existing directory that
    // is not empty and holds no cluster is an error, never wiped). 0 or non-zero (message).
    int EnsureCluster(std::string& message);
    // Writes the listening and authentication settings into the cluster.
    int WriteServerSettings(std::string& message);
    // True when a server runs on the data directory.
    bool IsRunning();
    // Starts the server (pg_ctl -w -l LOGFILE) unless one runs; a running one reloads the
    // settings. *started tells whether this call started it.
    int Start(bool* started, std::string& message);
    int Stop(std::string& message);
    // Database, roles and schema files (<install>/lib/db/*.sql in name order; each runs once,
    // and again when its text changed: schema files must be safe to run again).
    // *applied receives the number of files applied by this call. ApplySchema then records
    // <install>/lib/python, the staging module's directory, in zembrel_spool_setting.
    int EnsureDatabase(std::string& message);
    int EnsureRoles(std::string& message);
    int ApplySchema(int* applied, int* total, std::string& message);
    // The server's pid from postmaster.pid, 0 when none.
    int ServerPid();

    // Runs sql through psql as the superuser on database db; output receives psql's output.
    int Psql(const std::string& db, const std::string& sql, std::string& output);

    const std::string& BinDir() const { return binDir; }

    // Connects psql by libpq's own environment (PGHOST, PGPORT, PGUSER, PGSERVICE,
    // PGPASSFILE) instead of our socket and login: a server that is not ours, reached as
    // its administrator. Only the database name comes from db.config.
    void UseAdminConnection() { adminConnection = true; }
    // What EnsureDatabase and EnsureRoles changed, for the report of --apply-schema.
    bool DatabaseCreated() const { return databaseCreated; }
    int RolesCreated() const { return rolesCreated; }
    int PasswordsSet() const { return passwordsSet; }

private:
    int setRolePasswords(std::string& message);
    // The server's status word from postmaster.pid, empty when there is none.
    std::string serverStatus();
    int run(const std::string& commandLine, std::string& output, const char* input);

    DbctlSettings settings;
    std::string login;
    std::string binDir;
    bool adminConnection = false;
    bool databaseCreated = false;
    int rolesCreated = 0;
    int passwordsSet = 0;
};

// A command-line word that the foundation's splitter reads back unchanged.
std::string DbctlQuoteWord(const std::string& word);
