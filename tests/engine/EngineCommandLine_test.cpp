// The zembrel-engine program's command line, run as a real process: version, usage, every
// option failure with its exit status; and real start-ups (with a database, stopped by SIGTERM):
// the start-up summary, "--supersede" and "--daemon".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/VrdOptions.h"
#include "engine/VrdVersion.h"
#include "support/EngineProcess.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace {

// Starts the installed engine binary as a child process and checks its exit status, its two output
// streams and its log. Runs that are expected to end by themselves go through RunEngine, which
// forks, collects both streams and reaps the child. Runs that need a database go through
// EngineProcess, where settings are written before Start or Launch and the log is read after Stop
// or WaitForExit. LoopbackListener takes a port to provoke conflicts, and PriorEngine adds a small
// HTTP responder on top of it for the supersede tests. No engine process is shared between tests.
const char kEngine[] = ZM_TEST_TREE "/bin/zembrel-engine";

// A status of -1 survives only when the pipes could not be made, and it matches none of the
// statuses the tests expect.
struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the engine with args and the given extra environment, reading its standard output
// and error until it ends (killed after timeoutSeconds).
RunResult RunEngine(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, int timeoutSeconds = 60)
{
    RunResult result;
    int outPipe[2], errPipe[2];
    // The close-on-exec flag covers the pipe ends themselves, not the copies dup2 makes on 1 and
    // 2. After the exec the engine therefore holds nothing but its standard streams, and end of
    // file arrives once those are closed.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;

    // The first argument is the full path, as a shell would pass it. The char pointers are taken
    // only after the insert, because a growing vector would move the strings they point to.
    std::vector<std::string> argStore{kEngine};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given instead of copying the text, so these strings have to
    // stay alive and unchanged until the exec.
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // With /dev/null as standard input the engine can neither wait for a terminal nor eat the
        // input of the test run.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (char* e : envp)
            if (e) putenv(e);
        // Done after the putenv loop, so a ZEMBREL_CONFIG is removed whether it was inherited from
        // the test run or passed in env.
        unsetenv("ZEMBREL_CONFIG");
        // execv returns only when it fails. _exit then ends the child without running the exit
        // handlers or flushing the stdio buffers it copied from the test program.
        execv(kEngine, argv.data());
        _exit(127);
    }
    // The parent has to drop its write ends. While it held them, read would never report end of
    // file and each run would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the streams that have not reached end of file. The loop ends when both have, so
    // output written just before the exit is still collected.
    int open = 2;
    while (open > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        // The deadline covers the whole run, not each wait. A killed engine is reported as 128 + 9
        // = 137, which no test expects.
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted wait goes back to the deadline check above, with the
        // remaining time worked out afresh.
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed writer may be reported as POLLHUP without POLLIN. It has to lead to the
            // read as well, whose result of 0 is what closes the stream here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other stream can be
                // followed alone, and the cleanup after the loop does not close this one twice.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    // Blocks until the child has ended, also when it closed its streams earlier, and leaves no
    // zombie behind.
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(EngineCommandLine, VersionPrintsVersionAndNotice)
{
    RunResult r = RunEngine({"--version"});
    EXPECT_EQ(r.status, 0);
    // Compared as a whole, so any additional line on standard output fails the test.
    EXPECT_EQ(r.out, std::string(g_zmVersion) + "\n" + ZmVersionNoticeLine() + "\n");
    // The notice ends with the build year, the last word of the build date.
    std::string date = kZmBuildDate;
    // Without a space in the date, rfind gives npos and adding 1 wraps to 0, so the whole date
    // would be looked for.
    EXPECT_TRUE(Contains(r.out, date.substr(date.rfind(' ') + 1) + "."));
}

TEST(EngineCommandLine, HelpPrintsUsage)
{
    for (const char* arg : {"--help", "-help", "help", "-?"}) {
        RunResult r = RunEngine({arg});
        EXPECT_EQ(r.status, 0) << arg;
        // The process was started by its full path, yet the expected text is built from the bare
        // name: the usage shows only the last path component.
        EXPECT_EQ(r.err, VrdUsageText("zembrel-engine")) << arg;
        EXPECT_EQ(r.out, "") << arg;
    }
}

TEST(EngineCommandLine, UsageNamesTheProgramAfterItsLastSeparator)
{
    struct Case {
        const char* path;
        const char* firstLines;
    };
    const Case cases[] = {
        {"/opt/zm/bin/zembrel-engine", "\nusage:  zembrel-engine [options]\n"},
        {"C:\\zm\\engine.exe", "\nusage:  engine.exe [options]\n"},
        {"plainname", "\nusage:  plainname [options]\n"},
        {"", "\nusage:  zembrel-engine [options]\n"},
        {nullptr, "\nusage:  zembrel-engine [options]\n"},
    };
    for (const Case& c : cases) {
        std::string usage = VrdUsageText(c.path);
        // The search starts at 1 to step over the leading newline. The cut thus holds the empty
        // first line and the "usage:" line with its own newline.
        EXPECT_EQ(usage.substr(0, usage.find('\n', 1) + 1), c.firstLines) << (c.path ? c.path : "null");
        EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");
    }
    EXPECT_TRUE(Contains(VrdUsageText("x"),
                         "  options:\n  --help                : print this usage summary\n"));
}

// Every failure of the option table, with its status and what it says where.
TEST(EngineCommandLine, OptionFailuresEndWithTheirStatus)
{
    // These lengths sit on both sides of the name limit. With 127 characters the name is looked up
    // and rejected as unknown (status 1); with 128 the run ends with status 120 and prints
    // nothing. The dashes and "=1" are not part of the count.
    const std::string longName(128, 'x');
    const std::string shorterName(127, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string outPart;   // on standard output (the log); empty: none expected
        bool usage;            // the usage on standard error
    };
    // The statuses group by cause: 1 for an unknown option, 2 for the log or pid file, 3 for the
    // listener, 5 for the config directory. 70000 is above 65535, the highest port, and ".invalid"
    // is a reserved domain that does not resolve. In the last case "--version" is swallowed as the
    // value of "--sigdfl"; read as an option it would have ended the run with 0 before "--bogus"
    // was reached.
    const Case cases[] = {
        {"unknown option", {"--bogus"}, 1, " ZEMBREL  invalid option: '--bogus'\n", true},
        {"three dashes", {"---v"}, 1, " invalid option: '---v'", true},
        {"plain word", {"word"}, 1, " invalid option: 'word'", true},
        {"case matters", {"--Version"}, 1, " invalid option: '--Version'", true},
        {"testsession without value", {"--testsession"}, 1, "invalid option: '--testsession'", true},
        {"log without value", {"--log"}, 2, "error opening logfile ''", false},
        {"log in missing dir", {"--log=/nonexistent-dir/x.log"}, 2,
         "error opening logfile '/nonexistent-dir/x.log'", false},
        {"pidfile without value", {"--pidfile"}, 2, " ZEMBREL no filename given for --pidfile\n", false},
        {"port last", {"--port"}, 3, " invalid listener interface/port specified: '' / 0\n", false},
        {"port not a number", {"--port=abc"}, 3, "invalid listener interface/port specified", false},
        {"port with empty number", {"--port=127.0.0.1:"}, 3,
         " invalid listener interface/port specified: '127.0.0.1:' / 0\n", false},
        {"port too large", {"--port=70000"}, 3, "invalid listener interface/port specified", false},
        {"port host unresolvable", {"--port=nosuch.invalid:8080"}, 3,
         "listener interface resolution problem: nosuch.invalid, ", false},
        {"configdir missing", {"--configdir=/nonexistent-dir"}, 5,
         " ZEMBREL config directory not accessible: '/nonexistent-dir'\n", false},
        {"configdir last", {"-c"}, 5, "config directory not accessible: ''", false},
        {"128-character name", {"--" + longName + "=1"}, 120, "", false},
        {"127-character name", {"--" + shorterName + "=1"}, 1, "invalid option", true},
        {"option consumed as a value", {"--sigdfl", "--version", "--bogus"}, 1,
         " invalid option: '--bogus'", true},
    };
    for (const Case& c : cases) {
        RunResult r = RunEngine(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\nout: " << r.out << "\nerr: " << r.err;
        if (c.outPart.empty()) {
            EXPECT_EQ(r.out, "") << c.name;
        } else {
            EXPECT_TRUE(Contains(r.out, c.outPart)) << c.name << "\nout: " << r.out;
        }
        if (c.usage) {
            // The usage is shown for status 1 alone. Standard error must be empty for the other
            // statuses, except 2, where its content is left open.
            EXPECT_EQ(r.err, VrdUsageText(kEngine)) << c.name;
        } else if (c.status != 2) {
            EXPECT_EQ(r.err, "") << c.name;
        }
    }
}

TEST(EngineCommandLine, SettingsFailureEndsWithTheLoadStatus)
{
    zmtest::ScratchDir dir("enginecl");
    dir.write("site/zembrel.config", "{ \"EngineOwner\": \"root\" }\n");
    RunResult r = RunEngine({"--configdir=" + dir.file("site")});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, " ZEMBREL zembrel-engine must not run as root after initial start;"))
        << r.out;

    // The doubled comma is a syntax error, so this file fails while being parsed, unlike the one
    // above, whose content is readable but refused. The status is the same 5 as for a missing
    // config directory.
    dir.write("bad/zembrel.config", "{ \"ListenerPort\": 1,, }\n");
    r = RunEngine({"--configdir=" + dir.file("bad")});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
}

