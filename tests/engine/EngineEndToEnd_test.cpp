// The running engine seen from a client: one real zembrel-engine (with its own PostgreSQL)
// for the whole program, asked over HTTP on 127.0.0.1 for every route, the redirects, the
// dashboard files and the escape attempts. Signals, shutdown and start-up failures are
// covered by EngineRun_test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/EngineProcess.h"

namespace {

using zmtest::EngineProcess;

// Sends HTTP requests to one running engine and compares status, headers and body with what each
// route or file should give. The fixture writes the settings, the mapped directory and the crews
// file, starts the engine once for the suite and stops it at the end; the tests share it through
// static members and only send requests. Get wraps a path in a full request, Exchange sends the
// text, and ParseReply cuts the answer into a Reply. Tests of malformed or hostile input hand
// their own text to Exchange, and the trace test holds a socket of its own. File contents read
// from disk serve as the expected bodies, or as text that must not turn up.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The reply split into status, header block and body.
struct Reply {
    // Stays 0 when the answer does not begin with "HTTP/", which includes no answer at all.
    int status = 0;
    std::string head;
    std::string body;
    // A plain substring search that also matches inside another header's value. Callers that need
    // a whole line include the CR LF in the text.
    bool Has(const std::string& header) const { return head.find(header) != std::string::npos; }
    // A header line of that name, also where a lone CR or LF would start one for a client.
    bool HasLineStarting(const std::string& name) const
    {
        for (size_t at = 0; at < head.size(); ++at) {
            bool lineStart = at == 0 || head[at - 1] == '\r' || head[at - 1] == '\n';
            // compare takes at most the characters that are left, so a name longer than the rest
            // of the block is unequal and not an error. The comparison is case-sensitive.
            if (lineStart && head.compare(at, name.size(), name) == 0) return true;
        }
        return false;
    }
};

Reply ParseReply(const std::string& raw)
{
    Reply r;
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so atoi starts at 9 and stops after
    // 404.
    if (raw.compare(0, 5, "HTTP/") == 0) r.status = atoi(raw.c_str() + raw.find(' ') + 1);
    size_t end = raw.find("\r\n\r\n");
    // Without an empty line end is npos: everything becomes the head and the body stays empty.
    // Otherwise the head stops before the last header's own CR LF.
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    return r;
}

// The administrator session the engine is started with.
constexpr char kAdminAuth[] = "&zsid=5f00-100007f-1";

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
        // Makes ada a valid login and an administrator. The test session given at the start
        // belongs to this user, which the trace test needs.
        std::ofstream(s_engine->siteDir() + "/crews.config")
            << "{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n";
        // The result is kept instead of checked here, so that SetUp can fail each test with the
        // engine's log.
        s_started = s_engine->Start({"--testsession=ada@5f00-100007f-1"});
    }
    static void TearDownTestSuite()
    {
        if (s_engine != nullptr) {
            // The engine also has to survive all the requests of the suite and still shut down
            // with status 0. The log is read before the object is deleted.
            EXPECT_EQ(s_engine->Stop(SIGTERM), 0) << s_engine->Log();
        }
        delete s_engine;
        s_engine = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_engine->Log(); }

    static std::string HostLine()
    {
        return "Host: 127.0.0.1:" + std::to_string(s_engine->port()) + "\r\n";
    }
    // Each line in headers has to end with its own CR LF, since the empty line that closes the
    // request is added right after it. "Connection: close" asks the engine to end the connection
    // after the reply.
    static Reply Get(const std::string& path, const std::string& headers = "")
    {
        return ParseReply(s_engine->Exchange("GET " + path + " HTTP/1.1\r\n" + HostLine() +
                                             "Connection: close\r\n" + headers + "\r\n"));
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
    // Most requests are incomplete on purpose: the handler's own complaint proves that the prefix
    // led to it. Paths with a capital Z are engine requests, while the dashboard lies under the
    // lower-case "/zembrel/". Of the two files under "/config/", db.config is refused by 403 and
    // zembrel.config is sent.
    const Route routes[] = {
        {"/Zembrel/task?q=cstatus", 400, "\"incomplete task-status report\""},
        {"/Zembrel/monitor?q=subscribe", 400,
         "\"incomplete subscribe (mailbox) request, no jids\""},
        {"/Zembrel/jspool?q=spvers", 200, "\"spvers\": \"2.0\""},
        {"/Zembrel/spool?q=spvers", 200, "\"spvers\": \"2.0\""},
        {"/Zembrel/queue?q=jobs", 400, "\"incomplete job queue request parameters\""},
        {"/Zembrel/btrack?q=x", 400, "\"unknown BladeInfo request\""},
        {"/Zembrel/db?q=x", 400, "\"missing user login (zsid) for db query\""},
        {"/Zembrel/note?q=x", 400, "\"missing session user for 'note' operation\""},
        {"/Zembrel/menu?q=x", 424, "\"missing login\""},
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
    // Relative links in a page resolve against the last slash of its address, so a directory has
    // to be opened with its slash.
    const Redirect cases[] = {
        {"/zembrel", host + "/zembrel/"},
        {"/zembrel/help", host + "/zembrel/help/"},
    };
    for (const Redirect& c : cases) {
        Reply reply = Get(c.path);
        EXPECT_EQ(reply.status, 301) << c.path;
        // The closing CR LF makes this an exact match at the end: a longer target would not pass.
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
    // The expected bodies are read from the installed files when the table is built. The gzip case
    // expects the bytes of the ".gz" file as they are, still under the type text/css, because the
    // encoding is announced in a header of its own.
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
        // Checked both ways, so a client that did not offer gzip must not receive it.
        EXPECT_EQ(reply.Has("Content-Encoding: gzip"), c.gzip) << c.name << "\n" << reply.head;
    }
}

TEST_F(EngineEndToEnd, UnchangedFileIsNotSentAgain)
{
    Reply first = Get("/zembrel/zembrel.css");
    ASSERT_EQ(first.status, 200);
    size_t at = first.head.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos) << first.head;
    // "Last-Modified: " has 15 characters. With the header at 40 and its line end at 84, the value
    // starts at 55 and has 84 - 40 - 15 = 29 characters, the length of an HTTP date.
    const std::string stamp = first.head.substr(at + 15, first.head.find("\r\n", at) - at - 15);

    // The stamp goes back exactly as it was received, so no date formatting of the test's own can
    // affect the result.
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
    // An empty string is found in every text, so an unreadable file would make each reply below
    // look like a leak.
    ASSERT_FALSE(passwd.empty());
    // The paths climb out plainly, percent-encoded, and from inside the help and mapped
    // directories. "extra/../site" needs only one step: the site directory lies beside the mapped
    // one in the scratch directory, so a check against the system's files alone would miss it.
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
        // Also rules out a redirect, and the 0 of a missing reply: the engine has to refuse in so
        // many words.
        EXPECT_GE(reply.status, 400) << path << "\n" << reply.head;
        EXPECT_EQ(reply.body.find(passwd), std::string::npos) << path;
        EXPECT_EQ(reply.body.find(siteConfig), std::string::npos) << path;
    }
}

