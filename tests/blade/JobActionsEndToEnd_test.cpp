// Job actions on a real engine with two test blades of real commands on loopback, by
// logged-in callers: ann owns the jobs, bob is another user, wes a wrangler and adm an
// administrator. What the actions did is read back from the blades' event log ("start" and
// "end" lines per run) and from the database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BladeThread.h"
#include "TestBladeFarm.h"
#include "foundation/ZmSystem.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace testblade {
namespace {

// One test session per login, all for 127.0.0.1.
struct Login {
    const char* name;
    const char* sid;
};
constexpr Login kAnn{"ann", "5f00-100007f-1"};
constexpr Login kBob{"bob", "5f00-100007f-2"};
constexpr Login kWes{"wes", "5f00-100007f-3"};
constexpr Login kAdm{"adm", "5f00-100007f-4"};

constexpr char kCrews[] =
    "{ \"Crews\": { \"ValidLogins\": [\"ann\", \"bob\", \"wes\", \"adm\"],"
    " \"Wranglers\": [\"wes\"], \"Administrators\": [\"adm\"] } }\n";
// Only the wrangler may change a blade's nimby.
constexpr char kBlades[] =
    "{ \"BladeProfiles\": [ { \"ProfileName\": \"render\", \"Provides\": [\"linux\"],"
    " \"Access\": { \"Crews\": [\"*\"], \"NimbyCrews\": [\"wes\"] } } ] }\n";
constexpr char kLimits[] = "{ \"Limits\": { \"lic\": { \"SiteMax\": 1 } } }\n";

class JobActionsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine_.siteDir() + "/crews.config", kCrews));
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine_.siteDir() + "/blade.config", kBlades));
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine_.siteDir() + "/limits.config", kLimits));
    }

    void TearDown() override
    {
        for (auto& b : blades_) b->Stop();
        unsetenv("ZEMBREL_NO_SWEEP");
        if (HasFailure()) {
            fprintf(stderr, "blade events:\n%s\nengine log:\n%s\n",
                    zmtest::ScratchDir::read(eventLog()).c_str(), engine_.Log().c_str());
        }
    }

    // A run of the engine; a stopped one is started again on its site and database.
    void StartEngine()
    {
        std::vector<std::string> args;
        for (const Login& l : {kAnn, kBob, kWes, kAdm})
            args.push_back(std::string("--testsession=") + l.name + "@" + l.sid);
        ASSERT_TRUE(engine_.Start(args)) << engine_.Log();
    }

    std::string eventLog() const { return dir_.file("blade-events.log"); }

    // bladeA, then bladeB: one slot each, control interface on a port of their own.
    void StartBlades(size_t count = 2)
    {
        for (const char* name : {"bladeA", "bladeB"}) {
            if (blades_.size() == count) break;
            TestBladeOptions o;
            o.port = engine_.port();
            o.name = name;
            o.slots = 1;
            o.logDir = dir_.path();
            o.eventLog = eventLog();
            o.listenPort = 0;
            o.waitSecs = 0.2;
            o.pulseSecs = 1;
            o.retryMinSecs = 0.2;
            o.retryMaxSecs = 1;
            blades_.push_back(std::make_unique<BladeThread>(o));
        }
    }

    // A request by login: the status and the body.
    int Call(const Login& who, const std::string& target, std::string* body)
    {
        const char sep = target.find('?') == std::string::npos ? '?' : '&';
        return engine_.Get(target + sep + "zsid=" + who.sid, body);
    }

    // Spools a job of ann's with one task per command line; its job id, "" when refused.
    std::string Spool(const std::string& title, const std::vector<std::string>& scripts,
                      const std::string& owner = "ann", const std::string& cmdExtra = "")
    {
        std::string tasks;
        for (size_t i = 0; i < scripts.size(); ++i) {
            if (!tasks.empty()) tasks += ", ";
            tasks += "{\"title\": \"t" + std::to_string(i + 1) +
                     "\", \"cmds\": [{\"argv\": [\"/bin/sh\", \"-c\", \"" + scripts[i] +
                     "\"], \"service\": \"linux\"" + cmdExtra + "}]}";
        }
        const std::string reply = engine_.Exchange(zmtest::PostRequest(
            "/Zembrel/spool?jobOwner=" + owner + "&blocking=1",
            "{\"title\": \"" + title + "\", \"subtasks\": [" + tasks + "]}\n",
            "application/json"));
        EXPECT_EQ(zmtest::StatusOf(reply), 200) << reply;
        return zmtest::JidOf(zmtest::BodyOf(reply));
    }

    // The event lines as "blade start|end jid.cid.rev [rc=N]", in log order.
    std::vector<std::string> Events()
    {
        std::vector<std::string> out;
        std::istringstream in(zmtest::ScratchDir::read(eventLog()));
        for (std::string line; std::getline(in, line);) {
            const size_t sp = line.find(' ');
            if (sp != std::string::npos) out.push_back(line.substr(sp + 1));
        }
        return out;
    }
    // The first event line that holds text; "" when none.
    std::string EventWith(const std::string& text)
    {
        for (const std::string& e : Events())
            if (e.find(text) != std::string::npos) return e;
        return "";
    }
    bool WaitForEvent(const std::string& text, double secs)
    {
        return WaitUntil([&] { return !EventWith(text).empty(); }, secs);
    }
    // The blade that started a run of jid's command cid at revision rev; "" when none did.
    std::string BladeOf(const std::string& jid, int cid, int rev)
    {
        const std::string e = EventWith(" start " + jid + "." + std::to_string(cid) + "." +
                                        std::to_string(rev));
        return e.substr(0, e.find(' '));
    }

    std::string Sql(const std::string& sql)
    {
        std::string text;
        EXPECT_EQ(engine_.Psql(sql, text), 0) << text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string SqlBecomes(const std::string& sql, const std::string& want, double secs = 20)
    {
        std::string got;
        WaitUntil([&] { return (got = Sql(sql)) == want; }, secs);
        return got;
    }

    zmtest::EngineProcess engine_;
    zmtest::ScratchDir dir_{"jobactions"};
    std::vector<std::unique_ptr<BladeThread>> blades_;
};

