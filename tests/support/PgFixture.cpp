/*
 * Runs one database cluster for the whole test program. The first call to Shared builds the
 * object, and start picks the login, paths and port, writes two configuration files, starts the
 * server and points ZmDatabase at it. Any step of start that fails sets error_ and returns, so ok_
 * turns true only after the last one. The effective user and group belong to the whole process, so
 * members that need root raise them through asRoot(true) and lower them again before returning.
 */
#include "support/PgFixture.h"

#include "foundation/ZmDatabase.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmSubprocess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmtest {

namespace {

PgServer* s_shared = nullptr;

// The server stops first because its data directory lies inside the scratch directory. Both calls
// end in asRoot(false), which is why root has to be taken back once more afterwards.
void stopAtExit() {
    if (!s_shared) return;
    s_shared->Stop();
    s_shared->removeScratch();
    // The program ends as it began, so that the leak checker may still attach to it: a
    // change of identity left it undumpable and owned by the test user.
    if (getuid() == 0 && (seteuid(0) != 0 || setegid(0) != 0)) perror("PgServer: seteuid(0)");
    prctl(PR_SET_DUMPABLE, 1);
}

}  // namespace

PgServer& PgServer::Shared() {
    // The pointer is set before start runs, so a failed start is kept as well: later calls return
    // the same object with its error and do not try again.
    if (!s_shared) {
        s_shared = new PgServer();
        s_shared->start();
        atexit(stopAtExit);
    }
    return *s_shared;
}

PgServer::PgServer() = default;

// Changing the group needs root's effective user id, so root is regained user first and given up
// group first. The real user id stays 0, which is what lets the process switch back.
void PgServer::asRoot(bool root) const {
    if (!root_) return;
    if (root) {
        if (seteuid(0) != 0 || setegid(0) != 0) perror("PgServer: seteuid(0)");
    } else {
        if (setegid(gid_) != 0 || seteuid(uid_) != 0) perror("PgServer: seteuid(test user)");
    }
}

void PgServer::start() {
#ifdef ZM_TEST_TREE
    installDir_ = ZM_TEST_TREE;
#else
    // Test programs live in <tree>/tests/.
    ZmJxGetAppDir(installDir_);
    installDir_ = installDir_.substr(0, installDir_.rfind('/'));
#endif
    root_ = ZmRunningAsRoot();
    const TestUser& user = UnprivilegedTestUser();
    if (!user.ok) {
        error_ = kMissingTestUser;
        return;
    }
    login_ = user.name;
    uid_ = user.uid;
    gid_ = user.gid;

    // A short path: the server's socket must fit a Unix socket address.
    char templ[] = "/tmp/zmpg.XXXXXX";
    if (!mkdtemp(templ)) {
        error_ = "mkdtemp failed";
        return;
    }
    scratch_ = templ;
    // mkdtemp creates the directory with mode 0700, which would keep the test user out when root
    // made it.
    chmod(scratch_.c_str(), 0755);
    siteDir_ = scratch_ + "/site";
    mkdir(siteDir_.c_str(), 0755);
    socketDir_ = scratch_ + "/psql";
    dataDir_ = socketDir_ + "/data";
    dbname_ = "zembrel";
    // Gives 20000 to 39999, for example 25123 for process id 45123, so test programs running side
    // by side seldom share a port.
    port_ = 20000 + int(getpid() % 20000);

    std::string zembrel = "{\n  \"ZembrelDataDirectory\": \"" + scratch_ + "/spool\",\n";
    if (root_) zembrel += "  \"EngineOwner\": \"" + login_ + "\",\n";
    zembrel += "}\n";
    std::string db = "{\n  \"DBDataDir\": \"" + dataDir_ +
                     "\",\n  \"DBConnection\": { \"host\": \"" + socketDir_ +
                     "\", \"port\": " + std::to_string(port_) + ", \"dbname\": \"" + dbname_ +
                     "\" },\n}\n";
    if (!ScratchDir::writeFile(siteDir_ + "/zembrel.config", zembrel) ||
        !ScratchDir::writeFile(siteDir_ + "/db.config", db)) {
        error_ = "cannot write the site configuration";
        return;
    }
    ZmDatabase::s_dbDataDir = dataDir_;
    int rc = Start();
    if (rc != 0) {
        error_ = "zembrel-dbctl --start-for-engine failed, rc=" + std::to_string(rc);
        return;
    }
    UseForSessions();
    ok_ = true;
}

// Clearing scratch_ makes a second call do nothing, and the error code keeps a failed removal from
// throwing during exit.
void PgServer::removeScratch() {
    if (scratch_.empty()) return;
    asRoot(true);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    asRoot(false);
    scratch_.clear();
}

void PgServer::UseForSessions() const {
    std::string params = " dbname='" + dbname_ + "' host='" + socketDir_ + "' port='" +
                         std::to_string(port_) + "'";
    ZmDatabase::ResetConnDetails(params);
}

void PgServer::Stop() {
    asRoot(true);
    ZmDatabase::ServerStop();
    asRoot(false);
}

int PgServer::Start() {
    asRoot(true);
    std::string install = installDir_, site = siteDir_;
    int rc = ZmDatabase::ServerStart(install, site, false);
    asRoot(false);
    return rc;
}

int PgServer::Dbctl(const std::string& args, std::string& output) {
    asRoot(true);
    std::string cmd = installDir_ + "/bin/zembrel-dbctl --config-dir=" + siteDir_ + " " + args;
    int rc = ZmSubprocessCall(cmd, output, nullptr, nullptr);
    asRoot(false);
    return rc;
}

// Tries the newest version first: with 14 and 16 installed, the path under 16 is returned.
std::string PgBin(const char* name) {
    for (const char* v : {"17", "16", "15", "14", "13"}) {
        std::string p = std::string("/usr/lib/postgresql/") + v + "/bin/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

int PgServer::Psql(const std::string& sql, std::string& output, const std::string& db) {
    const std::string bin = PgBin("psql");
    // Without -c or -f psql reads statements from its input, so sql needs no quoting in the
    // command. -X ignores any psqlrc that could alter the output.
    std::string cmd = bin + " -X -q -A -t -v ON_ERROR_STOP=1 -h " + socketDir_ + " -p " +
                      std::to_string(port_) + " -U " + login_ + " -d " +
                      (db.empty() ? dbname_ : db);
    return ZmSubprocessCall(cmd, output, sql.c_str(), nullptr);
}

}  // namespace zmtest
