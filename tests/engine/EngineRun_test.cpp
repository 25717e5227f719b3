// The engine run end to end: the real zembrel-engine with its own PostgreSQL, talked to over
// real sockets, stopped by signals; plus the thread-count table of the handler construction.
#include <gtest/gtest.h>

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
#include <vector>

#include "engine/VrdEventMaster.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmUserLookup.h"
#include "support/EngineProcess.h"
#include "support/TestUser.h"

namespace {

using zmtest::ConnectLoopback;
using zmtest::EngineProcess;
using zmtest::SendAll;

struct CountCase {
    const char* name;
    int workers, wqHandlerCount, spoolHandlerCount;
    int c, b, wqReaders, spool, xmuReply;
};

TEST(EngineRun, ThreadCountTable)
{
    const CountCase cases[] = {
        {"twelve workers", 12, 0, 2, 2, 3, 2, 2, 2},
        {"sixteen workers", 16, 0, 2, 2, 5, 2, 2, 2},
        {"forty workers", 40, 0, 2, 4, 12, 2, 2, 2},
        {"sixty-four workers", 64, 0, 2, 6, 19, 3, 2, 3},
        {"few workers keep the floors", 2, 0, 2, 2, 2, 2, 2, 2},
        {"wqHandlerCount set", 12, 5, 2, 2, 3, 5, 2, 2},
        {"wqHandlerCount 1 raised to 2", 12, 1, 2, 2, 3, 2, 2, 2},
        {"SpoolHandlerCount 0 gives 2", 12, 0, 0, 2, 3, 2, 2, 2},
        {"SpoolHandlerCount 4", 12, 0, 4, 2, 3, 2, 4, 2},
    };
    for (const CountCase& k : cases) {
        VrdThreadCounts n = VrdComputeThreadCounts(k.workers, k.wqHandlerCount,
                                                   k.spoolHandlerCount);
        EXPECT_EQ(n.c, k.c) << k.name;
        EXPECT_EQ(n.b, k.b) << k.name;
        EXPECT_EQ(n.wqReaders, k.wqReaders) << k.name;
        EXPECT_EQ(n.spool, k.spool) << k.name;
        EXPECT_EQ(n.xmuReply, k.xmuReply) << k.name;
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int threadCount(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        (void)e;
        ++n;
    }
    return n;
}

// The real uid of a process, -1 when unknown.
long processUid(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 4, "Uid:") == 0) return std::stol(line.substr(4));
    return -1;
}

