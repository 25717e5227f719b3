// The spool turnstile: staging outcomes, the dropped expand result and the start-up recovery
// on the real engine, whose database gets stand-in staging functions (psql, as superuser);
// the expand look-up against a live job, the exit report and the file removal in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "dispatch/VrdCmd.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "queue/VrdSpoolTurnstile.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/JobModelHarness.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, an administrator here

// The staging function answers by the mode row: a load query (and records the file), a
// text that is no query, or an error. The directory function records what it is given.
constexpr char kStubs[] = R"SQL(
CREATE TABLE stubmode (mode text);
INSERT INTO stubmode VALUES ('answer');
CREATE TABLE spooled (path text, body text);
CREATE TABLE spooldir (dir text);
DROP FUNCTION IF EXISTS zembrelspoolfile(text);
CREATE FUNCTION zembrelspoolfile(p_path text) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER AS $$
#variable_conflict use_variable
DECLARE p ALIAS FOR p_path; m text;
BEGIN
    SELECT mode INTO m FROM stubmode;
    IF m = 'raise' THEN RAISE EXCEPTION 'stub refuses %', p; END IF;
    IF m = 'bad' THEN RETURN 'nope'; END IF;
    IF m = 'sleep' THEN PERFORM pg_sleep(3); END IF;
    INSERT INTO spooled VALUES (p, pg_read_file(p));
    RETURN 'q=load&ldtype=n&jid=' || substring(p from '/j\.([0-9]+)$') ||
           '&owner=stub&spooladdr=127.0.0.1';
END $$;
GRANT EXECUTE ON FUNCTION zembrelspoolfile(text) TO spooler;
DROP FUNCTION IF EXISTS zembrelspoolincomingdir(text);
CREATE FUNCTION zembrelspoolincomingdir(p_dir text) RETURNS void
LANGUAGE sql SECURITY DEFINER AS $$ INSERT INTO spooldir VALUES (p_dir) $$;
GRANT EXECUTE ON FUNCTION zembrelspoolincomingdir(text) TO bootstrap;
)SQL";

const std::string kTextJob(64, '#');

std::string Post(const std::string& path, const std::string& type = "application/zembrel-spool")
{
    return zmtest::PostRequest(path, kTextJob, type);
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Waits until path exists (want true) or is gone.
bool WaitFor(const std::string& path, bool want)
{
    // Up to 100 looks with 50 ms between them, about 5 seconds. Tests that make the staging slow
    // have to fit into this time.
    for (int i = 0; i < 100; ++i) {
        if (Exists(path) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Each test gets an engine and a database of its own, because the tests replace database
// functions, change the log level and stop or kill the process.
class TurnstileEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(
            engine_.siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"tess\"], \"Administrators\": [\"tess\"] } }\n"));
        ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId}))
            << engine_.Log();
        // The turnstile works on files in this directory: j.N for a new job, x.<context> for an
        // expand result and failed.j.N for one kept after a failure.
        incoming_ = engine_.dataDir() + "/incoming";
    }

    // Hands back the first line of the output, so "t\n" becomes "t" and an empty result stays
    // empty. A failing ASSERT in here ends this helper and marks the test as failed, but the
    // calling test goes on.
    void Sql(const std::string& sql, std::string* out = nullptr)
    {
        std::string text;
        ASSERT_EQ(engine_.Psql(sql, text), 0) << text;
        if (out != nullptr) *out = text.substr(0, text.find('\n'));
    }

    // Changes the level of the running engine over HTTP with the test session, so no restart is
    // needed between cases.
    void SetLogLevel(const char* level)
    {
        std::string body;
        ASSERT_EQ(engine_.Get(std::string("/Zembrel/ctrl?q=loglevel&v=") + level + "&zsid=" +
                                  kSessionId,
                              &body),
                  200)
            << body;
    }

    zmtest::EngineProcess engine_;
    std::string incoming_;
};

