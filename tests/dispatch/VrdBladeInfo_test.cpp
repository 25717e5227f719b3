// A blade's report applied to its record: the parameter rules, the command list, the
// database object; the throttled batch on a real PostgreSQL server.
#include "dispatch/VrdBladeInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dispatch/VrdCmdSnapshot.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "support/PgFixture.h"

namespace {

// A blade report as the registry receives it, from render07 at 10.0.3.17.
std::unique_ptr<VrdRequest> Report(const std::string& query, const char* name = "render07")
{
    auto request = std::make_unique<VrdRequest>("/btrack", query.c_str(), 0.0, nullptr);
    // Port 0 is why records in these tests show lp=9005 unless the report itself sends lp.
    request->SetPeerInfo(name, "10.0.3.17", 0);
    return request;
}

// Flattens the record into one line, so that a case also fails when a field it was not about
// changes. The first three figures are free slots, slot count and slots in use; a command reads
// J5.C3@1000 for job 5, command 3, dated 1000.
std::string Describe(const VrdBladeInfo& b)
{
    std::string text = std::to_string(b.as) + "/" + std::to_string(b.ns) + "/" +
                       std::to_string(b.siu) + " lp=" + std::to_string(b.lp) +
                       " ncpu=" + std::to_string(b.ncpu) + " t0=" + std::to_string(b.t0) +
                       " hboot='" + b.hboot + "' acids='" + b.acids + "' nimby='" + b.nimby +
                       "' note='" + b.note + "'";
    for (const VrdBladeTask& task : b.tasks)
        text += " J" + std::to_string(task.jid) + ".C" + std::to_string(task.cid) + "@" +
                std::to_string(task.t);
    return text;
}

// A command snapshot of job 5: state, command id, slots and start time.
std::unique_ptr<VrdCmdSnapshot> Cmd(VrdCmdState state, int cid, int slots, double start)
{
    auto cmd = std::make_unique<VrdCmdSnapshot>();
    cmd->jid = 5;
    cmd->tid = 2;
    cmd->cid = uint32_t(cid);
    cmd->state = state;
    cmd->slots = uint16_t(slots);
    // A start of 0 stands for none given; the command is then dated by the time of the report.
    cmd->startTime = start;
    cmd->owner = "bob";
    cmd->argv = "[\"render\"]";
    return cmd;
}

TEST(VrdBladeInfo, ParameterRules)
{
    // Two reports are applied to a fresh record, because many rules concern what a second report
    // may overwrite. An empty "before" is a report without parameters.
    struct Case {
        const char* name;
        const char* before;  // applied at 1000
        const char* report;  // applied at 1001
        const char* expect;
    };
    // With two figures the slots in use are derived: "sa=4,8" gives 8 - 4 = 4. Free slots above
    // the count are taken as none free, so "sa=9,8" reads 0/8/8. An uptime of 100 reported at 1001
    // gives t0=901. A bad port falls back to 9005 and not to the earlier 9100, whereas a bad sa or
    // hboot leaves the earlier value. A missing nimby or note means empty in a pulse, but no news
    // in an exit or a restore.
    const Case cases[] = {
        {"sa of three", "", "sa=3,8,2",
         "3/8/2 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"free above the slot count", "", "sa=9,8",
         "0/8/8 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"sa of two", "", "sa=4,8",
         "4/8/4 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"sa not a number leaves the figures", "sa=3,8,2", "sa=x",
         "3/8/2 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"listening port", "", "lp=9100",
         "0/0/0 lp=9100 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"port not positive", "lp=9100", "lp=-3",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"nCPUs before cores", "", "nCPUs=16&cores=8",
         "0/0/0 lp=9005 ncpu=16 t0=0 hboot='' acids='' nimby='' note=''"},
        {"cores", "", "cores=8",
         "0/0/0 lp=9005 ncpu=8 t0=0 hboot='' acids='' nimby='' note=''"},
        {"uptime gives the start", "", "uptime=100",
         "0/0/0 lp=9005 ncpu=0 t0=901 hboot='' acids='' nimby='' note=''"},
        {"boot time that is a number", "", "hboot=1700000000.25",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='1700000000.25' acids='' nimby='' note=''"},
        {"boot time that is not a number is ignored", "hboot=1700000000",
         "hboot=1)%3B%20DROP%20TABLE%20blade%3B%20--",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='1700000000' acids='' nimby='' note=''"},
        {"acids _ with blanks empties", "acids=5:3.1", "acids=_%20%20",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"acids trailing blanks cut", "", "acids=5:3.1,5:4%20",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='5:3.1,5:4' nimby='' note=''"},
        {"missing acids leaves the list", "acids=5:3.1", "sa=1,2",
         "1/2/1 lp=9005 ncpu=0 t0=0 hboot='' acids='5:3.1' nimby='' note=''"},
        {"pulse without nimby or note empties them", "nimby=on&note=busy", "q=bpulse",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
        {"exit without nimby or note keeps them", "nimby=on&note=busy", "q=exitcode",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='on' note='busy'"},
        {"restore without nimby or note keeps them", "nimby=on&note=busy", "q=restore",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='on' note='busy'"},
        {"exit with a note replaces it", "note=busy", "q=exitcode&note=idle%20",
         "0/0/0 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note='idle'"},
    };
    for (const Case& c : cases) {
        VrdBladeInfo blade;
        // The null session keeps these reports away from a database.
        blade.UpdateInfo(Report(c.before).get(), 1000, nullptr, false, false);
        blade.UpdateInfo(Report(c.report).get(), 1001, nullptr, false, false);
        EXPECT_EQ(Describe(blade), c.expect) << c.name;
        // The report time advances even when the report's content was ignored, as with "sa=x".
        EXPECT_EQ(blade.t, 1001) << c.name;
    }
    // Batch state is static and would otherwise carry over into later tests.
    VrdBladeInfo::ResetDbBatches();
}

TEST(VrdBladeInfo, CommandList)
{
    // The command snapshot attached to the second report; its state decides whether the command is
    // added or taken off.
    struct Step {
        VrdCmdState state;
        int cid;
        int slots;
        double start;
        const char* payload;
    };
    struct Case {
        const char* name;
        const char* before;  // at 1000, then the step at 1001
        Step step;
        const char* expect;
    };
    // "sa=4,8" reads 4/8/4 and a command of 2 slots turns it into 2/8/6. From "sa=1,8", free stops
    // at 0 while in use grows from 7 to 9, past the 8 slots, as it is not capped. Start times lose
    // their fraction, so 1000.7 becomes 1000. When the blade's own start is unknown it is set one
    // second before the command's date: 899 for a command of 900, 1000 for one dated 1001.
    const Case cases[] = {
        {"a dispatch adds the command and takes its slots", "sa=4,8&uptime=10",
         {Active, 3, 2, 1000.7, ""},
         "2/8/6 lp=9005 ncpu=0 t0=990 hboot='' acids='' nimby='' note='' J5.C3@1000"},
        {"more slots than free leaves none free", "sa=1,8", {Active, 3, 2, 0, ""},
         "0/8/9 lp=9005 ncpu=0 t0=1000 hboot='' acids='' nimby='' note='' J5.C3@1001"},
        {"a restore on a blade of unknown start dates it from the command", "",
         {Active, 3, 1, 900, ""},
         "0/0/1 lp=9005 ncpu=0 t0=899 hboot='' acids='' nimby='' note='' J5.C3@900"},
        {"an exit with a payload changes nothing", "sa=4,8", {Done, 3, 2, 0, "x"},
         "4/8/4 lp=9005 ncpu=0 t0=0 hboot='' acids='' nimby='' note=''"},
    };
    for (const Case& c : cases) {
        VrdBladeInfo blade;
        blade.UpdateInfo(Report(c.before).get(), 1000, nullptr, false, false);
        auto report = Report("q=nextcmd");
        report->cmdSnapshot = Cmd(c.step.state, c.step.cid, c.step.slots, c.step.start);
        report->payload = c.step.payload;
        blade.UpdateInfo(report.get(), 1001, nullptr, false, false);
        EXPECT_EQ(Describe(blade), c.expect) << c.name;
    }

    // Renewed, exited: the same command twice renews its time and takes its slots again; its
    // exit removes it and leaves the slot figures to the next "sa".
    VrdBladeInfo blade;
    blade.UpdateInfo(Report("sa=8,8&uptime=10").get(), 1000, nullptr, false, false);
    // Starting from 8/8/0, each pass takes 2 slots, giving 6/8/2 and then 4/8/4, while the list
    // keeps a single entry. The second pass dates the command by its report, 1005, although the
    // snapshot still says 1001.
    for (long now : {1001L, 1005L}) {
        auto report = Report("q=nextcmd");
        report->cmdSnapshot = Cmd(Active, 3, 2, 1001);
        blade.UpdateInfo(report.get(), now, nullptr, false, false);
    }
    EXPECT_EQ(Describe(blade),
              "4/8/4 lp=9005 ncpu=0 t0=990 hboot='' acids='' nimby='' note='' J5.C3@1005");
    // Stops the test here if the list is empty, since front() below needs an element.
    ASSERT_EQ(blade.tasks.size(), 1u);
    EXPECT_EQ(blade.tasks.front().juser, "bob");
    EXPECT_EQ(blade.tasks.front().argv, "[\"render\"]");
    // Unlike the exit in the table above, this one has no payload, so it does remove the command.
    // Free slots stay at 4 until the blade reports its own figures.
    auto exit = Report("q=exitcode");
    exit->cmdSnapshot = Cmd(Done, 3, 2, 1001);
    blade.UpdateInfo(exit.get(), 1006, nullptr, false, false);
    EXPECT_EQ(Describe(blade), "4/8/4 lp=9005 ncpu=0 t0=990 hboot='' acids='' nimby='' note=''");
    VrdBladeInfo::ResetDbBatches();
}

TEST(VrdBladeInfo, DatabaseObject)
{
    struct Case {
        const char* name;
        const char* report;
        const char* expect;
    };
    // The whole text is compared, so member order and the three decimals count too. Double quotes
    // are escaped with a backslash and single quotes stay as they are. Only osversion, gpulabel
    // and boottime are left out when empty; profile, status, nimby, version and osname appear as
    // empty strings. An uptime of 60 at 1000 gives a start of 940, and an unknown start is written
    // as 0. The boot time goes into a TO_TIMESTAMP expression as text, which is why a report's
    // hboot must be a number.
    const Case cases[] = {
        {"optional members left out when empty",
         "sa=2,4&nCPUs=4&cpu=0.5&mem=1024&disk=7.25&udi=1.5&pnm=linux&bvers=3.1&ostype=Linux"
         "&uptime=60&note=it%27s%20%22ok%22",
         "{\"name\": \"o'brien\\\"s\", \"ipaddr\": \"10.0.3.17\", \"port\": 9005, \"numcpu\": 4, "
         "\"numslots\": 4, \"udi\": 1.500, \"loadavg\": 0.500, \"availmemory\": 1024.000, "
         "\"availdisk\": 7.250, \"profile\": \"linux\", \"status\": \"it's \\\"ok\\\"\", "
         "\"nimby\": \"\", \"starttime\": \"TO_TIMESTAMP(940)\", \"version\": \"3.1\", "
         "\"osname\": \"Linux\", \"heartbeattime\": \"CURRENT_TIMESTAMP\"}"},
        {"optional members present",
         "osinfo=6.1&gpulabel=RTX%20A4000&hboot=1700000000",
         "{\"name\": \"o'brien\\\"s\", \"ipaddr\": \"10.0.3.17\", \"port\": 9005, \"numcpu\": 0, "
         "\"numslots\": 0, \"udi\": 0.000, \"loadavg\": 0.000, \"availmemory\": 0.000, "
         "\"availdisk\": 0.000, \"profile\": \"\", \"status\": \"\", \"nimby\": \"\", "
         "\"starttime\": \"TO_TIMESTAMP(0)\", \"version\": \"\", \"osname\": \"\", "
         "\"osversion\": \"6.1\", \"gpulabel\": \"RTX A4000\", "
         "\"boottime\": \"TO_TIMESTAMP(1700000000)\", \"heartbeattime\": \"CURRENT_TIMESTAMP\"}"},
    };
    for (const Case& c : cases) {
        VrdBladeInfo blade;
        auto report = Report(c.report, "o'brien\"s");
        blade.UpdateInfo(report.get(), 1000, nullptr, false, false);
        std::string object;
        // Appends to what the string holds, so it starts empty here and ends up as exactly one
        // object.
        blade.AppendDbObject(object, report.get());
        EXPECT_EQ(object, c.expect) << c.name;
    }
    VrdBladeInfo::ResetDbBatches();
}

// What reaches the blade table: first write at once, then one per 3 s unless the note
// changes; ordinary writes wait for the next flush.
TEST(VrdBladeInfo, BatchOnDatabase)
{
    zmtest::PgServer& server = zmtest::PgServer::Shared();
    ASSERT_TRUE(server.ok()) << server.error();
    // Has to come before Connect, so that the session opens on the test server.
    server.UseForSessions();
    std::string out;
    // The server is shared and the query below gathers the whole table, so rows left by another
    // test would show up in the result.
    ASSERT_EQ(server.Psql("DELETE FROM blade", out), 0) << out;
    ZmDatabase session;
    ASSERT_EQ(session.Connect("blademetrics"), 0);
    // Clears batch and timing state from earlier tests, which would shift the moments at which the
    // steps below reach the table.
    VrdBladeInfo::ResetDbBatches();

    struct Step {
        const char* blade;
        long now;
        const char* report;
        bool force;
        const char* rows;  // name|numslots|status|boottime epoch, by name
    };
    // At 1001 the note differs only by a trailing blank, which is cut, so it is no change and the
    // 6 slots are not written. At 1003 the 3 s are over and 8 arrives, while the bad hboot leaves
    // the stored boot time alone. The "down" of 1004 is still waiting after the forced write of
    // the other blade at 1005, which goes in by itself. It reaches the table at 1006 with the
    // other blade's report, so the batch is shared between records.
    const Step steps[] = {
        {"o'brien", 1000, "sa=2,4&note=it%27s%20up&hboot=1700000000", true,
         "o'brien|4|it's up|1700000000"},
        {"o'brien", 1001, "sa=2,6&note=it%27s%20up%20", false, "o'brien|4|it's up|1700000000"},
        {"o'brien", 1003, "sa=2,8&note=it%27s%20up&hboot=1;%20DROP%20TABLE%20blade", false,
         "o'brien|8|it's up|1700000000"},
        // A note change is written past the 3 s, but waits for the next flush.
        {"o'brien", 1004, "sa=2,8&note=down", false, "o'brien|8|it's up|1700000000"},
        {"b\"2", 1005, "sa=1,2", true, "b\"2|2||;o'brien|8|it's up|1700000000"},
        {"b\"2", 1006, "sa=1,2", false, "b\"2|2||;o'brien|8|down|1700000000"},
    };
    // Both records live across the steps, because the wait between writes is kept per blade and a
    // fresh record would count as a first write.
    VrdBladeInfo first, second;
    for (const Step& s : steps) {
        // The first letter picks the record: "o" for o'brien, anything else for the second blade.
        VrdBladeInfo& blade = s.blade[0] == 'o' ? first : second;
        blade.UpdateInfo(Report(s.report, s.blade).get(), s.now, &session, false, s.force);
        // Joins the table into one line, ordered by name so that the result is stable. COALESCE is
        // needed because b"2 never sends a boot time, and a NULL would make its whole joined row
        // NULL and drop it from the list.
        ASSERT_EQ(server.Psql("SELECT string_agg(name || '|' || numslots || '|' || status || '|' "
                              "|| COALESCE(EXTRACT(EPOCH FROM boottime)::bigint::text, ''), ';' "
                              "ORDER BY name) FROM blade",
                              out),
                  0)
            << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(out, s.rows) << s.blade << " at " << s.now;
    }
    // Leaves no waiting rows behind for the next test.
    VrdBladeInfo::ResetDbBatches();
}

}  // namespace
