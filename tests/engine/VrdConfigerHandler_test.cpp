// The configuration handler's requests: file fetches (and every spelling of "db.config"
// against its administrator check), blade packages and the dashboard-functions script, the
// cached "blade.config" reply with its headers, and reloads with their answers and access.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "VrdRequest_testutil.h"
#include "engine/VrdConfiger.h"
#include "engine/VrdRequest.h"
#include "support/ScratchDir.h"
#include "users/ZmUserInfo.h"

using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// Written out already swapped, so it holds on a little-endian machine, where it is stored as the
// bytes 7f 00 00 01; kFarAway goes through htonl instead.
constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order on the test host
const uint32_t kFarAway = htonl(0x0a000005);  // 10.0.0.5

ZmUserInfo g_guestRecord("visitor", 1);  // a record at guest level, like no record at all
// The second argument is the access level. In these tests 3 and 7 are refused db.config just like
// a guest, and 15 opens it. Requests point at these shared records without owning them.
ZmUserInfo g_login("lou", 3);
ZmUserInfo g_wrangler("wren", 7);
ZmUserInfo g_admin("ada", 15);

const char kDbConfig[] = "{ 'DBConnection': { 'dbname': 'zembrel' } }\n";
const char kBladeConfig[] = "{ 'ProfileDefs': [ { 'ProfileName': 'default' } ] }\n";

// The files are laid out so that the reply shows which lookup rule was used: both.txt differs
// between the directories, stock-only.txt and db.config exist in stock alone, and the blade
// package lies outside both, under install/lib. There is no crews.config in either directory, and
// the Reloads test depends on that.
struct Site {
    Site() : root("zmcfghandler")
    {
        stock = root.file("install/config");
        site = root.file("site");
        root.write("install/config/db.config", kDbConfig);
        root.write("install/config/limits.config", "{ 'Limits': {} }\n");
        root.write("install/config/stock-only.txt", "from stock\n");
        root.write("install/config/both.txt", "stock copy\n");
        root.write("site/both.txt", "site copy\n");
        root.write("site/sub/file.txt", "below\n");
        root.write("site/blade.config", kBladeConfig);
        // A second name for db.config, placed in the site directory but leading to the stock one.
        // A check on the requested name alone would miss it.
        symlink((stock + "/db.config").c_str(), (site + "/dblink").c_str());
        root.write("install/lib/python2.7/site-packages/zembrel/apps/blade/zembrel-blade-1.2.pyz",
                   "PK-package-1.2");
    }
    zmtest::ScratchDir root;
    std::string stock, site;
};

// Parses a request text as the router would (the "/config/NAME" form carries the name as
// "file"), hands it to the handler and returns what the client received.
std::string Ask(VrdConfiger& configer, const std::string& target, ZmUserInfo* user,
                uint32_t peer = kLoopback)
{
    // The peer address is part of the request because the handler uses it twice: for the
    // X-Zembrel-STUN header and to let a guest on the engine's own host reload.
    RequestOnPair pair("GET " + target + " HTTP/1.1\r\nHost: farm\r\n\r\n", nullptr, peer);
    EXPECT_TRUE(pair.request->ParseRequest()) << target;
    std::string path = *pair.request->path;
    VrdRequest::ApplyUrlRemap(path, nullptr, pair.request);
    // Set by hand in place of a session lookup; null stands for a guest.
    pair.request->user = user;
    // This call uses the request up. User and remapped parameters must be in place before it, and
    // nothing may be read from the request after it.
    configer.HandleRequest(pair.request, nullptr);
    pair.request = nullptr;  // answered and deleted by the handler
    return pair.Received();
}

int StatusOf(const std::string& reply)
{
    // Stays 0 when the reply is empty or does not start with an HTTP/1.1 status line, so a lost
    // reply fails the comparison with any real status. "HTTP/1.1 404 Not Found" gives 404.
    int status = 0;
    sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
    return status;
}

struct FetchCase {
    const char* name;
    const char* target;
    // Null for a guest, which must be treated like g_guestRecord.
    ZmUserInfo* user;
    int status;
    std::string body;  // empty: not compared
};

// What the client receives for a text the handler replies with: the reply layer ends every
// such body with CR LF (files are sent as they are).
std::string Sent(const std::string& text)
{
    return text + "\r\n";
}

