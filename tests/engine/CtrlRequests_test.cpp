// The "/ctrl" queries: the access table (query x caller -> status and body), the status
// object, log levels, the dispatch pause shown in the status, tracer hand-over, shutdown,
// and the running engine answering over real sockets (and curl).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VrdRequest_testutil.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "support/BareEngine.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "users/ZmUserInfo.h"

using zmtest::BareEngine;
using zmtest::BodyOf;
using zmtest::RequestOnPair;

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order on the test host
// Stands for a caller on another host: a guest may reconfigure the bare engine from kLoopback but
// not from here.
const uint32_t kFarAway = htonl(0x0a000005);  // 10.0.0.5

// The three callers in rising order of rights. In the cases below the login may not resume
// dispatching, the wrangler may do so but may not pause a tier, and the administrator may.
// Requests hold plain pointers to them, so they live as long as the program.
ZmUserInfo g_login("lou", 3);
ZmUserInfo g_wrangler("wren", 7);
ZmUserInfo g_admin("ada", 15);

// Parses and remaps a request as the router does, binds the caller and hands it to the
// control queries; returns what the client received.
std::string Ctrl(const std::string& target, ZmUserInfo* user = nullptr, uint32_t peer = kLoopback)
{
    // One engine serves all calls, so what a request changes, such as a dispatch pause, is still
    // in force for the next call and the next test.
    BareEngine& bare = BareEngine::Shared();
    RequestOnPair pair("GET " + target + " HTTP/1.1\r\nHost: farm\r\n\r\n", bare.engine(), peer);
    EXPECT_TRUE(pair.request->ParseRequest()) << target;
    // A false result means that the request goes on to its handler, which is the path needed here.
    EXPECT_FALSE(pair.request->RemapRequest(bare.options())) << target;
    // Null stands for a guest.
    pair.request->user = user;
    VrdRequest* request = pair.request;
    // The handler takes over the request and may delete it, so the pair must let go of it first or
    // it would be freed twice. The pair itself stays, because its other end is read afterwards.
    pair.request = nullptr;
    bare.engine()->handleCtrlRequest(request);
    return pair.Received();
}

// Stays 0 when the reply is empty or does not start with HTTP/1.1, so such a reply fails against
// any expected status.
int StatusOf(const std::string& reply)
{
    int status = 0;
    sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
    return status;
}

// The message goes in unescaped, and some cases use that: a message of unknown ctrl request",
// "query": "nope closes the msg string and adds a second member. Text that should appear escaped
// must be passed escaped.
std::string ErrorBody(const std::string& message)
{
    return "{ \"rc\": 1, \"msg\": \"" + message + "\" }\n\r\n";
}

// The bare engine runs no handler threads, so a request that passes the access check and is queued
// for one ends with this reply. In the access table a 503 therefore means that the caller was
// allowed.
const std::string kHandedOver = "{\"rc\": 503, \"msg\": \"engine: no such handler running\"}\r\n";

struct AccessCase {
    const char* name;
    // Sent as written, so special characters need percent codes: %2B1 arrives as +1 and t%22x as
    // t"x.
    const char* target;
    ZmUserInfo* user;
    uint32_t peer;
    int status;
    std::string body;  // empty: not compared
};

