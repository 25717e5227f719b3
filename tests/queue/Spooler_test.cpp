// The spooler: "/Zembrel/spool" and "/Zembrel/jspool" on the real engine over real sockets,
// and its body and expand checks in-process.
//
// The engine's own database gets a stand-in staging function that records each incoming
// file it is handed and answers a load query, so the exact first line of incoming/j.N can be
// read back after the turnstile has consumed the file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "queue/VrdSpooler.h"
#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::JidOf;
using zmtest::PostRequest;
using zmtest::StatusOf;

constexpr char kSessionId[] = "5f00-100007f-1";  // tess, password-checked

// Records every staged file and answers as the real staging function would for a new job.
constexpr char kRecordingStub[] = R"SQL(
CREATE TABLE spooled (path text, body text);
DROP FUNCTION IF EXISTS zembrelspoolfile(text);
CREATE FUNCTION zembrelspoolfile(p_path text) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER AS $$
#variable_conflict use_variable
DECLARE p ALIAS FOR p_path;
BEGIN
    INSERT INTO spooled VALUES (p, pg_read_file(p));
    RETURN 'q=load&ldtype=n&jid=' || substring(p from '/j\.([0-9]+)$') ||
           '&owner=stub&spooladdr=127.0.0.1';
END $$;
GRANT EXECUTE ON FUNCTION zembrelspoolfile(text) TO spooler;
)SQL";

// The 400 reply, as JSON like every 400 of the engine.
const std::string kTextMissing =
    "{\"rc\": 400, \"msg\": \"spool request job text missing or malformed\"}";

// 64 bytes of text job.
const std::string kTextJob = "Job -title {spool test} -subtasks { RemoteCmd {sleep 1} } #####\n";
// The leading blanks are there to show that the form is judged by the first character that is not
// blank.
const std::string kJsonJob =
    "  {\"title\": \"spool test\", \"subtasks\": [{\"cmds\": [{\"argv\": [\"a\"]}]}]}\n";

// The tests of this suite share one engine and one database to save start-ups. Job ids, recorded
// files and log lines pile up from test to test, so a test looks for its own job id and must not
// count on empty tables.
class SpoolerEngine : public ::testing::Test {
protected:
    // Lays out the configuration and leaves the start to SetUp, where a missing test user can
    // still skip the test.
    static void SetUpTestSuite()
    {
        engine_ = new zmtest::EngineProcess();
        // With the override off, an authenticated session decides who owns a job; the expected
        // staging lines and the "reverted" log line depend on it.
        engine_->SetSettings("\"AllowJobOwnerOverride\": 0");
        zmtest::ScratchDir::writeFile(
            engine_->siteDir() + "/crews.config",
            "{ \"Crews\": { \"ValidLogins\": [\"tess\"], \"Administrators\": [\"tess\"] } }\n");
    }
    static void TearDownTestSuite()
    {
        delete engine_;
        engine_ = nullptr;
    }

    void SetUp() override
    {
        if (ZmRunningAsRoot() && !zmtest::UnprivilegedTestUser().ok)
            GTEST_SKIP() << zmtest::kMissingTestUser;
        // A running engine already has the recording function. Installing it again would fail,
        // because its table exists.
        if (engine_->Running()) return;
        ASSERT_TRUE(engine_->Start({std::string("--testsession=tess@") + kSessionId}))
            << engine_->Log();
        std::string out;
        ASSERT_EQ(engine_->Psql(kRecordingStub, out), 0) << out;
    }

