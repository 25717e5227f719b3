// A PostgreSQL server of a site's own for tests: one the engine did not make, run as the
// test user (PostgreSQL refuses root) in a scratch directory, on 127.0.0.1 only with
// scram-sha-256 passwords. It can also be made a streaming standby of another (pg_basebackup
// -R) and promoted. The administrator's connection is libpq's environment and a passfile.
#pragma once

#include <string>

namespace zmtest {

class SiteServer {
public:
    static constexpr const char* kAdmin = "siteadmin";
    static constexpr const char* kAdminPassword = "adm1n-Pw";

    SiteServer() = default;
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;
    // Stops the server and removes the scratch directory.
    ~SiteServer();

    // A new primary: initdb and pg_ctl start. False with the reason in error.
    bool Start(std::string& error);
    // A streaming standby of primary (a base backup with -R), started; waits until the
    // primary streams to it.
    bool StartStandbyOf(const SiteServer& primary, std::string& error);
    // pg_ctl stop (fast: the primary hands its standbys all WAL first) and promote.
    bool Stop();
    bool Promote();
    bool Running() const;

    // libpq's environment for the administrator (never in db.config), set or cleared.
    void AdminEnvironment(bool on) const;
    // psql as the administrator on database "zembrel"; output without trailing newlines.
    std::string AdminPsql(const std::string& sql) const;
    // The "DBRolePasswords" member naming one password for every session role.
    static std::string RolePasswordsMember(const char* password);

    std::string scratch, passfile;
    int port = 0;

private:
    bool prepareScratch(std::string& error);
    bool appendConf(const std::string& text, std::string& error);
    bool startServer(std::string& error);
    std::string pgCtl() const;

    std::string asUser;
    std::string dataDir;
    bool started = false;
};

}  // namespace zmtest
