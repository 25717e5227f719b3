// A PostgreSQL server of the site's own: one that the engine did not make, reached over TCP
// on 127.0.0.1 with scram-sha-256 passwords. zembrel-dbctl --apply-schema prepares it as
// its administrator, by libpq's environment and a passfile only; the engine then spools and
// loads against it, and neither starts nor stops it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ZmSubprocess.h"
#include "foundation/ZmUserLookup.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestUser.h"

namespace {

constexpr char kAdmin[] = "siteadmin";
constexpr char kAdminPassword[] = "adm1n-Pw";
constexpr char kRolePassword[] = "r0le-Pw";

std::string pgBin(const char* name) {
    for (const char* v : {"17", "16", "15", "14", "13"}) {
        std::string p = std::string("/usr/lib/postgresql/") + v + "/bin/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// The site's server: initdb and pg_ctl as the test user (PostgreSQL refuses root) in a
// scratch directory, listening on 127.0.0.1 only, password logins only.
class SiteServer {
public:
    bool Start(std::string& error) {
        const zmtest::TestUser& user = zmtest::UnprivilegedTestUser();
        char templ[] = "/tmp/zmfs.XXXXXX";
        if (!mkdtemp(templ)) return fail(error, "mkdtemp failed");
        scratch = templ;
        chmod(scratch.c_str(), 0755);
        if (ZmRunningAsRoot() && chown(scratch.c_str(), user.uid, user.gid) != 0)
            return fail(error, "chown of the scratch directory failed");
        asUser = ZmRunningAsRoot() ? "/usr/sbin/runuser -u " + user.name + " -- " : "";
        port = zmtest::EngineProcess::FreePort();
        if (!zmtest::ScratchDir::writeFile(scratch + "/pw", std::string(kAdminPassword) + "\n"))
            return fail(error, "cannot write the password file");
        if (ZmRunningAsRoot()) chown((scratch + "/pw").c_str(), user.uid, user.gid);
        std::string out;
        if (ZmSubprocessCall(asUser + pgBin("initdb") + " -D " + scratch + "/data -U " + kAdmin +
                                 " --pwfile=" + scratch + "/pw -E UTF8 --locale=C"
                                 " --auth-local=reject --auth-host=scram-sha-256",
                             out, nullptr, nullptr) != 0)
            return fail(error, "initdb: " + out);
        unlink((scratch + "/pw").c_str());
        {
            std::ofstream conf(scratch + "/data/postgresql.conf", std::ios::app);
            conf << "listen_addresses = '127.0.0.1'\nport = " << port
                 << "\nunix_socket_directories = '" << scratch << "'\n";
            if (!conf.flush()) return fail(error, "cannot write postgresql.conf");
        }
        started = ZmSubprocessCall(asUser + pgCtl() + " -w -t 120 -s -l " + scratch +
                                       "/server.log start",
                                   out, nullptr, nullptr) == 0;
        if (!started) return fail(error, "pg_ctl start: " + out);
        // The administrator's connection, for dbctl and for the test's own queries.
        passfile = scratch + "/pgpass";
        zmtest::ScratchDir::writeFile(passfile, "127.0.0.1:" + std::to_string(port) + ":*:" +
                                                    kAdmin + ":" + kAdminPassword + "\n");
        chmod(passfile.c_str(), 0600);
        return true;
    }
    bool Running() {
        std::string out;
        return ZmSubprocessCall(asUser + pgCtl() + " status", out, nullptr, nullptr) == 0;
    }
    ~SiteServer() {
        std::string out;
        if (started) ZmSubprocessCall(asUser + pgCtl() + " -m fast -w -s stop", out, nullptr, nullptr);
        if (!scratch.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        }
    }
    // libpq's environment for the administrator (never in db.config).
    void AdminEnvironment(bool on) const {
        if (on) {
            setenv("PGHOST", "127.0.0.1", 1);
            setenv("PGPORT", std::to_string(port).c_str(), 1);
            setenv("PGUSER", kAdmin, 1);
            setenv("PGPASSFILE", passfile.c_str(), 1);
        } else {
            for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSFILE"}) unsetenv(v);
        }
    }
    std::string AdminPsql(const std::string& sql) const {
        AdminEnvironment(true);
        std::string out;
        ZmSubprocessCall(pgBin("psql") + " -X -q -A -t -d zembrel", out, sql.c_str(), nullptr);
        AdminEnvironment(false);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The "db.config" members that point the engine and dbctl at this server.
    std::string DbMembers() const {
        std::string m = "\"DBDataDir\": \"\",\n\"DBConnection\": { \"host\": \"127.0.0.1\", "
                        "\"port\": " + std::to_string(port) +
                        ", \"dbname\": \"zembrel\", \"sslmode\": \"disable\" },\n"
                        "\"DBRolePasswords\": {";
        for (const char* role : {"bootstrap", "dispatcher", "loader", "archiver", "blademetrics",
                                 "progress", "annotator", "dashboard", "spooler", "wqreader"})
            m += std::string(" \"") + role + "\": \"" + kRolePassword + "\",";
        return m + " },\n";
    }

    std::string scratch, passfile;
    int port = 0;

private:
    bool fail(std::string& error, const std::string& why) {
        error = why;
        return false;
    }
    std::string pgCtl() const { return pgBin("pg_ctl") + " -D " + scratch + "/data"; }
    std::string asUser;
    bool started = false;
};

std::string Job(const char* title) {
    return std::string("{\"title\": \"") + title +
           "\", \"subtasks\": [\n"
           "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]}]}\n";
}

TEST(ForeignServer, ApplySchemaTwiceThenSpoolLoadAndRestart) {
    ZM_SKIP_WITHOUT_TEST_USER();
    SiteServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;

    // dbctl reads the same site "db.config" the engine will.
    const std::string site = server.scratch + "/site";
    mkdir(site.c_str(), 0755);
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(site + "/db.config",
                                              "{\n" + server.DbMembers() + "}\n"));
    const std::string dbctl = std::string(ZM_TEST_TREE) + "/bin/zembrel-dbctl --config-dir=" +
                              site + " --apply-schema";
    struct Run {
        const char* name;
        const char* want;
    } runs[] = {
        {"first", "database 'zembrel' created, session roles 10 created, passwords 10 set"},
        {"second", "database 'zembrel' already there, session roles 0 created, passwords 0 set"},
    };
    for (const Run& r : runs) {
        server.AdminEnvironment(true);
        std::string out;
        int rc = ZmSubprocessCall(dbctl, out, nullptr, nullptr);
        server.AdminEnvironment(false);
        ASSERT_EQ(rc, 0) << r.name << ": " << out;
        EXPECT_NE(out.find(r.want), std::string::npos) << r.name << ": " << out;
        EXPECT_EQ(out.find(kRolePassword), std::string::npos) << out;
        EXPECT_EQ(out.find(kAdminPassword), std::string::npos) << out;
        if (std::string(r.name) == "second") {
            EXPECT_NE(out.find("(0 applied now)"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(server.AdminPsql("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid "
                               "WHERE rolname = 'loader';"),
              "t");

    zmtest::EngineProcess engine;
    engine.SetDbSettings(server.DbMembers());
    // The file holds passwords: readable by the engine owner alone (the fixture rewrites
    // it in place, keeping the mode).
    const std::string dbConfig = engine.siteDir() + "/db.config";
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(dbConfig, ""));
    chmod(dbConfig.c_str(), 0600);
    engine.GiveToOwner(dbConfig);
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const std::string reply = engine.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1", Job("plates"), "application/json"));
    ASSERT_EQ(zmtest::StatusOf(reply), 200) << reply;
    const std::string jid = zmtest::JidOf(zmtest::BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    EXPECT_TRUE(engine.WaitForLog("job Loaded J" + jid + " for tess")) << engine.Log();
    EXPECT_NE(engine.Log().find("the database server is not ours"), std::string::npos);

    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    EXPECT_TRUE(server.Running()) << "the engine stopped a server that is not its own";
    ASSERT_TRUE(engine.Start()) << engine.Log();
    EXPECT_EQ(server.AdminPsql("SELECT title FROM job WHERE jid = " + jid + ";"), "plates");
    const std::string log = engine.Log();
    EXPECT_EQ(log.find(kRolePassword), std::string::npos);
    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    EXPECT_TRUE(server.Running());
}

// Role passwords in a site "db.config" that others may read: the engine refuses to start,
// with the settings-file status, and names neither password.
TEST(ForeignServer, WorldReadablePasswordsRefused) {
    ZM_SKIP_WITHOUT_TEST_USER();
    zmtest::EngineProcess engine;
    engine.SetDbSettings("\"DBDataDir\": \"\", \"DBRolePasswords\": { \"loader\": \"" +
                         std::string(kRolePassword) + "\" },\n");
    const std::string dbConfig = engine.siteDir() + "/db.config";
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(dbConfig, ""));
    chmod(dbConfig.c_str(), 0644);
    ASSERT_FALSE(engine.Start({}, 30));
    EXPECT_EQ(engine.WaitForExit(30), 5) << engine.Log();
    const std::string log = engine.Log();
    EXPECT_NE(log.find("SEVERE"), std::string::npos) << log;
    EXPECT_NE(log.find("holds DBRolePasswords but can be read by others"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kRolePassword), std::string::npos) << log;
}

}  // namespace
