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
#include "tests/support/SiteServer.h"
#include "tests/support/TestUser.h"

namespace {

using zmtest::SiteServer;

constexpr char kRolePassword[] = "r0le-Pw";
constexpr const char* kAdminPassword = SiteServer::kAdminPassword;

// The "db.config" members that point the engine and dbctl at the server; the site prefixes
// its role names.
std::string DbMembers(const SiteServer& server) {
    return "\"DBDataDir\": \"\",\n\"DBConnection\": { \"host\": \"127.0.0.1\", "
           "\"port\": " + std::to_string(server.port) +
           ", \"dbname\": \"zembrel\", \"sslmode\": \"disable\" },\n"
           "\"DBRolePrefix\": \"farm1_\",\n" +
           SiteServer::RolePasswordsMember(kRolePassword);
}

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
                                              "{\n" + DbMembers(server) + "}\n"));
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
                               "WHERE rolname = 'farm1_loader';"),
              "t");
    // Every role carries the prefix, and the grants and role settings reached them.
    EXPECT_EQ(server.AdminPsql("SELECT count(*) FROM pg_roles WHERE rolname IN ('loader', "
                               "'dispatcher', 'dashboard');"),
              "0");
    EXPECT_EQ(server.AdminPsql("SELECT bool_and(has_function_privilege('farm1_dispatcher', "
                               "oid, 'EXECUTE')) FROM pg_proc WHERE proname = "
                               "'zembrelcommandstart';"),
              "t");
    EXPECT_EQ(server.AdminPsql("SELECT has_column_privilege('farm1_dispatcher', 'job', "
                               "'comment', 'UPDATE'), array_to_string(rolconfig, ' ') LIKE "
                               "'%statement_timeout=60s%' FROM pg_roles WHERE rolname = "
                               "'farm1_wqreader';"),
              "t|t");

    zmtest::EngineProcess engine;
    engine.SetDbSettings(DbMembers(server));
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
