// Jobs built from their records: job fields, commands entered as assigned, references, the
// after-job list, expand grafting with and without chunks, ready categories.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdLoadedJobTable.h"
#include "dispatch/VrdTask.h"
#include "dispatch/ZmDispatchTierList.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "support/JobModelHarness.h"
#include "support/PgFixture.h"

namespace {

using zmtest::C;
using zmtest::T;
using zmtest::letter;

using zmtest::BuildJob;

// Gives the job's tree as one line: "T0B;T1A 1A 2B 3D;" is task 0 in state B, then task 1 in state
// A with its commands 1, 2 and 3. Commands are reached through the task's own chain and not
// through the job's table, so a command that was loaded but never linked to a task is missing from
// the text.
std::string describe(VrdJob& job)
{
    std::string out;
    for (VrdTask* t : job.tasks) {
        // The table is indexed by task id, so ids that no record used leave null slots.
        if (t == nullptr) continue;
        out += "T" + std::to_string(t->tid) + letter(t->state);
        for (VrdCmd* c = t->firstCmd; c != nullptr; c = c->nextCmd) {
            out += " " + std::to_string(c->cid) + letter(c->state);
        }
        out += ";";
    }
    return out;
}

// Puts the loaded fields into one string, so a case also fails when a record member changes a
// field it should not touch. Null keys print as "(null)" to tell them from empty ones.
std::string fields(VrdJob& j)
{
    // Only numbers go through the fixed buffer. Text of any length is appended to the string
    // afterwards.
    char buf[256];
    snprintf(buf, sizeof buf, "jid=%llu pil=%llu prio=%g paused=%u slots=%d-%d maxActive=%d after=%lld",
             static_cast<unsigned long long>(j.jid), static_cast<unsigned long long>(j.pil), j.priority, j.paused,
             j.minSlots, j.maxSlots, j.maxActive, static_cast<long long>(j.afterTime));
    std::string out = buf;
    out += " owner=" + j.owner + " env=" + j.envKey;
    out += " svc=" + std::string(j.serviceKey ? j.serviceKey : "(null)");
    out += " tags=" + std::string(j.limitTags ? j.limitTags : "(null)");
    out += " proj=" + std::string(j.projectKey ? j.projectKey : "(null)");
    out += " tier=" + j.tier->name;
    out += " crews=";
    for (const std::string& c : j.crews) out += c + ",";
    out += " dirmaps=" + j.dirmaps;
    // The text and the list of ids are printed side by side, divided by a slash, because they are
    // separate members and can differ.
    out += " waits=" + j.afterJidText + "/";
    for (unsigned long long id : j.afterJids) out += std::to_string(id) + ",";
    // Added only when set, so the expected strings of the other cases carry no lock part.
    if (!j.lockOwner.empty()) out += " lock=" + j.lockOwner;
    return out;
}

class JobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called for its effect alone; the drain then removes what earlier tests left with the
        // recorder.
        zmtest::QueueEditor();
        zmtest::StateRecorder().Drain();
    }
};

