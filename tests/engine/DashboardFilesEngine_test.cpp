// Dashboard files and site programs through the real engine: a program of the dashboard's
// "cgi-bin" gets the CGI environment and the POST body and streams its reply after the
// engine's head; one that cannot start gives the text/html page; every other "/cgi-bin/"
// path and every escape from the dashboard directory gets the rc 101 refusal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/EngineProcess.h"
#include "support/HttpReplyText.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

using zmtest::BodyOf;
using zmtest::ScratchDir;
using zmtest::StatusOf;

// The refusals in the table below share this text, so a client can't tell a missing program from a
// forbidden one. It is compared as a prefix of the body.
const char kOutside[] = "{ \"rc\": 101, \"msg\": \"file path outside website area\" }";

// Prints its values in brackets, so that an empty value or a stray blank shows up in a comparison.
// The doubled backslashes leave \r\n for the shell's printf to expand. "cat" comes last and reads
// until end of input, so the script finishes only once its stdin is closed.
const char kEnvScript[] =
    "#!/bin/sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "printf 'uri=[%s]\\nquery=[%s]\\nremote=[%s]\\nscript=[%s]\\nserver=[%s:%s]\\n' "
    "\"$REQUEST_URI\" \"$QUERY_STRING\" \"$REMOTE_ADDR\" \"$SCRIPT_FILENAME\" \"$SERVER_NAME\" "
    "\"$SERVER_PORT\"\n"
    "printf 'pwd=[%s]\\nstdin=[' \"$(pwd)\"; cat; printf ']\\n'\n";

// Resolves symbolic links, as the expected script path and working directory must match even if
// the scratch directory is reached through a link. On an error, such as a missing file, it gives
// an empty string instead of throwing.
std::string realPath(const std::string& path)
{
    std::error_code error;
    return std::filesystem::canonical(path, error).string();
}

// Builds a website tree with programs that may run and programs that must be refused, then starts
// the engine on it. The files and settings have to be in place before Start().
class DashboardFilesEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZM_SKIP_WITHOUT_TEST_USER();
        const std::string root = engine_.scratch();
        web_ = root + "/web";
        // A failed ASSERT leaves only the lambda, but the fatal failure still keeps the test body
        // from running. chmod sets the exact mode, which the umask would otherwise influence.
        auto put = [](const std::string& path, const std::string& text, int mode) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(ScratchDir::writeFile(path, text)) << path;
            chmod(path.c_str(), mode);
        };
        put(web_ + "/index.html", "home\n", 0644);
        put(web_ + "/cgi-bin/env.sh", kEnvScript, 0755);
        // The program reports the name it was started under, which shows whether the blank and the
        // quotes arrived as part of a single word.
        put(web_ + "/cgi-bin/my \"prog\".sh", "#!/bin/sh\nprintf 'X-Name: %s\\r\\n\\r\\n' \"$0\"\n",
            0755);
        // The file is executable, so it passes a permission check, and the failure comes only at
        // exec, when the interpreter isn't found.
        put(web_ + "/cgi-bin/noint.sh", "#!/nonexistent/interpreter\n", 0755);
        put(web_ + "/cgi-bin/plain.txt", "not a program\n", 0644);
        // Exists for its directory: "sub/" is requested as a directory, and "sub/../env.sh" needs
        // it in order to resolve.
        put(web_ + "/cgi-bin/sub/x", "", 0644);
        // This and the next two are working, executable copies of the script outside the top
        // "cgi-bin", so a refusal can only be due to where they are.
        put(web_ + "/docs/cgi-bin/x.sh", kEnvScript, 0755);
        put(root + "/extra/cgi-bin/x.sh", kEnvScript, 0755);
        put(root + "/outside.sh", kEnvScript, 0755);
        // Waits (at most 20 s) for the test to have read its first line.
        put(web_ + "/cgi-bin/stream.sh",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nfirst\\n'\n"
            "n=0; while [ ! -e '" + root + "/go' ] && [ $n -lt 200 ]; do\n"
            "  sleep 0.1; n=$((n+1))\ndone\n"
            "printf 'second\\n'\n",
            0755);
        // The background sleep inherits the script's stdout. Killing only the shell would leave
        // that copy open for up to 60 seconds, so the test can tell whether the whole process
        // group was ended.
        put(web_ + "/cgi-bin/slow.sh", "#!/bin/sh\nprintf 'X-A: 1\\r\\n'\nsleep 60 &\nwait\n",
            0755);
        // Link targets are relative to the link's own directory: "in.sh" stays in "cgi-bin", while
        // "out.sh" climbs two levels to the script beside the web directory.
        symlink("env.sh", (web_ + "/cgi-bin/in.sh").c_str());
        symlink("../../outside.sh", (web_ + "/cgi-bin/out.sh").c_str());
        // The 4 second limit is short enough to test but leaves the other programs time to finish.
        // The URL map pairs a URL prefix with a directory outside the website, used by the refusal
        // case for a mapped "cgi-bin".
        engine_.SetSettings("  \"SiteProgramTimeLimit\": 4,\n"
                            "  \"ZembrelDashboardDirectory\": \"" + web_ +
                            "\",\n  \"SiteURLMap\": [\"/zembrel/extra/\", \"" + root +
                            "/extra/\"],");
        ASSERT_TRUE(engine_.Start()) << engine_.Log();
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no engine to stop.
        if (engine_.Running()) {
            EXPECT_EQ(engine_.Stop(SIGTERM), 0) << engine_.Log();
        }
    }

    std::string HostLine() const
    {
        // Ends with its own CRLF, so callers append further header lines or the closing blank line
        // directly.
        return "Host: 127.0.0.1:" + std::to_string(engine_.port()) + "\r\n";
    }
    std::string Get(const std::string& path) const
    {
        return engine_.Exchange("GET " + path + " HTTP/1.1\r\n" + HostLine() +
                                "Connection: close\r\n\r\n");
    }
    // The engine's head, then what the program wrote.
    static std::string ProgramOutput(const std::string& reply)
    {
        // The engine's head ends with a date and "Connection: close" but no blank line: the
        // program writes the remaining headers and the blank line itself. What follows this marker
        // is therefore the program's output, byte for byte.
        const std::string end = " GMT\r\nConnection: close\r\n";
        const size_t at = reply.find(end);
        // 25 is the length of the compared text: 17 for the status line with its CRLF and 8 for
        // "Server: ". EXPECT is used because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(reply.compare(0, 25, "HTTP/1.1 200 OK\r\nServer: "), 0) << reply;
        EXPECT_NE(at, std::string::npos) << reply;
        return at == std::string::npos ? std::string() : reply.substr(at + end.size());
    }

    zmtest::EngineProcess engine_;
    std::string web_;
};

