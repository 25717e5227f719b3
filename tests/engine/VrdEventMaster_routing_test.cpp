// The usher's routing: which handler each path reaches after the remap, the 501 page of an
// unknown engine path, and the HTTP debug lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VrdRequest_testutil.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "foundation/ZmLog.h"
#include "support/BareEngine.h"
#include "support/ScratchDir.h"

using zmtest::BareEngine;
using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// Builds the options from a command line holding just the program name, then sets webDir by hand.
// Callers pass the path with its closing slash.
std::unique_ptr<VrdOptions> MakeOptions(const std::string& webDir)
{
    char arg0[] = "zembrel-engine";
    char* argv[] = {arg0, nullptr};
    auto options = std::make_unique<VrdOptions>(1, argv);
    options->webDir = webDir;
    return options;
}

struct RouteCase {
    const char* name;
    const char* target;
    const char* handler;  // null: no prefix matches
};

// Parses and remaps each request and then asks for the handler's name. Nothing is dispatched, so
// the named handlers need not exist. The order matters: the route is looked up on the remapped
// request, not on the URL as it was sent.
TEST(VrdEventMasterRouting, PrefixTable)
{
    // A prefix has to end where the word ends: "/Zembrel/spool/x" matches, "/Zembrel/spoolx" does
    // not. Two different paths can share one handler, as jspool and spool do.
    const RouteCase cases[] = {
        {"task goes to the assigner", "/Zembrel/task?q=nextcmd", "assigner"},
        {"monitor", "/Zembrel/monitor?q=jobs", "monitor"},
        {"jspool goes to the spooler", "/Zembrel/jspool", "spoolRecv"},
        {"spool goes to the spooler", "/Zembrel/spool/x", "spoolRecv"},
        {"spool continued by a letter matches nothing", "/Zembrel/spoolx", nullptr},
        {"queue", "/Zembrel/queue?q=jobs", "qmanager"},
        {"API config", "/Zembrel/config?q=reconfigure", "configs"},
        {"configuration file fetch", "/config/blade.config", "configs"},
        {"btrack", "/Zembrel/btrack?op=bpulse", "bladeTrack"},
        {"db goes to the query proxy", "/Zembrel/db/x", "wqReply"},
        {"db continued by a letter matches nothing", "/Zembrel/dbx", nullptr},
        {"ctrl is answered on the usher", "/Zembrel/ctrl?q=status", "usher"},
        {"note goes to the general shipper", "/Zembrel/note", "generalReply"},
        {"menu goes to the site menus", "/Zembrel/menu", "xmuQueue"},
        {"unknown API path", "/Zembrel/nothing", nullptr},
    };
    zmtest::ScratchDir dir("zmroute");
    auto options = MakeOptions(dir.path() + "/");
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: farm\r\n\r\n");
        ASSERT_TRUE(pair.request->ParseRequest());
        ASSERT_FALSE(pair.request->RemapRequest(options.get()));
        const char* got = VrdEventMaster::RouteHandlerName(*pair.request);
        if (c.handler == nullptr) {
            // The name is streamed only if this check fails, and then it is not null.
            EXPECT_EQ(nullptr, got) << got;
        } else {
            // Compares the text and not the pointers; a null result counts as a mismatch.
            EXPECT_STREQ(c.handler, got);
        }
    }
}

// Hands the request to the usher and returns what the client received.
std::string Route(const std::string& text)
{
    RequestOnPair pair(text, BareEngine::Shared().engine());
    BareEngine::Shared().engine()->HandleRequest(pair.request, nullptr);
    pair.request = nullptr;  // the usher deleted or handed it on
    return pair.Received();
}

struct UsherCase {
    const char* name;
    std::string text;
    const char* statusLine;
    std::string body;  // empty: not compared
};

TEST(VrdEventMasterRouting, UsherReplies)
{
    // Exercises three treatments at once. The path is decoded and then escaped for HTML, so
    // a%3Cb%22 shows as a&lt;b&quot;. The echoed request keeps its percent codes but has its
    // markup characters escaped. The values of c and Authorization are replaced by asterisks.
    const std::string unknownText =
        "GET /Zembrel/a%3Cb%22?c=secret HTTP/1.1\r\nHost: farm\r\nX-Note: <&>\r\n"
        "Authorization: Digest username=\"ann\"\r\n\r\n";
    // With its leading slash the path has 5001 bytes, and the page shows 4096 of them: the slash
    // and 4095 letters. The echoed request is cut at 4096 too; "GET /Zembrel/" takes 13 of those,
    // which leaves 4083 letters. Three dots mark each cut.
    const std::string longPath(5000, 'a');
    const std::string longText = "GET /Zembrel/" + longPath + " HTTP/1.1\r\n\r\n";
    // The 503 case depends on the shared bare engine having no assigner, the handler to which the
    // task path is routed.
    const UsherCase cases[] = {
        {"a long unknown path is echoed cut to 4 KB", longText, "HTTP/1.1 501 Not Implemented",
         "unknown request type: /" + std::string(4095, 'a') + "...: <br><pre>\nGET /Zembrel/" +
             std::string(4096 - 13, 'a') + "...\n</pre>\n\r\n"},
        {"unknown engine path gets the escaped, masked 501 page", unknownText,
         "HTTP/1.1 501 Not Implemented",
         "unknown request type: /a&lt;b&quot;: <br><pre>\nGET /Zembrel/a%3Cb%22?c=******** "
         "HTTP/1.1\r\nHost: farm\r\nX-Note: &lt;&amp;&gt;\r\nAuthorization: ********\r\n\r\n"
         "\n</pre>\n\r\n"},
        {"ctrl is answered on the usher", "GET /Zembrel/ctrl?q=status HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK", ""},
        {"a handler not built refuses", "GET /Zembrel/task HTTP/1.1\r\n\r\n",
         "HTTP/1.1 503 Service unavailable",
         "{\"rc\": 503, \"msg\": \"engine: no such handler running\"}\r\n"},
        {"/zembrel is redirected", "GET /zembrel HTTP/1.1\r\nHost: farm\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently", "request redirected. missing trailing slash?\r\n"},
        {"an unparsable request gets 400", "BREW /pot\r\n\r\n", "HTTP/1.1 400 Bad request", ""},
    };
    for (const UsherCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = Route(c.text);
        // Searching backwards from position 0 can match only at the very start. The added line end
        // makes the whole status line count, not just its beginning.
        EXPECT_EQ(0u, got.rfind(std::string(c.statusLine) + "\r\n", 0)) << got;
        if (!c.body.empty()) {
            EXPECT_EQ(c.body, BodyOf(got));
        }
    }
}

