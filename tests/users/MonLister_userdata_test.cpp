// The monitor's per-user files, listings, command-log address and logout: the operations
// called directly on requests parsed as the intake parses them, and the dispatch rows that
// reach them through the monitor's queue.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdDataDirectory.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "users/MonLister.h"
#include "users/VrdUsers.h"
#include "users/ZmSearchFilter.h"

// Sets two members of the engine that the rig has to fill by hand. MonLister_test.cpp defines the
// same class, also outside the anonymous namespace, so if both tests are linked into one program
// the two definitions must stay identical.
class VrdEventMasterTestPeer {
public:
    // The general shipper is passed as a plain pointer and stays with the caller, so it has to
    // live as long as the engine may use it. The registry is moved in, which leaves the caller's
    // unique_ptr empty.
    static void Wire(VrdEventMaster* engine, VrdShipper* general, std::unique_ptr<VrdUsers> users)
    {
        engine->generalReply = general;
        engine->users = std::move(users);
    }
};

namespace {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order

// "code level | payload" of each prepared reply, then the cookie lines it carries.
class Arrivals : public zmtest::ArrivalLog {
public:
    // Takes ownership of the request and deletes it on both paths, so everything worth keeping is
    // copied into a string first. A marker request is logged as its bare path, since it carries no
    // reply worth formatting.
    void Add(VrdRequest* request)
    {
        if (request->path != nullptr && *request->path == "/marker") {
            delete request;
            Push("/marker");
            return;
        }
        std::string seen = std::to_string(request->number) + " " +
                           std::to_string(request->dispositionLevel) + " | " + request->payload;
        // The cookie part follows the payload with no space of its own: a logout body ending in a
        // newline gives "...}\n| Set-Cookie: ...", which is the form the expected rows spell out.
        if (!request->replyHeaderLines.empty()) seen += "| " + request->replyHeaderLines;
        delete request;
        Push(seen);
    }
};

// Stands in for the reply shipper: what it is handed is recorded and freed, and nothing is written
// to a socket. Tests therefore see the code, level and text exactly as the monitor prepared them.
class KeepingShipper : public VrdShipper {
public:
    KeepingShipper() : VrdShipper("generalReply", nullptr, 1, false, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { got.Add(request); }
    Arrivals got;
};

const char kCrews[] =
    R"({ "Crews": { "ValidLogins": ["ann", "pat", "zed"], "Administrators": ["ann"] } })";

// One data directory, one registry with a session each for ann (administrator), pat and zed.
class UserDataRig {
public:
    // All tests share this one instance, so files, directories and sessions made by one test are
    // still there for the next. A test should use names of its own or clean up what could disturb
    // another.
    static UserDataRig& Get()
    {
        static UserDataRig* rig = [] {
            auto* made = new UserDataRig;
            // The rig outlives the tests (its threads may still run); its directory does not.
            static const std::string path = made->dir.path();
            // atexit takes a plain function pointer, so the lambda cannot capture and reads the
            // static path instead. That string is built before the handler is registered, so it is
            // destroyed only after the handler has run.
            std::atexit([] {
                // With an error code, remove_all reports a failed removal here instead of throwing
                // a filesystem error, which would terminate the program during exit.
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            });
            return made;
        }();
        return *rig;
    }

    UserDataRig()
    {
        // The spool root and the registry below must name the same tree: the session directories
        // the registry makes under users/ are the ones the monitor's session data is later read
        // from and stored in.
        g_spoolRoot.Set(dir.path());
        // The shared area gets one preferences file and one filter. StoreAndRead relies on both:
        // the first is the default that own preferences are merged with, the second is found by a
        // user who has no such filter.
        dir.write("users/_shared_/preferences/zv.json", kVrdSharedPreferencesSeed);
        dir.write("users/_shared_/filters/Shared.joblist", "{\"shared\": 1}\n");
        auto registry = std::make_unique<VrdUsers>(dir.path() + "/users/");
        std::string error, message;
        std::unique_ptr<ZmJsonThing> parsed(ZmJsonParseBuf(
            kCrews, error, "crews.config", nullptr, nullptr, nullptr, kZmJsonConfigFile));
        EXPECT_TRUE(parsed != nullptr) << error;
        EXPECT_EQ(registry->RebuildCrewDefs(static_cast<ZmJsonDict*>(parsed.get()), message), 0)
            << message;
        // Kept before the move, because registry is empty once Wire has taken it and the loop
        // still needs the object.
        VrdUsers* users = registry.get();
        VrdEventMasterTestPeer::Wire(engine, &shipper, std::move(registry));
        for (const char* login : {"ann", "pat", "zed"}) {
            VrdRequest opener(-1, kLoopback, engine);
            const char* stored = users->NewLoginSession(login, nullptr, "127.0.0.1", &opener,
                                                        VrdUsers::CredentialLoginMode, nullptr);
            EXPECT_NE(stored, nullptr);
            // A failed login still adds an entry, an empty one, so the indexes 0, 1 and 2 keep
            // meaning ann, pat and zed.
            sessions.push_back(stored != nullptr ? stored : "");
        }
    }