// The second job, shuffled ahead of the first, runs first; the edited job answers with the
// fields it set, stays paused and is not dispatched; notes keep their author's rights.
TEST_F(JobActionsEndToEnd, ShuffleEditAndNotes)
{
    StartEngine();
    if (HasFatalFailure()) return;
    const std::string first = Spool("first", {"sleep 0.5"});
    const std::string second = Spool("second", {"sleep 0.5"});
    const std::string edited = Spool("edited", {"sleep 0.5"});
    ASSERT_FALSE(first.empty() || second.empty() || edited.empty());

    std::string body;
    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=jshuffle&jid=" + second, &body), 200) << body;
    EXPECT_EQ(SqlBecomes("SELECT author || '/' || notetext FROM note WHERE itemid = '" + second +
                             "'",
                         "ann/shuffle user jobs"),
              "ann/shuffle user jobs");

    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=jattr&jid=" + edited + "&set_priority=5&pause=1",
                   &body),
              200);
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"attribute updated\", \"attr\": \"pause,priority\", "
                    "\"jid\": " + edited + "}\n\r\n");
    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=jattr&jid=" + edited + "&set_owner=bob", &body), 404);
    EXPECT_NE(body.find("unsupported job attribute edit for J" + edited), std::string::npos)
        << body;
    EXPECT_EQ(SqlBecomes("SELECT owner || ' ' || priority || ' ' || (pausetime IS NOT NULL) "
                         "FROM ONLY job WHERE jid = " + edited,
                         "ann 5 true"),
              "ann 5 true");

    // One blade, one slot: the order of the starts is the dispatch order.
    StartBlades(1);
    ASSERT_TRUE(WaitForEvent(" end " + first + ".1.1", 30));
    ASSERT_TRUE(WaitForEvent(" end " + second + ".1.1", 30));
    std::vector<std::string> starts;
    for (const std::string& e : Events())
        if (const size_t at = e.find(" start "); at != std::string::npos)
            starts.push_back(e.substr(at + 7));
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts.front(), second + ".1.1");
    // The paused job waits.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(EventWith(" " + edited + "."), "");

    // A note by the owner is stored; another user may not remove it, its author may.
    EXPECT_EQ(Call(kAnn,
                   "/Zembrel/note?q=add&itemtype=job&itemid=" + first +
                       "&notetype=comment&notetext=checked",
                   &body),
              200);
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"OK note action\"}\r\n");
    const std::string noteId =
        Sql("SELECT noteid FROM note WHERE notetext = 'checked' AND author = 'ann'");
    ASSERT_FALSE(noteId.empty());
    EXPECT_EQ(Call(kBob, "/Zembrel/note?q=remove&noteid=" + noteId, &body), 403);
    EXPECT_EQ(body, "{\"rc\": 403, \"msg\": \"note remove permission denied\"}\n\r\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM note WHERE noteid = " + noteId), "1");
    EXPECT_EQ(Call(kAnn, "/Zembrel/note?q=remove&noteid=" + noteId, &body), 200) << body;
    EXPECT_EQ(SqlBecomes("SELECT count(*) FROM note WHERE noteid = " + noteId, "0"), "0");
    EXPECT_TRUE(engine_.Running());
}