// Each row pairs one query with one caller. The administrator's successful shutdown has its own
// test, because it sets the global exit reason.
TEST(CtrlRequests, AccessTable)
{
    // The rows with a bad or missing pause value use the administrator, so their 400 cannot come
    // from a lack of rights. The tier name with a quote shows that a refusal escapes the text it
    // repeats.
    const AccessCase cases[] = {
        {"status for a guest", "/Zembrel/ctrl?q=status", nullptr, kFarAway, 200, ""},
        {"status as a bare word", "/Zembrel/ctrl?status&enumt=0", nullptr, kLoopback, 200, ""},
        {"no query", "/Zembrel/ctrl", nullptr, kLoopback, 400, ErrorBody("bad ctrl request")},
        {"empty q falls back to the bare word", "/Zembrel/ctrl?q=&nope", nullptr, kLoopback, 501,
         ErrorBody("unknown ctrl request\", \"query\": \"nope")},
        {"names are compared with case", "/Zembrel/ctrl?q=Status", &g_admin, kLoopback, 501,
         ErrorBody("unknown ctrl request\", \"query\": \"Status")},
        {"an unknown name is escaped", "/Zembrel/ctrl?q=a%22b%5C", nullptr, kLoopback, 501,
         ErrorBody("unknown ctrl request\", \"query\": \"a\\\"b\\\\")},

        {"tracer: guest", "/Zembrel/ctrl?q=tracer", nullptr, kLoopback, 403,
         ErrorBody("tracer request denied")},
        {"tracer: wrangler", "/Zembrel/ctrl?q=tracer&t=job1", &g_wrangler, kLoopback, 403,
         ErrorBody("tracer request denied")},
        {"tracer: administrator hands it to the assigner", "/Zembrel/ctrl?q=tracer&t=", &g_admin,
         kFarAway, 503, kHandedOver},

        {"battribute without nimby", "/Zembrel/ctrl?q=battribute&b=node1", nullptr, kLoopback, 400,
         ErrorBody("unknown battribute request")},
        {"battribute without b", "/Zembrel/ctrl?q=battribute&nimby=1", nullptr, kLoopback, 404,
         ErrorBody("incomplete nimby request")},
        {"battribute goes to the blade registry", "/Zembrel/ctrl?q=battribute&nimby=1&b=node1",
         nullptr, kLoopback, 503, kHandedOver},

        {"reconfigure: guest on the engine's host before crews exist", "/Zembrel/ctrl?q=reconfigure",
         nullptr, kLoopback, 503, kHandedOver},
        {"reconfigure: guest from elsewhere", "/Zembrel/ctrl?reconfigure", nullptr, kFarAway, 403,
         ErrorBody("non-Administrator reconfigure denied")},
        {"reconfigure: wrangler from elsewhere", "/Zembrel/ctrl?q=reconfigure", &g_wrangler,
         kFarAway, 403, ErrorBody("non-Administrator reconfigure denied")},
        {"reconfigure: administrator from elsewhere", "/Zembrel/ctrl?q=reconfigure", &g_admin,
         kFarAway, 503, kHandedOver},

        {"loglevel: guest", "/Zembrel/ctrl?q=loglevel&v=trace", nullptr, kLoopback, 403,
         ErrorBody("loglevel request denied")},
        {"loglevel: wrangler", "/Zembrel/ctrl?q=loglevel&dbq=trace", &g_wrangler, kLoopback, 403,
         ErrorBody("loglevel request denied")},
        {"loglevel: administrator without a value", "/Zembrel/ctrl?q=loglevel&v=", &g_admin,
         kLoopback, 501, ErrorBody("no new loglevel value given")},

        {"dispatchctrl: pause -1", "/Zembrel/ctrl?q=dispatchctrl&pause=-1", &g_admin, kLoopback,
         400, ErrorBody("Denied:  invalid dispatchctrl request from ada@127.0.0.1")},
        {"dispatchctrl: pause +1", "/Zembrel/ctrl?q=dispatchctrl&pause=%2B1", &g_admin, kLoopback,
         400, ErrorBody("Denied:  invalid dispatchctrl request from ada@127.0.0.1")},
        {"dispatchctrl: pause word", "/Zembrel/ctrl?q=dispatchctrl&pause=yes", &g_admin, kLoopback,
         400, ErrorBody("Denied:  invalid dispatchctrl request from ada@127.0.0.1")},
        {"dispatchctrl: no pause", "/Zembrel/ctrl?q=dispatchctrl", &g_admin, kLoopback, 400,
         ErrorBody("Denied:  invalid dispatchctrl request from ada@127.0.0.1")},
        {"dispatchctrl: guest", "/Zembrel/ctrl?q=dispatchctrl&pause=1", nullptr, kLoopback, 403,
         ErrorBody("Denied:  PAUSE master dispatching from unknown@127.0.0.1")},
        {"dispatchctrl: login", "/Zembrel/ctrl?q=dispatchctrl&pause=0", &g_login, kLoopback, 403,
         ErrorBody("Denied:  UNPAUSE master dispatching from lou@127.0.0.1")},
        {"dispatchctrl: wrangler resumes all", "/Zembrel/ctrl?q=dispatchctrl&pause=0", &g_wrangler,
         kLoopback, 200, "{\n\"rc\": 0, \"msg\": \"UNPAUSE master dispatching\"\n}\r\n"},
        {"dispatchctrl: wrangler may not pause a tier",
         "/Zembrel/ctrl?q=dispatchctrl&pause=1&tier=t%22x", &g_wrangler, kLoopback, 403,
         ErrorBody("Denied:  PAUSE tier=t\\\"x dispatching from wren@127.0.0.1")},
        {"dispatchctrl: administrator pauses a tier", "/Zembrel/ctrl?q=dispatchctrl&pause=1&tier=night",
         &g_admin, kLoopback, 200, "{\n\"rc\": 0, \"msg\": \"PAUSE tier=night dispatching\"\n}\r\n"},

        {"dbreconnect: guest", "/Zembrel/ctrl?q=dbreconnect", nullptr, kLoopback, 403,
         ErrorBody("dbreconnect denied")},
        {"dbreconnect: wrangler", "/Zembrel/ctrl?q=dbreconnect", &g_wrangler, kLoopback, 403,
         ErrorBody("dbreconnect denied")},
        {"dbreconnect: administrator", "/Zembrel/ctrl?q=dbreconnect", &g_admin, kLoopback, 200,
         "{\"rc\": 0, \"msg\": \"dbreconnect started\"}\r\n"},

        {"drain_exit: guest on the engine's host", "/Zembrel/ctrl?q=drain_exit", nullptr,
         kLoopback, 403, ErrorBody("drain_exit request denied")},
        {"drain_exit: wrangler", "/Zembrel/ctrl?q=drain_exit", &g_wrangler, kLoopback, 403,
         ErrorBody("drain_exit request denied")},
        {"drain_exit: administrator goes to the assigner", "/Zembrel/ctrl?q=drain_exit", &g_admin,
         kLoopback, 503, kHandedOver},

        {"shutdown: guest", "/Zembrel/ctrl?q=shutdown", nullptr, kLoopback, 403,
         ErrorBody("shutdown request denied")},
        {"shutdown: wrangler", "/Zembrel/ctrl?q=shutdown", &g_wrangler, kLoopback, 403,
         ErrorBody("shutdown request denied")},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = Ctrl(c.target, c.user, c.peer);
        EXPECT_EQ(StatusOf(got), c.status) << got;
        // Left empty for the status replies, whose times differ from call to call.
        if (!c.body.empty()) {
            EXPECT_EQ(BodyOf(got), c.body);
        }
    }
    // The refused shutdown and drain_exit requests must not have set the exit reason.
    EXPECT_EQ(g_exitReason.load(), nullptr);
}