// The refusal names db.config whatever spelling was asked for, even for dblink, so access is
// decided on the file that the path leads to. A path that leaves the directory gets 404 from the
// administrator as well.
TEST(VrdConfigerHandler, FetchesAndTheDatabaseSettingsUnderEverySpelling)
{
    Site s;
    // The site directory comes before the stock one. Both are plain strings, so a swap compiles
    // and shows up only in results such as the text of both.txt.
    VrdConfiger configer("configs", s.site, s.stock);
    const std::string outside = "{\"rc\": 101, \"msg\": \"file path not within config dir\"}\n";
    const std::string refused =
        "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: db.config\"}";
    // In "x/../db.config" no directory x exists, yet the answer is 403 and not 404.
    // "%2e%2e/site/both.txt" would lead back to an existing site file and is still refused,
    // because it climbs out on the way. "db.config%00.txt" would be cut to db.config by C string
    // functions. With revpin=1.2 the name zembrel-blade-9.9.pyz yields the 1.2 package, while 1.3
    // matches none. Bodies inside Sent went through the reply layer; the bare ones were sent as
    // files, as dblink shows next to db.config.
    const FetchCase cases[] = {
        {"db.config for a guest", "/config/db.config", nullptr, 403, Sent(refused)},
        {"dot component", "/config/./db.config", nullptr, 403, Sent(refused)},
        {"climb back in", "/config/x/../db.config", nullptr, 403, Sent(refused)},
        {"encoded dot", "/config/%2e/db.config", nullptr, 403, Sent(refused)},
        {"encoded dot as parameter", "/Zembrel/config?file=%2E/db.config", nullptr, 403,
         Sent(refused)},
        {"doubled slash", "/config/.//db.config", nullptr, 403, Sent(refused)},
        {"bare query item", "/Zembrel/config?db.config", nullptr, 403, Sent(refused)},
        {"another name of the same file", "/config/dblink", nullptr, 403, Sent(refused)},
        {"a login", "/config/db.config", &g_login, 403, Sent(refused)},
        {"a wrangler", "/config/./db.config", &g_wrangler, 403, Sent(refused)},
        {"a guest record", "/config/x/../db.config", &g_guestRecord, 403, Sent(refused)},
        {"an administrator", "/config/db.config", &g_admin, 200, Sent(kDbConfig)},
        {"an administrator, dotted", "/config/./db.config", &g_admin, 200, Sent(kDbConfig)},
        {"an administrator, through the link", "/config/dblink", &g_admin, 200, kDbConfig},
        {"climbing out", "/config/../db.config", &g_admin, 404, Sent(outside)},
        {"climbing out encoded", "/config/%2e%2e/site/both.txt", nullptr, 404, Sent(outside)},
        {"absolute", "/Zembrel/config?file=/etc/passwd", nullptr, 404, Sent(outside)},
        {"subdirectory", "/config/sub/file.txt", nullptr, 404, Sent(outside)},
        {"nul byte", "/Zembrel/config?file=db.config%00.txt", &g_login, 404, Sent(outside)},
        {"site copy first", "/config/both.txt", nullptr, 200, "site copy\n"},
        {"stock copy otherwise", "/config/stock-only.txt", nullptr, 200, "from stock\n"},
        {"known file, whole-file rule", "/config/limits.config", nullptr, 200,
         Sent("{ 'Limits': {} }\n")},
        {"only the first name of a fetch", "/Zembrel/config?q=get&file=limits.config,blade.config",
         nullptr, 200, Sent("{ 'Limits': {} }\n")},
        {"missing file", "/config/nothing.txt", nullptr, 404, ""},
        {"blade package by name", "/config/zembrel-blade-1.2.pyz", nullptr, 200, "PK-package-1.2"},
        {"blade package by revpin", "/Zembrel/config?file=zembrel-blade-9.9.pyz&revpin=1.2",
         nullptr, 200, "PK-package-1.2"},
        {"revpin without a package", "/Zembrel/config?file=zembrel-blade-9.9.pyz&revpin=1.3",
         nullptr, 404, ""},
        {"revpin with a path", "/Zembrel/config?file=zembrel-blade-9.9.pyz&revpin=../1.2",
         nullptr, 404, ""},
        {"dashboard functions placeholder", "/config/zmSiteDashboardFunctions.js", nullptr, 200,
         ""},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = Ask(configer, c.target, c.user);
        EXPECT_EQ(StatusOf(got), c.status) << got;
        // The missing-file cases and the dashboard placeholder are checked by status alone; the
        // placeholder's text is covered by the next test.
        if (!c.body.empty()) {
            EXPECT_EQ(BodyOf(got), c.body);
        }
    }
}