struct DebugCase {
    const char* name;
    uint32_t setting;
    std::string logged;  // the DEBUG line's text, empty for none
};

TEST(VrdEventMasterRouting, HttpDebugLines)
{
    // c carries a value to be masked and x one that must stay readable. The path reaches no
    // handler, so the usher deals with the request itself.
    const std::string text = "GET /Zembrel/nothing?c=pw&x=1 HTTP/1.1\r\n\r\n";
    // Each line of the block indented, so that none can pass for a log entry.
    const std::string masked = "    GET /Zembrel/nothing?c=********&x=1 HTTP/1.1\r\n    \r\n";
    const DebugCase cases[] = {
        {"bit 2 logs the whole masked request", 2,
         "http: 127.0.0.1       /Zembrel/nothing\n" + masked + "\n"},
        {"bit 1 logs the peer and the masked URL", 1,
         "http: 127.0.0.1       /Zembrel/nothing?c=********&x=1\n"},
        {"the watched address logs the whole request", 0x0100007f,
         "http: 127.0.0.1       /Zembrel/nothing\n" + masked + "\n"},
        {"another address logs nothing", 0x0200007f, ""},
        {"off logs nothing", 0, ""},
    };
    BareEngine& bare = BareEngine::Shared();
    const std::string logFile = bare.dir().file("debug.log");
    // The lines are written at debug level, so the level is raised for the loop and set back at
    // the end.
    zmLogSetLogLevel(kZmLogDebug);
    for (const DebugCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with no log file, so that a line from the case before cannot be found
        // again.
        unlink(logFile.c_str());
        zmLogSetLogFile(logFile.c_str());
        bare.options()->httpDebug = c.setting;
        Route(text);
        // Moves logging off the file before it is read, so that nothing is added while it is
        // compared.
        zmLogSetLogFile("stdout");
        std::string log = zmtest::ScratchDir::read(logFile);
        // Whatever the log puts before "http: " is skipped, and the comparison covers just the
        // length of the expected text.
        size_t at = log.find("http: ");
        if (c.logged.empty()) {
            EXPECT_EQ(std::string::npos, at) << log;
        } else {
            ASSERT_NE(std::string::npos, at) << log;
            EXPECT_EQ(c.logged, log.substr(at, c.logged.size()));
        }
    }
    // The engine and its options are shared with other tests, so the setting must not outlive this
    // one.
    bare.options()->httpDebug = 0;
    zmLogSetLogLevel(kZmLogNotice);
}

TEST(VrdEventMasterServices, GettersCopyTheSettings)
{
    BareEngine& bare = BareEngine::Shared();
    // Starts from 0, so the -1 values below must have been written by the call.
    int counts[2] = {0, 0};
    bare.engine()->GetMaxAssignerTestCounts(counts);
    EXPECT_EQ(-1, counts[0]);
    EXPECT_EQ(-1, counts[1]);

    uint16_t size = 0;
    uint8_t wakes = 0, seconds = 0;
    bare.engine()->GetUDICacheParams(&size, &wakes, &seconds);
    EXPECT_EQ(50, size);
    EXPECT_EQ(5, wakes);
    EXPECT_EQ(4, seconds);
    // Cut to 16 and 8 bits.
    bare.options()->udiWakeCache[0] = 70000;
    bare.options()->udiWakeCache[1] = 300;
    bare.engine()->GetUDICacheParams(&size, &wakes, &seconds);
    // 70000 comes out as 4464 and 300 as 44.
    EXPECT_EQ(70000 % 65536, size);
    EXPECT_EQ(300 % 256, wakes);
    // Puts back the shared values that the first half of this test expects.
    bare.options()->udiWakeCache[0] = 50;
    bare.options()->udiWakeCache[1] = 5;

    // Starts with some text, to show that the getter replaces the string and does not append to
    // it.
    std::string origin = "x";
    bare.engine()->GetAllowCORS(origin);
    EXPECT_EQ("*", origin);
    EXPECT_EQ(bare.dir().path() + "/web/", bare.engine()->GetWebDir());
}

TEST(VrdEventMasterServices, DrainEndKeepsAnEarlierReason)
{
    // The reason is a global, so it is cleared first. Ending the drain fills it in only while it
    // is null, which the "signal" half below confirms.
    g_exitReason.store(nullptr);
    BareEngine::Shared().engine()->SetDrainedForExit();
    EXPECT_STREQ("zembrel drain complete", g_exitReason.load());
    g_exitReason.store("signal");
    BareEngine::Shared().engine()->SetDrainedForExit();
    EXPECT_STREQ("signal", g_exitReason.load());
    g_exitReason.store(nullptr);
}

}  // namespace