bool processAlive(int pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Positions of the texts in the log, in the order given; npos for a missing one.
std::vector<size_t> positions(const std::string& log, const std::vector<std::string>& texts)
{
    std::vector<size_t> at;
    for (const std::string& t : texts) at.push_back(log.find(t));
    return at;
}

int postmasterPid(const EngineProcess& engine)
{
    return atoi(readFile(engine.dbDataDir() + "/postmaster.pid").c_str());
}

// Workers of every handler with --nshippers=12 (see ThreadCountTable): usher 1, monitor 1,
// generalReply, assignerReply, asyncAction 3 each, stateRecorder 1, uiListReply 2,
// qmanager 1, configs 1, bladeTrack 1, spoolDB 2, spoolRecv 1, assigner 1, xmuReply 2,
// xmuQueue 1, wqReply 2; plus the main thread, the acceptor and the status antenna.
constexpr int kThreadsAtTwelve = 26 + 3;

TEST(EngineRun, ServesThenShutsDownInOrderOnSignal)
{
    struct SignalCase {
        const char* name;
        int sig;
        const char* reason;
    };
    const SignalCase cases[] = {
        {"SIGTERM", SIGTERM, "zembrel received SIGTERM"},
        {"SIGINT", SIGINT, "zembrel received SIGINT"},
    };
    for (const SignalCase& k : cases) {
        SCOPED_TRACE(k.name);
        EngineProcess engine;
        const int logPort = EngineProcess::FreePort();
        engine.SetSettings("\"SiteCmdLogServerStartup\": \"python3 <>/utilities/zembrel-logserver.py "
                           "--port=" + std::to_string(logPort) +
                           " --filetemplate='${ZEMBREL_DATA_DIR}/cmd-logs/%u/J%j/T%t.log'\",");
        ASSERT_TRUE(engine.Start({"--nshippers=12"})) << engine.Log();

        // A request over a real socket reaches the queue editor.
        std::string body;
        EXPECT_EQ(engine.Get("/Zembrel/queue?q=jobs", &body), 400);
        EXPECT_NE(body.find("\"incomplete job queue request parameters\""), std::string::npos)
            << body;

        // Every handler with its thread count; a sanitizer may add a thread of its own.
        const int threads = threadCount(engine.pid());
        EXPECT_GE(threads, kThreadsAtTwelve);
        EXPECT_LE(threads, kThreadsAtTwelve + 1);

        if (ZmRunningAsRoot()) {
            EXPECT_EQ(processUid(engine.pid()), long(zmtest::UnprivilegedTestUser().uid));
        }
        EXPECT_NE(engine.Log().find("engine operating login: '"), std::string::npos);

        // The command-log server is real: it serves a log file from the data directory.
        ASSERT_TRUE(engine.WaitForLog("launch cmd-log server: pid = "));
        const std::string log = engine.Log();
        const int serverPid =
            atoi(log.c_str() + log.find("launch cmd-log server: pid = ") + 29);
        std::string logFile = engine.dataDir() + "/cmd-logs/alice/J7/T1.log";
        std::filesystem::create_directories(engine.dataDir() + "/cmd-logs/alice/J7");
        std::ofstream(logFile) << "render frame 1\n";
        std::string reply;
        int fetched = -1;
        for (int i = 0; i < 100 && fetched != 0; ++i) {
            reply.clear();
            fetched = zmHttpFetchURL("127.0.0.1", logPort, "/zembrel/cmd-logs/alice/J7/T1.log",
                                     reply);
            if (fetched != 0) usleep(100000);
        }
        EXPECT_EQ(fetched, 0) << reply;
        EXPECT_EQ(reply, "render frame 1\n");

        const int dbPid = postmasterPid(engine);
        ASSERT_GT(dbPid, 0);
        ASSERT_EQ(engine.Stop(k.sig), 0) << engine.Log();

        const std::string end = engine.Log();
        std::vector<std::string> order = {
            std::string("SEVERE ") + k.reason,
            "shutdown: workers stopped",
            "shutdown: cmd-log server pid=" + std::to_string(serverPid) + " terminated",
            "shutdown: database sessions closed",
            "shutdown: database server stop done",
            "zembrel-engine exit(0)",
        };
        std::vector<size_t> at = positions(end, order);
        for (size_t i = 0; i < at.size(); ++i) {
            ASSERT_NE(at[i], std::string::npos) << order[i] << "\n" << end;
            if (i > 0) {
                EXPECT_LT(at[i - 1], at[i]) << order[i];
            }
        }
        // The database server and the command-log server really stopped.
        EXPECT_NE(access((engine.dbDataDir() + "/postmaster.pid").c_str(), F_OK), 0);
        for (int i = 0; i < 100 && (processAlive(dbPid) || processAlive(serverPid)); ++i)
            usleep(100000);
        EXPECT_FALSE(processAlive(dbPid));
        EXPECT_FALSE(processAlive(serverPid));
    }
}

// The command-log server is not restarted, so how it ended must reach the log: its exit
// status or signal once the periodic check reaps it, and why it could not start. With the
// smallest validation timer the check runs every 25 s (late by up to one poll timeout).
TEST(EngineRun, CmdLogServerEndIsReapedAndLogged)
{
    struct ServerCase {
        const char* name;
        const char* commandLine;
        std::vector<std::string> startLines;  // in this order; none when it started
        const char* ending;                   // how the child ended; null: no child made
    };
    const ServerCase cases[] = {
        {"exits at once", "sh -c 'exit 3'", {}, "exited with status 3"},
        {"killed by a signal", "sh -c 'kill -9 $$'", {}, "killed by signal 9"},
        {"program not found along PATH", "zm-no-such-cmdlog-server --port=1",
         {"SEVERE launch cmd-log server failed: zm-no-such-cmdlog-server --port=1\n",
          "SEVERE ZmSubprocess execvp failed, zm-no-such-cmdlog-server: No such file or "
          "directory\n"},
         "exited with status 232"},
        {"program path not executable", "/nonexistent/cmdlog-server",
         {"SEVERE launch cmd-log server failed: /nonexistent/cmdlog-server\n",
          "SEVERE subprocess launch failed, No such file or directory -- "
          "/nonexistent/cmdlog-server\n"},
         nullptr},
    };
    // All engines run at once, so that the wait for the check is paid once.
    std::vector<std::unique_ptr<EngineProcess>> engines;
    for (const ServerCase& k : cases) {
        auto engine = std::make_unique<EngineProcess>();
        engine->SetSettings(std::string("\"timerActiveTaskValidation\": 60,\n"
                                        "\"SiteCmdLogServerStartup\": \"") +
                            k.commandLine + "\",");
        ASSERT_TRUE(engine->Start()) << k.name << "\n" << engine->Log();
        engines.push_back(std::move(engine));
    }
    for (size_t i = 0; i < engines.size(); ++i) {
        const ServerCase& k = cases[i];
        EngineProcess& engine = *engines[i];
        SCOPED_TRACE(k.name);
        if (k.ending != nullptr) {
            // The ending's own line follows the "exit noted" line: wait for it, not for the
            // first of the two.
            EXPECT_TRUE(engine.WaitForLog("SEVERE cmd-log server pid=", 90)) << engine.Log();
        }
        const std::string log = engine.Log();
        std::vector<size_t> at = positions(log, k.startLines);
        for (size_t j = 0; j < at.size(); ++j) {
            ASSERT_NE(at[j], std::string::npos) << k.startLines[j] << "\n" << log;
            if (j > 0) {
                EXPECT_LT(at[j - 1], at[j]) << k.startLines[j];
            }
        }
        EXPECT_EQ(log.find("launch cmd-log server: pid = ") != std::string::npos,
                  k.startLines.empty()) << log;
        if (k.ending != nullptr) {
            const std::string noted = "periodic chk: exit noted - new cmdlogger, pid=";
            const size_t line = log.find(noted);
            ASSERT_NE(line, std::string::npos) << log;
            const int child = atoi(log.c_str() + line + noted.size());
            ASSERT_GT(child, 0);
            const std::string ended =
                "SEVERE cmd-log server pid=" + std::to_string(child) + " " + k.ending + "\n";
            EXPECT_NE(log.find(ended), std::string::npos) << ended << "\n" << log;
            // Reaped, not left a zombie.
            EXPECT_NE(access(("/proc/" + std::to_string(child)).c_str(), F_OK), 0)
                << "cmd-log server " << child << " left unreaped";
        } else {
            EXPECT_EQ(log.find("cmd-log server pid="), std::string::npos) << log;
        }
        // The engine goes on without it.
        EXPECT_EQ(engine.Get("/Zembrel/queue"), 400);
        EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    }
}

TEST(EngineRun, HangupReopensTheLog)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    // Made before the engine left root, the file is its owner's, so a reopen of the same
    // name works after the drop too.
    struct stat made;
    ASSERT_EQ(stat(engine.logPath().c_str(), &made), 0);
    unsigned ownerUid = 0;
    ASSERT_EQ(ZmLookupUser(engine.owner().c_str(), &ownerUid, nullptr, nullptr, false), 1);
    EXPECT_EQ(made.st_uid, ownerUid);
    kill(engine.pid(), SIGHUP);
    EXPECT_TRUE(engine.WaitForLog(std::string("NOTICE log reopened after SIGHUP\n")))
        << engine.Log();
    EXPECT_EQ(engine.Log().find("error opening logfile"), std::string::npos) << engine.Log();

    const std::string rotated = engine.logPath() + ".1";
    ASSERT_EQ(rename(engine.logPath().c_str(), rotated.c_str()), 0);
    // As a log rotation does: a new file the engine's login may write.
    std::ofstream(engine.logPath()).flush();
    engine.GiveToOwner(engine.logPath());
    kill(engine.pid(), SIGHUP);
    EXPECT_TRUE(engine.WaitForLog(std::string("NOTICE log reopened after SIGHUP\n")))
        << readFile(rotated);
    EXPECT_NE(readFile(rotated).find("NOTICE received SIGHUP, reopening log\n"),
              std::string::npos);
    // The engine goes on serving.
    EXPECT_EQ(engine.Get("/Zembrel/queue"), 400);
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

// Reads until the peer closes (at most timeoutSecs).
std::string readAll(int sock, int timeoutSecs = 20)
{
    std::string out;
    char buf[4096];
    for (int waited = 0; waited < timeoutSecs * 10;) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            ++waited;
            continue;
        }
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

TEST(EngineRun, RequestsArriveInPiecesOnManyConnections)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.Start({"--trace"})) << engine.Log();
    const std::string head = "GET /Zembrel/queue?q=jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string tail = "Connection: close\r\n\r\n";

    // More connections at once than the first poll array holds; each request in two pieces.
    std::vector<int> socks;
    for (int i = 0; i < 100; ++i) {
        int sock = ConnectLoopback(engine.port());
        ASSERT_GE(sock, 0);
        ASSERT_TRUE(SendAll(sock, head));
        socks.push_back(sock);
    }
    usleep(300000);
    for (int sock : socks) ASSERT_TRUE(SendAll(sock, tail));
    int answered = 0;
    for (int sock : socks) {
        if (readAll(sock).compare(0, 12, "HTTP/1.1 400") == 0) ++answered;
        close(sock);
    }
    EXPECT_EQ(answered, 100);

    // A client that gives up half way is dropped at once.
    int quitter = ConnectLoopback(engine.port());
    ASSERT_GE(quitter, 0);
    ASSERT_TRUE(SendAll(quitter, head));
    usleep(200000);
    close(quitter);
    EXPECT_TRUE(engine.WaitForLog("dropping incomplete http request from 127.0.0.1"));
    EXPECT_EQ(engine.Stop(SIGTERM), 0);
}

