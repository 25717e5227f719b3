// ZembrelSpoolFile against a real PostgreSQL started through zembrel-dbctl, called on a
// "spooler" session as the turnstile calls it: incoming job files of both script forms
// staged into rows, staged again, refused, and expand results grafted with their _xj file;
// the loader's records read as they did before they shared their SQL with the expand file.
#include "foundation/ZmDatabase.h"

#include "support/PgFixture.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using zmtest::PgServer;
using zmtest::ScratchDir;

// Each helper reaches the server through this one call, so that the psql checks and the sessions
// under test look at the same database.
PgServer& server() { return PgServer::Shared(); }

// The inner quotes belong to the text: this is the start of a file's "#!" line as the staging side
// parses it, and both the job files and the expand files begin with it.
const char kProgram[] = "\"./kolvpy\" -m zembrel.apps.spooler._dbstaging";

// Runs SQL beside the sessions under test, so a check does not depend on what a role may read. A
// failing statement is recorded but does not stop the test, and its output is returned like any
// other. Trailing line ends are cut so that one value compares with a plain literal; line ends
// between rows stay, as in "900001|t|t|t\n900002|t|t|t".
std::string psql(const std::string& sql) {
    std::string out;
    int rc = server().Psql(sql, out);
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The search goes on behind the inserted text, which matters when the replacement contains the
// pattern: doubling "'" to "''" would otherwise find its own output again and never end. For the
// same reason the pattern must not be empty, since it would match at each position for ever.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Public: the case tables' functions reach the directories through a reference.
class SpoolStagingTest : public ::testing::Test {
public:
    // The order counts: the server must be up before the directories are made, and the sessions
    // can connect after UseForSessions. A failure here is fatal, so no test body runs without a
    // registered directory.
    void SetUp() override {
        ASSERT_TRUE(server().ok()) << server().error();
        server().UseForSessions();
        // Made after the server, so that it belongs to the server's login, which writes the
        // _xj files into it.
        incoming = std::make_unique<ScratchDir>("zmincoming");
        // This directory is never registered with the database. The refusal cases use it for a job
        // file in the wrong place and for the target of a symbolic link.
        elsewhere = std::make_unique<ScratchDir>("zmelsewhere");
        // The directory is a setting stored in the database, which outlives a single test, while
        // each test makes its own directory. So it is set again here, and a test that skipped this
        // would stage against the directory of an earlier one.
        std::string sql = "SELECT ZembrelSpoolIncomingDir('" + dir() + "')";
        ASSERT_EQ(session("bootstrap").DBUpdate("incomingdir", sql.c_str()), 0)
            << session("bootstrap").LastError().text;
    }

    // Opens the role's session at its first use and returns the same object afterwards, which is
    // why LastError can be asked in a second call after a statement failed. A failed connect is
    // recorded without ending the test, and the unconnected session stays in the map and is not
    // tried again.
    ZmDatabase& session(const std::string& role) {
        auto& db = sessions[role];
        if (!db) {
            db = std::make_unique<ZmDatabase>();
            EXPECT_EQ(db->Connect(role.c_str()), 0) << db->LastError().text;
        }
        return *db;
    }

    const std::string& dir() const { return incoming->path(); }

    // Job ids have to come from the database, because staging refuses a number that was not handed
    // out. A test therefore cannot pick one freely, and takes a new one for each file that must
    // not meet the rows of an earlier case.
    std::string newJid() {
        std::string out;
        EXPECT_EQ(session("bootstrap").DBFetchText("genjid", "SELECT ZembrelNewJid()", out, "|",
                                                   ";"),
                  0);
        return out;
    }

    // The staging line of a new job written to path.
    static std::string jobLine(const std::string& jid, const std::string& path, bool json,
                               const std::string& extra = "") {
        std::string line = std::string(kProgram) + " --user=\"bob\" --hname=\"ws1\" --haddr=10.1.2.3";
        if (json) line += " --in-json";
        line += " --spooltime=1700000000 --jid=" + jid;
        if (!json) line += " --userfile=\"/home/bob/shots.alf\"";
        return line + extra + " --remove \"" + path + "\"";
    }

    static std::string fileText(const std::string& line, const std::string& script) {
        return "#!" + line + "\n\n" + script + "\n";
    }

    // 0 and the answer, or the session's code and its error text.
    int stage(const std::string& path, std::string& out) {
        // The path becomes an SQL string literal, so its single quotes are doubled. The same
        // output string takes the answer on success and the error text on failure, and the refusal
        // tests search it for their message.
        std::string sql = "SELECT ZembrelSpoolFile('" + replaceAll(path, "'", "''") + "')";
        return session("spooler").DBFetchText("spoolstage", sql.c_str(), out, "|", ";");
    }

    // Held by pointer because they can be made only in SetUp, once the server runs. Members are
    // destroyed in reverse order, so the sessions close before the directories go.
    std::unique_ptr<ScratchDir> incoming, elsewhere;
    std::map<std::string, std::unique_ptr<ZmDatabase>> sessions;
};

// One word per task, as tid:ptid:state:cids:ants. For example "2:0:blocked::1" is task 2 at the
// top level, without commands, waiting for task 1. The text ends at "jid = " so that the caller
// appends the id and, if needed, a further condition such as " AND tid > 2". ONLY keeps out rows
// of tables that inherit from this one.
const char kTasksOf[] =
    "SELECT string_agg(tid || ':' || ptid || ':' || state || ':' || array_to_string(cids, ',')"
    " || ':' || array_to_string(ants, ','), ' ' ORDER BY tid) FROM ONLY task WHERE jid = ";
// Ordered by cid so that the text does not depend on how the rows are stored. Since || with a NULL
// gives NULL and string_agg skips NULLs, a command with a NULL in one of these columns would be
// missing from the text instead of showing an empty field.
const char kCmdsOf[] =
    "SELECT string_agg(cid || ':' || tid || ':' || type || ':' || array_to_string(tags, ',')"
    " || ':' || array_to_string(argv, ' '), ' | ' ORDER BY cid) FROM ONLY command WHERE jid = ";
// The time is turned back into whole seconds so that it compares directly with the 1700000000
// given as --spooltime.
const char kJobOf[] =
    "SELECT owner || '|' || spoolhost || '|' || spooladdr || '|' || spoolfile || '|' || title"
    " || '|' || numtasks || '|' || numready || '|' || extract(epoch FROM spooltime)::bigint"
    " FROM ONLY job WHERE jid = ";

// Each case takes a fresh job id, stages one file, checks the answer and the three row texts, then
// stages the same file again and expects the same answer with unchanged row counts.
TEST_F(SpoolStagingTest, StagesJobsOfBothFormsAndAgainWithoutNewRows) {
    struct Case {
        const char* name;
        bool json;
        const char* script;
        // The two counts near the end are numtasks and numready. In the JSON case three tasks
        // exist and two are ready, A and B1, while B waits.
        const char* job;
        // Ids are given depth first: in the JSON case A is 1, B is 2 and B1 is 3 with parent 2.
        // The instance of A makes no task of its own but becomes B's dependency on task 1. In the
        // text case B2 is blocked behind B1 by -serialsubtasks, yet its list of dependencies stays
        // empty.
        const char* tasks;
        // The type tells where a command runs: RemoteCmd and a plain JSON command give RC, Cmd and
        // "local": 1 give LC. A command without tags takes the job's ("render") and its own tags
        // replace those ("own"). With no job tags either, /usr/bin/prman yields "prman".
        const char* cmds;
    } cases[] = {
        {"json", true,
         "{\"title\": \"shots\", \"tags\": [\"render\"],\n"
         " \"subtasks\": [{\"title\": \"A\", \"cmds\": [{\"argv\": [\"/bin/prman\", \"a\"]}]},\n"
         "   {\"title\": \"B\", \"subtasks\": [{\"title\": \"B1\",\n"
         "      \"cmds\": [{\"argv\": [\"r\"], \"tags\": [\"own\"], \"local\": 1}]},\n"
         "     {\"instance\": \"A\"}]}]}",
         "bob|ws1|10.1.2.3||shots|3|2|1700000000",
         "1:0:ready:1: 2:0:blocked::1 3:2:ready:2:",
         "1:1:RC:render:/bin/prman a | 2:3:LC:own:r"},
        {"text", false,
         "# no job tags: a command's tags default to its program's base name\n"
         "Job -title {text shots} -subtasks {\n"
         "  Task A -cmds { RemoteCmd {/usr/bin/prman -f 1} -service linux }\n"
         "  Task B -serialsubtasks 1 -subtasks { Task B1 -cmds {Cmd {x}} Task B2 }\n"
         "}",
         "bob|ws1|10.1.2.3|/home/bob/shots.alf|text shots|4|2|1700000000",
         "1:0:ready:1: 2:0:blocked:: 3:2:ready:2: 4:2:blocked::",
         "1:1:RC:prman:/usr/bin/prman -f 1 | 2:3:LC:x:x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jid = newJid();
        // The file is first written empty to learn its path, because the text written next must
        // contain that path in --remove.
        std::string path = incoming->write("j." + jid, "");
        ScratchDir::writeFile(path, fileText(jobLine(jid, path, c.json), c.script));
        // Built once before staging, since the first and the repeated call must return the very
        // same text. The owner and address come from the option line, not from the script.
        const std::string answer = "q=load&ldtype=n&jid=" + jid + "&owner=bob&spooladdr=10.1.2.3";
        std::string out;
        ASSERT_EQ(stage(path, out), 0) << out;
        EXPECT_EQ(out, answer);
        EXPECT_EQ(psql(kJobOf + jid), c.job);
        EXPECT_EQ(psql(kTasksOf + jid), c.tasks);
        EXPECT_EQ(psql(kCmdsOf + jid), c.cmds);

        // The turnstile removes the file after the commit; a leftover is staged again.
        const std::string rows = "SELECT (SELECT count(*) FROM task WHERE jid = " + jid +
                                 ") || ',' || (SELECT count(*) FROM command WHERE jid = " + jid +
                                 ")";
        // Counted without ONLY, so rows that a repeated staging put into an inheriting table would
        // show up as well.
        const std::string before = psql(rows);
        ASSERT_EQ(stage(path, out), 0) << out;
        EXPECT_EQ(out, answer);
        EXPECT_EQ(psql(rows), before);
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the staging side never removes the file";
    }
}

// Each case breaks one rule and keeps the rest of its file valid, so the expected message can come
// from that rule alone. Both the message and the absence of rows are checked, as a refusal halfway
// through must leave nothing behind.
TEST_F(SpoolStagingTest, RefusedFilesLeaveNoRows) {
    const std::string good = "Job -title fine -subtasks {Task t -cmds {RemoteCmd {echo}}}";
    struct Case {
        const char* name;
        const char* error;
        // Writes the case's file and returns the path handed to the function.
        std::string (*make)(SpoolStagingTest& t, const std::string& jid, const std::string& good);
    } cases[] = {
        {"outside the incoming directory", "not an incoming job file of",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             // The name, the --jid and the --remove path all agree with each other here; the
             // directory alone is wrong.
             std::string path = t.elsewhere->file("j." + jid);
             ScratchDir::writeFile(path, fileText(jobLine(jid, path, false), good));
             return path;
         }},
        {"symbolic link", "not a regular file",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             // The link has a proper name in the right directory, and --remove names the link
             // itself. Its target is a valid job file, so following the link would succeed.
             std::string path = t.incoming->file("j." + jid);
             std::string target = t.elsewhere->file("j." + jid);
             ScratchDir::writeFile(target, fileText(jobLine(jid, path, false), good));
             EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
             return path;
         }},
        {"wrong name", "not an incoming job file of",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             std::string path = t.incoming->file("k." + jid);
             ScratchDir::writeFile(path, fileText(jobLine(jid, path, false), good));
             return path;
         }},
        {"--remove names another path", "incoming line 1: --remove names /etc/passwd",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             // The file lies where it should, but --remove names a different one. The option must
             // name the staged file itself, or the line would ask for the removal of something
             // unrelated.
             std::string path = t.incoming->file("j." + jid);
             ScratchDir::writeFile(path, fileText(jobLine(jid, "/etc/passwd", false), good));
             return path;
         }},
        {"unknown option", "incoming line 1: unknown option --run",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             // The extra option stands before --remove, so the rest of the line has the same form
             // as in the good files.
             std::string path = t.incoming->file("j." + jid);
             ScratchDir::writeFile(path,
                                   fileText(jobLine(jid, path, false, " --run=\"rm -rf /\""), good));
             return path;
         }},
        {"job id not handed out", "was not handed out",
         [](SpoolStagingTest& t, const std::string& jid, const std::string& good) {
             // The name and --jid agree on a number 1000 above the last one handed out: with job
             // id 7, both say 1007. The file is thus consistent and fails on the origin of its id.
             std::string later = std::to_string(std::stoll(jid) + 1000);
             std::string path = t.incoming->file("j." + later);
             ScratchDir::writeFile(path, fileText(jobLine(later, path, false), good));
             return path;
         }},
        {"broken script", "job script line 3: unknown name '-frames' for Task",
         [](SpoolStagingTest& t, const std::string& jid, const std::string&) {
             std::string path = t.incoming->file("j." + jid);
             ScratchDir::writeFile(path, fileText(jobLine(jid, path, false),
                                                  "Job -subtasks {\n Task a -cmds {RemoteCmd x}\n"
                                                  " Task b -frames 3\n}"));
             return path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jid = newJid();
        std::string path = c.make(*this, jid, good);
        std::string out;
        EXPECT_NE(stage(path, out), 0) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        // The comparison is >= and not =, because the case with an id that was not handed out
        // writes a file for jid + 1000, and its rows would be missed otherwise. It also means that
        // no test may leave job rows with high ids behind.
        EXPECT_EQ(psql("SELECT count(*) FROM job WHERE jid >= " + jid), "0");
        EXPECT_EQ(psql("SELECT count(*) FROM task WHERE jid >= " + jid), "0");
    }
}