// A wrangler's nimby keeps a blade to bob's jobs; the wrangler's eject all of that blade
// sends ann's running command to the other blade; ann's interrupt kills it there.
TEST_F(JobActionsEndToEnd, NimbyEjectAllAndInterrupt)
{
    StartEngine();
    if (HasFatalFailure()) return;
    StartBlades();
    const std::string jid = Spool("long", {"sleep 30"});
    ASSERT_FALSE(jid.empty());
    ASSERT_TRUE(WaitForEvent(" start " + jid + ".1.1", 30));
    const std::string ran = BladeOf(jid, 1, 1);
    const std::string other = ran == "bladeA" ? "bladeB" : "bladeA";

    std::string body;
    EXPECT_EQ(Call(kWes, "/Zembrel/ctrl?q=battribute&nimby=bob&b=" + ran + "%2F127.0.0.1", &body),
              200);
    EXPECT_EQ(body.rfind("{\"rc\": 0, \"msg\": \"ok\"}", 0), 0u) << body;

    // Another user may not eject ann's command; the wrangler may.
    EXPECT_EQ(Call(kBob, "/Zembrel/queue?q=ejectall&blade=" + ran + ":9005", &body), 403) << body;
    EXPECT_EQ(Call(kWes, "/Zembrel/queue?q=ejectall&blade=" + ran + ":9005", &body), 200);
    EXPECT_EQ(body, "{ \"rc\": 0, \"msg\": \"1 of 1 command retries permitted\" }\n\r\n");
    EXPECT_TRUE(WaitForEvent(ran + " end " + jid + ".1.1 rc=-15", 15));
    ASSERT_TRUE(WaitForEvent(other + " start " + jid + ".1.", 30))
        << "the ejected command runs again on the other blade";

    // The nimby blade takes bob's job and leaves ann's waiting while the other is busy.
    const std::string anns = Spool("ann waits", {"sleep 0.2"});
    const std::string bobs = Spool("bob runs", {"sleep 0.2"}, "bob");
    ASSERT_FALSE(anns.empty() || bobs.empty());
    EXPECT_TRUE(WaitForEvent(ran + " end " + bobs + ".1.1 rc=0", 30));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(EventWith(" " + anns + "."), "");

    // The interrupt kills the running command on its blade and pauses the job; the freed
    // blade then runs ann's other job.
    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=jinterrupt&jid=" + jid, &body), 200) << body;
    EXPECT_TRUE(WaitForEvent(other + " end " + jid + ".1.2 rc=-15", 15));
    EXPECT_EQ(SqlBecomes("SELECT pausetime IS NOT NULL FROM ONLY job WHERE jid = " + jid, "t"),
              "t");
    EXPECT_TRUE(WaitForEvent(other + " end " + anns + ".1.1 rc=0", 30));
    EXPECT_EQ(EventWith(ran + " start " + anns), "");
}

// A running job deleted by the administrator is swept from both blades and retired into the
// archive once its commands have ended; with "ZEMBREL_NO_SWEEP" the blades are left alone
// and the engine ends the commands itself with -222.
TEST_F(JobActionsEndToEnd, DeleteOfARunningJobIsSweptAndArchived)
{
    struct Case {
        const char* name;
        const char* noSweep;  // "ZEMBREL_NO_SWEEP" of the engine; null: unset
        // "cid:exitcode:endstate" of the job's runs: a kill keeps the signal number, and the
        // -222 report of a command the engine gave up on is kept as 222.
        const char* exits;
        bool bladesKill;
    };
    const Case cases[] = {
        {"sweeping", nullptr, "1:15:error,2:15:error", true},
        {"no-sweep mode", "1", "1:222:error,2:222:error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (engine_.Running()) {
            ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
        }
        if (c.noSweep != nullptr) setenv("ZEMBREL_NO_SWEEP", c.noSweep, 1);
        StartEngine();
        unsetenv("ZEMBREL_NO_SWEEP");
        if (HasFatalFailure()) return;
        if (blades_.empty()) StartBlades();
        const std::string jid = Spool("doomed", {"sleep 30", "sleep 30"});
        ASSERT_FALSE(jid.empty());
        ASSERT_TRUE(WaitForEvent(" start " + jid + ".1.", 30));
        ASSERT_TRUE(WaitForEvent(" start " + jid + ".2.", 30));

        std::string body;
        EXPECT_EQ(Call(kBob, "/Zembrel/queue?q=jdelete&jid=" + jid, &body), 403) << body;
        EXPECT_EQ(Call(kAdm, "/Zembrel/queue?q=jdelete&jid=" + jid, &body), 200) << body;
        EXPECT_EQ(SqlBecomes("SELECT deleteblame FROM ONLY job_archive WHERE jid = " + jid, "adm",
                             30),
                  "adm");
        EXPECT_EQ(Sql("SELECT count(*) FROM ONLY job WHERE jid = " + jid), "0");
        EXPECT_EQ(SqlBecomes("SELECT string_agg(cid || ':' || exitcode || ':' || endstate, ',' "
                             "ORDER BY cid) FROM invocation WHERE jid = " + jid,
                             c.exits),
                  c.exits);
        for (int cid : {1, 2}) {
            const std::string end = " end " + jid + "." + std::to_string(cid) + ".1 rc=-15";
            if (c.bladesKill) {
                EXPECT_TRUE(WaitForEvent(end, 10)) << end;
            } else {
                EXPECT_TRUE(engine_.WaitForLog("J" + jid + "/T" + std::to_string(cid) + "/C" +
                                               std::to_string(cid) +
                                               ".1 declared lost, blade verify"));
                EXPECT_EQ(EventWith(" end " + jid + "."), "") << "the blades were left alone";
            }
        }
    }
}