TEST(EngineRun, DatabaseFailuresEndWithStatus71AndNoServerLeft)
{
    struct FailCase {
        const char* name;
        const char* dbSettings;
        const char* logged;
        bool serverStarted;  // so it must have been stopped again
    };
    const FailCase cases[] = {
        // zembrel-dbctl refuses the connection settings.
        {"server does not start",
         "\"DBConnection\": { \"host\": \"${ZEMBREL_DATA_DIR}/psql\", \"port\": \"none\", "
         "\"dbname\": \"zembrel\" },",
         "database start failed, zembrel-dbctl = ", false},
        // The server starts, but no session can connect.
        {"sessions cannot connect",
         "\"DBConnection\": { \"host\": \"${ZEMBREL_DATA_DIR}/psql\", \"port\": 5499, "
         "\"dbname\": \"zembrel\", \"connect_timeout\": \"not-a-number\" },",
         "initial database connect failed, err = ", true},
    };
    for (const FailCase& k : cases) {
        SCOPED_TRACE(k.name);
        EngineProcess engine;
        engine.SetDbSettings(k.dbSettings);
        ASSERT_TRUE(engine.Launch());
        EXPECT_EQ(engine.WaitForExit(120), 71) << engine.Log();
        EXPECT_NE(engine.Log().find(k.logged), std::string::npos) << engine.Log();
        EXPECT_NE(access((engine.dbDataDir() + "/postmaster.pid").c_str(), F_OK), 0)
            << "database server left running";
        const std::string log = engine.Log();
        EXPECT_EQ(log.find("dbctl ok") != std::string::npos, k.serverStarted) << log;
        EXPECT_EQ(log.find("shutdown: database server stop done") != std::string::npos,
                  k.serverStarted) << log;
    }
}

