// What a client can make the engine's log say: request text never starts a line of its own,
// credentials stay masked however their parameter names are written, session ids are not
// logged whole, and the log file is not readable by others. One real engine, logging every
// request (trace level, whole requests), asked over HTTP on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/VrdRequest.h"
#include "support/EngineProcess.h"

namespace {

using zmtest::EngineProcess;

// The administrator's test session, made at start-up for 127.0.0.1.
constexpr char kAdminSessionId[] = "5f00-100007f-1";

// What a forged line would begin with; no real log line does.
constexpr char kForgedStart[] = "00/00 00:00:00 SEVERE";

std::vector<std::string> LogLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

int StatusOf(const std::string& reply)
{
    if (reply.compare(0, 5, "HTTP/") != 0) return 0;
    return atoi(reply.c_str() + reply.find(' ') + 1);
}

class LogSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_engine = new EngineProcess;
        FILE* crews = fopen((s_engine->siteDir() + "/crews.config").c_str(), "w");
        ASSERT_NE(crews, nullptr);
        fputs("{ \"Crews\": { \"ValidLogins\": [\"ada\"], \"Administrators\": [\"ada\"] } }\n",
              crews);
        fclose(crews);
        s_started = s_engine->Start({"--trace", "--httpdebug=3",
                                     std::string("--testsession=ada@") + kAdminSessionId});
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

    static int Get(const std::string& target, const std::string& headers = "")
    {
        return StatusOf(s_engine->Exchange("GET " + target + " HTTP/1.1\r\nConnection: close\r\n" +
                                           headers + "\r\n"));
    }

    static EngineProcess* s_engine;
    static bool s_started;
};

EngineProcess* LogSafety::s_engine = nullptr;
bool LogSafety::s_started = false;

TEST_F(LogSafety, RequestTextNeverForgesALine)
{
    // %0a%0d then a line of the log's own layout, in the path, in "q" and in "hnm".
    const std::string forged = "%0a%0d00/00%2000:00:00%20SEVERE%20%20forged-";
    // A line feed alone: the reply dump of "--httpdebug" shows the page, which holds the
    // decoded path.
    const std::string fed = "%0a00/00%2000:00:00%20SEVERE%20%20forged-";
    struct Case {
        const char* name;
        std::string target;
        int status;
        const char* escapedLead;
    };
    const Case cases[] = {
        {"path", "/Zembrel/nosuch" + forged + "path", 501, "\\n\\r"},
        {"q", "/Zembrel/ctrl?q=nosuch" + forged + "q", 501, "\\n\\r"},
        {"hnm", "/Zembrel/ctrl?q=nosuch&hnm=blade" + forged + "hnm", 501, "\\n\\r"},
        {"path-lf", "/Zembrel/nosuch" + fed + "path-lf", 501, "\\n"},
        {"dashboard-lf", "/zembrel/nosuch" + fed + "dashboard-lf", 404, "\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get(c.target), c.status);
        // The escaped text, whole, on one line.
        const std::string escaped = std::string(c.escapedLead) + kForgedStart + "  forged-" + c.name;
        EXPECT_TRUE(s_engine->WaitForLog(escaped, 20)) << s_engine->Log();
    }
    for (const std::string& line : LogLines(s_engine->Log())) {
        const size_t start = line.find_first_not_of('\r');
        EXPECT_NE(line.compare(start == std::string::npos ? 0 : start,
                               sizeof kForgedStart - 1, kForgedStart), 0)
            << "forged line: " << line;
    }
}

TEST_F(LogSafety, AuditLinesNameTheSocketPeer)
{
    EXPECT_EQ(Get("/Zembrel/ctrl?q=nosuch-audit&hnm=trusted-host"), 501);
    EXPECT_TRUE(s_engine->WaitForLog(
        "nosuch-audit by unknown@127.0.0.1 (claims trusted-host)", 20)) << s_engine->Log();
}

TEST_F(LogSafety, CredentialsAreMaskedHoweverTheirNamesAreWritten)
{
    struct Case {
        const char* name;
        std::string query;     // after "/Zembrel/ctrl?q=status&"
        std::string headers;
        std::string secret;
    };
    const Case cases[] = {
        {"plain zsid", "zsid=secret-plain", "", "secret-plain"},
        {"encoded letter", "%7Asid=secret-encoded", "", "secret-encoded"},
        {"upper-case escape", "%7A%73id=secret-upper", "", "secret-upper"},
        {"plus-blank before the name", "+zsid=secret-blank", "", "secret-blank"},
        {"encoded c", "%63=secret-login", "", "secret-login"},
        {"cookie", "x=1", "Cookie: ZembrelSID=secret-cookie\r\n", "secret-cookie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(Get("/Zembrel/ctrl?q=status&" + c.query + "&end=" + c.name, c.headers), 0);
    }
    // The last request is logged once the whole table has been.
    ASSERT_TRUE(s_engine->WaitForLog("end=cookie", 20)) << s_engine->Log();
    const std::string log = s_engine->Log();
    for (const Case& c : cases) EXPECT_EQ(log.find(c.secret), std::string::npos) << c.name;
    EXPECT_NE(log.find(std::string("%7Asid=") + std::string(kVrdCredentialMask)),
              std::string::npos);
}

TEST_F(LogSafety, SessionIdsAreNotLoggedWhole)
{
    EXPECT_TRUE(s_engine->WaitForLog("login accepted for: 'ada@localhost [5f00...]'", 20))
        << s_engine->Log();
    // The encoded name still authenticates; the id shows nowhere in the log.
    std::string body;
    EXPECT_EQ(s_engine->Get(std::string("/Zembrel/ctrl?q=loglevel&v=trace&%7Asid=") +
                                kAdminSessionId,
                            &body),
              200)
        << body;
    EXPECT_EQ(s_engine->Log().find(kAdminSessionId), std::string::npos) << s_engine->Log();
}

TEST_F(LogSafety, LogFileIsNotReadableByOthers)
{
    struct stat st;
    ASSERT_EQ(stat(s_engine->logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << (st.st_mode & 07777);
}

// The masking function itself, for texts the engine does not send over a socket.
TEST(MaskCredentials, MatchesDecodedNames)
{
    struct Case {
        const char* name;
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"names as sent", "GET /x?c=u:p&zsid=s HTTP/1.1",
         "GET /x?c=********&zsid=******** HTTP/1.1"},
        {"encoded names", "GET /x?%63=u:p&%7asid=s&%7A%53id=t HTTP/1.1",
         "GET /x?%63=********&%7asid=********&%7A%53id=t HTTP/1.1"},
        {"blanks around a name", "a=1&+zsid+=s&%20c=p", "a=1&+zsid+=********&%20c=********"},
        {"other names stay", "zsidx=1&xc=2&zs%69=3", "zsidx=1&xc=2&zs%69=3"},
        {"body after the header", "POST /x HTTP/1.1\r\n\r\n%7Asid=s&q=1",
         "POST /x HTTP/1.1\r\n\r\n%7Asid=********&q=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VrdRequest::MaskCredentials(c.text), c.masked) << c.name;
    }
}

}  // namespace