    // "&zsid=" and the session of ann (0), pat (1) or zed (2).
    std::string Zsid(int who) const { return "&zsid=" + sessions[size_t(who)]; }

    // A client request "POST /monitor?<query>" with the body, parsed and bound to its
    // session as the intake does. Its client has gone: nothing is sent to it.
    std::unique_ptr<VrdRequest> Make(const std::string& query, const std::string& body = "")
    {
        // The request gets a real descriptor, as one from a client would have. Closing the other
        // end at once means no test has to read or drain it.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        close(fds[1]);
        auto request = std::make_unique<VrdRequest>(fds[0], kLoopback, engine);
        // Content-Length is computed from the body because IsComplete is expected to hold for this
        // text; a hand-written number would break as soon as a row changed its body.
        request->requestText = "POST /monitor?" + query + " HTTP/1.0\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
        // These calls do the work as well as check it, and their order matters: the text must be
        // parsed before a session can be looked up from its zsid.
        EXPECT_TRUE(request->IsComplete());
        EXPECT_TRUE(request->ParseRequest());
        EXPECT_TRUE(request->LocateCredentials());
        return request;
    }

    std::string Path(const std::string& relative) const { return dir.path() + "/" + relative; }

    zmtest::ScratchDir dir{"zmuserdata"};
    // Must stay declared before monitor, whose initializer reads it; members are initialized in
    // order of declaration, not in the order they are used.
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    KeepingShipper shipper;
    MonLister monitor{"monitor", engine, nullptr};
    std::vector<std::string> sessions;
};

// Builds the expected status body, for example RcMsg(0, "/d/F") gives {"rc": 0, "msg": "/d/F"} and
// a newline. The message is inserted without JSON escaping, so it suits only text free of quotes
// and backslashes.
std::string RcMsg(int rc, const std::string& msg)
{
    return "{\"rc\": " + std::to_string(rc) + ", \"msg\": \"" + msg + "\"}\n";
}

// The opening of a refusal, left unclosed: each row adds the query name and the closing quote and
// brace. Unlike RcMsg's result, the refusal ends without a newline. The rows that use it have zed
// reaching for pat's files.
const char kPatDenied[] = "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: ";

// Who may write whose files, and what each operation refuses.
TEST(MonListerUserData, PutAndDeleteRights)
{
    UserDataRig& rig = UserDataRig::Get();
    struct Case {
        const char* name;
        int who;            // whose session sends it
        const char* query;  // without the session
        int code;
        std::string out;
    };
    const std::string patPref = rig.Path("users/pat/preferences/p1.json");
    // The rows run in order and build on each other. Pat's put creates p1.json, zed's refused
    // delete leaves it, the administrator overwrites it, pat deletes it, and only then can a
    // second delete answer 404 with ENOENT.
    const Case cases[] = {
        {"own put", 1, "q=putpreference&user=pat&key=p1.json", 200, RcMsg(0, patPref)},
        {"other login's put", 2, "q=putpreference&user=pat&key=p1.json", 403,
         std::string(kPatDenied) + "putpreference\"}"},
        {"other login's del", 2, "q=delpreference&user=pat&key=p1.json", 403,
         std::string(kPatDenied) + "delpreference\"}"},
        {"administrator's put", 0, "q=putpreference&user=pat&key=p1.json", 200,
         RcMsg(0, patPref)},
        {"own del", 1, "q=delpreference&user=pat&key=p1.json", 200, RcMsg(0, patPref)},
        {"del of a missing file", 1, "q=delpreference&user=pat&key=p1.json", 404,
         "error 2, " + std::string(strerror(ENOENT)) + ", " + patPref},
        {"key ..", 1, "q=putpreference&user=pat&key=..", 400, "missing putsession parameters"},
        {"user with /", 1, "q=putfilter&user=pat/x&key=a", 400, "missing putsession parameters"},
        {"user ..", 0, "q=delfilter&user=..&key=a", 400, "missing delsession parameters"},
        {"empty key", 1, "q=delsession&user=pat&key=", 400, "missing delsession parameters"},
        {"no session for session data", -1, "q=putsession&user=pat&key=a", 400,
         "missing putsession parameters"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A negative who sends no zsid at all. Such a row is refused with 400 for a missing
        // parameter rather than 403, because session data cannot be placed without a session.
        const std::string query = std::string(k.query) + (k.who >= 0 ? rig.Zsid(k.who) : "");
        std::unique_ptr<VrdRequest> request = rig.Make(query, "{\"who\": " + std::to_string(k.who) + "}");
        std::string out;
        const std::string q = request->DictFind("q", "");
        int code;
        // The methods are called directly, so the test maps the query name to method and area
        // itself. "putfilter" becomes putSessionData with "filters"; "delsession" matches neither
        // named area and passes null, which means session data.
        if (q.compare(0, 3, "put") == 0)
            code = rig.monitor.putSessionData(request.get(), out,
                                              q == "putpreference" ? "preferences"
                                              : q == "putfilter"   ? "filters"
                                                                   : nullptr);
        else
            code = rig.monitor.delSessionData(request.get(), out,
                                              q == "delpreference" ? "preferences"
                                              : q == "delfilter"   ? "filters"
                                                                   : nullptr);
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(out, k.out);
    }
}

// What a put stores, and what a get then answers: the merge, the shared fallbacks, the
// wanting names and the level of a missing file.
TEST(MonListerUserData, StoreAndRead)
{
    UserDataRig& rig = UserDataRig::Get();
    const std::string pat = rig.Zsid(1);
    // Session data lies one level deeper than preferences and filters, in a directory named after
    // the session id, so two sessions of one login do not share it.
    const std::string sessionDir = "users/pat/sessions/" + rig.sessions[1] + "/";
    struct Case {
        const char* name;
        const char* area;  // "preferences", "filters" or null (session data)
        std::string query;
        const char* body;  // null: read only
        int code;
        std::string out;
        int level;  // of the reply, when code is 404
    };
    // Order matters for the zv.json rows: the first must read before pat has a file of that name.
    // In the merge the own text loses its opening brace and follows the shared members, so {"a":
    // 1} ends up as "a": 1} after the jobFilterName line. Objects come back ending in one newline,
    // whether or not the body had it; other text such as "plain" is unchanged.
    const Case cases[] = {
        {"no own preferences: the shared default", "preferences",
         "user=pat&key=zv.json" + pat, nullptr, 200, kVrdSharedPreferencesSeed, 0},
        {"own preferences merged after the default", "preferences",
         "user=pat&key=zv.json" + pat, "{\"a\": 1}", 200,
         "{\n\"jobFilterName\": \"My Jobs\",\n\"a\": 1}\n", 0},
        {"an empty own object leaves a comma", "preferences", "user=pat&key=zv.json" + pat,
         "{}", 200, "{\n\"jobFilterName\": \"My Jobs\",\n}\n", 0},
        {"an empty put reads as the shared text", "preferences",
         "user=pat&key=zv.json" + pat, "", 200, kVrdSharedPreferencesSeed, 0},
        {"no shared counterpart: own text unmerged", "preferences",
         "user=pat&key=other.json" + pat, "{\"b\": 2}\n", 200, "{\"b\": 2}\n", 0},
        {"a text not an object is kept as it is", "preferences",
         "user=pat&key=text" + pat, "plain", 200, "plain", 0},
        {"missing preferences without a shared one", "preferences",
         "user=pat&key=none.json" + pat, nullptr, 200, "{}", 0},
        {"a filter only shared", "filters", "user=pat&key=Shared.joblist" + pat, nullptr, 200,
         "{\"shared\": 1}\n", 0},
        {"own filter", "filters", "user=pat&key=Mine.joblist" + pat, "{\"mine\": 1}", 200,
         "{\"mine\": 1}\n", 0},
        {"session data stored", nullptr, "user=pat&key=grid" + pat, "{\"g\": 1}", 200,
         "{\"g\": 1}\n", 0},
        {"missing session data", nullptr, "user=pat&key=gone" + pat, nullptr, 404,
         "getsession, " + std::string(strerror(ENOENT)) + ", " + rig.Path(sessionDir + "gone"),
         kZmLogInfo},
        {"missing node data", nullptr, "user=pat&key=1234.nodes" + pat, nullptr, 404,
         "getsession, " + std::string(strerror(ENOENT)) + ", " +
             rig.Path(sessionDir + "1234.nodes"),
         kZmLogTrace},
        {"every name wanting", nullptr, "user=..&key=", nullptr, 400,
         "missing getsession parameter(s): user zsid key", 0},
        {"only the key wanting", "filters", "user=pat&key=a/b", nullptr, 400,
         "missing getsession parameter(s): key", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A null body means the row only reads. An empty string is different: it is stored, and
        // the get must then fall back to the shared text.
        if (k.body != nullptr) {
            std::string out;
            std::unique_ptr<VrdRequest> put = rig.Make("q=put&" + k.query, k.body);
            ASSERT_EQ(rig.monitor.putSessionData(put.get(), out, k.area), 200) << out;
        }
        std::unique_ptr<VrdRequest> get = rig.Make("q=get&" + k.query);
        std::string out;
        // Passed in by address and compared only when the code is 404; the 0 in the other rows is
        // a filler.
        ZmLogLevel level = ZmLogLevel(0);
        EXPECT_EQ(rig.monitor.getSessionData(get.get(), out, k.area, &level), k.code);
        EXPECT_EQ(out, k.out);
        if (k.code == 404) {
            EXPECT_EQ(int(level), k.level);
        }
    }
    // A put leaves no temporary file beside the stored one.
    struct stat st;
    // The temporary name is a dot, the key and ".part". If the monitor's naming changes, this must
    // follow, or the check passes without testing anything.
    EXPECT_NE(stat(rig.Path("users/pat/preferences/.zv.json.part").c_str(), &st), 0);
}

// A put that cannot be written keeps the old file and says why (a directory in the way of
// the temporary name fails even for root).
TEST(MonListerUserData, FailedPutKeepsTheOldFile)
{
    UserDataRig& rig = UserDataRig::Get();
    const std::string zed = rig.Zsid(2);
    std::string out;
    // The temporary request from Make lives until the end of the full expression, so the raw
    // pointer stays valid for the whole call.
    ASSERT_EQ(rig.monitor.putSessionData(rig.Make("q=putfilter&user=zed&key=F" + zed, "old").get(),
                                         out, "filters"),
              200);
    const std::string dir = rig.Path("users/zed/filters");
    // With a directory in that place, opening the name for writing fails with EISDIR. The reply
    // must carry that errno as rc and name the final file F, not the temporary one.
    ASSERT_EQ(mkdir((dir + "/.F.part").c_str(), 0700), 0);
    const int code = rig.monitor.putSessionData(
        rig.Make("q=putfilter&user=zed&key=F" + zed, "new").get(), out, "filters");
    EXPECT_EQ(code, 500);
    EXPECT_EQ(out, RcMsg(EISDIR, std::string(strerror(EISDIR)) + ", " + dir + "/F"));
    EXPECT_EQ(zmtest::ScratchDir::read(dir + "/F"), "old");
    // The rig is shared, so leaving the directory would make later puts of zed's filter F fail
    // too.
    rmdir((dir + "/.F.part").c_str());
}

// The command-log address: placeholders, the built-in template and what counts as a value.
TEST(MonListerUserData, TaskLogAddress)
{
    UserDataRig& rig = UserDataRig::Get();
    VrdOptions* options = zmtest::BareEngine::Shared().options();
    // The options belong to the engine shared between tests, so the template is put back at the
    // end. The loop uses EXPECT rather than ASSERT, since an early return would skip the restore.
    const std::string saved = options->cmdLogUrlTemplate;
    struct Case {
        const char* name;
        const char* pattern;
        const char* query;
        const char* address;  // as it appears in the JSON text
    };
    // Take the row with owner=a%22b%2Fc: it decodes to a"b/c, the slash is encoded again as %2F,
    // and the quote is left to be escaped for JSON. The ids 1x and -2 are not plain decimal
    // numbers, so %j and %t stay as written, just as they do for missing or empty values.
    const Case cases[] = {
        {"built-in template, no tid", "", "owner=alice&jid=12",
         "http://zembrel-engine:9180/zembrel/cmd-logs/alice/J12/T%t.log"},
        {"all three", "http://h/%u/%j/%t", "owner=bob&jid=7&tid=3", "http://h/bob/7/3"},
        {"%% and a stray %", "http://h/%%/%x/%", "owner=bob", "http://h/%/%x/%"},
        {"owner percent-encoded, ids decimal only", "http://h/%u/%j/%t",
         "owner=a%22b%2Fc&jid=1x&tid=-2", "http://h/a\\\"b%2Fc/%j/%t"},
        {"empty values keep their placeholders", "h/%u%j%t", "owner=&jid=&tid=", "h/%u%j%t"},
        {"quotes of the template escaped", "h/\"%j\"", "jid=5", "h/\\\"5\\\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        options->cmdLogUrlTemplate = k.pattern;
        std::string out;
        EXPECT_EQ(rig.monitor.redirectToTaskLogs(rig.Make(k.query).get(), out), kZmHttpJson);
        EXPECT_EQ(out, std::string("{\"LoggingRedirect\": [\"") + k.address + "\"]}\n");
    }
    options->cmdLogUrlTemplate = saved;
}

// Listings, the login checks and logout through the monitor's queue: code, level, body and
// the cookies of each prepared reply.
TEST(MonListerUserData, DispatchedQueries)
{
    UserDataRig& rig = UserDataRig::Get();
    const std::string filters = rig.Path("users/zed/filters");
    zmtest::ScratchDir::writeFile(filters + "/Late%20Jobs.joblist", "{}\n");
    // A directory under a filter's name can be found but not read, which gives EISDIR. A missing
    // filter would not reach the error path, since it is answered with 200 and an empty object.
    mkdir((filters + "/Dir").c_str(), 0700);
    std::string zedFilters;
    // The expected listings come from the same loader the monitor's answer is compared with, so
    // the rows check dispatch and the choice of user and type. They are taken after the files
    // above exist, and no row may change zed's filters.
    vrdLoadFilterNames("zed", nullptr, zedFilters);
    std::string zedJobFilters;
    vrdLoadFilterNames("zed", "joblist", zedJobFilters);
    // The date after it varies from run to run, so the expected text stops here; this is one
    // reason the rows compare only the start of a reply.
    const std::string expired = "expires=";
    struct Case {
        const char* name;
        std::string query;
        std::string shipped;  // the start of what the shipper got
    };
    const Case cases[] = {
        {"users for a guest", "q=users", "403 2 | {\"rc\": 403, \"msg\": \"Zembrel permission "
                                          "denied for: users\"}"},
        {"crews for a guest", "q=crewdetails",
         "403 2 | {\"rc\": 403, \"msg\": \"Zembrel permission denied for: crewdetails\"}"},
        {"crews for a login", "q=crewdetails" + rig.Zsid(1), "10201 2 | {\n \"Administrators\""},
        {"filters of the caller", "q=filters" + rig.Zsid(2), "200 2 | " + zedFilters},
        {"filters of a type", "q=filters&type=joblist&user=zed", "200 2 | " + zedJobFilters},
        {"filters of no one", "q=filters", "400 2 | user"},
        {"filters of ..", "q=filters&user=..", "400 2 | user"},
        {"job rules", "q=filterrules&type=joblist",
         std::string("200 2 | ") + ZmFilterGetRuleListJobs()},
        {"blade rules", "q=filterrules&type=bladelist",
         std::string("200 2 | ") + ZmFilterGetRuleListBlades()},
        {"other rules", "q=filterrules&type=x%22y", "200 2 | {\"x\\\"y\": []}\n"},
        {"rules of no type", "q=filterrules&type=", "400 2 | missing filter rule type"},
        {"a missing filter is the empty object", "q=getfilter&user=zed&key=nosuch" + rig.Zsid(2),
         "200 2 | {}"},
        {"an unreadable filter logs at the default level",
         "q=getfilter&user=zed&key=Dir" + rig.Zsid(2),
         "404 2 | getsession, " + std::string(strerror(EISDIR)) + ", " + filters + "/Dir"},
        {"getsession at its own level", "q=getsession&user=zed&key=nosuch" + rig.Zsid(2),
         "404 3 | getsession, "},
        {"logout of a guest", "q=logout", "200 2 | {\"rc\": 404, \"logout\": \"failed\"}\n"},
        {"logout by name only", "q=logout&user=pat",
         "200 2 | {\"rc\": 0, \"login\": \"logout\"}\n| Set-Cookie: ZembrelUser=pat; " + expired},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // release() gives the request away, and it is deleted in Arrivals::Add once the shipper
        // gets it. Keeping the unique_ptr would free it twice.
        rig.monitor.HandleRequest(rig.Make(k.query).release(), nullptr);
        const std::vector<std::string> shipped = rig.shipper.got.Take(rig.shipper);
        // Must be an ASSERT: with nothing shipped, the next line would index an empty vector.
        ASSERT_EQ(shipped.size(), 1u);
        EXPECT_EQ(shipped[0].compare(0, k.shipped.size(), k.shipped), 0) << shipped[0];
    }
    // Checks the listing's content, which the rows cannot: a stored name that is already
    // percent-encoded is shown as it stands on disk.
    EXPECT_NE(zedFilters.find("Late%20Jobs.joblist"), std::string::npos) << zedFilters;
}

// "users" lists every login directory and the shared area, names escaped.
TEST(MonListerUserData, ListUsers)
{
    UserDataRig& rig = UserDataRig::Get();
    // One name needs JSON escaping and the other starts with a dot and must be left out. Both
    // directories remain in the shared rig, so the test looks for single members instead of
    // comparing the whole listing.
    ASSERT_EQ(mkdir(rig.Path("users/o\"hara").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(rig.Path("users/.hidden").c_str(), 0700), 0);
    std::string out;
    ASSERT_EQ(rig.monitor.listUsers(rig.Make("q=users" + rig.Zsid(1)).get(), out), 200);
    for (const char* member : {"\"_shared_\": {}", "\"ann\": {}", "\"pat\": {}", "\"zed\": {}",
                               "\"o\\\"hara\": {}"}) {
        EXPECT_NE(out.find(member), std::string::npos) << member << " in " << out;
    }
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // The 11 is the length of {"users": { and must change with it.
    EXPECT_EQ(out.compare(0, 11, "{\"users\": {"), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "}}\n");
}

// Logout of a session: both cookies expired, the session forgotten and its directory gone.
TEST(MonListerUserData, LogoutEndsTheSession)
{
    UserDataRig& rig = UserDataRig::Get();
    VrdUsers* users = rig.engine->GetUsers();
    VrdRequest opener(-1, kLoopback, rig.engine);
    // Opens a session of its own, because logging out the rig's zed session would break every test
    // that uses Zsid(2).
    const char* stored = users->NewLoginSession("zed", nullptr, "127.0.0.1", &opener,
                                                VrdUsers::CredentialLoginMode, nullptr);
    ASSERT_NE(stored, nullptr);
    const std::string session = stored;
    const std::string dir = rig.Path("users/zed/sessions/" + session);
    struct stat st;
    // Proves the directory exists before the logout; otherwise the later check that it is gone
    // would mean nothing.
    ASSERT_EQ(stat(dir.c_str(), &st), 0);

    zmtest::LogCapture log(kZmLogNotice);
    // The user parameter deliberately disagrees with the session. The expired cookie and the log
    // line must name zed, showing that the session's login wins over the name in the query.
    std::unique_ptr<VrdRequest> request = rig.Make("q=logout&user=ann&zsid=" + session);
    std::string out;
    EXPECT_EQ(rig.monitor.logoutSession(request.get(), out), 200);
    EXPECT_EQ(out, "{\"rc\": 0, \"login\": \"logout\"}\n");
    const std::string& cookies = request->replyHeaderLines;
    EXPECT_NE(cookies.find("Set-Cookie: ZembrelUser=zed; expires="), std::string::npos)
        << cookies;
    EXPECT_NE(cookies.find("Set-Cookie: ZembrelSID=expired; expires="), std::string::npos)
        << cookies;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_NE(log.Text().find("logout request: zed@127.0.0.1 ["), std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find(session), std::string::npos) << "the id is a credential";

    // The id no longer names a session.
    std::unique_ptr<VrdRequest> later = rig.Make("q=users&zsid=" + session);
    // Make still expects LocateCredentials to succeed here: a forgotten id is no error at that
    // stage, it just leaves the request without a login.
    EXPECT_EQ(later->GetLogin(), nullptr);
}

}  // namespace
