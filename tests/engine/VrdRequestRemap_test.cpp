// The URL remap before routing: API prefix, dashboard redirect, configuration fetches, the
// site URL map and the dashboard directory; the handler prefix test; the directory redirect.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VrdRequest_testutil.h"
#include "engine/VrdOptions.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmSocket.h"
#include "support/ScratchDir.h"

using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// Sends parsed requests through the URL remap and checks the resulting path, request type,
// remapped flag, file parameter and any redirect written to the peer. The fixture sets up options
// with a dashboard directory and a URL map, both under a scratch directory. Full requests go
// through a connected pair and must be parsed before they are remapped, while the path-only cases
// call ApplyUrlRemap directly with no request. The later tests cover the handler prefix match and
// the directory redirect without using the fixture.
class Remap : public ::testing::Test {
protected:
    void SetUp() override
    {
        char arg0[] = "zembrel-engine";
        char* argv[] = {arg0, nullptr};
        options = std::make_unique<VrdOptions>(1, argv);
        // Both directories end in a slash. This matters to the expected paths, because what is
        // left of a URL after its prefix is removed is appended as it stands.
        webDir = dir.path() + "/web/";
        docsDir = dir.path() + "/docs/";
        options->webDir = webDir;
        auto* map = new ZmJsonList;
        // The map is a flat list of alternating prefixes and targets. The third item has no
        // target, which checks that the lookup doesn't run past the end of the list.
        for (const char* text : {"/docs/", docsDir.c_str(), "/unpaired"})
            map->m_list.push_back(new ZmJsonString(text));
        // The options own the list from here on; a later reset frees it.
        options->urlMap.reset(map);
    }

    zmtest::ScratchDir dir{"zmremap"};
    std::unique_ptr<VrdOptions> options;
    std::string webDir;
    std::string docsDir;
};

struct RemapCase {
    const char* name;
    const char* target;        // the request target of the GET line
    // True means a reply has already been sent and routing must stop; false means the request goes
    // on with the path it now has.
    bool answered;             // RemapRequest's result
    std::string path;          // the path afterwards; "@web/" and "@docs/" stand for the dirs
    VrdRequest::VrdRequestType type;
    // Set when the URL map supplied the path and that path stays inside the mapped target; joining
    // the dashboard directory doesn't set it.
    bool remapped;
    const char* file;          // the "file" parameter, or null when absent
    const char* location;      // the redirect's Location, or null
};