// The member names of a status object, in order, checking it parses as JSON.
std::vector<std::string> StatusMembers(const std::string& body, ZmJsonDict** parsedOut = nullptr)
{
    std::vector<std::string> names;
    std::string error;
    ZmJsonThing* parsed = ZmJsonParseBuf(body.c_str(), error, "status", nullptr, nullptr,
                                         nullptr, 0);
    EXPECT_NE(dynamic_cast<ZmJsonDict*>(parsed), nullptr) << error << "\n" << body;
    // With parsedOut given, the caller owns the parsed object and must delete it; the pointer is
    // null if the text was no JSON object. Without it the object is freed here.
    if (parsedOut != nullptr) *parsedOut = dynamic_cast<ZmJsonDict*>(parsed);
    else delete parsed;
    // The names are taken from the text, which keeps their written order. A match is a newline,
    // one space and a quote, the layout of the outermost members.
    size_t at = 0;
    while ((at = body.find("\n \"", at)) != std::string::npos) {
        // Skips the three matched characters, so for the member uptime the copy starts at the u
        // and runs six characters to the closing quote.
        at += 3;
        names.push_back(body.substr(at, body.find('"', at) - at));
    }
    return names;
}

// These eight open each status object checked here, whatever its parameters. The running-engine
// test compares exactly the first eight names, so a change in their number must be made there as
// well.
const std::vector<std::string> kStatusHead = {"version",     "uptime",     "now",
                                              "ncmdactive",  "DBArchiving", "schedmode",
                                              "lastconfig",  "dbcon"};