// The real engine, with its own database, started through the test fixture and stopped by
// SIGTERM: the start-up summary it logs, and the exit line after the shutdown.
TEST(EngineCommandLine, StartupLogsTheSummary)
{
    zmtest::EngineProcess engine;
    // The text is a fragment of JSON members, not an object of its own, and ends in a comma.
    engine.SetSettings("  \"JobSchedulingMode\": \"P+FIFO\",");
    ASSERT_TRUE(engine.Start({"--verbose", "--nshippers=16"})) << engine.Log();
    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    // Read after Stop, because the exit line is written only during the shutdown.
    const std::string log = engine.Log();
    const std::string app = ZM_TEST_TREE;
    const std::string data = engine.dataDir();
    // An expected text ends in a newline where the whole value is known. The others stop before
    // the part that differs between runs or machines, such as the pid, the descriptor limit or the
    // host.
    for (const std::string& line :
         {"INFO   application dir: " + app + "\n", "INFO   config file dir: " + engine.siteDir() + "\n",
          "INFO   data dir:        " + data + "\n",
          "INFO   dashboard root:  " + app + "/lib/website\n",
          "INFO   cmd-log dir:     " + data + "/cmd-logs\n",
          std::string("INFO   cmd log fetch: http://"), std::string("INFO   tuning: iot=16  udi=50,5,4 stats=40,15,0  fdmax="),
          std::string("INFO   scheduling base: P+FIFO\n"), std::string("NOTICE zembrel-engine start, pid="),
          std::string("NOTICE zembrel-engine exit(0), pid=")}) {
        EXPECT_TRUE(Contains(log, line)) << line << "\nlog: " << log;
    }
    EXPECT_TRUE(Contains(log, std::string("NOTICE ") + g_zmVersion + "\n")) << log;
    // The data directory was laid out.
    EXPECT_EQ(access((data + "/users/_shared_/preferences/zv.json").c_str(), R_OK), 0);
    // No dispatch tiers configured: the default tier alone, without complaint.
    EXPECT_FALSE(Contains(log, "error parsing DispatchTiers")) << log;
}