TEST_F(TurnstileEngine, StagingOutcomes)
{
    // Start-up recorded the engine's incoming directory for the staging function.
    std::string recorded;
    // Has to be read before kStubs goes in: the stubs replace the function that receives the
    // directory, and from then on it writes to spooldir instead.
    Sql("SELECT value FROM zembrel_spool_setting WHERE name = 'incomingdir'", &recorded);
    EXPECT_EQ(recorded, incoming_);
    EXPECT_EQ(engine_.Log().find("for job staging failed"), std::string::npos) << engine_.Log();
    Sql(kStubs);

    struct Case {
        const char* name;
        const char* mode;
        const char* level;
        bool blocking;
        int status;
        std::string body;     // <JID> for the job id; a prefix when it ends in "*"
        std::string severe;   // the SEVERE line's text, empty for none
        bool keptAsFailed;    // failed.j.N stays
    };
    const std::string badConfirmation = "bad or missing confirmation data from job-ingress handler";
    // An answer that is no load query gives rc -1, and a failing database call gives rc 1. A
    // client that does not wait is told "accepted" in the failing case too, so there the failure
    // can be seen in the log alone. The failed file is kept when the level is DEBUG and removed at
    // INFO.
    const Case cases[] = {
        {"staged, waiting client", "answer", "INFO", true, 200,
         "{\"rc\": 0, \"msg\": \"job script accepted, jid: <JID>\", \"jid\": <JID>}", "", false},
        {"answer not a query, waiting client", "bad", "INFO", true, 500,
         "{\"rc\": -1, \"jid\": <JID>, \"msg\": \"" + badConfirmation + "\"}",
         "zembrel_spool problem (ingress rc = -1) - " + badConfirmation, false},
        {"function fails, kept at DEBUG", "raise", "DEBUG", true, 500,
         "{\"rc\": 1, \"jid\": <JID>, \"msg\": \"QueryDB(spoolstage,spooler) psql error*",
         "zembrel_spool problem (ingress rc = 1) - QueryDB(spoolstage,spooler)", true},
        {"function fails, client not waiting", "raise", "INFO", false, 200,
         "{\"rc\": 0, \"msg\": \"job script accepted, jid: <JID>\", \"jid\": <JID>}",
         "zembrel_spool problem (ingress rc = 1) - QueryDB(spoolstage,spooler)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql(std::string("UPDATE stubmode SET mode = '") + c.mode + "'");
        // Set before the request goes out, because the level at the time of the failure decides
        // whether the file is kept.
        SetLogLevel(c.level);
        const std::string reply = engine_.Exchange(
            Post(std::string("/Zembrel/spool?user=u") + (c.blocking ? "&blocking=1" : "")));
        EXPECT_EQ(StatusOf(reply), c.status) << reply;
        const std::string body = BodyOf(reply);
        const std::string jid = JidOf(body);
        ASSERT_FALSE(jid.empty()) << reply;
        std::string want = std::regex_replace(c.body, std::regex("<JID>"), jid);
        // The database error goes on with text that depends on the server, so that case compares
        // the beginning of the body up to the star.
        if (want.back() == '*') {
            EXPECT_EQ(body.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        } else {
            EXPECT_EQ(body, want);
        }
        const std::string file = incoming_ + "/j." + jid;
        // Whether the file is removed or renamed to failed.j.N, the name j.N must vanish. This is
        // polled because a client that does not wait has its reply before the turnstile is done.
        EXPECT_TRUE(WaitFor(file, false)) << file;
        if (!c.severe.empty()) {
            EXPECT_TRUE(engine_.WaitForLog("SEVERE " + c.severe)) << engine_.Log();
        } else {
            // Staged: the answer went on to the queue editor as a load of that job.
            const std::regex handed("job (queue: rc=[0-9]+, |Loaded )J" + jid + "\\b");
            bool seen = false;
            for (int i = 0; i < 100 && !seen; ++i) {
                seen = std::regex_search(engine_.Log(), handed);
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_TRUE(seen) << engine_.Log();
        }
        // No second wait is needed: keeping a file is a rename, so failed.j.N is there as soon as
        // j.N is gone.
        EXPECT_EQ(Exists(incoming_ + "/failed.j." + jid), c.keptAsFailed);
        if (c.keptAsFailed) {
            EXPECT_TRUE(engine_.WaitForLog("DEBUG  spool failed, debug: " + incoming_ +
                                           "/failed.j." + jid));
        }
    }
    SetLogLevel("INFO");
}

// An expand result whose job is not loaded: its file goes, the assigner gets the report; a
// waiting client's connection is closed without a reply. A context without a job is never
// staged.
TEST_F(TurnstileEngine, ExpandResults)
{
    // Put in so that a call of the staging function would leave a row in spooled; the count at the
    // end relies on it.
    Sql(kStubs);
    SetLogLevel("TRACE");
    const std::string gone = engine_.Exchange(
        Post("/Zembrel/spool?expanded=1&jid=12&tid=3&cid=4&blocking=1",
             "application/zembrel-expand"),
        5);
    EXPECT_EQ(gone, "");
    // The name holds job, task, command, revision, subtask state and chunk parts in the order of
    // the context; the last three were not sent and became 0.
    EXPECT_TRUE(engine_.WaitForLog("removing hopeless incoming file: " + incoming_ +
                                   "/x.12.3.4.0.0.0"));
    // The dropped result still has to be reported, or the command would be left without an exit
    // code. The report carries 20013, as in ExitReportOfContext.
    EXPECT_TRUE(engine_.WaitForLog("INFO   got exit code for dormant job J12/T3/C4 exit=20013"))
        << engine_.Log();

    // Without any ids the context is made of placeholder words. Such a request is refused with a
    // reply, unlike the one above, whose job is merely gone and whose connection is closed in
    // silence.
    const std::string nojob = engine_.Exchange(
        Post("/Zembrel/spool?expanded=1&blocking=1", "application/zembrel-expand"));
    SetLogLevel("INFO");
    EXPECT_EQ(StatusOf(nojob), 403) << nojob;
    EXPECT_EQ(BodyOf(nojob),
              "{\"rc\": 403, \"jid\": \"no_xjob\", \"msg\": \"expand result refused: not an "
              "active command of its job dispatched to this host\"}");
    EXPECT_TRUE(engine_.WaitForLog("NOTICE spool: expand result no_xjob.no_xtask.no_xcmd.0.0.0 "
                                   "from 127.0.0.1 refused"));
    std::string staged;
    // Neither request reached the staging function, though both posted a text of sufficient
    // length.
    Sql("SELECT count(*) FROM spooled", &staged);
    EXPECT_EQ(staged, "0");
    EXPECT_FALSE(Exists(incoming_ + "/x.no_xjob.no_xtask.no_xcmd.0.0.0"));
}

// Files left from an earlier run: staged again, kept as unrecoverable, ignored or removed.
TEST_F(TurnstileEngine, RecoveryAtStartup)
{
    // The stubs live in the database and so outlast the stop; the start below runs its recovery
    // against them.
    Sql(kStubs);
    // A clean stop, so that the files can be laid out while no engine is looking at the directory.
    ASSERT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();

    // Built like a file the spooler writes: the staging line after "#!", an empty line, the job
    // text and a final newline.
    const std::string line42 = "#!\"./kolvpy\" -m zembrel.apps.spooler._dbstaging --user=\"u\" "
                               "--jid=42 --remove \"" + incoming_ + "/j.42\"\n\n" + kTextJob + "\n";
    struct File {
        const char* name;
        std::string text;
        bool remains;
    };
    const File files[] = {
        {"j.42", line42, false},                           // staged again, then removed
        {"j.43", std::string(5000, 'x'), true},            // no newline: unrecoverable
        {"x.12.3.4.0.0.0", "#!line\n\nbody\n", false},     // job gone: dropped
        {"failed.j.7", "#!line\n", true},
        {"_xj.9", "#!line\n", true},
        {"j", "#!line\n", true},
        {".j.44", "#!half", false},                        // an unfinished spool
    };
    for (const File& f : files) {
        const std::string path = incoming_ + "/" + f.name;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(path, f.text));
        // The engine may run under another account than the test, so the files are handed to it;
        // otherwise it might not be able to read them.
        engine_.GiveToOwner(path);
        // Dated a minute back, so that the files look like leftovers of an earlier run and not
        // like spools in progress.
        struct utimbuf old = {time(nullptr) - 60, time(nullptr) - 60};
        utime(path.c_str(), &old);
    }
    // The recovery runs during the start, too early for a log level request, so DEBUG has to come
    // from the command line.
    ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId, "--debug"}))
        << engine_.Log();

    EXPECT_TRUE(engine_.WaitForLog("NOTICE unrecoverable /incoming/j.43"));
    EXPECT_TRUE(engine_.WaitForLog("DEBUG  spool: recover /incoming/j.42"));
    EXPECT_TRUE(engine_.WaitForLog("DEBUG  spool: recover /incoming/x.12.3.4.0.0.0"));
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        // A file that must stay passes at the first look, so this check comes after the log waits,
        // which show that the recovery has been at work. A file that must go is given about 5
        // seconds.
        EXPECT_TRUE(WaitFor(incoming_ + "/" + f.name, f.remains));
    }
    std::string staged;
    Sql("SELECT body FROM spooled WHERE path = '" + incoming_ + "/j.42'", &staged);
    // Sql returns the first line alone, so the first line of the stored text is what can be
    // compared.
    EXPECT_EQ(staged, line42.substr(0, line42.find('\n')));
    const std::string log = engine_.Log();
    for (const char* ignored : {"failed.j.7", "_xj.9", "/incoming/j\n"})
        EXPECT_EQ(log.find(std::string("spool: recover /incoming/") + ignored), std::string::npos);

    // This start recorded the incoming directory for the staging function.
    std::string dir;
    // The stubs went in after the first start, so the row in spooldir comes from the second one.
    Sql("SELECT dir FROM spooldir", &dir);
    EXPECT_EQ(dir, incoming_);
}