// Takes the first list by value, so appending leaves kStatusHead as it is.
std::vector<std::string> With(std::vector<std::string> names, std::vector<std::string> more)
{
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

struct StatusCase {
    const char* name;
    const char* query;
    // Compared with order and number, so an unexpected extra member fails the case too.
    std::vector<std::string> members;
};

// Checks first which members each parameter adds, then the types and values inside a status
// without listings. The single-parameter cases pass enumt=0, as the thread counts would otherwise
// appear in each of them.
TEST(CtrlRequests, StatusObjectAndItsQueueListing)
{
    const StatusCase cases[] = {
        {"no parameters: thread counts, as a missing enumt counts as set", "q=status",
         With(kStatusHead, {"qthreads"})},
        {"enumt=0 ends after dbcon", "q=status&enumt=0", kStatusHead},
        {"enuma alone gives no listing", "q=status&enumt=0&enuma=1", kStatusHead},
        {"qlen", "q=status&enumt=0&qlen=1", With(kStatusHead, {"queues"})},
        {"enumq", "q=status&enumt=0&enumq=1", With(kStatusHead, {"enumeratedQueues"})},
        {"everything", "q=status&qlen=1&enumt=1&enumq=1&enuma=1",
         With(kStatusHead, {"qthreads", "queues", "enumeratedQueues", "enumeratedActiveRequests"})},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = Ctrl(std::string("/Zembrel/ctrl?") + c.query);
        ASSERT_EQ(StatusOf(got), 200) << got;
        std::string body = BodyOf(got);
        // A search from the end limited to position 0 is a test for how the text begins.
        EXPECT_EQ(body.rfind("{\n \"version\": ", 0), 0u) << body;
        EXPECT_NE(body.find("\n}\n"), std::string::npos) << body;
        EXPECT_EQ(StatusMembers(body), c.members) << body;
    }

    ZmJsonDict* status = nullptr;
    StatusMembers(BodyOf(Ctrl("/Zembrel/ctrl?q=status&enumt=0")), &status);
    ASSERT_NE(status, nullptr);
    // Frees the parsed object on each way out, including a failed ASSERT below. The members
    // fetched from it are not freed separately.
    std::unique_ptr<ZmJsonDict> owned(status);
    auto* version = dynamic_cast<ZmJsonString*>(status->GetThing("version"));
    // The cast gives null for a member of another type, so this check covers the type before the
    // pointer is used.
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->m_text, g_zmVersion);
    auto* now = dynamic_cast<ZmJsonList*>(status->GetThing("now"));
    ASSERT_NE(now, nullptr);
    // The time comes as a pair, epoch seconds and then a text. The size is checked before the two
    // elements are indexed.
    ASSERT_EQ(now->m_list.size(), 2u);
    auto* seconds = dynamic_cast<ZmJsonNumber*>(now->m_list[0]);
    ASSERT_NE(seconds, nullptr);
    // The reply was made a moment before this clock reading, so a difference of up to five seconds
    // passes.
    EXPECT_NEAR(seconds->m_value, double(time(nullptr)), 5.0);
    EXPECT_NE(dynamic_cast<ZmJsonString*>(now->m_list[1]), nullptr);
    auto* archiving = dynamic_cast<ZmJsonNumber*>(status->GetThing("DBArchiving"));
    ASSERT_NE(archiving, nullptr);
    // The flag is written as the number 1 or 0, not as true or false.
    EXPECT_EQ(archiving->m_value, ZmDatabase::s_dbArchiving.load() ? 1.0 : 0.0);
    auto* lastConfig = dynamic_cast<ZmJsonList*>(status->GetThing("lastconfig"));
    ASSERT_NE(lastConfig, nullptr);
    EXPECT_EQ(lastConfig->m_list.size(), 2u);
}