// Pairs each role with a statement and the code DBUpdate must return, 0 for accepted and 1 for
// refused. The bootstrap role may set the directory, but must give an absolute path without a
// trailing slash. The spooler may call neither the inner staging function nor change the setting's
// table directly.
TEST_F(SpoolStagingTest, OnlyTheirRolesMayCallTheStagingFunctions) {
    struct Case {
        const char* role;
        std::string sql;
        int rc;
    } cases[] = {
        {"bootstrap", "SELECT ZembrelSpoolIncomingDir('" + dir() + "')", 0},
        {"bootstrap", "SELECT ZembrelSpoolIncomingDir('relative/incoming')", 1},
        {"bootstrap", "SELECT ZembrelSpoolIncomingDir('" + dir() + "/')", 1},
        {"spooler", "SELECT ZembrelSpoolIncomingDir('/etc')", 1},
        {"dispatcher", "SELECT ZembrelSpoolFile('" + dir() + "/j.1')", 1},
        {"spooler", "SELECT * FROM zembrel_spool_stage('" + dir() + "/j.1')", 1},
        {"spooler", "UPDATE zembrel_spool_setting SET value = '/tmp'", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session(c.role).DBUpdate("priv", c.sql.c_str(), nullptr), c.rc)
            << c.role << ": " << c.sql << ": " << session(c.role).LastError().text;
    }
    // The accepted call sets the value that SetUp had already set, so any other value here would
    // mean that one of the refused statements took effect.
    EXPECT_EQ(psql("SELECT value FROM zembrel_spool_setting WHERE name = 'incomingdir'"), dir());
    EXPECT_EQ(psql("SELECT value FROM zembrel_spool_setting WHERE name = 'moduledir'"),
              server().installDir() + "/lib/python");
}