TEST_F(JobTest, FieldsFromJobRecord)
{
    // What a record with nothing but a jid gives: pil takes the jid, priority is 1, the project,
    // tag and service keys stay null, and env and dirmaps are empty lists.
    const std::string base =
        "jid=5 pil=5 prio=1 paused=0 slots=0-0 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
        "proj=(null) tier=default crews= dirmaps=[] waits=/";
    // Some conversions in the rows: minSlots 6 with maxSlots 2 loads as 2-6, maxActive 2.9 is cut
    // to 2, the number 3 among the tags is dropped, and projects y, x, y become ",x,y,", sorted
    // and without the repeat. In afterJids the string "12" counts as an id while "x" does not.
    struct Case {
        const char* name;
        std::string record;
        std::string expected;
    } cases[] = {
        {"defaults", "{\"jid\": 5}", base},
        {"minimum alone stays a minimum", "{\"jid\": 5, \"minSlots\": 4}",
         "jid=5 pil=5 prio=1 paused=0 slots=4-0 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=/"},
        {"atleast and atmost", "{\"jid\": 5, \"atleast\": 2, \"atmost\": 6}",
         "jid=5 pil=5 prio=1 paused=0 slots=2-6 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=/"},
        {"bounds exchanged", "{\"jid\": 5, \"minSlots\": 6, \"maxSlots\": 2}",
         "jid=5 pil=5 prio=1 paused=0 slots=2-6 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=/"},
        {"attributes", "{\"jid\": 5, \"pil\": 3, \"priority\": 7.5, \"paused\": 1, \"maxActive\": 2.9, "
                       "\"user\": \"ann\", \"service\": \"linux\", \"tags\": [\"a\", 3, \"b\"], "
                       "\"projects\": [\"y\", \"x\", \"y\"], \"crews\": [\"fx\", 1, \"lgt\"], "
                       "\"dirmaps\": [[\"a\", \"b\"]], \"lockowner\": \"bob\", \"envkey\": [\"e\"]}",
         "jid=5 pil=3 prio=7.5 paused=1 slots=0-0 maxActive=2 after=0 owner=ann env=[\"e\"] svc=linux tags= a b "
         "proj=,x,y, tier=default crews=fx,lgt, dirmaps=[[\"a\",\"b\"]] waits=/ lock=bob"},
        {"wrong kinds count as absent", "{\"jid\": \"5\", \"pil\": \"3\", \"user\": 4, \"tags\": \"a\", \"tier\": 1}",
         "jid=0 pil=0 prio=1 paused=0 slots=0-0 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=/"},
        {"negative afterTime falls back to delayUntil", "{\"jid\": 5, \"afterTime\": -5, \"delayUntil\": 500}",
         "jid=5 pil=5 prio=1 paused=0 slots=0-0 maxActive=0 after=500 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=/"},
        {"empty tier name is the default tier", "{\"jid\": 5, \"tier\": \"\"}", base},
        {"a new tier name makes a tier", "{\"jid\": 5, \"tier\": \"Rush\"}",
         "jid=5 pil=5 prio=1 paused=0 slots=0-0 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=Rush crews= dirmaps=[] waits=/"},
        // No database session here: the check cannot run, so every id is kept.
        {"after-job list drops 0 and the job itself", "{\"jid\": 5, \"afterJids\": [5, 0, \"12\", 9, \"x\"]}",
         "jid=5 pil=5 prio=1 paused=0 slots=0-0 maxActive=0 after=0 owner= env=[] svc=(null) tags=(null) "
         "proj=(null) tier=default crews= dirmaps=[] waits=12,9/12,9,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh job without tasks or commands, so only the job record can
        // influence the result.
        auto job = BuildJob(c.record, "{}", "[]", 0);
        EXPECT_EQ(fields(*job), c.expected);
    }
}

TEST_F(JobTest, SpoolTime)
{
    struct tm parts = {};
    // struct tm counts years from 1900 and months from 0, so 2 stands for March, the "3" in the
    // record.
    parts.tm_year = 2024 - 1900;
    parts.tm_mon = 2;
    parts.tm_mday = 5;
    parts.tm_hour = 10;
    parts.tm_min = 20;
    parts.tm_sec = 30;
    // -1 leaves it to mktime to find out whether daylight saving time applies on that date in the
    // local zone.
    parts.tm_isdst = -1;
    const time_t expected = mktime(&parts);
    auto dated = BuildJob("{\"jid\": 5, \"spooltime\": \"2024 3 5 10:20:30\"}", "{}", "[]", 0);
    EXPECT_EQ(dated->spoolTime, expected);

    // A date without a time of day is not taken as midnight: the job gets the current time. The
    // clock is read before and after the build, since the exact second is not known in advance.
    const time_t before = time(nullptr);
    auto dateOnly = BuildJob("{\"jid\": 5, \"spooltime\": \"2024 3 5\"}", "{}", "[]", 0);
    EXPECT_GE(dateOnly->spoolTime, before);
    EXPECT_LE(dateOnly->spoolTime, time(nullptr));
}

// Of the three commands only the one recorded in state A enters assignedCmds, under its cid. The
// blocked and the finished one stay out, so FindAssignedCmd returns null for command 2 although
// the job holds it.
TEST_F(JobTest, RunningCommandsBecomeAssigned)
{
    auto job = BuildJob("{\"jid\": 20}", "{" + C(1, "\"state\": \"A\"") + "," + C(2) + "," + C(3, "\"state\": \"D\"") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1, 2, 3], \"state\": \"-A\"") + "]", 1);
    ASSERT_EQ(job->assignedCmds.size(), 1u);
    EXPECT_EQ(job->assignedCmds.begin()->first, 1);
    EXPECT_EQ(describe(*job), "T0B;T1A 1A 2B 3D;");
    EXPECT_EQ(job->FindAssignedCmd(1, 0, false), job->cmdById(1));
    EXPECT_EQ(job->FindAssignedCmd(2, 0, false), nullptr);
}

