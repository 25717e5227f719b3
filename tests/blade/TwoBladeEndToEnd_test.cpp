// Two test blades run a spooled job on the real engine, its real database and real
// commands, over loopback: dependency order, a site-wide limit of one, service keys only one
// blade provides, automatic retries and stop codes, read back from the blades' event log and
// from the database; then the same with the engine killed and started again mid-run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

// Commands tagged "onelic" hold this limit: one at a time across the farm.
constexpr char kLimits[] = "{ \"Limits\": { \"onelic\": { \"SiteMax\": 1 } } }\n";
constexpr char kRetrySettings[] =
    "  \"CmdAutoRetryAttempts\": 1,\n  \"CmdAutoRetryStopCodes\": [7, -9, -15]";

// One line of the blades' event log.
struct BladeEvent {
    double t = 0;
    std::string blade;
    bool start = false;
    unsigned long long jid = 0;
    int cid = 0;
    int rev = 0;
    int rc = 0;
};

std::vector<BladeEvent> ReadEvents(const std::string& path)
{
    std::vector<BladeEvent> out;
    std::istringstream in(zmtest::ScratchDir::read(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        BladeEvent e;
        std::string what, id, rc;
        if (!(words >> e.t >> e.blade >> what >> id)) continue;
        e.start = what == "start";
        if (sscanf(id.c_str(), "%llu.%d.%d", &e.jid, &e.cid, &e.rev) != 3) continue;
        if (!e.start && words >> rc && rc.compare(0, 3, "rc=") == 0) e.rc = atoi(rc.c_str() + 3);
        out.push_back(e);
    }
    return out;
}

// One run of a command as the event log shows it; end is 0 while it runs.
struct CmdRun {
    std::string blade;
    int rev = 0;
    double start = 0, end = 0;
    int rc = 0;
};

// The runs of one job's commands, by command id, in start order.
std::map<int, std::vector<CmdRun>> RunsOf(const std::vector<BladeEvent>& events,
                                          unsigned long long jid)
{
    std::map<int, std::vector<CmdRun>> runs;
    for (const BladeEvent& e : events) {
        if (e.jid != jid) continue;
        std::vector<CmdRun>& list = runs[e.cid];
        if (e.start) {
            list.push_back({e.blade, e.rev, e.t, 0, 0});
            continue;
        }
        for (CmdRun& r : list) {
            if (r.rev == e.rev && r.blade == e.blade && r.end == 0) {
                r.end = e.t;
                r.rc = e.rc;
            }
        }
    }
    return runs;
}

class TwoBladeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(engine_.siteDir() + "/limits.config", kLimits));
        engine_.SetSettings(kRetrySettings);
        ASSERT_TRUE(engine_.Start()) << engine_.Log();
    }

    void TearDown() override
    {
        for (auto& b : blades_) b->Stop();
        if (HasFailure()) {
            std::string tasks;
            engine_.Psql("SELECT jid, tid, title, state FROM task ORDER BY jid, tid", tasks);
            fprintf(stderr, "blade events:\n%s\ntasks:\n%s\nengine log:\n%s\n",
                    zmtest::ScratchDir::read(eventLog()).c_str(), tasks.c_str(),
                    engine_.Log().c_str());
        }
    }

    std::string eventLog() const { return dir_.file("blade-events.log"); }

    // Spools the JSON job; its job id, 0 when refused.
    unsigned long long Spool(const std::string& job)
    {
        const std::string reply = engine_.Exchange(zmtest::PostRequest(
            "/Zembrel/spool?jobOwner=tess&blocking=1", job, "application/json"));
        EXPECT_EQ(zmtest::StatusOf(reply), 200) << reply;
        return strtoull(zmtest::JidOf(zmtest::BodyOf(reply)).c_str(), nullptr, 10);
    }

    // bladeA provides "gpu" besides the profile's keys; bladeB only the profile's.
    void StartBlades()
    {
        for (const char* name : {"bladeA", "bladeB"}) {
            TestBladeOptions o;
            o.port = engine_.port();
            o.name = name;
            o.slots = 2;
            if (std::string(name) == "bladeA") o.svckeys = "linux,gpu";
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

    bool BladesIdle() const
    {
        for (const auto& b : blades_)
            if (b->busy() != 0) return false;
        return true;
    }

    // Stops the blades; each has run everything it took and reported every exit.
    void StopBlades()
    {
        for (auto& b : blades_) {
            b->Stop();
            EXPECT_EQ(b->rc(), 0);
            SCOPED_TRACE(b->blade().Name());
            EXPECT_EQ(b->blade().RunningCount(), 0u);
            EXPECT_EQ(b->blade().PendingExits(), 0u);
            EXPECT_EQ(b->blade().UnappliedExits(), 0);
        }
    }

    std::string Sql(const std::string& sql)
    {
        std::string text;
        EXPECT_EQ(engine_.Psql(sql, text), 0) << text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // "title:state,..." in task order.
    std::string TaskStates(unsigned long long jid)
    {
        return Sql("SELECT string_agg(title || ':' || state, ',' ORDER BY tid) FROM task "
                   "WHERE jid = " + std::to_string(jid));
    }

    // The job's tasks by task id, as the database holds them: a task waits for its
    // subtasks (the tasks whose ptid is its tid), and its commands run in command-id order.
    struct TaskCmds {
        std::string title;
        int ptid = 0;
        std::vector<int> cids;
    };
    std::map<int, TaskCmds> Tasks(unsigned long long jid)
    {
        std::map<int, TaskCmds> tasks;
        std::istringstream rows(Sql(
            "SELECT tid, ptid, title FROM task WHERE jid = " + std::to_string(jid) +
            " ORDER BY tid"));
        for (std::string row; std::getline(rows, row);) {
            TaskCmds t;
            const size_t a = row.find('|'), b = row.find('|', a + 1);
            const int tid = atoi(row.c_str());
            t.ptid = atoi(row.c_str() + a + 1);
            t.title = row.substr(b + 1);
            tasks[tid] = t;
        }
        std::istringstream cmds(Sql("SELECT tid, cid FROM command WHERE jid = " +
                                    std::to_string(jid) + " ORDER BY cid"));
        for (std::string row; std::getline(cmds, row);)
            tasks[atoi(row.c_str())].cids.push_back(atoi(row.c_str() + row.find('|') + 1));
        return tasks;
    }

    // The command id of the task of that title (its first command).
    static int CidOf(const std::map<int, TaskCmds>& tasks, const std::string& title)
    {
        for (const auto& [tid, t] : tasks)
            if (t.title == title && !t.cids.empty()) return t.cids.front();
        return 0;
    }

    // A command starts only after the last run of everything it waits for has ended: the
    // commands of its task's subtasks and the earlier commands of its own task.
    void ExpectDependencyOrder(const std::map<int, TaskCmds>& tasks,
                               const std::map<int, std::vector<CmdRun>>& runs)
    {
        auto lastEnd = [&runs](int cid) {
            double end = 0;
            auto it = runs.find(cid);
            if (it != runs.end())
                for (const CmdRun& r : it->second) end = std::max(end, r.end);
            return end;
        };
        for (const auto& [tid, task] : tasks) {
            std::vector<int> before;
            for (const auto& [otherTid, other] : tasks) {
                if (other.ptid == tid)
                    before.insert(before.end(), other.cids.begin(), other.cids.end());
            }
            for (int cid : task.cids) {
                auto it = runs.find(cid);
                ASSERT_NE(it, runs.end()) << task.title << " C" << cid << " never ran";
                for (int earlier : before) {
                    EXPECT_GE(it->second.front().start, lastEnd(earlier))
                        << task.title << ": C" << cid << " started before C" << earlier << " ended";
                }
                before.push_back(cid);
            }
        }
    }

    // No two runs of limit-tagged commands overlap.
    static void ExpectNoOverlap(const std::map<int, std::vector<CmdRun>>& runs,
                                const std::set<int>& limited)
    {
        std::vector<std::pair<CmdRun, int>> all;
        for (int cid : limited) {
            auto it = runs.find(cid);
            if (it == runs.end()) continue;
            for (const CmdRun& r : it->second) all.push_back({r, cid});
        }
        std::sort(all.begin(), all.end(),
                  [](const auto& x, const auto& y) { return x.first.start < y.first.start; });
        for (size_t i = 1; i < all.size(); ++i) {
            EXPECT_GE(all[i].first.start, all[i - 1].first.end)
                << "C" << all[i].second << " started while C" << all[i - 1].second << " ran";
        }
    }

    zmtest::EngineProcess engine_;
    zmtest::ScratchDir dir_{"twoblade"};
    std::vector<std::unique_ptr<BladeThread>> blades_;
};

// The job of the first test. "assemble" waits for its six subtasks, and its own two
// commands run one after the other; "flaky" fails on its first run only (a marker file
// tells the runs apart); "always" fails every time; "stopper" exits with a stop code.
std::string FarmJob(const std::string& marker)
{
    // Remote commands name a service key; "linux" is every blade's.
    auto cmd = [](const std::string& argv, const std::string& extra = ", \"service\": \"linux\"") {
        return "{\"argv\": [" + argv + "]" + extra + "}";
    };
    const std::string sleepy = "\"/bin/sleep\", \"0.4\"";
    const std::string lic = ", \"service\": \"linux\", \"tags\": [\"onelic\"]";
    const std::string gpu = ", \"service\": \"gpu\"";
    const std::string flaky = "\"/bin/sh\", \"-c\", \"test -e " + marker + " || { touch " +
                              marker + "; exit 3; }; sleep 0.2\"";
    auto task = [](const std::string& title, const std::string& cmds) {
        return "{\"title\": \"" + title + "\", \"cmds\": [" + cmds + "]}";
    };
    return "{\"title\": \"two blades\", \"subtasks\": [\n"
           " {\"title\": \"assemble\", \"subtasks\": [\n  " +
           task("lic one", cmd(sleepy, lic)) + ",\n  " + task("lic two", cmd(sleepy, lic)) +
           ",\n  " + task("lic three", cmd("\"/bin/sh\", \"-c\", \"sleep 0.4\"", lic)) +
           ",\n  " + task("gpu one", cmd(sleepy, gpu)) + ",\n  " +
           task("gpu two", cmd(sleepy, gpu)) + ",\n  " + task("flaky", cmd(flaky)) +
           "],\n  \"cmds\": [" + cmd("\"/bin/sleep\", \"0.2\"") + ", " +
           cmd("\"/bin/sleep\", \"0.2\"") + "]},\n " +
           task("always", cmd("\"/bin/sh\", \"-c\", \"exit 5\"")) + ",\n " +
           task("stopper", cmd("\"/bin/sh\", \"-c\", \"sleep 0.2; exit 7\"")) + "]}\n";
}

TEST_F(TwoBladeEndToEnd, RunsJobInOrderWithinLimitsAndRetries)
{
    const unsigned long long jid = Spool(FarmJob(dir_.file("flaky.mark")));
    ASSERT_NE(jid, 0u);
    StartBlades();
    const std::string expected =
        "assemble:done,lic one:done,lic two:done,lic three:done,gpu one:done,"
        "gpu two:done,flaky:done,always:error,stopper:error";
    EXPECT_TRUE(WaitUntil([&] { return TaskStates(jid) == expected; }, 90)) << TaskStates(jid);
    // The last exits are acknowledged before their state reaches the database.
    ASSERT_TRUE(WaitUntil([&] { return BladesIdle(); }, 20));
    StopBlades();

    const std::map<int, TaskCmds> tasks = Tasks(jid);
    const std::map<int, std::vector<CmdRun>> runs = RunsOf(ReadEvents(eventLog()), jid);

    // How often each command ran, with which exit codes, and where.
    struct Expect {
        const char* title;
        std::vector<int> rcs;  // one per run, in order
        const char* onlyOn;    // the blade every run was on, or null
    };
    const Expect expects[] = {
        {"lic one", {0}, nullptr},        {"lic two", {0}, nullptr},
        {"lic three", {0}, nullptr},      {"gpu one", {0}, "bladeA"},
        {"gpu two", {0}, "bladeA"},       {"flaky", {3, 0}, nullptr},
        {"always", {5, 5}, nullptr},      {"stopper", {7}, nullptr},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.title);
        const int cid = CidOf(tasks, e.title);
        ASSERT_NE(cid, 0);
        auto it = runs.find(cid);
        ASSERT_NE(it, runs.end());
        std::vector<int> rcs;
        for (const CmdRun& r : it->second) {
            rcs.push_back(r.rc);
            EXPECT_NE(r.end, 0) << "never ended";
            if (e.onlyOn != nullptr) {
                EXPECT_EQ(r.blade, e.onlyOn);
            }
        }
        EXPECT_EQ(rcs, e.rcs);
        // A retry is a new dispatch: its revision is higher.
        for (size_t i = 1; i < it->second.size(); ++i)
            EXPECT_GT(it->second[i].rev, it->second[i - 1].rev);
    }
    std::set<std::string> bladesUsed;
    for (const auto& [cid, list] : runs)
        for (const CmdRun& r : list) bladesUsed.insert(r.blade);
    EXPECT_EQ(bladesUsed, (std::set<std::string>{"bladeA", "bladeB"}));
    EXPECT_EQ(Sql("SELECT string_agg(name || ':' || ipaddr, ',' ORDER BY name) FROM blade"),
              "bladeA:127.0.0.1,bladeB:127.0.0.1");

    ExpectDependencyOrder(tasks, runs);
    ExpectNoOverlap(runs, {CidOf(tasks, "lic one"), CidOf(tasks, "lic two"),
                           CidOf(tasks, "lic three")});

    // The database counts the same runs: one invocation per run, the last one current.
    std::string invocations;
    for (const auto& [cid, list] : runs) {
        if (!invocations.empty()) invocations += ",";
        invocations += std::to_string(cid) + ":" + std::to_string(list.size());
    }
    EXPECT_EQ(Sql("SELECT string_agg(cid || ':' || n, ',' ORDER BY cid) FROM (SELECT cid, "
                  "count(*) AS n FROM invocation WHERE jid = " + std::to_string(jid) +
                  " GROUP BY cid) AS runs"),
              invocations);
    EXPECT_EQ(Sql("SELECT string_agg(cid || ':' || state || ':' || exitcode, ',' ORDER BY cid) "
                  "FROM command WHERE jid = " + std::to_string(jid) + " AND state <> 'done'"),
              std::to_string(CidOf(tasks, "always")) + ":error:5," +
                  std::to_string(CidOf(tasks, "stopper")) + ":error:7");
}

// The job of the second test: three limit-tagged commands long enough to outlive an engine
// restart, two free ones as long, one short one that ends while the engine is down, and a
// task that waits for all of them.
std::string RestartJob()
{
    auto task = [](const std::string& title, const char* secs, bool limited) {
        return "{\"title\": \"" + title + "\", \"cmds\": [{\"argv\": [\"/bin/sleep\", \"" + secs +
               "\"], \"service\": \"linux\"" + (limited ? ", \"tags\": [\"onelic\"]" : "") + "}]}";
    };
    return "{\"title\": \"restart\", \"subtasks\": [\n"
           " {\"title\": \"collect\", \"subtasks\": [\n  " +
           task("lic one", "10", true) + ",\n  " + task("lic two", "2", true) + ",\n  " +
           task("lic three", "2", true) + ",\n  " + task("long one", "8", false) + ",\n  " +
           task("long two", "8", false) + ",\n  " + task("short", "1", false) +
           "],\n  \"cmds\": [{\"argv\": [\"/bin/sleep\", \"0.2\"], \"service\": \"linux\"}]}]}\n";
}

TEST_F(TwoBladeEndToEnd, KilledEngineRestartsWithRunningCommandsOnTheirBlades)
{
    const unsigned long long jid = Spool(RestartJob());
    ASSERT_NE(jid, 0u);
    StartBlades();

    // Both blades full: one limit-tagged command and three others.
    auto running = [&] {
        size_t n = 0;
        for (const auto& [cid, list] : RunsOf(ReadEvents(eventLog()), jid))
            for (const CmdRun& r : list) n += r.end == 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return running() == 4; }, 30));
    ASSERT_EQ(engine_.Stop(SIGKILL), 128 + SIGKILL);
    const double killedAt = NowSecs();
    const std::map<int, std::vector<CmdRun>> before = RunsOf(ReadEvents(eventLog()), jid);

    // The short command ends meanwhile; its blade keeps its exit until the engine is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(engine_.Start()) << engine_.Log();
    const double restartedAt = NowSecs();
    const std::string expected =
        "collect:done,lic one:done,lic two:done,lic three:done,long one:done,long two:done,"
        "short:done";
    EXPECT_TRUE(WaitUntil([&] { return TaskStates(jid) == expected; }, 90)) << TaskStates(jid);
    ASSERT_TRUE(WaitUntil([&] { return BladesIdle(); }, 20));
    StopBlades();

    const std::map<int, TaskCmds> tasks = Tasks(jid);
    const std::map<int, std::vector<CmdRun>> runs = RunsOf(ReadEvents(eventLog()), jid);
    // Every command ran exactly once and succeeded; the database shows the revision each
    // was dispatched with, and one finished run each.
    std::string revs;
    for (const auto& [tid, task] : tasks) {
        for (int cid : task.cids) {
            SCOPED_TRACE(task.title);
            auto it = runs.find(cid);
            ASSERT_NE(it, runs.end());
            ASSERT_EQ(it->second.size(), 1u);
            EXPECT_EQ(it->second.front().rc, 0);
            EXPECT_NE(it->second.front().end, 0);
            if (!revs.empty()) revs += ",";
            revs += std::to_string(cid) + ":" + std::to_string(it->second.front().rev);
        }
    }
    const std::string job = std::to_string(jid);
    EXPECT_EQ(Sql("SELECT string_agg(cid || ':' || iid, ',' ORDER BY cid) FROM command WHERE "
                  "jid = " + job),
              revs);
    EXPECT_EQ(Sql("SELECT string_agg(cid || ':' || iid || ':' || exitcode, ',' ORDER BY cid) "
                  "FROM invocation WHERE jid = " + job + " AND stoptime IS NOT NULL"),
              Sql("SELECT string_agg(cid || ':' || iid || ':0', ',' ORDER BY cid) FROM command "
                  "WHERE jid = " + job));
    EXPECT_EQ(Sql("SELECT count(*) FROM invocation WHERE jid = " + job),
              std::to_string(runs.size()));

    // What ran at the kill was put back on its own blade, with its revision.
    size_t restored = 0;
    for (const auto& [cid, list] : before) {
        const CmdRun& r = list.front();
        if (r.end != 0) continue;
        ++restored;
        int tid = 0;
        for (const auto& [t, task] : tasks)
            if (std::find(task.cids.begin(), task.cids.end(), cid) != task.cids.end()) tid = t;
        const std::string line = "found prior active cmd J" + job + "/T" + std::to_string(tid) +
                                 "/C" + std::to_string(cid) + "." + std::to_string(r.rev) + " (" +
                                 r.blade + ")";
        EXPECT_NE(engine_.Log().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(restored, 4u);
    // The short one ended while the engine was down: its exit came late and was applied
    // above. The first limit-tagged one ran on past the restart.
    EXPECT_LT(runs.at(CidOf(tasks, "short")).front().end, restartedAt);
    EXPECT_LT(runs.at(CidOf(tasks, "lic one")).front().start, killedAt);
    EXPECT_GT(runs.at(CidOf(tasks, "lic one")).front().end, restartedAt);

    // The restored limit-tagged command kept its limit: none of the others ran beside it.
    ExpectNoOverlap(runs, {CidOf(tasks, "lic one"), CidOf(tasks, "lic two"),
                           CidOf(tasks, "lic three")});
    ExpectDependencyOrder(tasks, runs);
}

}  // namespace
}  // namespace testblade