// One configer answers throughout while files appear between the requests, so the script has to be
// looked up again for each request, unlike the cached blade.config. The order is site, stock, then
// the built-in placeholder.
TEST(VrdConfigerHandler, SiteDashboardFunctionsPreferTheSiteScript)
{
    Site s;
    VrdConfiger configer("configs", s.site, s.stock);
    std::string placeholder = BodyOf(Ask(configer, "/config/zmSiteDashboardFunctions.js", nullptr));
    EXPECT_NE(placeholder.find("function zmSitePasswordHash"), std::string::npos) << placeholder;

    s.root.write("install/config/zmSiteDashboardFunctions.js", "// stock\n");
    EXPECT_EQ(BodyOf(Ask(configer, "/config/zmSiteDashboardFunctions.js", nullptr)), "// stock\n");
    s.root.write("site/zmSiteDashboardFunctions.js", "// site\n");
    // The extra "?v=2" must not become part of the file name.
    EXPECT_EQ(BodyOf(Ask(configer, "/config/zmSiteDashboardFunctions.js?v=2", nullptr)),
              "// site\n");
}

// Nothing is loaded beforehand, so the first request has to read the file and fill the cache
// itself.
TEST(VrdConfigerHandler, CachedBladeConfigReply)
{
    Site s;
    VrdConfiger configer("configs", s.site, s.stock);
    // The stamp is taken somewhere inside the request, so the clock is read on both sides and
    // every second between them is accepted.
    const long before = time(nullptr);
    std::string got = Ask(configer, "/config/blade.config", nullptr);
    const long after = time(nullptr);
    ASSERT_EQ(StatusOf(got), 200) << got;
    EXPECT_EQ(BodyOf(got), kBladeConfig);
    EXPECT_EQ(HeaderValue(got, "X-Zembrel-STUN"), "127.0.0.1      ");
    // The cached reply carries the file's exact bytes, without the CR LF that the reply layer adds
    // elsewhere.
    EXPECT_EQ(HeaderValue(got, "Content-Length"), std::to_string(strlen(kBladeConfig)));
    const std::string lmt = HeaderValue(got, "X-Zembrel-Lmt");
    bool stampMatches = false;
    for (long t = before; t <= after; ++t) {
        char hex[16];
        // The stamp is the low 24 bits of the time in hex without leading zeros: 0x65000010 gives
        // "10". That is at most six digits, so the buffer has room to spare.
        snprintf(hex, sizeof hex, "%lx", t & 0xffffff);
        stampMatches = stampMatches || lmt == hex;
    }
    EXPECT_TRUE(stampMatches) << lmt;

    // Another caller gets the same cached reply with its own address.
    got = Ask(configer, "/Zembrel/config?blade.config", nullptr, kFarAway);
    EXPECT_EQ(HeaderValue(got, "X-Zembrel-STUN"), "10.0.0.5       ");
    // The stamp belongs to the cached reply, not to the moment of the request.
    EXPECT_EQ(HeaderValue(got, "X-Zembrel-Lmt"), lmt);

    // A failed reload keeps serving the previous reply; a good one replaces it.
    s.root.write("site/blade.config", "{ broken");
    got = Ask(configer, "/Zembrel/config?q=reconfigure&file=blade.config", &g_admin);
    EXPECT_EQ(StatusOf(got), 500) << got;
    // rfind with position 0 is a prefix test; the parser's details after it are left open.
    EXPECT_EQ(BodyOf(got).rfind("{\"rc\": \"JSON parse error", 0), 0u) << got;
    // The file on disk is broken at this point, so this text can come only from the cache.
    EXPECT_EQ(BodyOf(Ask(configer, "/config/blade.config", nullptr)), kBladeConfig);

    s.root.write("site/blade.config", "{ 'ProfileDefs': [] }\n");
    got = Ask(configer, "/Zembrel/config?q=reconfigure&file=blade.config", &g_admin);
    EXPECT_EQ(BodyOf(got), Sent("{\"rc\": 0, \"msg\": \"OK reloaded\"}\n"));
    EXPECT_EQ(BodyOf(Ask(configer, "/config/blade.config", nullptr)), "{ 'ProfileDefs': [] }\n");
}

// With the site copy removed no blade.config is left, since Site never writes a stock one. The
// error names the stock path, the last place tried, and the status is 500, not the 404 of an
// ordinary missing file.
TEST(VrdConfigerHandler, BladeConfigMissingEverywhereIsAnError)
{
    Site s;
    unlink((s.site + "/blade.config").c_str());
    VrdConfiger configer("configs", s.site, s.stock);
    std::string got = Ask(configer, "/config/blade.config", nullptr);
    EXPECT_EQ(StatusOf(got), 500) << got;
    EXPECT_EQ(BodyOf(got),
              Sent("{\"rc\": \"" + s.stock + "/blade.config - No such file or directory\"}\n"));
}

