// The running engine seen from a client: one real zembrel-engine (with its own PostgreSQL)
// for the whole program, asked over HTTP on 127.0.0.1 for every route, the redirects, the
// dashboard files and the escape attempts. Signals, shutdown and start-up failures are
// covered by EngineRun_test.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/EngineProcess.h"

namespace {

using zmtest::EngineProcess;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The reply split into status, header block and body.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool Has(const std::string& header) const { return head.find(header) != std::string::npos; }
};

class EngineEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_engine = new EngineProcess;
        const std::string scratch = s_engine->scratch();
        s_extra = scratch + "/extra";
        std::filesystem::create_directories(s_extra);
        std::ofstream(s_extra + "/note.zmt") << "mapped file\n";
        // One map target inside the scratch directory, one that climbs out of it with "..".
        s_engine->SetSettings("  \"SiteURLMap\": [\"/zembrel/extra/\", \"" + s_extra +
                              "/\", \"/zembrel/esc/\", \"" + scratch +
                              "/site/../../../../../etc/\"],\n"
                              "  \"SiteContentTypeMap\": { \".zmt\": \"text/x-zembrel-test\" },");
        s_started = s_engine->Start();
    }
    static void TearDownTestSuite()
    {
        if (s_engine != nullptr) {
            EXPECT_EQ(s_engine->Stop(SIGTERM), 0) << s_engine->Log();
        }
        delete s_engine;
        s_engine = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_engine->Log(); }

    static Reply Get(const std::string& path, const std::string& headers = "")
    {
        Reply r;
        const std::string raw = s_engine->Exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(s_engine->port()) +
                                                   "\r\nConnection: close\r\n" + headers + "\r\n");
        if (raw.compare(0, 5, "HTTP/") == 0) r.status = atoi(raw.c_str() + raw.find(' ') + 1);
        size_t end = raw.find("\r\n\r\n");
        r.head = raw.substr(0, end);
        if (end != std::string::npos) r.body = raw.substr(end + 4);
        return r;
    }

    static EngineProcess* s_engine;
    static bool s_started;
    static std::string s_extra;
};

EngineProcess* EngineEndToEnd::s_engine = nullptr;
bool EngineEndToEnd::s_started = false;
std::string EngineEndToEnd::s_extra;

// Every route prefix reaches its handler: the ones still to come answer 501 with their name.
TEST_F(EngineEndToEnd, RoutingTable)
{
    struct Route {
        const char* path;
        int status;
        const char* bodyPart;
    };
    const Route routes[] = {
        {"/Zembrel/task?q=nimby", 501, "\"assigner: not available yet\""},
        {"/Zembrel/monitor?q=subscribe", 501, "\"monitor: not available yet\""},
        {"/Zembrel/jspool?q=x", 501, "\"spoolRecv: not available yet\""},
        {"/Zembrel/spool?q=x", 501, "\"spoolRecv: not available yet\""},
        {"/Zembrel/queue?q=jobs", 501, "\"qmanager: not available yet\""},
        {"/Zembrel/btrack?q=x", 501, "\"bladeTrack: not available yet\""},
        {"/Zembrel/db?q=x", 501, "\"wqReply: not available yet\""},
        {"/Zembrel/note?q=x", 501, "\"generalReply: not available yet\""},
        {"/Zembrel/menu?q=x", 501, "\"xmuQueue: not available yet\""},
        {"/Zembrel/ctrl?q=status", 200, "\"version\": \"Zembrel "},
        {"/config/zembrel.config", 200, "\"SiteContentTypeMap\""},
        {"/config/db.config", 403, "permission denied for: db.config"},
        {"/Zembrel/", 501, "unknown request type: /"},
        {"/Zembrel/bogus?x=1", 501, "unknown request type: /bogus"},
    };
    for (const Route& r : routes) {
        Reply reply = Get(r.path);
        EXPECT_EQ(reply.status, r.status) << r.path << "\n" << reply.head;
        EXPECT_NE(reply.body.find(r.bodyPart), std::string::npos) << r.path << "\n" << reply.body;
    }
}

TEST_F(EngineEndToEnd, DirectoriesRedirectToTheirSlash)
{
    const std::string host = "http://127.0.0.1:" + std::to_string(s_engine->port());
    struct Redirect {
        const char* path;
        std::string location;
    };
    const Redirect cases[] = {
        {"/zembrel", host + "/zembrel/"},
        {"/zembrel/help", host + "/zembrel/help/"},
    };
    for (const Redirect& c : cases) {
        Reply reply = Get(c.path);
        EXPECT_EQ(reply.status, 301) << c.path;
        EXPECT_TRUE(reply.Has("Location: " + c.location + "\r\n")) << c.path << "\n" << reply.head;
    }
}