// The second record has another member name but the same cid, so the clash shows only in the cid.
// Its argv is dropped, and command 1 stays assigned once and linked to task 1.
TEST_F(JobTest, DuplicateCommandIdKeepsTheFirstRecord)
{
    auto job = BuildJob("{\"jid\": 21}",
                        "{" + C(1, "\"state\": \"A\"") + ", \"k1x\": {\"cid\": 1, \"tags\": [\"t\"], \"argv\": [\"late\"]}}",
                        "[" + T("\"tid\": 1, \"cids\": [1]", "") + "]", 1);
    ASSERT_NE(job->cmdById(1), nullptr);
    EXPECT_EQ(job->cmdById(1)->argv, "[\"r\",1]");
    EXPECT_EQ(job->assignedCmds.size(), 1u);
    EXPECT_EQ(job->cmdById(1)->task, job->tasks[1]);
}

TEST_F(JobTest, References)
{
    auto job = BuildJob("{\"jid\": 22, \"service\": \"linux\"}",
                        "{" + C(1, "\"id\": \"gpu\", \"service\": \"cuda\"") + "," + C(2, "\"refersto\": \"gpu\"") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1, 2], \"id\": \"tref\"") + "," +
                            T("\"tid\": 2, \"id\": \"own\", \"service\": \"mac\"") + "]",
                        2);
    // Two task ids and one command id make three entries; "refersto" names an existing id and adds
    // none.
    ASSERT_EQ(job->refResolvers.size(), 3u);
    EXPECT_EQ(job->refResolvers["gpu"].serviceKey, "cuda");
    // An id given by a command is entered with tid 0, one given by a task with that task's id.
    EXPECT_EQ(job->refResolvers["gpu"].tid, 0);
    // Task 1 names no service of its own, so its reference takes the job's "linux", while task 2
    // keeps its "mac".
    EXPECT_EQ(job->refResolvers["tref"].serviceKey, "linux");
    EXPECT_EQ(job->refResolvers["tref"].tid, 1);
    EXPECT_EQ(job->refResolvers["own"].serviceKey, "mac");

    // Binding: a blade given to an existing command reference binds it.
    VrdJobRefResolver* r = job->AddReferenceID("gpu", "cuda,a100", 0, "b7");
    // The existing entry is updated: it gains the blade and that blade's keys, and its service
    // stays "cuda".
    EXPECT_EQ(r->boundBlade, "b7");
    EXPECT_EQ(r->boundKeys, "cuda,a100");
    EXPECT_EQ(r->serviceKey, "cuda");
}