std::string SchedMode()
{
    std::string body = BodyOf(Ctrl("/Zembrel/ctrl?q=status&enumt=0"));
    size_t at = body.find("\"schedmode\": \"");
    if (at == std::string::npos) return "(none)";
    // Steps over the 14 characters of the search text, up to the first one of the value.
    at += 14;
    return body.substr(at, body.find('"', at) - at);
}

TEST(CtrlRequests, DispatchPauseShowsInStatus)
{
    // Saved rather than spelled out, so the test does not depend on the mode the shared engine
    // happens to have.
    const std::string running = SchedMode();
    EXPECT_NE(running, "FULL_PAUSE");

    // A number above 1 counts as a pause as well; the reply is the one for a plain pause.
    std::string got = Ctrl("/Zembrel/ctrl?q=dispatchctrl&pause=3", &g_wrangler);
    EXPECT_EQ(BodyOf(got), "{\n\"rc\": 0, \"msg\": \"PAUSE master dispatching\"\n}\r\n");
    EXPECT_EQ(SchedMode(), "FULL_PAUSE");
    // The engine remembers who paused it, as name@address.
    EXPECT_EQ(BareEngine::Shared().engine()->GetDispatchPauseText(), "wren@127.0.0.1");

    // A refused resume changes nothing.
    EXPECT_EQ(StatusOf(Ctrl("/Zembrel/ctrl?q=dispatchctrl&pause=0", &g_login)), 403);
    EXPECT_EQ(SchedMode(), "FULL_PAUSE");

    // Pausing one tier does not show as a full pause.
    Ctrl("/Zembrel/ctrl?q=dispatchctrl&pause=0", &g_admin);
    // Compared with the saved text: lifting the pause brings back the former mode.
    EXPECT_EQ(SchedMode(), running);
    EXPECT_FALSE(BareEngine::Shared().engine()->IsDispatchPaused());
    Ctrl("/Zembrel/ctrl?q=dispatchctrl&pause=1&tier=default", &g_admin);
    EXPECT_EQ(SchedMode(), running);
}

struct LogLevelCase {
    const char* name;
    const char* query;
    std::string msg;
    // The expected value after the request. It is 0 in the cases that ask for no HTTP logging, so
    // a loglevel request for something else also switches HTTP debugging off.
    unsigned httpDebug;
    int engineLevel;  // -1: unchanged
    int dbLevel;      // -1: unchanged
};