// The log file and the port of the command line win over the settings' ones; the short and
// separate-word spellings of the options work.
TEST(EngineCommandLine, LogFileAndPortFromCommandLine)
{
    zmtest::EngineProcess engine;
    const int settingsPort = zmtest::EngineProcess::FreePort();
    // With equal ports the test could not tell whether the command line or the settings had won.
    ASSERT_NE(settingsPort, engine.port());
    const std::string ignored = engine.scratch() + "/ignored.log";
    engine.SetSettings("  \"ListenerPort\": \"127.0.0.1:" + std::to_string(settingsPort) +
                       "\",\n  \"EngineLogFile\": \"" + ignored + "\",");
    // "-c" and "--log" take their value from the next word, "--port" takes it after "=", and the
    // bare "v" is accepted as an option although "word" is refused in the failure table.
    ASSERT_TRUE(engine.Start({"-c", engine.siteDir(), "--log", engine.logPath(),
                              "--port=127.0.0.1:" + std::to_string(engine.port()), "v"}))
        << engine.Log();
    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    const std::string text = engine.Log();
    EXPECT_TRUE(Contains(text, "zembrel-engine start, pid=")) << text;
    EXPECT_TRUE(Contains(text, " 127.0.0.1\n")) << text;  // the start line names the given host
    EXPECT_TRUE(Contains(text, "INFO   config file dir: " + engine.siteDir() + "\n")) << text;
    // The log file named in the settings must not even be created, so it is not enough that the
    // engine writes to the other one.
    EXPECT_EQ(access(ignored.c_str(), F_OK), -1);
}

// A loopback listener on port (0: a free one, written back); -1 when none can be made.
int LoopbackListener(int* port)
{
    // Close-on-exec keeps an engine launched later from inheriting this socket. An inherited copy
    // would hold the port after the test has closed its own.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(*port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int on = 1;
    // Lets the port be bound again while connections of an earlier listener still linger in
    // TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // getsockname has to come after bind: when port 0 was asked for, the kernel's choice is known
    // only then.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    // The caller owns the descriptor and has to close it; PriorEngine does so at the end of serve.
    return fd;
}