TEST_F(EngineEndToEnd, DashboardFiles)
{
    const std::string web = s_engine->installDir() + "/lib/website";
    struct File {
        const char* name;
        const char* path;
        const char* headers;
        int status;
        const char* contentType;
        std::string body;  // exact; empty: not compared
        bool gzip;
    };
    const File cases[] = {
        {"index of the root", "/zembrel/", "", 200, "text/html", readFile(web + "/index.html"), false},
        {"index of a directory", "/zembrel/help/", "", 200, "text/html",
         readFile(web + "/help/index.html"), false},
        {"style sheet", "/zembrel/zembrel.css", "", 200, "text/css", readFile(web + "/zembrel.css"),
         false},
        {"gzip twin", "/zembrel/zembrel.css", "Accept-Encoding: gzip, deflate\r\n", 200, "text/css",
         readFile(web + "/zembrel.css.gz"), true},
        {"mapped directory, own type", "/zembrel/extra/note.zmt", "", 200, "text/x-zembrel-test",
         "mapped file\n", false},
        {"missing file", "/zembrel/nosuch.html", "", 404, nullptr, "", false},
    };
    for (const File& c : cases) {
        Reply reply = Get(c.path, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
        if (c.contentType != nullptr) {
            EXPECT_TRUE(reply.Has(std::string("Content-Type: ") + c.contentType)) << c.name << "\n"
                                                                                   << reply.head;
        }
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.name;
        }
        EXPECT_EQ(reply.Has("Content-Encoding: gzip"), c.gzip) << c.name << "\n" << reply.head;
    }
}

TEST_F(EngineEndToEnd, UnchangedFileIsNotSentAgain)
{
    Reply first = Get("/zembrel/zembrel.css");
    ASSERT_EQ(first.status, 200);
    size_t at = first.head.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos) << first.head;
    const std::string stamp = first.head.substr(at + 15, first.head.find("\r\n", at) - at - 15);

    Reply cached = Get("/zembrel/zembrel.css", "If-Modified-Since: " + stamp + "\r\n");
    EXPECT_EQ(cached.status, 304) << cached.head;
    EXPECT_EQ(cached.body, "");
    // Another date: the file again.
    Reply other = Get("/zembrel/zembrel.css", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, first.body);
}

// Nothing outside the dashboard (and the mapped directories) is ever sent.
TEST_F(EngineEndToEnd, EscapeAttemptsAreRefused)
{
    const std::string passwd = readFile("/etc/passwd");
    ASSERT_FALSE(passwd.empty());
    const char* const paths[] = {
        "/../etc/passwd",
        "/%2e%2e/etc/passwd",
        "/zembrel/../../../etc/passwd",
        "/zembrel/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/zembrel/help/../../../../../../etc/passwd",
        "/zembrel/extra/../site/zembrel.config",
        "/zembrel/extra/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        // A map target that itself climbs out with "..".
        "/zembrel/esc/passwd",
    };
    const std::string siteConfig = readFile(s_engine->siteDir() + "/zembrel.config");
    for (const char* path : paths) {
        Reply reply = Get(path);
        EXPECT_NE(reply.status, 200) << path << "\n" << reply.head;
        EXPECT_GE(reply.status, 400) << path << "\n" << reply.head;
        EXPECT_EQ(reply.body.find(passwd), std::string::npos) << path;
        EXPECT_EQ(reply.body.find(siteConfig), std::string::npos) << path;
    }
}

// Requests the parse and the file replies must refuse, or must not wait on.
TEST_F(EngineEndToEnd, MalformedRequests)
{
    struct Case {
        const char* name;
        std::string head;     // request line and headers, without the closing empty line
        int status;
        const char* refused;  // must not appear in the reply's header block
    };
    const Case cases[] = {
        {"length named inside another header's value",
         "GET /Zembrel/ctrl?q=status HTTP/1.1\r\nX-A: Content-Length: 9", 200, nullptr},
        {"negative length", "POST /Zembrel/ctrl?q=status HTTP/1.1\r\nContent-Length: -5", 400,
         nullptr},
        {"length not a number", "POST /Zembrel/ctrl?q=status HTTP/1.1\r\nContent-Length: 4x",
         400, nullptr},
        {"NUL before an image extension", "GET /zembrel/index.html%00.png HTTP/1.1", 404,
         "image/png"},
        {"line feed in a dashboard name", "GET /zembrel/index.html%0a HTTP/1.1", 404, nullptr},
    };
    for (const Case& c : cases) {
        // A short wait: a reply that needs the client to send more never comes.
        const std::string raw = s_engine->Exchange(c.head + "\r\nConnection: close\r\n\r\n", 5);
        int status = raw.compare(0, 5, "HTTP/") == 0 ? atoi(raw.c_str() + raw.find(' ') + 1) : 0;
        EXPECT_EQ(status, c.status) << c.name << "\n" << raw;
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        if (c.refused != nullptr) {
            EXPECT_EQ(head.find(c.refused), std::string::npos) << c.name << "\n" << head;
        }
    }
}

}  // namespace
