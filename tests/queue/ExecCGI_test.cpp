// Site programs run for a client on one end of a socket pair: what the program is given
// (arguments, CGI environment, working directory, the request body), the engine's head
// before its output, the time limit that kills it with its process group, and the failure
// page of a program that cannot start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "queue/VrdShipper.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

class VrdShipperTestPeer {
public:
    static void ExecCGI(VrdShipper& shipper, VrdRequest* request, const std::string& commandLine,
                        const char* label, const std::string& workingDir)
    {
        shipper.handleExecCGI(request, commandLine, label, workingDir);
    }
};

namespace {

using zmtest::ScratchDir;

// Prints what it was given after its own header lines; its input last, between brackets.
const char kShowScript[] =
    "#!/bin/sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
    "printf 'uri=[%s] query=[%s] remote=[%s]\\n' \"$REQUEST_URI\" \"$QUERY_STRING\" "
    "\"$REMOTE_ADDR\"\n"
    "printf 'script=[%s] server=[%s:%s]\\n' \"$SCRIPT_FILENAME\" \"$SERVER_NAME\" "
    "\"$SERVER_PORT\"\n"
    "printf 'pwd=[%s] stdin=[' \"$(pwd)\"; cat; printf ']\\n'\n";

class ExecCGI : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // as the engine does
        engine = zmtest::BareEngine::Shared().engine();
        zmtest::BareEngine::Shared().options()->siteProgramTimeLimit = 600;
        show = dir.write("bin/show.sh", kShowScript, 0755);
    }

    // Runs the program for a request on a socket pair and returns all the client got until
    // the connection closed; the request's fields are set by prepare. seconds receives the
    // time until the client saw the connection close (-1: it stayed open 20 s).
    template <typename Prepare>
    std::string Run(const std::string& commandLine, const std::string& workingDir,
                    Prepare prepare, double* seconds = nullptr)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair";
        auto* request = new VrdRequest(fds[0], htonl(0x0a000005), engine);
        request->peerAddrText = "10.0.0.5";
        prepare(*request);
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
            VrdShipperTestPeer::ExecCGI(shipper, request, commandLine, "custom-menu",
                                        workingDir);
            delete request;  // closes the engine's end, as the shipper switch does
        });
        std::string got;
        char buf[65536];
        double closedAfter = -1;
        for (;;) {
            pollfd p{fds[1], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0) {
                closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            start).count();
                break;
            }
            got.append(buf, size_t(n));
        }
        if (seconds != nullptr) *seconds = closedAfter;
        worker.join();
        close(fds[1]);
        return got;
    }

    // The engine's head, which must come first; what follows it.
    static std::string AfterHead(const std::string& got)
    {
        const std::string start = std::string("HTTP/1.1 200 OK\r\nServer: ") + g_zmVersion +
                                  "\r\nDate: ";
        const std::string end = " GMT\r\nConnection: close\r\n";
        EXPECT_EQ(got.compare(0, start.size(), start), 0) << got;
        const size_t at = got.find(end);
        EXPECT_NE(at, std::string::npos) << got;
        if (at == std::string::npos) return got;
        // "Sun, 20 Dec 2026 02:10:00": 25 characters.
        EXPECT_EQ(at - start.size(), 25u) << got;
        return got.substr(at + end.size());
    }

    VrdEventMaster* engine = nullptr;
    VrdShipper shipper{"xmuReply", zmtest::BareEngine::Shared().engine(), 0, false, nullptr};
    ScratchDir dir{"zmexec"};
    std::string show;
};

TEST_F(ExecCGI, ProgramGetsArgumentsEnvironmentAndBody)
{
    const std::string bin = dir.file("bin");
    const std::string head = "POST /zembrel/cgi-bin/x?a=1 HTTP/1.1\r\nContent-Length: 9\r\n\r\n";
    struct Case {
        const char* name;
        std::string commandLine;
        std::string workingDir;
        const char* host;    // null: no host header
        std::string raw;     // the request text
        const char* offset;  // "_TransferOffset_"; null: none
        std::string output;  // after the engine's head
    };
    const std::string tail = "query=[a=1&b=%20] remote=[10.0.0.5]\n";
    const Case cases[] = {
        {"a menu line: double-quoted words, the program in the working directory",
         "\"./show.sh\" \"two words\" \"it's\" \"\\\"", bin, "10.1.2.3:8080",
         head + "a=1&b=two", "",
         "Content-Type: text/plain\r\n\r\narg=[two words]\narg=[it's]\narg=[\\]\nuri=[/u] " + tail +
             "script=[" + bin + "/./show.sh] server=[10.1.2.3:8080]\npwd=[" + bin +
             "] stdin=[a=1&b=two]\n"},
        {"not starting with a double quote: single quotes group, an absolute program",
         bin + "/show.sh 'a b' \"c\" d\\ e", bin, "farm", head, nullptr,
         "Content-Type: text/plain\r\n\r\narg=[a b]\narg=[\"c\"]\narg=[d e]\nuri=[/u] " + tail +
             "script=[" + bin + "/show.sh] server=[farm:80]\npwd=[" + bin + "] stdin=[]\n"},
        {"a relative program without a working directory keeps its name; no host",
         "sh " + show + " x", "", nullptr, head + "body", "x1",
         "Content-Type: text/plain\r\n\r\narg=[x]\nuri=[/u] " + tail +
             "script=[sh] server=[localhost:80]\npwd=[" + std::filesystem::current_path().string() +
             "] stdin=[]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Run(c.commandLine, c.workingDir, [&](VrdRequest& r) {
            r.requestMap["0"] = "/u";
            r.requestMap["_QUERY_STRING_"] = "a=1&b=%20";
            if (c.host != nullptr) r.requestMap["_HttpHost_"] = c.host;
            r.requestText = c.raw;
            if (c.offset != nullptr)
                r.requestMap["_TransferOffset_"] =
                    *c.offset == '\0' ? std::to_string(head.size()) : c.offset;
        });
        EXPECT_EQ(AfterHead(got), c.output);
    }
}