// Expand results arriving whole or in chunks around the expanding command's exit.
TEST_F(JobTest, ExpandGrafting)
{
    const std::string xtasks = "[" + T("\"tid\": 2, \"cids\": [2]") + "," + T("\"tid\": 3, \"cids\": [3]") + "]";
    const std::string xcmds = "{" + C(2) + "," + C(3) + "}";
    // The expanding command is finished once every announced chunk is in, whether the exit comes
    // before or after them. After exit3, x1 and x2 one chunk is still due, so command 1 stays
    // active and the grafted tasks stay blocked. With x3 command 1 becomes D and tasks 2 and 3
    // become ready. Chunk number 0 marks a whole result, which finishes the command without an
    // exit event.
    struct Case {
        const char* name;
        std::vector<std::string> events;  // "x<chunk>": a result; "exit<n>": exit with xchunks n
        std::string tree;                 // after the last event and the ready rebuild
        bool stillAssigned;
    } cases[] = {
        {"one result without chunks", {"x0"}, "T0B;T1B 1D;T2R 2R;T3R 3R;", false},
        {"exit announces 3 chunks first", {"exit3", "x1", "x2"}, "T0B;T1A 1A;T2B 2B;T3B 3B;", true},
        {"exit announces 3 chunks, the third ends it", {"exit3", "x1", "x2", "x3"}, "T0B;T1B 1D;T2R 2R;T3R 3R;", false},
        {"all chunks before the exit", {"x1", "x2", "x3", "exit3"}, "T0B;T1B 1D;T2R 2R;T3R 3R;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = BuildJob("{\"jid\": 30}", "{" + C(1, "\"type\": \"RRX\", \"state\": \"A\"") + "}",
                            "[" + T("\"tid\": 1, \"cids\": [1], \"state\": \"-A\"") + "]", 1);
        VrdCmd* x = job->cmdById(1);
        ASSERT_TRUE(x->expands);
        // The command came from a record and not from a dispatch in this test, so its slot count
        // is set by hand.
        x->slotsInUse = 1;
        for (const std::string& e : c.events) {
            if (e.rfind("exit", 0) == 0) {
                VrdCmd* c1 = job->FindAssignedCmd(1, 0, true);
                ASSERT_EQ(c1, x);
                // What follows "exit" is the chunk count: "exit3" sends xchunks=3 in the request's
                // query, which is where ApplyExitCode can read it.
                VrdRequest req("/task", ("hnm=b1&xchunks=" + e.substr(4)).c_str(), 0, nullptr);
                x->ApplyExitCode(0, 0, &req, 0, 0, nullptr);
                continue;
            }
            const int chunk = std::stoi(e.substr(1));
            // Every chunk carries the same two tasks here; later chunks add none.
            auto tasks = zmtest::ParseList(chunk <= 1 ? xtasks : "[]");
            auto cmds = zmtest::ParseDict(chunk <= 1 ? xcmds : "{}");
            // The parsed tasks and commands are passed as plain pointers and stay owned by this
            // loop, which frees them after each event.
            job->IntegrateExpandItems(1, 1, 0, 3, tasks.get(), cmds.get(), chunk, nullptr);
            // Each result asks for the rebuild, including one that leaves the command waiting for
            // more chunks.
            EXPECT_EQ(job->readyRebuild, 3u);
        }
        // The rebuild that the next dispatch test of the job carries out.
        if (const unsigned int mode = job->readyRebuild) {
            job->readyRebuild = 0;
            job->FindReadyCmds(mode != 1, false, mode == 3);
        }
        EXPECT_EQ(describe(*job), c.tree);
        EXPECT_EQ(job->assignedCmds.count(1) == 1, c.stillAssigned);
    }
}

// The table that status reports are checked against follows a job's load, its expand and
// its destruction; two loaded copies of one id keep the entry until the last goes.
TEST_F(JobTest, LoadedJobTableFollowsTheJob)
{
    VrdLoadedJobTable& table = VrdLoadedJobTable::Shared();
    const std::string xtasks = "[" + T("\"tid\": 2, \"cids\": [2]") + "]";
    {
        auto job = BuildJob("{\"jid\": 40}", "{" + C(1, "\"type\": \"RRX\", \"state\": \"A\"") + "}",
                            "[" + T("\"tid\": 1, \"cids\": [1], \"state\": \"-A\"") + "]", 1);
        // Task 0 is present although the record lists only task 1. Ids below 0 or above the
        // highest task are refused, as is a job that was never loaded.
        EXPECT_TRUE(table.HoldsTask(40, 0));
        EXPECT_TRUE(table.HoldsTask(40, 1));
        EXPECT_FALSE(table.HoldsTask(40, 2));
        EXPECT_FALSE(table.HoldsTask(40, -1));
        EXPECT_FALSE(table.HoldsTask(41, 0));
        job->cmdById(1)->slotsInUse = 1;
        auto tasks = zmtest::ParseList(xtasks);
        auto cmds = zmtest::ParseDict("{" + C(2) + "}");
        job->IntegrateExpandItems(1, 1, 0, 2, tasks.get(), cmds.get(), 0, nullptr);
        EXPECT_TRUE(table.HoldsTask(40, 2));
        EXPECT_FALSE(table.HoldsTask(40, 3));
        // The copy has no task but 0. Neither loading nor destroying it may shrink what the table
        // says about the first job, so task 2 must still be held.
        auto copy = BuildJob("{\"jid\": 40}", "{}", "[]", 0);
        copy.reset();
        EXPECT_TRUE(table.HoldsTask(40, 2));
    }
    // The job was destroyed at the end of the inner block, and the table's entry went with it.
    EXPECT_FALSE(table.HoldsTask(40, 0));
}

TEST_F(JobTest, ExpandForCommandNoLongerAssignedFailsTheTask)
{
    // Command 1 has no recorded state and loads as blocked, so it is not among the assigned
    // commands when its result arrives.
    auto job = BuildJob("{\"jid\": 31}", "{" + C(1, "\"type\": \"RRX\"") + "}", "[" + T("\"tid\": 1, \"cids\": [1]") + "]", 1);
    auto tasks = zmtest::ParseList("[" + T("\"tid\": 2") + "]");
    job->IntegrateExpandItems(1, 1, 0, 0, tasks.get(), nullptr, 0, nullptr);
    EXPECT_EQ(job->tasks[1]->state, Error);
    // The size counts task 0 as well: slots 0 and 1, and none for the task 2 in the result.
    EXPECT_EQ(job->tasks.size(), 2u);  // nothing grafted
    EXPECT_EQ(job->readyRebuild, 3u);
}

TEST_F(JobTest, ExpandResultCannotTakeLiveIdsOrGrowWithoutBound)
{
    auto job = BuildJob("{\"jid\": 32}", "{" + C(1, "\"type\": \"RRX\", \"state\": \"A\"") + "," + C(2, "\"state\": \"D\"") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1, 2], \"state\": \"-A\"") + "]", 1);
    // Three tasks are offered. Task 1 is already live, 99999999 lies beyond the limit, and only
    // task 2 can be added. Task 2 also asks for commands 2 and 1, which belong to task 1, so just
    // command 3 is new to it.
    auto tasks = zmtest::ParseList("[" + T("\"tid\": 1, \"cids\": [3]") + "," + T("\"tid\": 99999999") + "," +
                                   T("\"tid\": 2, \"cids\": [2, 3, 1]") + "]");
    auto cmds = zmtest::ParseDict("{" + C(2, "\"argv\": [\"again\"]") + "," + C(3) + "," + C(99999999) + "}");
    // The fourth argument announces two billion, and the command table must not be sized by it:
    // the check below allows at most 4 * 1024 * 1024 + 1 = 4194305 entries.
    job->IntegrateExpandItems(1, 1, 0, 2000000000, tasks.get(), cmds.get(), 0, nullptr);
    EXPECT_EQ(job->cmdById(2)->argv, "[\"r\",2]");
    ASSERT_NE(job->cmdById(3), nullptr);
    // The refused record of task 1 listed command 3 first, and that must not keep task 2 from
    // getting it.
    EXPECT_EQ(job->cmdById(3)->task, job->tasks[2]);
    EXPECT_LE(job->cmds.size(), 4u * 1024 * 1024 + 1);
    EXPECT_EQ(describe(*job), "T0B;T1B 1D 2D;T2R 3R;");
}