// The engine dies after the accepted reply and before the file is removed: the job text is
// not lost, the next start stages the file again.
TEST_F(TurnstileEngine, KilledBeforeRemovalStagedAgain)
{
    Sql(kStubs);
    Sql("UPDATE stubmode SET mode = 'sleep'");
    const std::string reply = engine_.Exchange(Post("/Zembrel/spool?user=u"));
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    const std::string file = incoming_ + "/j." + jid;
    EXPECT_TRUE(Exists(file));
    // Half a second lets the turnstile begin the staging and is still far short of the 3 seconds,
    // so the kill falls into the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    engine_.Stop(SIGKILL);
    ASSERT_TRUE(Exists(file));

    // The mode is still "sleep", so the repeated staging takes 3 seconds as well; the wait for the
    // removal has to outlast that.
    ASSERT_TRUE(engine_.Start({std::string("--testsession=tess@") + kSessionId, "--debug"}))
        << engine_.Log();
    EXPECT_TRUE(engine_.WaitForLog("DEBUG  spool: recover /incoming/j." + jid));
    EXPECT_TRUE(WaitFor(file, false));
    std::string staged;
    // Asks for at least one row and not for exactly one: the interrupted call may have been
    // finished by the database too.
    Sql("SELECT count(*) > 0 FROM spooled WHERE path = '" + file + "'", &staged);
    EXPECT_EQ(staged, "t");
}