// The body is written while the program reads it, past what a pipe holds.
TEST_F(ExecCGI, LargeBodyReachesAProgramThatReadsIt)
{
    const std::string body(3 << 20, 'b');
    const std::string count = dir.write(
        "bin/count.sh", "#!/bin/sh\nprintf 'X-Count: %s\\r\\n\\r\\n' \"$(wc -c)\"\n", 0755);
    const std::string got = Run("\"" + count + "\"", "", [&](VrdRequest& r) {
        r.requestText = "POST / HTTP/1.1\r\n\r\n" + body;
        r.requestMap["_TransferOffset_"] = "19";
    });
    EXPECT_EQ(AfterHead(got), "X-Count: " + std::to_string(body.size()) + "\r\n\r\n");
}

// Past "SiteProgramTimeLimit" the program is killed with all it started, whether it blocks
// the writer by never reading its input or simply runs on.
TEST_F(ExecCGI, TimeLimitKillsTheProcessGroup)
{
    zmtest::LogCapture log(kZmLogDebug);
    zmtest::BareEngine::Shared().options()->siteProgramTimeLimit = 1;
    struct Case {
        const char* name;
        const char* script;
        size_t bodyBytes;
    };
    const Case cases[] = {
        {"never reads a large body", "#!/bin/sh\nprintf 'X-A: 1\\r\\n'\nexec sleep 60\n",
         8 << 20},
        // The child keeps the connection open: only the group's end closes it.
        {"runs on with a child of its own", "#!/bin/sh\nprintf 'X-A: 1\\r\\n'\nsleep 60 &\nwait\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = dir.write("bin/slow.sh", c.script, 0755);
        double seconds = 0;
        const std::string got = Run("\"" + program + "\"", "", [&](VrdRequest& r) {
            r.requestText = "POST / HTTP/1.1\r\n\r\n" + std::string(c.bodyBytes, 'b');
            r.requestMap["_TransferOffset_"] = "19";
        }, &seconds);
        EXPECT_EQ(AfterHead(got), "X-A: 1\r\n");
        EXPECT_GE(seconds, 0.9);
        EXPECT_LT(seconds, 5.0);
    }
    zmtest::BareEngine::Shared().options()->siteProgramTimeLimit = 600;
    const std::string text = log.Text();
    size_t kills = 0;
    for (size_t at = 0; (at = text.find("still running after 1 s, killed with its process group",
                                        at)) != std::string::npos;
         ++at)
        ++kills;
    EXPECT_EQ(kills, 2u) << text;
    EXPECT_NE(text.find(" exit(9)"), std::string::npos) << text;
}

// A program that cannot start: status 200 all the same, then the text/html page with the
// command line and the reason escaped, and nothing of the child's own.
TEST_F(ExecCGI, StartFailureGivesTheEscapedPage)
{
    dir.write("bin/noint.sh", "#!/nonexistent/interpreter\n", 0755);
    dir.write("bin/plain.txt", "not a program\n", 0644);
    struct Case {
        const char* name;
        std::string commandLine;
        std::string escapedLine;
        std::string reasonStart;
    };
    const Case cases[] = {
        {"no such program", "\"a<b>&c.sh\" x", "\"a&lt;b&gt;&amp;c.sh\" x",
         "subprocess launch failed, "},
        {"not executable", "\"plain.txt\"", "\"plain.txt\"", "subprocess launch failed, "},
        {"its interpreter is missing", "\"./noint.sh\"", "\"./noint.sh\"",
         "ZmSubprocess execvp failed, ./noint.sh: "},
    };
    const std::string prefix = "Content-Type: text/html; charset=utf-8\r\n\r\n<pre>\nzembrel "
                               "custom-menu exec failed: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = AfterHead(Run(c.commandLine, dir.file("bin"), [](VrdRequest&) {}));
        const std::string start = prefix + c.escapedLine + "\n" + c.reasonStart;
        EXPECT_EQ(page.compare(0, start.size(), start), 0) << page;
        EXPECT_EQ(page.find('<', prefix.size()), page.size() - 7) << page;  // only "</pre>\n"
        EXPECT_EQ(page.compare(page.size() - 8, 8, "\n</pre>\n"), 0) << page;
    }
}

}  // namespace