// One request can touch three settings, so each case checks all three, including those that must
// stay.
TEST(CtrlRequests, LogLevels)
{
    // Both levels are global to the process and are put back at the end, so later tests log as
    // before.
    const int engineBefore = zmLogGetLogLevel();
    const int dbBefore = ZmDatabase::s_dbLogLvl.load();
    // HTTP requests are answered in a uniform spelling, so HTTPLOG gives httpdebug=1, while other
    // levels are repeated as typed. With addr the peer's address in network order is stored in the
    // same setting as the number.
    const LogLevelCase cases[] = {
        {"http debug number", "v=httpdebug:3", "OK loglevel: httpdebug=3", 3, -1, -1},
        {"http log", "v=HTTPLOG", "OK loglevel: httpdebug=1", 1, -1, -1},
        {"http debug", "v=httpDebug", "OK loglevel: httpdebug=1", 1, -1, -1},
        {"http debug for one peer", "v=httpdebug:1&addr=10.1.2.3",
         "OK loglevel: httpdebug=10.1.2.3", htonl(0x0a010203), -1, -1},
        {"http debug: without a number is no level", "v=httpdebug:", "OK loglevel: unchanged", 0,
         -1, -1},
        {"an engine level", "v=Debug", "OK loglevel: Debug", 0, kZmLogDebug, -1},
        {"not a level", "v=loud", "OK loglevel: unchanged", 0, -1, -1},
        {"a database level", "dbq=DEBUG", "OK dbq loglevel: DEBUG", 0, -1, kZmLogDebug},
        {"not a database level", "dbq=loud", "OK dbq loglevel: unchanged", 0, -1, -1},
        {"v wins over dbq", "v=severe&dbq=trace", "OK loglevel: severe", 0, kZmLogSevere, -1},
    };
    for (const LogLevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        zmLogSetLogLevel(kZmLogNotice);
        ZmDatabase::s_dbLogLvl = kZmLogTrace;
        // No case expects 77, so a 0 afterwards shows that the request itself cleared the value.
        BareEngine::Shared().options()->httpDebug = 77;
        std::string got = Ctrl(std::string("/Zembrel/ctrl?q=loglevel&") + c.query, &g_admin);
        EXPECT_EQ(BodyOf(got), "{\n\"rc\": 0, \"msg\": \"" + c.msg + "\"\n}\r\n");
        EXPECT_EQ(BareEngine::Shared().engine()->GetHttpDebug(), c.httpDebug);
        // A negative entry means that the preset from the top of the loop must still be there.
        EXPECT_EQ(zmLogGetLogLevel(), c.engineLevel < 0 ? int(kZmLogNotice) : c.engineLevel);
        EXPECT_EQ(ZmDatabase::s_dbLogLvl.load(), c.dbLevel < 0 ? int(kZmLogTrace) : c.dbLevel);
    }
    zmLogSetLogLevel(ZmLogLevel(engineBefore));
    ZmDatabase::s_dbLogLvl = dbBefore;
    BareEngine::Shared().options()->httpDebug = 0;
}

TEST(CtrlRequests, WholeRequestTracerWaitsInTheSlotAndAYoungerOneDisplacesIt)
{
    // The steps of Ctrl are written out because the test needs the socket pair and the request
    // pointer after the handler has returned.
    RequestOnPair first("GET /Zembrel/ctrl?q=tracer&t=all HTTP/1.1\r\n\r\n", BareEngine::Shared().engine());
    ASSERT_TRUE(first.request->ParseRequest());
    first.request->user = &g_admin;
    VrdRequest* firstRequest = first.request;
    first.request = nullptr;  // owned by the slot from now on
    BareEngine::Shared().engine()->handleCtrlRequest(firstRequest);
    // Reading the request after the call is allowed because the slot keeps it alive while it
    // waits.
    EXPECT_EQ(firstRequest->type, VrdRequest::VrdReqTraceHttp);

    RequestOnPair second("GET /Zembrel/ctrl?q=tracer&t=all HTTP/1.1\r\n\r\n", BareEngine::Shared().engine());
    ASSERT_TRUE(second.request->ParseRequest());
    second.request->user = &g_admin;
    VrdRequest* secondRequest = second.request;
    second.request = nullptr;
    // Puts the second request into the slot, which answers and deletes the first. firstRequest
    // must not be used from here on.
    BareEngine::Shared().engine()->handleCtrlRequest(secondRequest);

    // The first tracer has its answer and is gone; the second waits.
    std::string got = first.Received();
    // The displaced tracer gets status 200, so its client must look at rc, here 1, to see that it
    // was replaced.
    EXPECT_EQ(StatusOf(got), 200) << got;
    EXPECT_EQ(BodyOf(got), "{ \"rc\": 1, \"msg\": \"tracer replaced by a newer one\" }\n\r\n");
    // Passing null empties the slot and hands back the request that was in it. The ownership
    // returns with it, hence the delete below.
    EXPECT_EQ(BareEngine::Shared().engine()->SetTracedConnection(nullptr), secondRequest);
    delete secondRequest;
}