TEST_F(JobTest, AfterJobFinished)
{
    auto job = BuildJob("{\"jid\": 40, \"afterJids\": [41, 42]}", "{" + C(1) + "}", "[" + T("\"tid\": 1, \"cids\": [1]") + "]", 1);
    // Building the job may leave a rebuild request behind. Clearing it shows that the 1 expected
    // below comes from OneAfterJidFinished.
    job->readyRebuild = 0;
    job->OneAfterJidFinished(41);
    ASSERT_EQ(job->afterJids.size(), 1u);
    EXPECT_EQ(job->afterJids[0], 42u);
    // The text keeps the list as it was given; only the ids still waited for shrink.
    EXPECT_EQ(job->afterJidText, "41,42");
    EXPECT_EQ(job->readyRebuild, 1u);
}

// Two finished jobs among the waited-for ones: both leave the list (the query's rows need
// their separator), the unfinished one stays.
TEST_F(JobTest, AfterJobCheckAgainstTheDatabase)
{
    zmtest::PgServer& server = zmtest::PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    std::string out;
    // Jobs 9101 and 9102 have as many tasks done as they have in all, 2 of 2 and 1 of 1, while
    // 9103 has 1 of 3. The rows are deleted first so that a repeated run does not insert the same
    // ids twice.
    ASSERT_EQ(server.Psql("DELETE FROM job WHERE jid IN (9101, 9102, 9103);\n"
                          "INSERT INTO job (jid, owner, numtasks, numdone) VALUES\n"
                          "  (9101, 'ann', 2, 2), (9102, 'ann', 1, 1), (9103, 'ann', 3, 1);\n",
                          out),
              0)
        << out;
    server.UseForSessions();
    ZmDatabase session;
    ASSERT_EQ(session.Connect("dispatcher"), 0) << session.LastError().text;

    VrdQueueEditor& editor = zmtest::QueueEditor();
    // The check for finished jobs needs a connected session, and the editor's dispatcher pointer
    // supplies it both while the job loads and in SetJobAfterJidList.
    editor.dispatcher = &session;
    auto job = BuildJob("{\"jid\": 9200, \"afterJids\": [9101, 9103, \"9102\", 9200]}", "{}", "[]", 0);
    std::vector<unsigned long long> again = {9102, 9104};
    // Both members are copied now because the next call replaces them.
    std::string textAfterLoad = job->afterJidText;
    std::vector<unsigned long long> waitsAfterLoad = job->afterJids;
    job->SetJobAfterJidList(again);
    editor.dispatcher = nullptr;

    EXPECT_EQ(textAfterLoad, "9101,9103,9102");
    EXPECT_EQ(waitsAfterLoad, (std::vector<unsigned long long>{9103}));
    EXPECT_EQ(job->afterJidText, "9102,9104");
    // 9102 is finished and leaves the list. 9104 has no row from this test and is still waited
    // for.
    EXPECT_EQ(job->afterJids, (std::vector<unsigned long long>{9104}));
}