TEST(EngineRun, SupersedeDrainsThePriorEngine)
{
    EngineProcess first;
    ASSERT_TRUE(first.Start()) << first.Log();
    std::unique_ptr<EngineProcess> second = first.Twin();
    ASSERT_TRUE(second->Launch({"--supersede"}));
    // The prior engine answers the drain request, drains and exits.
    EXPECT_EQ(first.WaitForExit(60), 0) << first.Log();
    ASSERT_TRUE(second->WaitForLog("supersede: new engine proceeds with start", 60)) << second->Log();
    int status = 0;
    for (int i = 0; i < 600 && status != 400 && second->Running(); ++i) {
        status = second->Get("/Zembrel/queue");
        if (status != 400) usleep(100000);
    }
    EXPECT_EQ(status, 400) << second->Log();
    // The prior engine's exit left the new engine's token in place.
    EXPECT_EQ(access((first.dataDir() + "/caches/supersede.token").c_str(), F_OK), 0);
    const std::string log = second->Log();
    EXPECT_NE(log.find("SEVERE zembrel drain complete"), std::string::npos) << log;
    size_t wait = log.find("supersede: wait for prior engine to drain and exit");
    size_t proceed = log.find("supersede: new engine proceeds with start, pid=" +
                              std::to_string(second->pid()));
    ASSERT_NE(wait, std::string::npos) << log;
    ASSERT_NE(proceed, std::string::npos) << log;
    EXPECT_LT(wait, proceed);
    EXPECT_EQ(second->Stop(SIGTERM), 0);
}