struct ReloadCase {
    const char* name;
    const char* target;
    ZmUserInfo* user;
    // In network byte order. It decides the answer for a guest: accepted from loopback, denied
    // from elsewhere.
    uint32_t peer;
    int status;
    // Without the CR LF, which the loop adds through Sent.
    std::string body;
};

// "reload=1" and "q=reconfigure" are two ways to ask for the same thing. The cases share one
// configer, so what an earlier case loads is still there for the later ones.
TEST(VrdConfigerHandler, Reloads)
{
    Site s;
    VrdConfiger configer("configs", s.site, s.stock);
    const std::string denied = "{ \"rc\": 1, \"msg\": \"non-Administrator reconfigure denied\" }\n";
    const std::string ok = "{\"rc\": 0, \"msg\": \"OK reloaded\"}\n";
    // Unknown names are passed over as long as a known one follows: "bogus,blade.config" answers
    // 200, "bogus" alone 404. A loader that fails ends the request with its own message, so
    // "crews.config,blade.config" answers 500. The name %22x%22 is decoded to "x" with its quotes,
    // which must come back escaped to keep the reply valid JSON.
    const ReloadCase cases[] = {
        {"a guest on the engine's host before crews exist", "/Zembrel/config?q=reconfigure&file=blade.config",
         nullptr, kLoopback, 200, ok},
        {"a guest from elsewhere", "/Zembrel/config?q=reconfigure&file=blade.config", nullptr,
         kFarAway, 403, denied},
        {"a wrangler from elsewhere", "/Zembrel/config?reload=1&file=blade.config", &g_wrangler,
         kFarAway, 403, denied},
        {"an administrator from elsewhere", "/Zembrel/config?reload=1&file=blade.config", &g_admin,
         kFarAway, 200, ok},
        {"db.config is known but not reloaded", "/Zembrel/config?q=reconfigure&file=db.config",
         &g_admin, kLoopback, 200, ok},
        {"an unknown name", "/Zembrel/config?reload=1&file=bogus", &g_admin, kLoopback, 404,
         "{\"rc\": 1, \"msg\": \"file not found for reload: bogus\"}\n"},
        {"no name at all", "/Zembrel/config?q=reconfigure", &g_admin, kLoopback, 404,
         "{\"rc\": 1, \"msg\": \"file not found for reload: unknown_file\"}\n"},
        {"an unknown name is escaped", "/Zembrel/config?reload=1&file=%22x%22", &g_admin,
         kLoopback, 404, "{\"rc\": 1, \"msg\": \"file not found for reload: \\\"x\\\"\"}\n"},
        {"known names after an unknown one", "/Zembrel/config?q=reconfigure&file=bogus,blade.config",
         &g_admin, kLoopback, 200, ok},
        {"a failing loader stops the reload", "/Zembrel/config?q=reconfigure&file=crews.config,blade.config",
         &g_admin, kLoopback, 500,
         "{\"rc\": \"" + s.stock + "/crews.config - No such file or directory\"}\n"},
        {"settings need the engine", "/Zembrel/config?q=reconfigure&file=zembrel.config",
         &g_admin, kLoopback, 500,
         "{\"rc\": \"no engine to reload the settings into (reloading zembrel.config)\"}\n"},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = Ask(configer, c.target, c.user, c.peer);
        EXPECT_EQ(StatusOf(got), c.status) << got;
        EXPECT_EQ(BodyOf(got), Sent(c.body));
    }
    // The loopback guest is accepted while no crews exist. This confirms that the failed
    // crews.config case did not leave crews marked as loaded.
    EXPECT_FALSE(configer.CrewsLoaded());
}

// The time is 0 until a reload succeeds. The reply is not looked at, but a failed reload would
// leave the 0 and miss the lower bound.
TEST(VrdConfigerHandler, SuccessfulReloadStampsTheConfigurationTime)
{
    Site s;
    VrdConfiger configer("configs", s.site, s.stock);
    EXPECT_EQ(configer.LastConfigTime(), 0);
    const long before = time(nullptr);
    Ask(configer, "/Zembrel/config?q=reconfigure&file=blade.config", &g_admin);
    EXPECT_GE(configer.LastConfigTime(), before);
    EXPECT_LE(configer.LastConfigTime(), time(nullptr));
}

}  // namespace