// ---- in-process ----

TEST(SpoolTurnstileReport, ExitReportOfContext)
{
    struct Case {
        const char* context;
        const char* report;
    };
    // The report takes the first, third and fourth part as jid, cid and rev, and leaves out the
    // task. "12.3.4.7.1.2" gives rev=7 and drops the 1 and the 2. An empty part is passed over
    // without moving the others, as "12..4" still gives cid=4, and a part that is missing leaves
    // its parameter out.
    const Case cases[] = {
        {"12.3.4.0.0.0", "q=exitcode&rc=20013&jid=12&cid=4&rev=0"},
        {"12.3.4.7.1.2", "q=exitcode&rc=20013&jid=12&cid=4&rev=7"},
        {"12..4", "q=exitcode&rc=20013&jid=12&cid=4"},
        {"12", "q=exitcode&rc=20013&jid=12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VrdSpoolTurnstile::ExpandExitReport(c.context), c.report) << c.context;
    // Parts are read into 63 characters.
    EXPECT_EQ(VrdSpoolTurnstile::ExpandExitReport(std::string(70, '1') + ".3.4.0"),
              "q=exitcode&rc=20013&jid=" + std::string(63, '1') + "&cid=4&rev=0");
}

TEST(SpoolTurnstileFiles, RemovalOnlyInIncoming)
{
    struct Case {
        const char* name;
        const char* file;  // relative to the scratch directory
        bool keep;
        ZmLogLevel level;
        bool removed;
        const char* kept;  // the renamed file, or null
    };
    // A path has to lie in the incoming directory to be touched. The last case begins with that
    // directory as text but leaves it through "..", so comparing the beginning of the path would
    // not be enough.
    const Case cases[] = {
        {"removed", "incoming/j.7", false, kZmLogDebug, true, nullptr},
        {"kept for debugging", "incoming/j.8", true, kZmLogDebug, true, "incoming/failed.j.8"},
        {"kept only above INFO", "incoming/j.9", true, kZmLogInfo, true, nullptr},
        {"outside incoming", "other/j.10", false, kZmLogInfo, false, nullptr},
        {"climbing out", "incoming/../other/j.11", false, kZmLogInfo, false, nullptr},
    };
    zmtest::ScratchDir dir("zmturnstile");
    mkdir((dir.path() + "/incoming").c_str(), 0755);
    mkdir((dir.path() + "/other").c_str(), 0755);
    // The level belongs to the whole process, so it is put back for the tests that follow.
    const int level = zmLogGetLogLevel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.file;
        ASSERT_TRUE(zmtest::ScratchDir::writeFile(path, "#!x\n"));
        zmLogSetLogLevel(c.level);
        VrdSpoolTurnstile::RemoveHopelessIncomingFile(path, dir.path() + "/incoming", c.keep);
        // A renamed file counts as removed here, since its old name is gone; the next check looks
        // for the new name.
        EXPECT_EQ(!Exists(path), c.removed);
        if (c.kept != nullptr) {
            EXPECT_TRUE(Exists(dir.path() + "/" + c.kept));
        }
    }
    zmLogSetLogLevel(ZmLogLevel(level));
}

// The look-up of an expand result against a live job whose command 4 (revision 1) runs on
// the blade at 10.0.0.5.
TEST(SpoolTurnstileExpand, ForgedResultsRefused)
{
    using V = VrdSpoolTurnstile::ExpandVerdict;
    // The editor is shared with other tests, while the two jobs belong to this one. They are
    // inserted as bare pointers and have to be out of the job set before they are destroyed.
    VrdQueueEditor& editor = zmtest::QueueEditor();
    std::unique_ptr<VrdJob> job = zmtest::BuildJob(
        "{\"jid\": 12}", "{" + zmtest::C(4) + "}",
        "[" + zmtest::T("\"tid\": 3, \"cids\": [4]") + "]", 1);
    std::unique_ptr<VrdJob> dying = zmtest::BuildJob("{\"jid\": 13}", "{}", "[]", 0);
    ASSERT_TRUE(job && dying);
    VrdCmd* cmd = job->cmdById(4);
    ASSERT_NE(cmd, nullptr);
    {
        // The job set and the command's assignment are changed under the lock; the block ends its
        // hold before the look-ups begin.
        JxScopedLock hold(editor.jobSetLock);
        cmd->rev = 1;
        // This address is what a sender is measured against.
        cmd->SetAssignedBlade("blade1", "10.0.0.5", 9005);
        // The entry makes command 4 an active one. Command 5 has none, so a result for it is
        // refused although it comes from the right blade.
        job->assignedCmds[4] = cmd;
        // Job 13 is in the set but marked as being deleted, which must count as gone.
        dying->deleting = 1;
        ASSERT_TRUE(editor.insertIntoJobSet(job.get()));
        ASSERT_TRUE(editor.insertIntoJobSet(dying.get()));
    }
    ZmUserInfo admin("root", ZmAccessGuest | ZmAccessLogin | ZmAccessWrangler | ZmAccessAdmin);
    ZmUserInfo plain("ann", ZmAccessGuest | ZmAccessLogin);

    enum From { kBlade, kOtherHost, kAdminElsewhere, kUserElsewhere, kEngine };
    struct Case {
        const char* name;
        const char* context;
        From from;
        V verdict;
    };
    // The job is looked up before the sender is judged: job 99 from a foreign host is gone, not
    // refused. For a live job the command and the revision must match exactly, then the sender
    // must be the blade, an administrator or the engine itself. Being the engine does not help a
    // context without a job or command number.
    const Case cases[] = {
        {"its blade", "12.3.4.1.0.0", kBlade, V::kExpandStage},
        {"another host", "12.3.4.1.0.0", kOtherHost, V::kExpandRefused},
        {"an administrator", "12.3.4.1.0.0", kAdminElsewhere, V::kExpandStage},
        {"a plain user elsewhere", "12.3.4.1.0.0", kUserElsewhere, V::kExpandRefused},
        {"the engine's recovery", "12.3.4.1.0.0", kEngine, V::kExpandStage},
        {"another revision", "12.3.4.2.0.0", kBlade, V::kExpandRefused},
        {"revision 0 is not 1", "12.3.4.0.0.0", kBlade, V::kExpandRefused},
        {"a command not active", "12.3.5.1.0.0", kBlade, V::kExpandRefused},
        {"no command number", "12.3.no_xcmd.1.0.0", kEngine, V::kExpandRefused},
        {"no job", "no_xjob.no_xtask.no_xcmd.0.0.0", kEngine, V::kExpandRefused},
        {"job being deleted", "13.1.1.1.0.0", kBlade, V::kExpandGone},
        {"job not loaded", "99.3.4.1.0.0", kOtherHost, V::kExpandGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VrdRequest> request;
        if (c.from == kEngine) {
            // Built from a path and a query like a request the engine makes for itself, with no
            // peer address, so it stands for the start-up recovery.
            request = std::make_unique<VrdRequest>("/spool_turnstile", "q=jrecover", 0, nullptr);
        } else {
            request = std::make_unique<VrdRequest>(-1, 0, nullptr);
            // Both hosts give the name "blade1" and differ in the address alone, so a claimed name
            // cannot turn a refusal into a staging.
            request->SetPeerInfo("blade1", c.from == kBlade ? "10.0.0.5" : "10.0.0.6", 0);
            if (c.from == kAdminElsewhere) request->user = &admin;
            if (c.from == kUserElsewhere) request->user = &plain;
        }
        EXPECT_EQ(VrdSpoolTurnstile::CheckExpandResult(&editor, c.context, request.get()),
                  c.verdict);
    }

    // The look-ups are made for their effect on the job set, so their results are ignored: the
    // editor outlives both jobs and must not keep pointers to them.
    JxScopedLock hold(editor.jobSetLock);
    editor.FindLiveJobByJid(12, true, true);
    editor.FindLiveJobByJid(13, true, true);
    job->assignedCmds.clear();
}

}  // namespace