// A hold of a limit survives kill -9: after the restart it still keeps limit-tagged
// commands from running, another login may not release it, and its own login's release
// lets them run.
TEST_F(JobActionsEndToEnd, LimitHoldSurvivesKillAndOnlyItsLoginReleasesIt)
{
    StartEngine();
    if (HasFatalFailure()) return;
    std::string body;
    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=limitclient&hold=lic", &body), 200);
    const std::string key = "\"session\": \"";
    const size_t at = body.find(key);
    ASSERT_NE(at, std::string::npos) << body;
    const std::string session = body.substr(at + key.size(),
                                            body.find('"', at + key.size()) - at - key.size());

    ASSERT_EQ(engine_.Stop(SIGKILL), 128 + SIGKILL);
    StartEngine();
    if (HasFatalFailure()) return;
    StartBlades();
    const std::string jid = Spool("licensed", {"sleep 0.2"}, "ann", ", \"tags\": [\"lic\"]");
    ASSERT_FALSE(jid.empty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(EventWith(" " + jid + "."), "") << "the held limit keeps the command waiting";

    EXPECT_EQ(Call(kBob, "/Zembrel/queue?q=limitclient&release=" + session, &body), 200);
    EXPECT_EQ(body, "{\"rc\": 2, \"msg\": \"extlimit release denied\"}\r\n");
    EXPECT_EQ(Call(kAnn, "/Zembrel/queue?q=limitclient&release=" + session, &body), 200);
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"extlimit released\"}\r\n");
    EXPECT_TRUE(WaitForEvent(" end " + jid + ".1.1 rc=0", 30));
}

// A command that expands posts its output; the tasks it names are grafted under its task and
// run on the blades.
TEST_F(JobActionsEndToEnd, ExpandedTasksRun)
{
    StartEngine();
    if (HasFatalFailure()) return;
    const std::string out = dir_.file("expand.json");
    ASSERT_TRUE(zmtest::ScratchDir::writeFile(
        out, "{\"subtasks\": ["
             "{\"title\": \"x1\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"0.2\"], "
             "\"service\": \"linux\"}]}, "
             "{\"title\": \"x2\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"0.2\"], "
             "\"service\": \"linux\"}]}]}\n"));
    const std::string jid = Spool("expanding", {"cat " + out}, "ann", ", \"expand\": 1");
    ASSERT_FALSE(jid.empty());
    StartBlades();
    const std::string want = "t1:done,x1:done,x2:done";
    EXPECT_EQ(SqlBecomes("SELECT string_agg(title || ':' || state, ',' ORDER BY tid) FROM task "
                         "WHERE jid = " + jid,
                         want, 30),
              want);
    EXPECT_EQ(Sql("SELECT string_agg(t.title, ',' ORDER BY t.tid) FROM task t JOIN task p ON "
                  "p.jid = t.jid AND p.tid = t.ptid WHERE p.title = 't1' AND t.jid = " + jid),
              "x1,x2");
    for (int cid : {2, 3})
        EXPECT_TRUE(WaitForEvent(" end " + jid + "." + std::to_string(cid) + ".1 rc=0", 10)) << cid;
}

}  // namespace
}  // namespace testblade
