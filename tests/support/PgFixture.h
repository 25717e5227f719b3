// One real PostgreSQL server per test program, started through our zembrel-dbctl (by
// ZmDatabase::ServerStart, as the engine starts it) in a scratch directory, and stopped when
// the program exits.
//
// Run as root, the site configuration names the unprivileged test user as "EngineOwner", so
// zembrel-dbctl runs the server as that user; the test process then keeps that user as its
// effective user (the server's peer authentication admits only the server's login), and
// switches back to root only to run zembrel-dbctl again.
//
// Used from the test thread only.
#pragma once

#include <string>

namespace zmtest {

// The path of a PostgreSQL program of the newest installed server version, or the bare name.
std::string PgBin(const char* name);

class PgServer {
public:
    // Starts the server on the first call and returns it; later calls return the same one.
    // Check ok() (error() says why not).
    static PgServer& Shared();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& installDir() const { return installDir_; }
    const std::string& siteConfigDir() const { return siteDir_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& socketDir() const { return socketDir_; }
    const std::string& dbname() const { return dbname_; }
    int port() const { return port_; }
    // The login the server runs as (and the one the test process connects as).
    const std::string& login() const { return login_; }

    // Hands this server's connection parameters to ZmDatabase (no role passwords).
    void UseForSessions() const;
    // Stops and starts the same cluster again through ZmDatabase::ServerStop/ServerStart.
    // Start returns zembrel-dbctl's exit status.
    void Stop();
    int Start();
    // Runs bin/zembrel-dbctl with the site directory and args; returns its exit status.
    int Dbctl(const std::string& args, std::string& output);
    // Runs sql through psql as the cluster's superuser on db (empty: the engine database).
    int Psql(const std::string& sql, std::string& output, const std::string& db = "");

    // Removes the scratch directory (after Stop, at exit).
    void removeScratch();

private:
    PgServer();
    void start();
    void asRoot(bool root) const;

    bool ok_ = false;
    std::string error_;
    std::string scratch_;
    std::string installDir_, siteDir_, dataDir_, socketDir_, dbname_, login_;
    int port_ = 0;
    unsigned uid_ = 0, gid_ = 0;
    bool root_ = false;
};

}  // namespace zmtest