TEST(CtrlRequests, ShutdownByAnAdministratorSetsTheExitReason)
{
    // A reason left over from another test would make the checks below pass without any request.
    ASSERT_EQ(g_exitReason.load(), nullptr);
    std::string got = Ctrl("/Zembrel/ctrl?q=shutdown", &g_admin);
    EXPECT_EQ(StatusOf(got), 200) << got;
    EXPECT_EQ(BodyOf(got), "{\"rc\": 0, \"msg\": \"shutdown started\"}\r\n");
    // Must stop the test on null, since the text is compared next.
    ASSERT_NE(g_exitReason.load(), nullptr);
    EXPECT_STREQ(g_exitReason.load(), "zembrel-engine received shutdown request");
    // Set back because the reason is global and AccessTable expects it to be null, whichever test
    // runs first.
    g_exitReason = nullptr;
}

// ---- the running engine ----

std::string Curl(const std::string& url)
{
    // The single quotes keep the shell from acting on ? and & in the address, so the address
    // itself must hold no single quote. The time limit keeps a silent engine from hanging the
    // test.
    std::string command = "curl -s --max-time 20 '" + url + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

std::string ReadFile(const std::string& path)
{
    return zmtest::ScratchDir::read(path);
}

// An administrator's test session, made at start-up for 127.0.0.1 (the id's second field).
constexpr char kAdminSessionId[] = "5f00-100007f-1";
// Must carry the same id as kAdminSessionId. It starts with &, so it can be added just to a target
// that already has a query.
constexpr char kAdminAuth[] = "&zsid=5f00-100007f-1";

// Follows one engine process from start to exit: status, reload after an edited setting, the blade
// configuration, refusals to guests, and last the shutdown, after which nothing more can be asked.
TEST(CtrlRequestsEngine, StatusReloadRefusalsAndShutdownOverHttp)
{
    zmtest::EngineProcess engine;
    engine.SetSettings("  \"JobSchedulingMode\": \"P+FIFO\",");
    // Written before the start so that crews are loaded from the beginning. With crews known, a
    // guest on the engine's own host may no longer reconfigure.
    FILE* crews = fopen((engine.siteDir() + "/crews.config").c_str(), "w");
    ASSERT_NE(crews, nullptr);
    fputs("{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n",
          crews);
    // Closing writes out the buffered text, so the engine finds the complete file.
    fclose(crews);
    ASSERT_TRUE(engine.Start({std::string("--testsession=ada@") + kAdminSessionId}))
        << engine.Log();

    std::string body;
    ASSERT_EQ(engine.Get("/Zembrel/ctrl?q=status", &body), 200) << body;
    std::vector<std::string> members = StatusMembers(body);
    // The next line steps eight names into the list, so a shorter one must stop the test here.
    ASSERT_GE(members.size(), kStatusHead.size()) << body;
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 8), kStatusHead);
    EXPECT_NE(body.find("\"qthreads\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"configs\": 1"), std::string::npos) << body;
    EXPECT_NE(body.find("\"schedmode\": \"P+FIFO"), std::string::npos) << body;
    // A zero would mean no database connection. That the member is there at all is already shown
    // by the comparison with kStatusHead.
    EXPECT_EQ(body.find("\"dbcon\": 0"), std::string::npos) << body;

    // The check with curl is skipped where the program is not installed at this path.
    if (access("/usr/bin/curl", X_OK) == 0) {
        std::string curled =
            Curl("http://127.0.0.1:" + std::to_string(engine.port()) + "/Zembrel/ctrl?q=status");
        // The times differ between two requests, so the number of members is compared and not the
        // text.
        EXPECT_EQ(StatusMembers(curled).size(), members.size()) << curled;
    }

    // A changed setting, reloaded by an administrator, shows in the status.
    const std::string site = engine.siteDir() + "/zembrel.config";
    std::string text = ReadFile(site);
    size_t at = text.find("P+FIFO");
    ASSERT_NE(at, std::string::npos) << text;
    // Replaces the six characters of P+FIFO at their first place in the file.
    text.replace(at, 6, "P+RR");
    FILE* out = fopen(site.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(text.c_str(), out);
    // The file must be complete on disk before the reload below reads it.
    fclose(out);
    EXPECT_EQ(engine.Get(std::string("/Zembrel/ctrl?q=reconfigure&file=zembrel.config") + kAdminAuth,
                         &body), 200) << body;
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"OK reloaded\"}\n\r\n");
    ASSERT_EQ(engine.Get("/Zembrel/ctrl?q=status&enumt=0", &body), 200);
    // The settings file was the one named in the reload, yet the queue's mode has changed too, so
    // reloading it also applies the new mode to the tiers.
    EXPECT_NE(body.find("\"schedmode\": \"P+RR (Priority + Round Robin)\""), std::string::npos)
        << body;

    // The blades' configuration, with the caller's address and the load stamp.
    std::string reply = engine.Exchange("GET /config/blade.config HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_EQ(zmtest::HeaderValue(reply, "X-Zembrel-STUN"), "127.0.0.1      ") << reply;
    EXPECT_NE(zmtest::HeaderValue(reply, "X-Zembrel-Lmt"), "(absent)") << reply;
    // The file is sent unchanged; the caller's address and the stamp travel in the headers.
    EXPECT_EQ(BodyOf(reply), ReadFile(engine.installDir() + "/config/blade.config"));

    // Every file at once: settings, crews, limits and blade profiles.
    EXPECT_EQ(engine.Get(std::string("/Zembrel/ctrl?q=reconfigure") + kAdminAuth, &body), 200)
        << body << engine.Log();
    EXPECT_EQ(body, "{\"rc\": 0, \"msg\": \"OK reloaded\"}\n\r\n");
    // The same full reload is reachable through the config target, with ALL as the file name.
    EXPECT_EQ(engine.Get(std::string("/Zembrel/config?q=reconfigure&file=ALL") + kAdminAuth, &body),
              200) << body;

    struct Refusal {
        const char* target;
        int status;
    };
    // All of these come from a guest on the engine's own host. The last four spell db.config in
    // different ways: %2e decodes to a dot and x/.. cancels out, so the name has to be judged
    // after decoding and resolving the path.
    const Refusal refusals[] = {
        {"/Zembrel/ctrl?q=reconfigure", 403},  // a guest, once crews are loaded
        {"/Zembrel/ctrl?q=shutdown", 403},      {"/Zembrel/ctrl?q=drain_exit", 403},
        {"/Zembrel/ctrl?q=dbreconnect", 403},   {"/Zembrel/ctrl?q=loglevel&v=trace", 403},
        {"/Zembrel/ctrl?q=tracer&t=all", 403},  {"/Zembrel/ctrl?q=dispatchctrl&pause=1", 403},
        {"/Zembrel/ctrl?q=Status", 501},        {"/Zembrel/ctrl", 400},
        {"/config/db.config", 403},             {"/config/%2e/db.config", 403},
        {"/config/x/../db.config", 403},        {"/Zembrel/config?file=./db.config", 403},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(engine.Get(r.target, &body), r.status) << r.target << ": " << body;
    }
    // The list held a shutdown and a drain_exit, so a process still running shows that neither
    // took effect.
    EXPECT_TRUE(engine.Running());

    EXPECT_EQ(engine.Get(std::string("/Zembrel/ctrl?q=shutdown") + kAdminAuth, &body), 200)
        << body;
    // Waits for the process to end within the limit of 90 and expects exit code 0, so a crash
    // during the shutdown would fail here.
    EXPECT_EQ(engine.WaitForExit(90), 0) << engine.Log();
}

}  // namespace