TEST_F(DashboardFilesEngine, ProgramGetsTheEnvironmentAndThePostBody)
{
    // The blank is left unencoded to show that the body reaches stdin untouched.
    const std::string body = "alpha=1&beta=two words";
    const std::string reply = engine_.Exchange(
        "POST /zembrel/cgi-bin/env.sh?q=1&b=x%20y HTTP/1.1\r\n" + HostLine() +
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string script = realPath(web_ + "/cgi-bin/env.sh");
    // REQUEST_URI holds the file path as configured, without the query, while SCRIPT_FILENAME is
    // the resolved path. The query keeps its "%20" undecoded, and the working directory is the
    // program's own. The request doesn't ask to close the connection, yet ProgramOutput() requires
    // that header in the reply.
    EXPECT_EQ(ProgramOutput(reply),
              "Content-Type: text/plain\r\n\r\nuri=[" + web_ +
                  "/cgi-bin/env.sh]\nquery=[q=1&b=x%20y]\nremote=[127.0.0.1]\nscript=[" +
                  script + "]\nserver=[127.0.0.1:" + std::to_string(engine_.port()) +
                  "]\npwd=[" + realPath(web_ + "/cgi-bin") + "]\nstdin=[" + body + "]\n");
}

// The client has the program's first line while the program still runs.
TEST_F(DashboardFilesEngine, ProgramStreamsItsReply)
{
    // A raw socket lets the test act between two reads; Exchange() hands over the reply only as a
    // whole.
    const int sock = zmtest::ConnectLoopback(engine_.port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(zmtest::SendAll(sock, "GET /zembrel/cgi-bin/stream.sh HTTP/1.1\r\n" + HostLine() +
                                          "\r\n"));
    std::string got;
    bool released = false;
    char buf[4096];
    // Bounds the loop if the connection never closes; normally recv() ends it by returning 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{sock, POLLIN, 0};
        // Waiting at most a second at a time brings the loop back to its deadline check even when
        // nothing arrives.
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        // Searches the collected text, so a line split over two reads is still found. "second"
        // can't be there yet, because the script prints it only once the "go" file exists or its
        // own wait runs out.
        if (!released && got.find("first\n") != std::string::npos) {
            EXPECT_EQ(got.find("second"), std::string::npos) << got;
            ASSERT_TRUE(ScratchDir::writeFile(engine_.scratch() + "/go", ""));
            released = true;
        }
    }
    close(sock);
    EXPECT_TRUE(released) << got;
    EXPECT_EQ(ProgramOutput(got), "Content-Type: text/plain\r\n\r\nfirst\nsecond\n");
}

// Past "SiteProgramTimeLimit" the program and what it started are killed, which closes the
// connection they held.
TEST_F(DashboardFilesEngine, TimeLimitEndsTheProgram)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Get("/zembrel/cgi-bin/slow.sh");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the program wrote before it was killed still reaches the client. There is no blank
    // line, as the script never printed one.
    EXPECT_EQ(ProgramOutput(reply), "X-A: 1\r\n");
    // The lower bound sits a little under the 4 second limit to allow for timing differences. The
    // upper one is far below the 60 second sleep, so a surviving child that held the connection
    // would fail it.
    EXPECT_GE(seconds, 3.5);
    EXPECT_LT(seconds, 15.0);
    EXPECT_TRUE(engine_.WaitForLog("still running after 4 s, killed with its process group"))
        << engine_.Log();
}

