// A standby that takes over: the engine's "DBConnection" names a primary and its streaming
// standby with target_session_attrs read-write. The primary stops during a spool run while a
// blade runs two commands, which end while no server takes writes; then the standby is
// promoted. Every job the engine acknowledged is in the new primary and loaded, the ends of
// the commands (acknowledged to the blade during the switch) are recorded there, and the
// engine spools again within its reconnect wait.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZmSubprocess.h"
#include "tests/support/EngineProcess.h"
#include "tests/support/HttpReplyText.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SiteServer.h"
#include "tests/support/TestUser.h"
#include "BladeThread.h"

namespace {

using zmtest::SiteServer;
using Clock = std::chrono::steady_clock;

constexpr char kRolePassword[] = "r0le-Pw";
constexpr char kSessionId[] = "5f00-100007f-1";  // tess, a plain login
// Two commands of three seconds: they start before the switch and end during it.
constexpr char kLongJob[] =
    "{\"title\": \"across\", \"service\": \"linux\", \"subtasks\": [\n"
    "   {\"title\": \"A\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"3\"]}]},\n"
    "   {\"title\": \"B\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"3\"]}]}]}\n";
constexpr char kJob[] =
    "{\"title\": \"takeover\", \"subtasks\": [\n"
    "   {\"title\": \"Frame 1\", \"cmds\": [{\"argv\": [\"render\", \"-f\", \"1\"]}]}]}\n";

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Spools jobs one after another until stopped, keeping the ids the engine acknowledged.
class SpoolRun {
public:
    explicit SpoolRun(const zmtest::EngineProcess& engine) : engine_(engine) {
        thread_ = std::thread([this] { loop(); });
    }
    ~SpoolRun() { Finish(); }
    void Finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> Acknowledged() {
        std::lock_guard<std::mutex> hold(lock_);
        return acknowledged_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return acknowledged_.size();
    }
    // The time of the first acknowledgement at or after t; false while there is none.
    bool FirstAckAfter(Clock::time_point t, Clock::time_point* at) {
        std::lock_guard<std::mutex> hold(lock_);
        for (Clock::time_point a : times_) {
            if (a >= t) {
                *at = a;
                return true;
            }
        }
        return false;
    }

private:
    void loop() {
        while (!stop_) {
            const std::string reply = engine_.Exchange(
                zmtest::PostRequest("/Zembrel/spool?jobOwner=tess&blocking=1", kJob,
                                    "application/json"),
                30);
            const std::string jid = zmtest::JidOf(zmtest::BodyOf(reply));
            if (zmtest::StatusOf(reply) == 200 && !jid.empty()) {
                std::lock_guard<std::mutex> hold(lock_);
                acknowledged_.push_back(jid);
                times_.push_back(Clock::now());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    const zmtest::EngineProcess& engine_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> acknowledged_;
    std::vector<Clock::time_point> times_;
    std::thread thread_;
};

TEST(Failover, StandbyTakesOverDuringASpoolRun) {
    ZM_SKIP_WITHOUT_TEST_USER();
    SiteServer primary, standby;
    std::string error;
    ASSERT_TRUE(primary.Start(error)) << error;

    const std::string site = primary.scratch + "/site";
    mkdir(site.c_str(), 0755);
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        site + "/db.config", "{ \"DBDataDir\": \"\", \"DBConnection\": { \"dbname\": "
                             "\"zembrel\" },\n" +
                                 SiteServer::RolePasswordsMember(kRolePassword) + "}\n"));
    primary.AdminEnvironment(true);
    std::string out;
    const int applied = ZmSubprocessCall(std::string(ZM_TEST_TREE) +
                                             "/bin/zembrel-dbctl --config-dir=" + site +
                                             " --apply-schema",
                                         out, nullptr, nullptr);
    primary.AdminEnvironment(false);
    ASSERT_EQ(applied, 0) << out;
    ASSERT_TRUE(standby.StartStandbyOf(primary, error)) << error;

    // Both servers, in libpq's own words.
    zmtest::EngineProcess engine;
    engine.SetDbSettings(
        "\"DBDataDir\": \"\",\n\"DBConnection\": { \"host\": \"127.0.0.1,127.0.0.1\", "
        "\"port\": \"" + std::to_string(primary.port) + "," + std::to_string(standby.port) +
        "\", \"dbname\": \"zembrel\", \"sslmode\": \"disable\", "
        "\"target_session_attrs\": \"read-write\", \"connect_timeout\": \"5\" },\n" +
        SiteServer::RolePasswordsMember(kRolePassword));
    const std::string dbConfig = engine.siteDir() + "/db.config";
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(dbConfig, ""));
    chmod(dbConfig.c_str(), 0600);
    engine.GiveToOwner(dbConfig);
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        engine.siteDir() + "/crews.config", "{ \"Crews\": { \"ValidLogins\": [\"tess\"] } }\n"));
    ASSERT_TRUE(engine.Start({std::string("--testsession=tess@") + kSessionId})) << engine.Log();

    zmtest::ScratchDir logs;
    testblade::TestBladeOptions o;
    o.port = engine.port();
    o.name = "takeover";
    o.slots = 2;
    o.logDir = logs.path();
    o.listenPort = 0;
    o.waitSecs = 0.2;
    o.pulseSecs = 1;
    o.retryMinSecs = 0.2;
    o.retryMaxSecs = 1;
    testblade::BladeThread blade(o);

    SpoolRun spools(engine);
    for (int i = 0; i < 600 && spools.Count() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(spools.Count(), 20u) << engine.Log();
    const std::string reply = engine.Exchange(zmtest::PostRequest(
        "/Zembrel/spool?jobOwner=tess&blocking=1", kLongJob, "application/json"));
    const std::string across = zmtest::JidOf(zmtest::BodyOf(reply));
    ASSERT_FALSE(across.empty()) << reply;
    const std::string activeSql =
        "SELECT count(*) FROM command WHERE state = 'active' AND jid = " + across + ";";
    for (int i = 0; i < 200 && primary.AdminPsql(activeSql) != "2"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(primary.AdminPsql(activeSql), "2") << engine.Log();

    ASSERT_TRUE(primary.Stop());
    const Clock::time_point stopped = Clock::now();
    const size_t beforeSwitch = spools.Count();
    // The commands end and are acknowledged meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(standby.Promote());
    const Clock::time_point promoted = Clock::now();
    const double promotedEpoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Clock::time_point answered;
    while (!spools.FirstAckAfter(promoted, &answered) && secondsSince(promoted) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(spools.FirstAckAfter(promoted, &answered)) << engine.Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    spools.Finish();
    const double downSecs = std::chrono::duration<double>(promoted - stopped).count();
    const double waitSecs = std::chrono::duration<double>(answered - promoted).count();
    // The reconnect wait grows to at most 8 s.
    EXPECT_LT(waitSecs, 8.5);

    // Every acknowledged job is in the new primary and was loaded.
    const std::vector<std::string> all = spools.Acknowledged();
    std::string list;
    for (const std::string& jid : all) list += (list.empty() ? "" : ",") + jid;
    EXPECT_EQ(standby.AdminPsql("SELECT count(*) FROM ONLY job WHERE jid IN (" + list + ");"),
              std::to_string(all.size()));
    for (const std::string& jid : all)
        EXPECT_TRUE(engine.WaitForLog("job Loaded J" + jid + " for tess", 20)) << jid;

    // The ends of the commands, which came while no server took writes, ran afterwards.
    const std::string doneSql = "SELECT count(*) FROM command WHERE state = 'done' AND jid = " +
                                across + " AND stoptime < to_timestamp(" +
                                std::to_string(promotedEpoch) + ");";
    std::string done;
    for (int i = 0; i < 200 && (done = standby.AdminPsql(doneSql)) != "2"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, "2") << engine.Log();
    EXPECT_EQ(standby.AdminPsql("SELECT string_agg(state, ' ') FROM task WHERE jid = " + across +
                                ";"),
              "done done");
    const std::string log = engine.Log();
    EXPECT_EQ(log.find(kRolePassword), std::string::npos);

    // The spool run's jobs and the blade's one.
    printf("failover: %zu jobs acknowledged before the primary stopped, %zu in all; %s jobs in "
           "the new primary; no server took writes for %.1f s; the engine spooled again %.2f s "
           "after the promotion\n",
           beforeSwitch + 1, all.size() + 1,
           standby.AdminPsql("SELECT count(*) FROM ONLY job;").c_str(), downSecs, waitSecs);
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
}

}  // namespace