TEST_F(JobTest, ReadyCategories)
{
    // 1 and 2 share a category; 3 differs by its tags; 4 waits for an automatic retry.
    auto job = BuildJob("{\"jid\": 50}",
                        "{" + C(1) + "," + C(2) + "," + C(3, "\"tags\": [\"other\"]") + "," + C(4, "\"tags\": [\"z\"]") + "}",
                        "[" + T("\"tid\": 1, \"cids\": [1]") + "," + T("\"tid\": 2, \"cids\": [2]") + "," +
                            T("\"tid\": 3, \"cids\": [3]") + "," + T("\"tid\": 4, \"cids\": [4]") + "]",
                        4);
    VrdCmd* c1 = job->cmdById(1);
    VrdCmd* c2 = job->cmdById(2);
    VrdCmd* c3 = job->cmdById(3);
    VrdCmd* c4 = job->cmdById(4);
    // Four ready commands in three categories: 1 with 2, then 3, then 4.
    EXPECT_EQ(job->readyCategories.size(), 3u);
    EXPECT_EQ(job->readyCmdCount(), 4u);
    // The distinct list is kept between calls, so it is cleared for the new exit kind to take
    // effect. Command 4 stays filed but no longer represents its category.
    c4->exitKind = kVrdExitRetryPending;
    job->distinctReadyCmds.clear();

    auto reps = [&] {
        std::string out;
        for (VrdCmd* c : job->GetDistinctReadyCmds()) out += std::to_string(c->cid) + ",";
        return out;
    };
    // One command stands for each category: 1 for itself and 2, and 3 for its own.
    EXPECT_EQ(reps(), "1,3,");

    // A command already filed under its ordering is not replaced.
    job->AddReadyCmd(c1);
    EXPECT_EQ(job->readyCmdCount(), 4u);

    EXPECT_TRUE(job->RemoveReadyCmd(c1, false));
    // With 1 gone, command 2 moves up to represent the category they shared.
    EXPECT_EQ(reps(), "2,3,");
    EXPECT_FALSE(job->RemoveReadyCmd(c1, false));

    // A command whose signature changed is found only by the search of all categories.
    c3->categorySignature = 12345;
    EXPECT_FALSE(job->RemoveReadyCmd(c3, false));
    EXPECT_EQ(c3->categorySignature, 0u);
    c3->categorySignature = 12345;
    EXPECT_TRUE(job->RemoveReadyCmd(c3, true));
    EXPECT_EQ(reps(), "2,");
    // The category that held only command 3 is gone with it, leaving those of 2 and 4.
    EXPECT_EQ(job->readyCategories.size(), 2u);

    job->ClearReadyCmds();
    EXPECT_TRUE(job->readyCategories.empty());
    EXPECT_TRUE(job->distinctReadyCmds.empty());
    // Clearing also takes the commands back from ready to blocked and restarts the ordering
    // counter, so a later filing starts afresh.
    EXPECT_EQ(c2->state, Blocked);
    EXPECT_EQ(c4->state, Blocked);
    EXPECT_EQ(job->orderingCounter, 0);

    // The next forced search files every Ready or Blocked first command again.
    job->FindReadyCmds(true, false, false);
    // Command 4 is counted too: the pending retry keeps it out of the distinct list, not out of
    // the filing.
    EXPECT_EQ(job->readyCmdCount(), 4u);
}

// Restarting or deleting jobs file nothing.
TEST_F(JobTest, NoReadyFilingWhileWindingDown)
{
    auto job = BuildJob("{\"jid\": 51}", "{" + C(1) + "}", "[" + T("\"tid\": 1, \"cids\": [1]") + "]", 1);
    // The build has already filed command 1. It is taken out first, so that an empty table at the
    // end means AddReadyCmd refused it.
    job->ClearReadyCmds();
    job->deleting = 1;
    job->AddReadyCmd(job->cmdById(1));
    EXPECT_TRUE(job->readyCategories.empty());
}

}  // namespace