// Request text never becomes markup in an HTML body nor a line of the reply header.
TEST_F(EngineEndToEnd, HostileRequestsAreEscapedAndInjectNoHeader)
{
    const std::string host = "http://127.0.0.1:" + std::to_string(s_engine->port());
    // Content-Length is computed from the body, so line breaks inside the body belong to it and
    // are not taken for further headers.
    auto post = [](const std::string& target, const std::string& type, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\n" + HostLine() + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto get = [](const std::string& target, const std::string& hostLine) {
        return "GET " + target + " HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n";
    };
    struct Hostile {
        const char* name;
        std::string request;
        int status;            // 0: not compared (refusing the request is as good)
        const char* bodyPart;  // null: not looked for
        std::string location;  // the exact Location value; empty: not compared
    };
    // In the percent-encoded cases the engine decodes the text before using it, so markup has to
    // come back as &lt; and &gt;. The query of a redirect keeps its "%0d%0a" encoded in the
    // Location. In the Host case Set-Cookie is an ordinary header of the request, and only "x" may
    // reach the reply. The POST bodies must leave no trace in the Location.
    const Hostile cases[] = {
        {"script in a missing dashboard file", get("/zembrel/%3Cscript%3Ealert(1)%3C/script%3E",
                                                   HostLine()),
         404, "error retrieving file '/zembrel/&lt;script&gt;alert(1)&lt;/script&gt;' -- ", ""},
        {"script in an unknown request type", get("/Zembrel/%3Cscript%3E?x=1", HostLine()), 501,
         "unknown request type: /&lt;script&gt;: ", ""},
        {"header lines in Host", get("/zembrel", "Host: x\r\nSet-Cookie: a=b\r\n"), 301, nullptr,
         "http://x/zembrel/"},
        {"lone CR in Host", get("/zembrel", "Host: x\rSet-Cookie: a=b\r\n"), 301, nullptr, ""},
        {"CR LF in the query of a redirect", get("/zembrel?%0d%0aSet-Cookie:%20a=b", HostLine()),
         301, nullptr, host + "/zembrel/?%0d%0aSet-Cookie:%20a=b"},
        {"NUL CR LF in the path of a directory",
         get("/zembrel/help%00%0d%0aSet-Cookie:%20ZembrelUser=ada", HostLine()), 0, nullptr, ""},
        {"text/plain body of a /task redirect",
         post("/zembrel?a=/task", "text/plain", "\r\nSet-Cookie: ZembrelUser=ada"), 301, nullptr,
         host + "/zembrel/?a=/task"},
        {"form body of a redirect",
         post("/zembrel", "application/x-www-form-urlencoded", "a=%0d%0aSet-Cookie:%20x=1"), 301,
         nullptr, host + "/zembrel/"},
    };
    for (const Hostile& c : cases) {
        Reply reply = ParseReply(s_engine->Exchange(c.request));
        if (c.status != 0) {
            EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
        }
        // Holds for the cases without an expected status too: the engine may refuse the request,
        // but it has to answer.
        EXPECT_NE(reply.status, 0) << c.name;
        EXPECT_FALSE(reply.HasLineStarting("Set-Cookie")) << c.name << "\n" << reply.head;
        EXPECT_EQ(reply.body.find("<script"), std::string::npos) << c.name << "\n" << reply.body;
        // An error page must not tell the client where the engine is installed.
        EXPECT_EQ(reply.body.find(s_engine->installDir()), std::string::npos) << c.name;
        if (c.bodyPart != nullptr) {
            EXPECT_NE(reply.body.find(c.bodyPart), std::string::npos) << c.name << "\n"
                                                                      << reply.body;
        }
        if (!c.location.empty()) {
            // The CR LF in front ties the match to the start of a line and the one behind it to
            // the end of the value.
            EXPECT_TRUE(reply.Has("\r\nLocation: " + c.location + "\r\n")) << c.name << "\n"
                                                                            << reply.head;
        }
        size_t at = reply.head.find("\r\nLocation: ");
        if (at != std::string::npos) {
            size_t end = reply.head.find("\r\n", at + 2);
            std::string value = reply.head.substr(at + 12, end - at - 12);
            for (char ch : value) {
                // The cast keeps bytes above 127 from counting as negative. What fails is a space
                // or a control character, either of which could split the header.
                EXPECT_GT(static_cast<unsigned char>(ch), ' ') << c.name << ": " << value;
            }
        }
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
    // If the length inside X-A were believed, the engine would wait for 9 bytes that never come. A
    // name cut at its NUL would open index.html while the type still came from ".png", hence the
    // 404 and the ban on "image/png".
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
        // A missing or cut-off answer counts as 0, which matches no expected status, so a request
        // left waiting fails here.
        int status = raw.compare(0, 5, "HTTP/") == 0 ? atoi(raw.c_str() + raw.find(' ') + 1) : 0;
        EXPECT_EQ(status, c.status) << c.name << "\n" << raw;
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        if (c.refused != nullptr) {
            EXPECT_EQ(head.find(c.refused), std::string::npos) << c.name << "\n" << head;
        }
    }
}