// A stand-in prior engine on the engine's port: answers drain requests with 200, the first
// `answers` of them (0: every one until stopped), then closes its listener.
class PriorEngine {
public:
    // The port is taken by value, so the number LoopbackListener writes back stays in here.
    // Callers pass the engine's port and check ok() before going on, since no thread runs without
    // a listener.
    PriorEngine(int port, int answers) : answers_(answers)
    {
        listener_ = LoopbackListener(&port);
        if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~PriorEngine() { Close(); }
    bool ok() const { return listener_ >= 0; }
    void Close()
    {
        // The flag has to be set before the join. An idle serve loop sees it after one poll of at
        // most 50 ms; without it, a loop with answers_ 0 would never end.
        stop_ = true;
        // A joined thread is no longer joinable, so an explicit Close followed by the destructor
        // joins once.
        if (thread_.joinable()) thread_.join();
    }
    // first_ is written by the serving thread without a lock, so it is read only after Close has
    // joined that thread.
    std::string FirstRequest() const { return first_; }

private:
    void serve()
    {
        // With answers_ 1 the first connection raises served to 1 and the loop ends by itself,
        // without stop_. With 0 only stop_ ends it.
        for (int served = 0; !stop_ && (answers_ == 0 || served < answers_);) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0) continue;
            char buf[2048];
            ssize_t n = read(conn, buf, sizeof buf);
            if (n > 0 && first_.empty()) first_.assign(buf, size_t(n));
            // The array includes a terminating zero, which the sizeof reply - 1 below leaves out.
            // The declared length 3 is "ok" plus the newline.
            const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
            (void)!write(conn, reply, sizeof reply - 1);
            close(conn);
            ++served;
        }
        // Closing the listener is what makes this engine look gone: from here on connections to
        // the port are refused and the new engine can bind it.
        close(listener_);
    }
    int answers_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::string first_;
    std::thread thread_;
};

// True once the engine answers HTTP on its port.
bool WaitUntilServing(zmtest::EngineProcess& engine, int timeoutSecs = 60)
{
    // 60 seconds make 600 rounds with a pause of 100 ms. An engine that ended early stops the wait
    // at once instead of using up the time.
    for (int i = 0; i < timeoutSecs * 10 && engine.Running(); ++i) {
        // "/zembrel" without its slash is answered with a redirect, so 301 shows that requests are
        // being handled, not just that the port is open.
        if (engine.Get("/zembrel") == 301) return true;
        usleep(100000);
    }
    return false;
}

TEST(EngineCommandLine, SupersedeWaitsUntilThePriorEngineIsGone)
{
    zmtest::EngineProcess engine;
    {
        // One answer lets the drain request succeed, after which the listener disappears as if the
        // old engine had exited.
        PriorEngine prior(engine.port(), 1);
        ASSERT_TRUE(prior.ok());
        ASSERT_TRUE(engine.Launch({"--supersede"}));
        ASSERT_TRUE(engine.WaitForLog("supersede: new engine proceeds with start", 60))
            << engine.Log();
        // Joins the serving thread, which FirstRequest below relies on.
        prior.Close();
        EXPECT_TRUE(WaitUntilServing(engine)) << engine.Log();
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // ignores the request's further headers.
        EXPECT_EQ(prior.FirstRequest().rfind("GET /Zembrel/task?q=drain_exit HTTP/1.0\r\n", 0), 0u)
            << prior.FirstRequest();
    }
    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    const std::string log = engine.Log();
    // The offsets prove the order of events: wait for the prior engine, proceed, then the normal
    // start line.
    size_t wait = log.find("NOTICE supersede: wait for prior engine to drain and exit\n");
    size_t proceed = log.find("NOTICE supersede: new engine proceeds with start, pid=");
    size_t start = log.find("zembrel-engine start, pid=");
    EXPECT_NE(wait, std::string::npos) << log;
    EXPECT_NE(proceed, std::string::npos) << log;
    EXPECT_LT(wait, proceed);
    EXPECT_LT(proceed, start);
    EXPECT_FALSE(Contains(log, "starting anyway")) << log;

    // With no engine on the port, start-up goes on at once and says nothing about it.
    std::unique_ptr<zmtest::EngineProcess> again = engine.Twin();
    // Only text logged after this offset is searched, so "supersede" lines already in the log
    // cannot fail the check.
    const size_t before = again->Log().size();
    ASSERT_TRUE(again->Start({"--supersede"})) << again->Log();
    ASSERT_EQ(again->Stop(SIGTERM), 0) << again->Log();
    EXPECT_FALSE(Contains(again->Log().substr(before), "supersede")) << again->Log();
}