// Stages a job with tasks 1 and 2 and commands 1 and 2, then grafts two expand results onto it.
// The cases build on each other: the first adds tasks 3 to 5 and commands 3 and 4, so the second
// starts at task 6 and command 5. Reordering them changes the expected numbers.
TEST_F(SpoolStagingTest, ExpandResultsGetIdsAboveTheJobsHighestAndAnXjFile) {
    std::string jid = newJid();
    std::string path = incoming->file("j." + jid);
    ScratchDir::writeFile(path, fileText(jobLine(jid, path, false),
                                         "Job -subtasks {\n"
                                         "  Task shot -cmds {RemoteCmd {gen} -expand 1}\n"
                                         "  Task other -cmds {RemoteCmd {x}}\n}"));
    std::string out;
    ASSERT_EQ(stage(path, out), 0) << out;

    struct Case {
        const char* name;
        // Together with the job id this makes six fields separated by dots. The answer uses the
        // second to fourth as tid, cid and rev, and the sixth as xchunk.
        const char* context;  // after the job id
        bool json;
        const char* script;
        // The job's highest command id after the graft, not the number of new commands: the second
        // case adds a single command and expects 5.
        const char* maxcid;
        int above;             // the job's highest task id before
        // The result's top tasks hang under the task that was expanded, and deeper ones under
        // their new parent. In the first case n1 and n2 get parent 1, while n3 is task 5 with
        // parent 4.
        const char* newTasks;
        // The name has one field less than the context: ".2.2.0.0.2" becomes ".2.2.0.2", with the
        // chunk number still last.
        const char* xjName;    // after "_xj." and the job id
        // With a null pointer the test checks just the beginning of the file instead of its whole
        // text.
        const char* xj;        // J stands for the job id
    } cases[] = {
        {"text", ".1.1.0.0.0", false,
         "Task n1 -cmds {RemoteCmd {echo 1}}\nTask n2 -subtasks {Task n3 -cmds {Cmd {echo 3}}}",
         "4", 2, "3:1:ready:3: 4:1:blocked:: 5:4:ready:4:", ".1.1.0.0",
         "{\"xtasks\": [{\"data\": {\"id\": \"\", \"tid\": 3, \"ants\": [], \"cids\": [3], "
         "\"ptids\": [1], \"state\": \"-R\", \"title\": \"n1\", \"service\": \"\", \"progress\": 0, "
         "\"resumeblock\": 0, \"serialsubtasks\": 0}, \"children\": []}, {\"data\": {\"id\": \"\", "
         "\"tid\": 4, \"ants\": [], \"cids\": [], \"ptids\": [1], \"state\": \"-B\", \"title\": "
         "\"n2\", \"service\": \"\", \"progress\": 0, \"resumeblock\": 0, \"serialsubtasks\": 0}, "
         "\"children\": [{\"data\": {\"id\": \"\", \"tid\": 5, \"ants\": [], \"cids\": [4], "
         "\"ptids\": [4], \"state\": \"-R\", \"title\": \"n3\", \"service\": \"\", \"progress\": 0, "
         "\"resumeblock\": 0, \"serialsubtasks\": 0}, \"children\": []}]}], \"xcmds\": {\"3\": "
         "{\"id\": \"\", \"cid\": 3, \"iid\": 0, \"msg\": \"\", \"tid\": 3, \"argv\": [\"echo\", "
         "\"1\"], \"tags\": [\"echo\"], \"type\": \"RC\", \"state\": \"B\", \"envkey\": [], "
         "\"retryrc\": [], \"service\": \"\", \"exitcode\": 0, \"maxHosts\": 0, \"maxSlots\": 0, "
         "\"minHosts\": 0, \"minSlots\": 0, \"refersto\": \"\", \"stoptime\": 0, \"resumepin\": 0, "
         "\"starttime\": 0, \"expandfile\": \"\", \"maxrunsecs\": 0, \"minrunsecs\": 0}, \"4\": "
         "{\"id\": \"\", \"cid\": 4, \"iid\": 0, \"msg\": \"\", \"tid\": 5, \"argv\": [\"echo\", "
         "\"3\"], \"tags\": [\"echo\"], \"type\": \"LC\", \"state\": \"B\", \"envkey\": [], "
         "\"retryrc\": [], \"service\": \"\", \"exitcode\": 0, \"maxHosts\": 0, \"maxSlots\": 0, "
         "\"minHosts\": 0, \"minSlots\": 0, \"refersto\": \"\", \"stoptime\": 0, \"resumepin\": 0, "
         "\"starttime\": 0, \"expandfile\": \"\", \"maxrunsecs\": 0, \"minrunsecs\": 0}}}\n"},
        {"json chunk", ".2.2.0.0.2", true,
         "{\"subtasks\": [{\"title\": \"m1\", \"cmds\": [{\"argv\": [\"m\"]}]}]}", "5", 5,
         "6:2:ready:5:", ".2.2.0.2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string context = jid + c.context;
        std::string xpath = incoming->file("x." + context);
        // The user on this line is "blade", yet the answer is expected to say owner=bob: the owner
        // is that of the job being expanded, not the sender of the result.
        std::string line = std::string(kProgram) + " --user=\"blade\" --haddr=10.9.9.9" +
                           (c.json ? " --in-json" : "") + " --expandctx=" + context +
                           " --xdest=. --remove \"" + xpath + "\"";
        ScratchDir::writeFile(xpath, fileText(line, c.script));
        std::string parts[6];
        size_t from = 0;
        // Cuts the context at its dots; for job 7 the second case gives 7, 2, 2, 0, 0, 2. The last
        // field has no dot behind it and takes the rest of the text. The start position wraps to 0
        // after that, which does no harm because the array is full and the loop ends.
        for (std::string& p : parts) {
            size_t dot = context.find('.', from);
            p = context.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
            from = dot + 1;
        }
        const std::string answer = "q=expanded&ldtype=x&jid=" + jid + "&tid=" + parts[1] +
                                   "&cid=" + parts[2] + "&rev=" + parts[3] + "&xchunk=" +
                                   parts[5] + "&owner=bob&maxcid=" + c.maxcid;
        ASSERT_EQ(stage(xpath, out), 0) << out;
        EXPECT_EQ(out, answer);
        EXPECT_EQ(psql(kTasksOf + jid + " AND tid > " + std::to_string(c.above)), c.newTasks);
        std::string xj = ScratchDir::read(incoming->file("_xj." + jid + c.xjName));
        if (c.xj) EXPECT_EQ(xj, replaceAll(c.xj, "J", jid));
        else EXPECT_EQ(xj.rfind("{\"xtasks\": [{\"data\": ", 0), 0u) << xj;

        const std::string rows = "SELECT count(*) FROM task WHERE jid = " + jid;
        const std::string before = psql(rows);
        // The second staging begins without the _xj file but with the grafted rows in place. It
        // must find those rows and give the same answer, maxcid included, instead of grafting the
        // tasks again.
        unlink(incoming->file("_xj." + jid + c.xjName).c_str());
        ASSERT_EQ(stage(xpath, out), 0) << out;
        EXPECT_EQ(out, answer);
        EXPECT_EQ(psql(rows), before);
    }

    // These contexts are well formed but point at nothing that can be expanded: a job that does
    // not exist, command 1 looked for in task 2 although it belongs to task 1, and a task beyond
    // the highest id.
    struct Refusal {
        std::string context;
        const char* error;
    } refusals[] = {
        {std::to_string(std::stoll(jid) + 5000) + ".1.1.0.0.0", "no live job"},
        {jid + ".2.1.0.0.0", "no command C1 in task T2"},
        {jid + ".9.9.0.0.0", "no task T9"},
    };
    for (const Refusal& r : refusals) {
        std::string xpath = incoming->file("x." + r.context);
        ScratchDir::writeFile(xpath, fileText(std::string(kProgram) +
                                                  " --user=\"blade\" --haddr=10.9.9.9 --expandctx=" +
                                                  r.context + " --xdest=. --remove \"" + xpath + "\"",
                                              "Task z -cmds {RemoteCmd {z}}"));
        EXPECT_NE(stage(xpath, out), 0) << r.context;
        EXPECT_NE(out.find(r.error), std::string::npos) << out;
    }
    // The refused scripts share the title 'z', which no other task of this job has, so one count
    // covers the refusals aimed at this job.
    EXPECT_EQ(psql("SELECT count(*) FROM ONLY task WHERE jid = " + jid + " AND title = 'z'"), "0");
}

// The loader's records are built by the SQL that the expand file shares; they must read
// exactly as the functions they replaced wrote them.
TEST_F(SpoolStagingTest, LoaderRecordsReadAsBeforeTheyWereShared) {
    std::string source = ScratchDir::read(std::string(ZM_SOURCE_DIR) + "/db/schema/002_functions.sql");
    std::string old;
    // Cuts the earlier definitions out of the schema source and recreates them under other names.
    // A definition runs from its head to the first "END $$;" after it, and the 7 added to the end
    // is the length of that mark. In pg_temp they cannot replace the live functions and vanish
    // with the psql session.
    for (const char* name : {"zembreltasktreefile", "zembrelcmdlistfile"}) {
        std::string head = std::string("CREATE OR REPLACE FUNCTION ") + name + "(";
        size_t from = source.find(head);
        ASSERT_NE(from, std::string::npos) << name;
        size_t to = source.find("END $$;", from);
        ASSERT_NE(to, std::string::npos) << name;
        old += replaceAll(source.substr(from, to + 7 - from), head,
                          std::string("CREATE FUNCTION pg_temp.old_") + name + "(") + "\n";
    }
    // Rows chosen for their edges: a title with a quote and an empty one, a task with two parents,
    // a task whose parent 77 does not exist, a start time with a fraction, NULL times, and a
    // resumewhile that is JSON, plain text or empty. Job 900002 has no tasks at all. The leading
    // DELETE clears these ids before the inserts.
    psql("DELETE FROM ONLY job WHERE jid IN (900001, 900002);\n"
         "INSERT INTO job (jid, owner) VALUES (900001, 'ann'), (900002, 'ann');\n"
         "INSERT INTO task (jid, tid, ptid, ptids, ants, cids, title, state, haslogs, progress) VALUES\n"
         "  (900001, 1, 0, '{0}', '{}', '{1}', 'T\"1', 'done', true, 100),\n"
         "  (900001, 2, 1, '{1,4}', '{3}', '{2,3}', 'T2', 'active', false, 5),\n"
         "  (900001, 3, 2, '{2}', '{}', '{}', '', 'ready', false, 0),\n"
         "  (900001, 4, 0, '{0}', '{}', '{}', 'T4', 'error', true, 0),\n"
         "  (900001, 5, 77, '{77}', '{}', '{}', 'orphan', 'blocked', false, 0);\n"
         "INSERT INTO command (jid, cid, tid, iid, state, haslogs, type, tags, argv, resumewhile,\n"
         "                     blade, starttime, stoptime, msg, retryrc) VALUES\n"
         "  (900001, 1, 1, 3, 'done', true, 'RPD', '{a,b}', '{x,\"y z\"}', '[\"w\"]', 'bl1',\n"
         "   to_timestamp(1700000000.25), to_timestamp(1700000100), 'm\\n', '{1,-2}'),\n"
         "  (900001, 2, 2, 0, 'active', false, 'LC', '{a}', '{q}', 'not json', '', NULL, NULL,\n"
         "   '', '{}'),\n"
         "  (900001, 3, 2, 0, 'blocked', false, 'RCX', '{}', '{}', '', '', NULL, NULL, '', '{}');\n");
    // The old definitions are sent in the same call as the comparison, since temporary functions
    // exist only in the session that made them. The length test guards against two functions that
    // agree on an empty result; job 900002 is exempt because its whole tree, {"children": []}, has
    // 16 characters.
    std::string compare =
        old +
        "SELECT jid, pg_temp.old_zembreltasktreefile(jid) = zembreltasktreefile(jid),\n"
        "       pg_temp.old_zembrelcmdlistfile(jid) = zembrelcmdlistfile(jid),\n"
        "       length(zembreltasktreefile(jid)) > 20 OR jid = 900002\n"
        "  FROM (VALUES (900001::bigint), (900002)) v(jid) ORDER BY jid;\n";
    EXPECT_EQ(psql(compare), "900001|t|t|t\n900002|t|t|t");
    // The comparison alone shows that both versions agree, so the result for a job without tasks
    // is also pinned to its literal text.
    EXPECT_EQ(psql("SELECT zembreltasktreefile(900002) || zembrelcmdlistfile(900002)"),
              "{\"children\": []}{}");
    // The server is shared with the other tests, and job rows with such high ids would be counted
    // by the "jid >=" check of the refusal test.
    psql("DELETE FROM ONLY job WHERE jid IN (900001, 900002)");
}

}  // namespace