// A guest's request traced for an administrator cannot put markup into the trace page.
TEST_F(EngineEndToEnd, TracePageEscapesTheTracedRequest)
{
    // The trace request stays unanswered while other requests are made, so it needs a connection
    // that the test can leave open and come back to.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s_engine->port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Only this request carries the administrator's session. The requests sent by Get below have
    // none and count as a guest's.
    const std::string ask = std::string("GET /Zembrel/ctrl?q=tracer&t=all") + kAdminAuth +
                            " HTTP/1.1\r\n" + HostLine() + "Connection: close\r\n\r\n";
    ASSERT_EQ(send(sock, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));

    // The tracer takes the next request once it sits in its slot; until then requests pass
    // untraced, so ask until the trace page comes.
    std::string page;
    // Without a trace page each round waits 200 ms, so the test gives up after 50 rounds, about 10
    // seconds plus the requests themselves.
    for (int i = 0; i < 50 && page.empty(); ++i) {
        // Its own reply is of no interest. The request is there to be traced, with markup in a
        // header that the trace page repeats.
        Get("/zembrel/nosuch.html", "User-Agent: <script>alert(1)</script>\r\n");
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        // The page may arrive in several pieces, so it is read until the engine closes the
        // connection or sends nothing for 2 seconds.
        for (;;) {
            pollfd more{sock, POLLIN, 0};
            if (poll(&more, 1, 2000) <= 0) break;
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            page.append(buf, static_cast<size_t>(n));
        }
    }
    close(sock);
    Reply reply = ParseReply(page);
    // If no page came, ParseReply gets an empty string and gives status 0, which stops the test
    // here.
    ASSERT_EQ(reply.status, 200) << page;
    EXPECT_NE(reply.body.find("<title>Zembrel Request Tracer</title>"), std::string::npos) << page;
    // The escaped header has to be present, otherwise the missing "<script" below could just mean
    // that the request was not traced.
    EXPECT_NE(reply.body.find("User-Agent: &lt;script&gt;alert(1)&lt;/script&gt;"),
              std::string::npos) << page;
    EXPECT_EQ(reply.body.find("<script"), std::string::npos) << page;
}

}  // namespace
