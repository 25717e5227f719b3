/*
 * Drives PostgreSQL's command-line programs as child processes to build, start, stop and promote a
 * cluster under /tmp. Start and StartStandbyOf both begin with prepareScratch, which sets the
 * paths, the port and the command prefix that the later steps use, then add to postgresql.conf and
 * start the server. The started flag records whether Stop, and so the destructor, has a server to
 * shut down. AdminPsql reaches the server over TCP with the administrator's passfile.
 */
#include "support/SiteServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/ZmSubprocess.h"
#include "foundation/ZmUserLookup.h"
#include "support/EngineProcess.h"
#include "support/PgFixture.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace zmtest {

namespace {

bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

}  // namespace

// The server has to stop first, since its data directory, log and socket are inside scratch. An
// empty scratch means that no directory was made.
SiteServer::~SiteServer() {
    Stop();
    if (!scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
}

bool SiteServer::prepareScratch(std::string& error) {
    const TestUser& user = UnprivilegedTestUser();
    char templ[] = "/tmp/zmfs.XXXXXX";
    if (!mkdtemp(templ)) return fail(error, "mkdtemp failed");
    scratch = templ;
    chmod(scratch.c_str(), 0755);
    // As root, the directory goes to the test user, whose processes create the data directory, log
    // and socket in it.
    if (ZmRunningAsRoot() && chown(scratch.c_str(), user.uid, user.gid) != 0)
        return fail(error, "chown of the scratch directory failed");
    // As root every server command starts with, for example, "/usr/sbin/runuser -u zmtest -- ";
    // otherwise the prefix is empty and commands run as the caller.
    asUser = ZmRunningAsRoot() ? "/usr/sbin/runuser -u " + user.name + " -- " : "";
    port = EngineProcess::FreePort();
    dataDir = scratch + "/data";
    // The administrator's connection, for dbctl, pg_basebackup and the test's own queries.
    passfile = scratch + "/pgpass";
    return true;
}

// PostgreSQL takes the last setting of a name in the file, so appended lines override those
// already there. This needs the data directory to exist.
bool SiteServer::appendConf(const std::string& text, std::string& error) {
    std::ofstream conf(dataDir + "/postgresql.conf", std::ios::app);
    conf << text;
    if (!conf.flush()) return fail(error, "cannot write postgresql.conf");
    return true;
}

bool SiteServer::startServer(std::string& error) {
    std::string out;
    // With -w, pg_ctl returns only when the server is ready or 120 seconds have passed, so callers
    // can connect at once after success.
    if (ZmSubprocessCall(asUser + pgCtl() + " -w -t 120 -s -l " + scratch + "/server.log start",
                         out, nullptr, nullptr) != 0)
        return fail(error, "pg_ctl start: " + out);
    started = true;
    return true;
}

bool SiteServer::Start(std::string& error) {
    if (!prepareScratch(error)) return false;
    const TestUser& user = UnprivilegedTestUser();
    if (!ScratchDir::writeFile(scratch + "/pw", std::string(kAdminPassword) + "\n"))
        return fail(error, "cannot write the password file");
    if (ZmRunningAsRoot()) chown((scratch + "/pw").c_str(), user.uid, user.gid);
    std::string out;
    // Unix-socket logins are rejected, which leaves TCP with a password as the way in. initdb
    // reads the password from a file, so it is not on the command line.
    if (ZmSubprocessCall(asUser + PgBin("initdb") + " -D " + dataDir + " -U " + kAdmin +
                             " --pwfile=" + scratch + "/pw -E UTF8 --locale=C"
                             " --auth-local=reject --auth-host=scram-sha-256",
                         out, nullptr, nullptr) != 0)
        return fail(error, "initdb: " + out);
    unlink((scratch + "/pw").c_str());
    if (!appendConf("listen_addresses = '127.0.0.1'\nport = " + std::to_string(port) +
                        "\nunix_socket_directories = '" + scratch + "'\n",
                    error))
        return false;
    if (!startServer(error)) return false;
    ScratchDir::writeFile(passfile, "127.0.0.1:*:*:" + std::string(kAdmin) + ":" +
                                        kAdminPassword + "\n");
    // libpq ignores a password file that group or others can access.
    chmod(passfile.c_str(), 0600);
    // pg_basebackup and the standby's walreceiver read it as the test user.
    if (ZmRunningAsRoot()) chown(passfile.c_str(), user.uid, user.gid);
    return true;
}

bool SiteServer::StartStandbyOf(const SiteServer& primary, std::string& error) {
    if (!prepareScratch(error)) return false;
    const TestUser& user = UnprivilegedTestUser();
    std::string out;
    if (!ScratchDir::writeFile(passfile, "127.0.0.1:*:*:" + std::string(kAdmin) + ":" +
                                             kAdminPassword + "\n"))
        return fail(error, "cannot write the passfile");
    chmod(passfile.c_str(), 0600);
    if (ZmRunningAsRoot()) chown(passfile.c_str(), user.uid, user.gid);
    // -R writes primary_conninfo (with this passfile) and standby.signal.
    if (ZmSubprocessCall(asUser + "env PGPASSFILE=" + passfile + " " + PgBin("pg_basebackup") +
                             " -h 127.0.0.1 -p " + std::to_string(primary.port) + " -U " +
                             kAdmin + " -D " + dataDir + " -R -X stream -c fast",
                         out, nullptr, nullptr) != 0)
        return fail(error, "pg_basebackup: " + out);
    // The backup brought along the primary's postgresql.conf; without these later lines the
    // standby would try to use the primary's port and socket directory.
    if (!appendConf("port = " + std::to_string(port) + "\nunix_socket_directories = '" +
                        scratch + "'\n",
                    error))
        return false;
    if (!startServer(error)) return false;
    // Polls up to 300 times with 100 ms pauses, so about 30 seconds plus query time. The count
    // must be exactly 1: a primary that already streams to another standby would not pass.
    for (int i = 0; i < 300; ++i) {
        if (primary.AdminPsql("SELECT count(*) FROM pg_stat_replication WHERE state = "
                              "'streaming';") == "1")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail(error, "the standby does not stream");
}

// When pg_ctl fails, started stays true, so a later call or the destructor tries again. Without a
// started server this succeeds at once.
bool SiteServer::Stop() {
    if (!started) return true;
    std::string out;
    started = ZmSubprocessCall(asUser + pgCtl() + " -m fast -w -t 120 -s stop", out, nullptr,
                               nullptr) != 0;
    return !started;
}

bool SiteServer::Promote() {
    std::string out;
    return ZmSubprocessCall(asUser + pgCtl() + " -w -t 120 -s promote", out, nullptr,
                            nullptr) == 0;
}

bool SiteServer::Running() const {
    std::string out;
    return ZmSubprocessCall(asUser + pgCtl() + " status", out, nullptr, nullptr) == 0;
}

// Changes this process's own environment, which child processes inherit. Switching off removes the
// variables and does not bring back earlier values.
void SiteServer::AdminEnvironment(bool on) const {
    if (on) {
        setenv("PGHOST", "127.0.0.1", 1);
        setenv("PGPORT", std::to_string(port).c_str(), 1);
        setenv("PGUSER", kAdmin, 1);
        setenv("PGPASSFILE", passfile.c_str(), 1);
    } else {
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSFILE"}) unsetenv(v);
    }
}

// Clears the administrator's environment on return, even if the caller had set it before, so such
// a caller must set it again.
std::string SiteServer::AdminPsql(const std::string& sql) const {
    AdminEnvironment(true);
    std::string out;
    ZmSubprocessCall(PgBin("psql") + " -X -q -A -t -d zembrel", out, sql.c_str(), nullptr);
    AdminEnvironment(false);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Each entry ends in a comma, the last one too, so the reader of this text must accept trailing
// commas. The password is inserted unescaped and must hold no quote or backslash.
std::string SiteServer::RolePasswordsMember(const char* password) {
    std::string m = "\"DBRolePasswords\": {";
    for (const char* role : {"bootstrap", "dispatcher", "loader", "archiver", "blademetrics",
                             "progress", "annotator", "dashboard", "spooler", "wqreader"})
        m += std::string(" \"") + role + "\": \"" + password + "\",";
    return m + " },\n";
}

std::string SiteServer::pgCtl() const { return PgBin("pg_ctl") + " -D " + dataDir; }

}  // namespace zmtest