// A prior engine that never goes away is waited for "SupersedeWaitSeconds", then the new
// one starts anyway (here it then finds the port taken).
TEST(EngineCommandLine, SupersedeWaitIsBounded)
{
    zmtest::EngineProcess engine;
    engine.SetSettings("  \"SupersedeWaitSeconds\": 1,");
    // Answers until it is destroyed at the end of the test, so it holds the port during the
    // bounded wait as well as the failing start after it.
    PriorEngine prior(engine.port(), 0);
    ASSERT_TRUE(prior.ok());
    ASSERT_TRUE(engine.Launch({"--supersede"}));
    EXPECT_TRUE(engine.WaitForLog(
        "SEVERE supersede: prior engine still answers after 1 secs, starting anyway", 60))
        << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("supersede: new engine proceeds with start", 10)) << engine.Log();
    EXPECT_NE(engine.WaitForExit(60), 0) << engine.Log();
}

// A process that still runs (a zombie no longer does).
bool ProcessRuns(pid_t pid)
{
    std::string stat = zmtest::ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may contain some itself, so the last one is
    // searched. In "42 (a) b) S 1" the state letter S is two characters after it. Text without a
    // parenthesis, such as an empty read, counts as not running.
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// "--daemon" detaches only once the start-up is known good: a failure reaches the caller.
TEST(EngineCommandLine, DaemonDetachesAfterAGoodStart)
{
    {
        zmtest::EngineProcess engine;
        int port = engine.port();
        // Holding the engine's port makes the start-up fail late, when it has to listen. The
        // listener is closed only after the engine has exited, so the conflict lasts for the whole
        // attempt.
        int taken = LoopbackListener(&port);
        ASSERT_GE(taken, 0);
        ASSERT_TRUE(engine.Launch({"--daemon"}));
        const int status = engine.WaitForExit(120);
        close(taken);
        EXPECT_NE(status, 0) << engine.Log();
        EXPECT_NE(status, -1) << engine.Log();
        EXPECT_FALSE(Contains(engine.Log(), "zembrel-engine detached")) << engine.Log();
    }

    zmtest::EngineProcess engine;
    const std::string pidFile = engine.scratch() + "/engine.pid";
    ASSERT_TRUE(engine.Launch({"--daemon", "--pidfile=" + pidFile}));
    const pid_t caller = engine.pid();
    // The launched process ends with 0 while the engine lives on under another pid, so from here
    // on the test has to work with the pid from the file.
    ASSERT_EQ(engine.WaitForExit(120), 0) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("zembrel-engine detached, pid=", 30)) << engine.Log();
    const pid_t daemon = atoi(zmtest::ScratchDir::read(pidFile).c_str());
    // atoi gives 0 for an empty or unreadable file, and kill with pid 0 would signal the test
    // program's own process group.
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, caller);
    EXPECT_TRUE(Contains(engine.Log(), "zembrel-engine detached, pid=" + std::to_string(daemon) + "\n"))
        << engine.Log();
    int status = 0;
    // Up to 600 tries, 100 ms apart. WaitUntilServing is not used because it depends on Running(),
    // and the launched process has already exited.
    for (int i = 0; i < 600 && status != 301; ++i) {
        status = engine.Get("/zembrel");
        if (status != 301) usleep(100000);
    }
    EXPECT_EQ(status, 301) << engine.Log();
    ASSERT_TRUE(ProcessRuns(daemon));

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon is not a child of the test, so waitpid cannot wait for it. Its state is polled
    // for up to 900 x 100 ms = 90 seconds.
    for (int i = 0; i < 900 && ProcessRuns(daemon); ++i) usleep(100000);
    EXPECT_FALSE(ProcessRuns(daemon));
    const std::string log = engine.Log();
    EXPECT_TRUE(Contains(log, "zembrel-engine exit(0), pid=" + std::to_string(daemon))) << log;
    // PostgreSQL keeps postmaster.pid in its data directory while it runs and removes it on an
    // orderly shutdown, so its absence shows that the daemon stopped its database too.
    EXPECT_NE(access((engine.dbDataDir() + "/postmaster.pid").c_str(), F_OK), 0)
        << "database server left running";
    // Unprivileged, the daemon may remove its pid file; after a root drop the directory is
    // not its own.
    if (!ZmRunningAsRoot()) {
        EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    }
}

}  // namespace