    // The recorded text of the staged file, once the stand-in has been handed it.
    static std::string Staged(const std::string& name)
    {
        // The staging function is handed the full path, so the look-up uses the full path as well.
        const std::string sql = "SELECT body FROM spooled WHERE path = '" + engine_->dataDir() +
                                "/incoming/" + name + "'";
        std::string out;
        // Polls for about 10 seconds, since a client that does not block has its reply before the
        // file is staged. Until the row is there the query succeeds with no output. An empty
        // string is returned when the time is up, so callers must check for it.
        for (int i = 0; i < 200; ++i) {
            // psql ends the value with a newline of its own.
            if (engine_->Psql(sql, out) == 0 && !out.empty()) return out.substr(0, out.size() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    }

    // The staging line is the part before the first newline; a text without one is returned whole.
    static std::string FirstLine(const std::string& text)
    {
        return text.substr(0, text.find('\n'));
    }

    static void SetLogLevel(const char* level)
    {
        std::string body;
        ASSERT_EQ(engine_->Get(std::string("/Zembrel/ctrl?q=loglevel&v=") + level + "&zsid=" +
                                   kSessionId,
                               &body),
                  200)
            << body;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the process has to
    // last for the whole suite.
    static zmtest::EngineProcess* engine_;
};

zmtest::EngineProcess* SpoolerEngine::engine_ = nullptr;

TEST_F(SpoolerEngine, VersionAnsweredWithoutBody)
{
    // Both paths must give the same answer, down to the line ends after the JSON text.
    for (const char* path : {"/Zembrel/spool?q=spvers", "/Zembrel/jspool?q=spvers"}) {
        std::string body;
        EXPECT_EQ(engine_->Get(path, &body), 200) << path;
        EXPECT_EQ(body, "{\"rc\": 0, \"spvers\": \"2.0\"}\n\r\n") << path;
    }
}

// Each accepted job's exact staging line; <JID>, <DATA> and <ADDR> stand for the job id, the
// data directory and the client's address.
TEST_F(SpoolerEngine, StagingLineOfNewJobs)
{
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string type;
        std::string line;  // after "#!"
    };
    // The beginning and the end are the same for each case, so a case lists just the options
    // between them, in the order in which they must appear.
    const std::string head = "\"./kolvpy\" -m zembrel.apps.spooler._dbstaging";
    const std::string tail = " --remove \"<DATA>/incoming/j.<JID>\"";
    // The first of jobOwner, owner and user that is present wins, even when empty: "jobOwner="
    // gives unknown_user although owner=o follows. A priority must be a plain number, so 1x is
    // dropped and -2.5 is kept; paused=0x gives 0 and yes gives 1. In quoted values a quote gets a
    // backslash, so a"b'c becomes a\"b\'c. A JSON job carries --in-json and neither --userfile nor
    // --jobcwd, and format=JSON is enough for that even with a text body.
    const Case cases[] = {
        {"no owner given", "/Zembrel/spool", kTextJob, "application/zembrel-spool",
         head + " --user=\"unknown_user\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 "
                "--spooltime=<T> --jid=<JID> --userfile=\"/unknown_origin\"" + tail},
        {"empty jobOwner wins over owner and user", "/Zembrel/jspool?jobOwner=&owner=o&user=u",
         kTextJob, "application/zembrel-spool",
         head + " --user=\"unknown_user\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 "
                "--spooltime=<T> --jid=<JID> --userfile=\"/unknown_origin\"" + tail},
        {"owner before user; author reverts the owner", "/Zembrel/spool?owner=o&user=u&jobAuthor=a",
         kTextJob, "application/zembrel-spool",
         head + " --user=\"a\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --spooltime=<T> "
                "--jid=<JID> --userfile=\"/unknown_origin\"" + tail},
        {"password session reverts owner and author",
         std::string("/Zembrel/spool?jobOwner=u1&jobAuthor=u2&zsid=") + kSessionId, kTextJob,
         "application/zembrel-spool",
         head + " --user=\"tess\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --spooltime=<T> "
                "--jid=<JID> --userfile=\"/unknown_origin\"" + tail},
        {"options in order, cwd quote escaped, bad priority dropped",
         "/Zembrel/spool?user=u&jobFile=/j/f.alf&priority=1x&cwd=/a%22b%27c&jsvckey=linux"
         "&jenvkey=e&jremoteclean=rc&aftertime=t&afterjid=7&paused=0x&hnm=blade%20one",
         kTextJob, "application/zembrel-spool",
         head + " --user=\"u\" --hname=\"blade one\" --haddr=127.0.0.1 --spooltime=<T> "
                "--jid=<JID> --userfile=\"/j/f.alf\" --jobcwd=\"/a\\\"b\\'c\" --svckey=\"linux\" "
                "--envkey=\"e\" --remoteclean=\"rc\" --aftertime=\"t\" --afterjid=\"7\" "
                "--paused=0" + tail},
        {"plain priority kept, paused other than 0, file only names the origin",
         "/Zembrel/spool?user=u&priority=-2.5&paused=yes&file=/etc/passwd", kTextJob,
         "application/zembrel-spool",
         head + " --user=\"u\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --spooltime=<T> "
                "--jid=<JID> --userfile=\"/etc/passwd\" --priority=-2.5 --paused=1" + tail},
        {"JSON by its first non-blank character", "/Zembrel/spool?user=u&cwd=/x", kJsonJob,
         "application/json",
         head + " --user=\"u\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --in-json "
                "--spooltime=<T> --jid=<JID>" + tail},
        {"a client's expand context does not make an expand result",
         "/Zembrel/spool?user=u&expandctx=99.3.4.1.0.0&xdest=h", kTextJob,
         "application/zembrel-spool",
         head + " --user=\"u\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --spooltime=<T> "
                "--jid=<JID> --userfile=\"/unknown_origin\"" + tail},
        {"JSON by format", "/Zembrel/spool?user=u&format=JSON", kTextJob,
         "application/zembrel-spool",
         head + " --user=\"u\" --hname=\"127.0.0.1\" --haddr=127.0.0.1 --in-json "
                "--spooltime=<T> --jid=<JID>" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = engine_->Exchange(PostRequest(c.path, c.body, c.type));
        ASSERT_EQ(StatusOf(reply), 200) << reply;
        const std::string body = BodyOf(reply);
        const std::string jid = JidOf(body);
        ASSERT_FALSE(jid.empty()) << body;
        EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"job script accepted, jid: " + jid +
                            "\", \"jid\": " + jid + "}");
        // The reply does not wait for the staging here, so the recorded text has to be polled for.
        const std::string staged = Staged("j." + jid);
        ASSERT_FALSE(staged.empty());
        std::string line = FirstLine(staged);
        // The spool time is the second the worker took the request: replace it.
        line = std::regex_replace(line, std::regex(" --spooltime=[0-9]+ "), " --spooltime=<T> ");
        // Both sides end up with <T> for the time, while the job id and the data directory are
        // filled into the expected line, so those two are compared with their real values.
        std::string want = "#!" + c.line;
        want = std::regex_replace(want, std::regex("<JID>"), jid);
        want = std::regex_replace(want, std::regex("<DATA>"), engine_->dataDir());
        EXPECT_EQ(line, want);
        // The file is the staging line, an empty line, the body unchanged and one added newline.
        // The turnstile takes the first line for itself, so the body must not begin before the
        // gap.
        EXPECT_EQ(staged, FirstLine(staged) + "\n\n" + c.body + "\n");
    }
    // A staged file is removed by the turnstile.
    EXPECT_EQ(access((engine_->dataDir() + "/incoming/j.1").c_str(), F_OK), -1);
}

TEST_F(SpoolerEngine, TraceOptionAtDebug)
{
    // The engine is shared, so DEBUG is kept to this one request and taken back before the first
    // check that could end the test.
    SetLogLevel("DEBUG");
    const std::string reply = engine_->Exchange(PostRequest("/Zembrel/spool?user=u", kTextJob));
    SetLogLevel("INFO");
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    const std::string line = FirstLine(Staged("j." + jid));
    // The option belongs between the address and the spool time. At INFO it is absent, as the
    // exact lines in StagingLineOfNewJobs show.
    EXPECT_NE(line.find(" --haddr=127.0.0.1 --trace --spooltime="), std::string::npos) << line;
    EXPECT_TRUE(engine_->WaitForLog("spool: new job u@127.0.0.1  /unknown_origin"));
}

TEST_F(SpoolerEngine, OwnerOverrideLogged)
{
    // The query claims an owner and an author, but the session belongs to tess, and the log must
    // name both the claimed owner and the one used.
    const std::string reply = engine_->Exchange(
        PostRequest(std::string("/Zembrel/spool?jobOwner=u1&jobAuthor=u2&zsid=") + kSessionId, kTextJob));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_TRUE(engine_->WaitForLog("job spool owner override reverted: u1 -> tess"));
}

// Refusals: the reply, and no incoming file left behind.
TEST_F(SpoolerEngine, RefusedRequests)
{
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string body;  // a prefix when it ends in "*"
    };
    // One byte less than kTextJob gives 63 bytes, just under the limit.
    const std::string shortText = kTextJob.substr(1);
    // Naming a file does not stand in for a body. An expand part may have 63 characters, so 64 are
    // refused. In the long context each part is within that limit, but 60 + 60 + 1 characters and
    // ".0.0.0" with the two dots between them make 129, over 127. A destination with a blank would
    // break up the staging line, where it stands without quotes.
    const Case cases[] = {
        {"no body", "GET /Zembrel/spool?user=u HTTP/1.0\r\n\r\n", 400, kTextMissing},
        {"no body, a file named", "GET /Zembrel/spool?user=u&file=/tmp/x HTTP/1.0\r\n\r\n", 400,
         kTextMissing},
        {"63 bytes", PostRequest("/Zembrel/spool?user=u", shortText), 400, kTextMissing},
        {"expand cid with a slash",
         PostRequest("/Zembrel/spool?expanded=1&jid=12&tid=3&cid=4/5", kTextJob),
         500, "error spooling: 'J12/T3/C4/5.0' -- engine got (991) [Unknown error 991] for '" +
                  engine_->dataDir() + "/incoming/'"},
        {"expand part of 64 characters",
         PostRequest("/Zembrel/spool?expanded=1&jid=12&tid=" + std::string(64, 't'), kTextJob), 500,
         "error spooling: 'J12/T" + std::string(64, 't').substr(0, 56) + "*"},
        {"expand context over 127 characters",
         PostRequest("/Zembrel/spool?expanded=1&jid=" + std::string(60, '1') + "&tid=" +
                  std::string(60, '2') + "&cid=3",
              kTextJob),
         500, "error spooling: 'J111*"},
        {"expand destination with a blank",
         PostRequest("/Zembrel/spool?expanded=1&jid=12&tid=3&cid=4&xdest=a%20b", kTextJob), 500,
         "error spooling: 'J12/T3/C4.0' -- engine got (991)*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = engine_->Exchange(c.raw);
        EXPECT_EQ(StatusOf(reply), c.status) << reply;
        const std::string body = BodyOf(reply);
        // Long labels are cut in the reply, so those cases compare the beginning alone.
        if (!c.body.empty() && c.body.back() == '*') {
            EXPECT_EQ(body.substr(0, c.body.size() - 1), c.body.substr(0, c.body.size() - 1));
        } else {
            EXPECT_EQ(body, c.body);
        }
    }
    // The first name is what the slash case would have produced, the second what the case with the
    // bad destination would have.
    for (const char* n : {"x.12.3.4/5.0.0.0", "x.12.3.4.0.0.0"})
        EXPECT_NE(access((engine_->dataDir() + "/incoming/" + n).c_str(), F_OK), 0) << n;
}

// An expand result is answered at once, or (blocking) left to the turnstile; the job is not
// live, so the turnstile drops it without a reply and removes its file.
TEST_F(SpoolerEngine, ExpandResultOfGoneJob)
{
    struct Case {
        const char* name;
        std::string query;
        bool immediate;
    };
    // An absent, an empty and a 0 value all mean that the client does not wait; with 1 the
    // connection is left to the turnstile.
    const Case cases[] = {
        {"blocking absent", "expanded=1&jid=12&tid=3&cid=4", true},
        {"blocking empty", "expanded=1&jid=12&tid=3&cid=4&blocking=", true},
        {"blocking 0", "expanded=1&jid=12&tid=3&cid=4&blocking=0", true},
        {"blocking 1", "expanded=1&jid=12&tid=3&cid=4&blocking=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four requests use the same ids and therefore the same file name, x.12.3.4.0.0.0.
        const std::string reply = engine_->Exchange(
            PostRequest("/Zembrel/spool?" + c.query, kTextJob, "application/zembrel-expand"), 5);
        if (c.immediate) {
            // The id in the reply is that of the job being expanded; no new one is made for an
            // expand result.
            EXPECT_EQ(BodyOf(reply),
                      "{\"rc\": 0, \"msg\": \"job script accepted, jid: 12\", \"jid\": 12}");
        } else {
            EXPECT_EQ(reply, "");
        }
    }
    EXPECT_TRUE(engine_->WaitForLog("* Expand J12/T3/C4.0"));
    const std::string file = engine_->dataDir() + "/incoming/x.12.3.4.0.0.0";
    // Allows about 5 seconds, as the immediate replies say nothing about when the turnstile gets
    // to the file.
    for (int i = 0; i < 100 && access(file.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(SpoolerEngine, BlockingReplyAfterStaging)
{
    const std::string reply =
        engine_->Exchange(PostRequest("/Zembrel/spool?user=u&blocking=1", kTextJob));
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    const std::string jid = JidOf(BodyOf(reply));
    ASSERT_FALSE(jid.empty()) << reply;
    // The reply came after the staging function had the file.
    std::string out;
    // Asked once and without polling, which is the point of the test: the row must be there when
    // the reply arrives. The pattern has the slash in front and nothing after the id, so j.1 does
    // not match j.12.
    ASSERT_EQ(engine_->Psql("SELECT count(*) FROM spooled WHERE path LIKE '%/j." + jid + "'", out),
              0);
    EXPECT_EQ(out.substr(0, 1), "1");
}

// ---- in-process: the body offset rules and the expand context ----

// A spooler without engine or turnstile: a request that passes the body checks reaches the
// job id step and fails there for want of a database session.
struct SocketRequest {
    SocketRequest()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The request gets one end of the pair and the test reads the reply from the other. The
        // destructor closes the test's end alone.
        request = new VrdRequest(fds[0], 0x0100007f, nullptr);
    }
    ~SocketRequest() { close(fds[1]); }
    // Reads until the end of the stream, so it returns once the other end is closed. It must be
    // called after the request has been handled, or it would wait for data.
    std::string ReplyText()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        return text;
    }
    int fds[2];
    VrdRequest* request;
};

TEST(SpoolerBody, OffsetAndLengthRules)
{
    struct Case {
        const char* name;
        const char* offset;  // null: none
        size_t textBytes;    // after the 10-byte head
        bool accepted;
    };
    // The text starts at the offset, which must begin with a digit, be greater than 0 and lie
    // inside the request. With a 10-byte head and offset 10, 74 bytes in all leave 64 and pass,
    // while 73 leave 63 and are refused.
    const Case cases[] = {
        {"no offset", nullptr, 64, false},
        {"offset 0", "0", 64, false},
        {"offset not beginning with a digit", "x10", 64, false},
        {"offset beyond the end", "1000", 64, false},
        {"63 bytes of text", "10", 63, false},
        {"64 bytes of text", "10", 64, true},
    };
    // Null for both engine and turnstile is enough, because no case gets past the job id step.
    VrdSpooler spooler("spoolRecv-test", 0, nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketRequest s;
        s.request->requestText = std::string(10, 'h') + std::string(c.textBytes, 'b');
        // For a null offset the key is left out altogether, which is a different case from the
        // value "0".
        if (c.offset != nullptr) s.request->requestMap["_TransferOffset_"] = c.offset;
        spooler.HandleRequest(s.request, nullptr);
        const std::string reply = s.ReplyText();
        // The two refusals are told apart by status: 400 comes from the body checks, while 500
        // with the database message shows that they were passed.
        if (c.accepted) {
            EXPECT_EQ(StatusOf(reply), 500) << reply;
            EXPECT_EQ(BodyOf(reply),
                      "creating new jid from db failed: no bootstrap database session");
        } else {
            EXPECT_EQ(StatusOf(reply), 400) << reply;
            EXPECT_EQ(BodyOf(reply), kTextMissing);
        }
    }
}

TEST(SpoolerExpand, ContextLabelAndDestination)
{
    // A null label means that the label is not checked for that case. The context and destination
    // of a refused case are not looked at.
    struct Case {
        const char* name;
        const char* query;
        const char* returned;  // null: refused
        const char* label;
        const char* context;
        const char* dest;
    };
    // Missing ids become placeholder words, missing numbers 0 and a missing destination a dot.
    // With rev=2, sst=1 and xchunk=5 the context is 12.3.4.2.1.5, while the label shows the
    // revision alone. A dot inside a part is refused because dots separate the parts: 12.1 would
    // push each later part one place on. An ampersand in the destination would split the query
    // that the turnstile reads back.
    const Case cases[] = {
        {"nothing given", "expanded=1", "no_xjob", "Jno_xjob/Tno_xtask/Cno_xcmd.0",
         "no_xjob.no_xtask.no_xcmd.0.0.0", "."},
        {"all given", "jid=12&tid=3&cid=4&rev=2&sst=1&xchunk=5&xdest=host:9/x", "12",
         "J12/T3/C4.2", "12.3.4.2.1.5", "host:9/x"},
        {"empty chunk", "jid=12&tid=3&cid=4&xchunk=", "12", "J12/T3/C4.0", "12.3.4.0.0.0", "."},
        {"part of 63 characters",
         "jid=12&tid=3&cid=123456789012345678901234567890123456789012345678901234567890123", "12",
         nullptr, "12.3.123456789012345678901234567890123456789012345678901234567890123.0.0.0", "."},
        {"cid with a slash", "jid=12&tid=3&cid=4/5", nullptr, "J12/T3/C4/5.0", "", ""},
        {"dot inside a part", "jid=12.1&tid=3&cid=4", nullptr, "J12.1/T3/C4.0", "", ""},
        {"quote in the destination", "jid=12&tid=3&cid=4&xdest=a%22b", nullptr, "J12/T3/C4.0",
         "", ""},
        {"ampersand in the destination", "jid=12&tid=3&cid=4&xdest=a%26b", nullptr,
         "J12/T3/C4.0", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest request("/spool", c.query, 0, nullptr);
        char label[VrdSpooler::kLabelBytes];
        // The path and the line start with known text to show that the function appends to them.
        std::string path = "/d/incoming/", query, line = "L";
        const char* jid =
            VrdSpooler::queueIncomingExpand(&request, label, nullptr, path, query, line);
        if (c.label != nullptr) {
            EXPECT_STREQ(label, c.label);
        }
        // A refusal must leave the path and the line as they were. The label is filled in all the
        // same, since the error reply quotes it.
        if (c.returned == nullptr) {
            EXPECT_EQ(jid, nullptr);
            EXPECT_EQ(path, "/d/incoming/");
            EXPECT_EQ(line, "L");
            continue;
        }
        ASSERT_NE(jid, nullptr);
        EXPECT_STREQ(jid, c.returned);
        EXPECT_EQ(path, std::string("/d/incoming/x.") + c.context);
        EXPECT_EQ(line, std::string("L --expandctx=") + c.context + " --xdest=" + c.dest);
        // The turnstile reads the query back as parameters.
        VrdRequest back("/spool_turnstile", query.c_str(), 0, nullptr);
        EXPECT_STREQ(back.DictFind("expandctx", ""), c.context);
        EXPECT_STREQ(back.DictFind("xdest", ""), c.dest);
    }
}

TEST(SpoolerQuoting, QuotedForm)
{
    struct Case {
        const char* value;
        const char* quoted;
    };
    // A newline, tab or carriage return becomes a backslash and a letter, because a real newline
    // would end the staging line early. In the last case the quote inside the value is escaped, so
    // " --remove" stays part of the value and does not become an option.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"it's", "\"it\\'s\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
        {"\" --remove /etc/passwd", "\"\\\" --remove /etc/passwd\""},
    };
    for (const Case& c : cases) {
        // Starts empty, since the function adds to the string it is given; the result is then
        // exactly the quoted value.
        std::string out;
        VrdSpooler::AppendQuoted(out, c.value);
        EXPECT_EQ(out, c.quoted) << c.value;
    }
}

}  // namespace