TEST_F(Remap, RequestTable)
{
    // Prefixes are case-sensitive: "/Zembrel" is the API and "/zembrel" the dashboard. For
    // "/zembrel/app.js" the prefix is cut and "/app.js" is appended to a directory that already
    // ends in a slash, hence the double slash. "/docs/a.html" loses "/docs/" and gains the docs
    // directory. A mapped path with ".." is still joined, but the flag depends on where it ends
    // up: "x/../a.html" stays inside and gets it, "../../etc/passwd" does not.
    const RemapCase cases[] = {
        {"API ipreflect becomes an address reflection", "/Zembrel/ipreflect", false,
         "/ipreflect", VrdRequest::VrdReqIpReflect, false, nullptr, nullptr},
        {"API ipreflect with more characters stays ordinary", "/Zembrel/ipreflectx", false,
         "/ipreflectx", VrdRequest::VrdReqHttp, false, nullptr, nullptr},
        {"API path loses its prefix", "/Zembrel/task?q=status", false, "/task",
         VrdRequest::VrdReqHttp, false, nullptr, nullptr},
        {"exactly /zembrel is redirected", "/zembrel", true, "/zembrel", VrdRequest::VrdReqHttp,
         false, nullptr, "http://farm:8080/zembrel/"},
        {"the redirect puts the slash before the query", "/zembrel?a=1&b=?", true, "/zembrel",
         VrdRequest::VrdReqHttp, false, nullptr, "http://farm:8080/zembrel/?a=1&b=?"},
        {"/zembrel/ is the dashboard directory", "/zembrel/", false, "@web//",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"/zembrel/ file is under the dashboard directory", "/zembrel/app.js", false,
         "@web//app.js", VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"/zembrel and a letter is a dashboard file", "/zembrelx", false, "@web/zembrelx",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"configuration fetch keeps its path and names the file", "/config/blade.config", false,
         "/config/blade.config", VrdRequest::VrdReqHttp, false, "blade.config", nullptr},
        {"configuration file parameter is replaced", "/config/db.config?file=x", false,
         "/config/db.config", VrdRequest::VrdReqHttp, false, "db.config", nullptr},
        {"/config alone is a dashboard file", "/config", false, "@web/config",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"URL map prefix is replaced by its target", "/docs/a.html", false, "@docs/a.html",
         VrdRequest::VrdReqWebFile, true, nullptr, nullptr},
        {"URL map prefix must match whole", "/docsx", false, "@web/docsx",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"URL map path climbing out of its target is not vouched for",
         "/docs/../../etc/passwd", false, "@docs/../../etc/passwd", VrdRequest::VrdReqWebFile,
         false, nullptr, nullptr},
        {"URL map path staying inside its target is flagged", "/docs/x/../a.html", false,
         "@docs/x/../a.html", VrdRequest::VrdReqWebFile, true, nullptr, nullptr},
        {"an unpaired last map item matches nothing", "/unpaired", false, "@web/unpaired",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
        {"other paths join the dashboard directory", "/index.html", false, "@web/index.html",
         VrdRequest::VrdReqWebFile, false, nullptr, nullptr},
    };
    for (const RemapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The Host value, port included, reappears in the Location of the redirect cases.
        RequestOnPair pair(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: farm:8080\r\n\r\n");
        VrdRequest* request = pair.request;
        // Parsing fills the path and parameters that the remap rewrites, so it has to come first.
        ASSERT_TRUE(request->ParseRequest());
        EXPECT_EQ(c.answered, request->RemapRequest(options.get()));

        std::string want = c.path;
        // The markers are expanded here because the scratch directory's path isn't known when the
        // table is written.
        if (want.rfind("@web/", 0) == 0) want.replace(0, 5, webDir);
        if (want.rfind("@docs/", 0) == 0) want.replace(0, 6, docsDir);
        ASSERT_NE(nullptr, request->path);
        EXPECT_EQ(want, *request->path);
        // The path is also held as parameter "0", and the remap must keep both copies equal.
        EXPECT_EQ(want, request->requestMap["0"]);
        EXPECT_EQ(c.type, request->type);
        EXPECT_EQ(c.remapped, (request->flags & kVrdReqRemapped) != 0);
        // For "/config/db.config?file=x" the name from the path wins, so the parameter reads
        // "db.config" and not "x".
        auto file = request->requestMap.find("file");
        if (c.file == nullptr) EXPECT_EQ(request->requestMap.end(), file);
        else if (file != request->requestMap.end()) EXPECT_EQ(c.file, file->second);
        else ADD_FAILURE() << "no file parameter";

        // A request that wasn't answered must have written nothing to the peer, since a handler
        // still has to send its reply.
        std::string got = pair.Received();
        if (c.location == nullptr) {
            EXPECT_EQ("", got);
        } else {
            EXPECT_EQ(0u, got.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0)) << got;
            EXPECT_EQ(c.location, HeaderValue(got, "Location"));
            EXPECT_EQ("request redirected. missing trailing slash?\r\n", BodyOf(got));
        }
    }
}

TEST_F(Remap, RequestWithoutPathIsLeftAlone)
{
    // A request of this kind has no path, so the remap must return without reading one and leave
    // the type as it was.
    VrdRequest request(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
    EXPECT_FALSE(request.RemapRequest(options.get()));
    EXPECT_EQ(VrdRequest::VrdReqIpc, request.type);
}

struct JoinCase {
    const char* name;
    const char* webDir;
    const char* path;
    const char* result;
};

// Without a request (the command-log base remap) only the path changes.
TEST_F(Remap, PathAloneJoinsWithOneSlash)
{
    // The join adds a slash when neither side has one and drops one when both do. A path already
    // under the directory is left alone, so remapping it twice doesn't nest it. The dashboard
    // prefix case skips this tidying: "/w/" and "/cmd-logs/j1.log" meet in a double slash.
    const JoinCase cases[] = {
        {"directory with slash, path with slash", "/w/", "/a", "/w/a"},
        {"directory without slash, path with slash", "/w", "/a", "/w/a"},
        {"directory with slash, path without slash", "/w/", "a", "/w/a"},
        {"neither has a slash", "/w", "a", "/w/a"},
        {"a path already in the directory stays", "/w/", "/w/x.log", "/w/x.log"},
        {"the dashboard prefix is replaced", "/w/", "/zembrel/cmd-logs/j1.log",
         "/w//cmd-logs/j1.log"},
    };
    // Without the URL map, just the dashboard rules are left to act on these paths.
    options->urlMap.reset();
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        options->webDir = c.webDir;
        std::string path = c.path;
        EXPECT_FALSE(VrdRequest::ApplyUrlRemap(path, options.get(), nullptr));
        EXPECT_EQ(c.result, path);
    }
    std::string exact = "/zembrel";
    // The bare prefix still reports true with no request to redirect, so callers passing null can
    // get true although nothing was sent.
    EXPECT_TRUE(VrdRequest::ApplyUrlRemap(exact, options.get(), nullptr));
}

struct MatchCase {
    const char* name;
    const char* path;
    const char* prefix;
    bool matches;
};

// A prefix matches when the path ends there or continues with something other than a letter or
// digit. "/db&q=1" therefore belongs to "/db", while "/db2" is a different name. The comparison
// starts at the first character, which keeps "/jspool" away from "/spool".
TEST(VrdRequestMatchesHandler, PrefixTable)
{
    const MatchCase cases[] = {
        {"exact prefix", "/db", "/db", true},
        {"prefix and a slash", "/db/x", "/db", true},
        {"prefix and punctuation", "/db&q=1", "/db", true},
        {"prefix and a letter", "/dbx", "/db", false},
        {"prefix and a digit", "/db2", "/db", false},
        {"spool continued by a letter", "/spoolx", "/spool", false},
        {"jspool is not spool", "/jspool", "/spool", false},
        {"shorter than the prefix", "/d", "/db", false},
        {"upper case differs", "/DB", "/db", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest request(c.path, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, request.path);
        EXPECT_EQ(c.matches, request.MatchesHandler(c.prefix));
    }
    // A request with no path matches no handler, and asking must not dereference the null path.
    VrdRequest noPath(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
    EXPECT_FALSE(noPath.MatchesHandler("/db"));
}

TEST(VrdRequestRedirect, WithoutHostHeaderUsesTheHostName)
{
    // HTTP/1.0 allows a request without a Host header, so the redirect has to find a name
    // elsewhere.
    RequestOnPair pair("GET /zembrel/help HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(pair.request->ParseRequest());
    // Called directly, without the remap, so the redirect is built from the path as parsed:
    // "/zembrel/help" gains its final slash.
    pair.request->sendDirectoryRedirect();
    std::string host;
    ASSERT_EQ(0, zmGetHostName(host));
    // The fallback address is the machine's own name with no port.
    EXPECT_EQ("http://" + host + "/zembrel/help/", HeaderValue(pair.Received(), "Location"));
}

}  // namespace