TEST_F(DashboardFilesEngine, StartFailureGivesTheHtmlPage)
{
    const std::string reply = Get("/zembrel/cgi-bin/noint.sh");
    // The status is still 200, so the failure shows only in the page and in the log.
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    const std::string program = realPath(web_ + "/cgi-bin/noint.sh");
    // Stops before the system's error text, which the test leaves open; the end of the page is
    // checked separately.
    const std::string start = "Content-Type: text/html; charset=utf-8\r\n\r\n<pre>\nzembrel "
                              "cgi-bin exec failed: \"" + program +
                              "\"\nZmSubprocess execvp failed, " + program + ": ";
    const std::string page = ProgramOutput(reply);
    EXPECT_EQ(page.compare(0, start.size(), start), 0) << page;
    EXPECT_EQ(page.substr(page.size() - 8), "\n</pre>\n") << page;
    EXPECT_TRUE(engine_.WaitForLog("cgi-bin exec failed: " + program + ", ZmSubprocess execvp "
                                   "failed, ")) << engine_.Log();
}

TEST_F(DashboardFilesEngine, PathsThatRunAndPathsRefused)
{
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string bodyStart;  // of the body; for a program, of its output
    };
    const std::string envOutput = "Content-Type: text/plain\r\n\r\nuri=[";
    const Case cases[] = {
        {"a plain dashboard file", "/zembrel/index.html", 200, "home"},
        {"a program", "/zembrel/cgi-bin/env.sh", 200, envOutput},
        {"a link to a program inside cgi-bin", "/zembrel/cgi-bin/in.sh", 200, envOutput},
        {"\"..\" that stays inside cgi-bin", "/zembrel/cgi-bin/sub/../env.sh", 200, envOutput},
        {"blanks and quotes in the name stay one word", "/zembrel/cgi-bin/my%20%22prog%22.sh",
         200, "X-Name: " + realPath(web_ + "/cgi-bin/my \"prog\".sh") + "\r\n\r\n"},
        {"a link out of cgi-bin", "/zembrel/cgi-bin/out.sh", 404, kOutside},
        {"a file that is not executable", "/zembrel/cgi-bin/plain.txt", 404, kOutside},
        {"a directory", "/zembrel/cgi-bin/sub/", 404, kOutside},
        {"a missing program", "/zembrel/cgi-bin/missing.sh", 404, kOutside},
        {"a program's name before a NUL", "/zembrel/cgi-bin/env.sh%00.txt", 404, kOutside},
        {"another cgi-bin of the dashboard", "/zembrel/docs/cgi-bin/x.sh", 404, kOutside},
        {"a cgi-bin the URL map leads to", "/zembrel/extra/cgi-bin/x.sh", 404, kOutside},
        {"climbing out of cgi-bin", "/zembrel/cgi-bin/../../outside.sh", 404, kOutside},
        {"climbing out, encoded", "/zembrel/cgi-bin/%2e%2e/%2e%2e/outside.sh", 404, kOutside},
        {"climbing out to a \".log\" file", "/zembrel/../../../etc/x.log", 404, kOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = Get(c.path);
        EXPECT_EQ(StatusOf(reply), c.status) << reply;
        // A program's reply has the engine's head followed by the program's own headers, so it
        // needs ProgramOutput(). A refusal under "/cgi-bin/" is an ordinary reply with a body,
        // which is why the expected status counts too.
        const bool program = c.path.find("/cgi-bin/") != std::string::npos && c.status == 200;
        const std::string body = program ? ProgramOutput(reply) : BodyOf(reply);
        // Compares only the beginning: "home" matches the file's "home\n", and envOutput stops
        // where the path starts.
        EXPECT_EQ(body.compare(0, c.bodyStart.size(), c.bodyStart), 0) << reply;
    }
    EXPECT_TRUE(engine_.WaitForLog("webroot escape attempt: ")) << engine_.Log();
}

}  // namespace