std::string supersedeTokenPath(const EngineProcess& engine)
{
    return engine.dataDir() + "/caches/supersede.token";
}

TEST(EngineRun, SupersedeTokenIsTheOwnersAlone)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    const std::string path = supersedeTokenPath(engine);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << engine.Log();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, zmtest::UnprivilegedTestUser().uid);
    const std::string token = readFile(path);
    EXPECT_EQ(token.size(), 65u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef\n"), std::string::npos) << token;
    EXPECT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    // A clean exit takes its token along.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(EngineRun, DrainExitOnTaskNeedsTheSupersedeToken)
{
    EngineProcess engine;
    ASSERT_TRUE(engine.Start()) << engine.Log();
    std::string token = readFile(supersedeTokenPath(engine));
    ASSERT_FALSE(token.empty()) << engine.Log();
    token.pop_back();  // the line end
    const std::string header = "X-Zembrel-Supersede: ";
    struct RefusedCase {
        const char* name;
        std::string query, headers;
    };
    const RefusedCase refused[] = {
        {"loopback guest, no token", "", ""},
        {"empty token", "", header + "\r\n"},
        {"wrong token", "", header + std::string(token.size(), '0') + "\r\n"},
        {"token cut short", "", header + token.substr(0, token.size() - 1) + "\r\n"},
        {"token with more", "", header + token + "0\r\n"},
        {"token as a parameter, not the header", "&" + header.substr(0, header.size() - 2) +
                                                     "=" + token, ""},
    };
    for (const RefusedCase& k : refused) {
        SCOPED_TRACE(k.name);
        const std::string path = "/Zembrel/task?q=drain_exit" + k.query;
        std::string body;
        EXPECT_EQ(engine.Get(path, &body, k.headers), 403);
        EXPECT_NE(body.find("Zembrel permission denied for: drain_exit"), std::string::npos)
            << body;
        // Nothing started: the engine keeps answering.
        EXPECT_EQ(engine.Get("/Zembrel/queue"), 400) << engine.Log();
        EXPECT_TRUE(engine.Running());
    }
    EXPECT_TRUE(engine.WaitForLog("NOTICE drain_exit refused for (guest)@127.0.0.1\n"))
        << engine.Log();
    std::string body;
    EXPECT_EQ(engine.Get("/Zembrel/task?q=drain_exit", &body, header + token + "\r\n"), 200)
        << engine.Log();
    EXPECT_NE(body.find("\"msg\": \"OK drain started\""), std::string::npos) << body;
    EXPECT_EQ(engine.WaitForExit(60), 0) << engine.Log();
    EXPECT_NE(engine.Log().find("SEVERE zembrel drain complete"), std::string::npos);
}

// "--testsession" may be given once per login: each session is made, with its own rights.
TEST(EngineRun, RepeatedTestSessionsAreEachMade)
{
    EngineProcess engine;
    std::ofstream(engine.siteDir() + "/crews.config")
        << "{ \"Crews\": { \"ValidLogins\": [\"ada\", \"bob\", \"eve\"], "
           "\"Administrators\": [\"ada\", \"eve\"] } }\n";
    ASSERT_TRUE(engine.Start({"--testsession=ada@5f00-100007f-1", "--testsession=bob@5f00-100007f-2",
                              "--testsession=eve@5f00-100007f-3"}))
        << engine.Log();
    struct Case {
        const char* session;  // "" for none
        bool admitted;        // past the administrator check (else 403)
    };
    for (const Case& c : {Case{"5f00-100007f-1", true}, Case{"5f00-100007f-2", false},
                          Case{"5f00-100007f-3", true}, Case{"", false}}) {
        SCOPED_TRACE(c.session);
        const std::string zsid = *c.session != '\0' ? std::string("&zsid=") + c.session : "";
        const int status = engine.Get("/Zembrel/btrack?q=delist&id=nosuch%2F127.0.0.1" + zsid);
        EXPECT_EQ(status != 403, c.admitted) << status;
    }
}

}  // namespace
