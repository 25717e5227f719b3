// bin/kolvpy of the build tree: the interpreter's command line and exit status, the
// installation's modules on its path, its library search path; the discovery announcer on a
// test port, by itself and as the real engine starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EngineProcess.h"
#include "tests/support/TestUser.h"

namespace {

const std::string kTree = ZM_TEST_TREE;
// Built from kTree, which must stay defined above it: constants in one file are initialized in
// order of definition.
const std::string kKolvpy = kTree + "/bin/kolvpy";
const char kLocator[] = "zembrel.base.ZembrelLocator";
const char kPortVariable[] = "ZEMBREL_DISCOVERY_PORT";

// Seconds on the steady clock, so a change of the system time cannot stretch or shorten a
// deadline. Only differences between two calls mean anything.
double NowSecs()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads what fd holds until its writers are gone.
std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    // A read error ends the loop like end of file does, and what arrived before it is still
    // returned.
    return text;
}

// bin/kolvpy as a child: its standard input a pipe the test holds, its output and error
// output captured apart.
class Kolvpy {
public:
    // env: "NAME=value" entries set for the child ("NAME=" with nothing after it unsets).
    Kolvpy(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        int in[2], out[2], err[2];
        // With O_CLOEXEC the pipe ends vanish at execv. Without it the child would hold the write
        // end of its own standard input and never see it end. If a pipe cannot be made, pid_ stays
        // -1, Wait returns -1 and the outputs read as empty.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> words = {kKolvpy};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of words, so words must not change until execv has
        // run. execv needs the null at the end.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 don't inherit close-on-exec, so descriptors 0 to 2 survive
            // into the new program.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const std::string& e : env) {
                // Each entry must contain "=". In "PYTHONPATH=" it stands at index 10 of 11
                // characters, so nothing follows and the variable is unset.
                const size_t eq = e.find('=');
                if (eq + 1 == e.size()) unsetenv(e.substr(0, eq).c_str());
                else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stream buffers
            // copied from the test process, and 127 is the shell's status for a command that was
            // not found.
            _exit(127);
        }
        // The parent has to give up the child's ends: while it held a write end of the output
        // pipes, Drain would never reach end of file.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Kolvpy()
    {
        // Wait(0) collects a child that has already ended. One still running is killed and then
        // waited for, so no test leaves a process or a zombie behind.
        if (pid_ > 0 && Wait(0) < 0) {
            kill(pid_, SIGKILL);
            Wait(10);
        }
        for (int fd : {stdin_, out_, err_})
            if (fd >= 0) close(fd);
    }
    Kolvpy(const Kolvpy&) = delete;
    Kolvpy& operator=(const Kolvpy&) = delete;

    void CloseStdin()
    {
        // The child reads end of file once this end is closed, which is how the announcer is told
        // to stop. Setting -1 keeps the destructor from closing a descriptor number that may be in
        // use again.
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // The exit status (128 + signal), or -1 when it still runs after timeoutSecs.
    int Wait(double timeoutSecs)
    {
        // The child is polled before the deadline is looked at, so Wait(0) makes exactly one check
        // and doesn't sleep.
        const double deadline = NowSecs() + timeoutSecs;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // The pid may be reused once the child is collected, so it is forgotten here.
                // Later calls skip the loop and return the stored status.
                pid_ = -1;
                break;
            }
            if (NowSecs() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Its output and error output once it has ended.
    std::string Out() { return out_ >= 0 ? Drain(out_) : ""; }
    // Both outputs are read after the child has ended, so what it writes must fit in the pipe's
    // buffer; otherwise it would block and Wait would time out. Reading empties the pipe, so a
    // second call returns nothing.
    std::string Err() { return err_ >= 0 ? Drain(err_) : ""; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int stdin_ = -1, out_ = -1, err_ = -1;
};

// Sends datagram from a socket connected to to:port (so that only a reply from that very
// address gets in) and returns the reply, empty when none came within ms.
std::string Ask(const char* to, int port, const std::string& datagram, int ms = 300)
{
    // Each question gets a new socket and so a new local port, which keeps a late reply to an
    // earlier question from being taken for this one.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, to, &sa.sin_addr);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(s, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size())) {
        pollfd p{s, POLLIN, 0};
        char buf[2048];
        if (poll(&p, 1, ms) == 1) {
            // When nothing listens on the port, poll can wake up for the refusal instead of a
            // datagram. recv then fails and the reply stays empty.
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, size_t(n));
        }
    }
    close(s);
    return reply;
}

// Asks until an answer comes (the announcer is starting) or timeoutSecs pass.
std::string AskUntilAnswered(const char* to, int port, const std::string& datagram,
                             double timeoutSecs = 30)
{
    // A datagram sent before the announcer has bound its port is lost, so the question is sent
    // again each round instead of waiting longer for one reply.
    const double deadline = NowSecs() + timeoutSecs;
    std::string reply;
    while (reply.empty() && NowSecs() < deadline) reply = Ask(to, port, datagram);
    return reply;
}

// True once a UDP socket can be bound to port on all addresses (its holder has gone) within
// timeoutSecs.
bool PortBecomesFree(int port, double timeoutSecs)
{
    const double deadline = NowSecs() + timeoutSecs;
    for (;;) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        // The address is left at zero, which means all interfaces, so the bind fails while a
        // socket without address sharing holds the port on any of them. The probe is closed before
        // returning, so the port is left free.
        const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (s >= 0) close(s);
        if (bound) return true;
        if (NowSecs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(Kolvpy, RunsTheInterpreterWithItsCommandLine)
{
    // Symbolic links are resolved because the interpreter is expected to report the resolved path.
    const std::string modules = std::filesystem::canonical(kTree + "/lib/python").string();
    // With -c the first entry of sys.path stands for the current directory, so the installation's
    // modules are looked for at index 1. The locator started without options ends with status 2,
    // its usage error.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole standard output, or its start with prefixOnly
        bool prefixOnly = false;
    } cases[] = {
        {"exit status is the interpreter's", {"-c", "import sys; sys.exit(3)"}, 3, ""},
        {"uncaught exception", {"-c", "raise ValueError('x')"}, 1, ""},
        {"arguments reach the program unchanged",
         {"-c", "import sys; print(sys.argv[1:])", "a", "b c", ""}, 0, "['a', 'b c', '']\n"},
        {"the installation's modules come before the host's",
         {"-c", "import sys, zembrel.base; print(zembrel.base.__file__); print(sys.path[1])"}, 0,
         modules + "/zembrel/base/__init__.py\n" + modules + "\n"},
        {"-m runs a module of lib/python", {"-m", kLocator}, 2, ""},
        {"an interpreter option", {"--version"}, 0, "Python 3.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An inherited PYTHONPATH would put its entries ahead of the installation's modules. The
        // second variable keeps the interpreter from writing bytecode files into the build tree.
        Kolvpy child(c.args, {"PYTHONPATH=", "PYTHONDONTWRITEBYTECODE=1"});
        child.CloseStdin();
        EXPECT_EQ(child.Wait(60), c.status);
        const std::string out = child.Out();
        // The rest of the version depends on the Python in use, so only the part up to "Python 3."
        // is compared there.
        EXPECT_EQ(c.prefixOnly ? out.substr(0, c.out.size()) : out, c.out);
    }
}

TEST(Kolvpy, LooksForLibrariesInTheInstallationFirst)
{
    // Error output is merged in so that a failure of readelf itself shows up in the assertion
    // message.
    FILE* p = popen(("readelf -d \"" + kKolvpy + "\" 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string dynamic;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) dynamic += buf;
    ASSERT_EQ(pclose(p), 0) << dynamic;
    // The loader replaces $ORIGIN with the directory of the binary, so bin/kolvpy finds
    // ../lib/3rdparty and then ../lib wherever the tree is placed.
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: "
                           "[$ORIGIN/../lib/3rdparty:$ORIGIN/../lib]\n"),
              std::string::npos)
        << dynamic;
    // RPATH would be searched before LD_LIBRARY_PATH, while RUNPATH comes after it and leaves the
    // user able to override.
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Shared library: [libpython3"), std::string::npos) << dynamic;
}

TEST(Kolvpy, AnnouncerAnswersTheQueryForItsName)
{
    const int port = zmtest::EngineProcess::FreePort();
    const int envPort = zmtest::EngineProcess::FreePort();
    ASSERT_GT(port, 0);
    ASSERT_GT(envPort, 0);
    const std::string portEnv = std::string(kPortVariable) + "=" + std::to_string(envPort);
    // "@" as the engine passes it, and a fixed address; the option wins over the variable.
    Kolvpy here({"-m", kLocator, "--announce=zembrel:engine", "--addr=@:8080",
                 "--port=" + std::to_string(port)},
                {portEnv});
    Kolvpy fixed({"-m", kLocator, "--announce=zembrel:engine", "--addr=10.1.2.3:80"},
                 {portEnv});
    // These two questions wait out the start of both announcers. The table below can then ask once
    // with a short limit, and silence there means a refusal, not a slow start.
    ASSERT_EQ(AskUntilAnswered("127.0.0.1", port, "zembrel:engine?"),
              "zembrel:engine 127.0.0.1:8080");
    ASSERT_EQ(AskUntilAnswered("127.0.0.1", envPort, "zembrel:engine?"),
              "zembrel:engine 10.1.2.3:80");

    struct Case {
        const char* name;
        const char* to;
        bool fixedOne;
        std::string datagram;
        std::string reply;  // empty: none
    } cases[] = {
        {"@ is the address the client reached", "127.0.0.2", false, "zembrel:engine?",
         "zembrel:engine 127.0.0.2:8080"},
        {"a line end after the query", "127.0.0.3", false, "zembrel:engine?\n",
         "zembrel:engine 127.0.0.3:8080"},
        {"a fixed address stays", "127.0.0.2", true, "zembrel:engine?",
         "zembrel:engine 10.1.2.3:80"},
        {"another name", "127.0.0.1", false, "zembrel:blade?", ""},
        {"not a query", "127.0.0.1", false, "zembrel:engine", ""},
        {"the name as a prefix", "127.0.0.1", false, "zembrel:engine:x?", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.to, c.fixedOne ? envPort : port, c.datagram), c.reply);
    }

    // Both must have survived the datagrams they ignored. They end with status 0 only after their
    // input closes, and write nothing at any point.
    for (Kolvpy* child : {&here, &fixed}) {
        EXPECT_EQ(child->Wait(0), -1) << "still running while its input is open";
        child->CloseStdin();
        EXPECT_EQ(child->Wait(20), 0);
        EXPECT_EQ(child->Out(), "");
        EXPECT_EQ(child->Err(), "");
    }
    EXPECT_TRUE(PortBecomesFree(port, 5));
}

TEST(Kolvpy, AnnouncerRefusesBadOptions)
{
    const std::string name = "--announce=zembrel:engine", addr = "--addr=@:8080";
    // Rows after the first few start from a valid pair of name and address and spoil one thing.
    // 65536 is one above the largest UDP port.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string portEnv;  // the variable's value; empty: unset
    } cases[] = {
        {"none", {}, ""},
        {"no address", {name}, ""},
        {"no name", {addr}, ""},
        {"empty name", {"--announce=", addr}, ""},
        {"a blank in the name", {"--announce=a b", addr}, ""},
        {"unknown option", {name, addr, "--verbose"}, ""},
        {"option given twice", {name, addr, addr}, ""},
        {"port not a number", {name, addr, "--port=x"}, ""},
        {"port 0", {name, addr, "--port=0"}, ""},
        {"port too large", {name, addr, "--port=65536"}, ""},
        {"bad port in the variable", {name, addr}, "12ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-m", kLocator};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // An empty portEnv gives an entry that ends in "=", which unsets the variable, so a value
        // in the test's own environment cannot interfere.
        Kolvpy child(args, {std::string(kPortVariable) + "=" + c.portEnv});
        // Standard input is still open here, so the exit comes from the options and not from end
        // of input.
        EXPECT_EQ(child.Wait(60), 2);
        EXPECT_EQ(child.Out(), "");
        const std::string err = child.Err();
        // Searching backwards from position 0 can only match at the start, so this is a
        // starts-with test that does not scan the text.
        EXPECT_EQ(err.rfind("usage: kolvpy -m zembrel.base.ZembrelLocator --announce=NAME "
                            "--addr=ADDR",
                            0),
                  0u)
            << err;
        // The first newline must be the last character. For empty text both sides would be npos,
        // so that case is left to the usage check above.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

// The engine with the stock setting starts the announcer: it answers with the engine's
// listener, and it ends once the engine has stopped.
TEST(Kolvpy, EngineRunsTheAnnouncerForItsLifetime)
{
    ZM_SKIP_WITHOUT_TEST_USER();
    const int discoveryPort = zmtest::EngineProcess::FreePort();
    ASSERT_GT(discoveryPort, 0);
    // The engine's children inherit the test's environment.
    setenv(kPortVariable, std::to_string(discoveryPort).c_str(), 1);
    zmtest::EngineProcess engine;
    engine.SetSettings("\"EngineDiscovery\": \"@\"");
    const bool started = engine.Start();
    // Removed before the assertion so that a failed start does not leave the variable to later
    // tests. A running engine keeps its own copy.
    unsetenv(kPortVariable);
    ASSERT_TRUE(started) << engine.Log();

    const std::string listener = "127.0.0.1:" + std::to_string(engine.port());
    EXPECT_EQ(AskUntilAnswered("127.0.0.1", discoveryPort, "zembrel:engine?"),
              "zembrel:engine " + listener)
        << engine.Log();
    const std::string log = engine.Log();
    EXPECT_NE(log.find("engine discovery service, " + listener), std::string::npos) << log;
    EXPECT_EQ(log.find("not started"), std::string::npos) << log;

    ASSERT_EQ(engine.Stop(SIGTERM), 0) << engine.Log();
    // The announcer ends on its own after the engine, so the port may stay taken for a moment
    // after Stop returns.
    EXPECT_TRUE(PortBecomesFree(discoveryPort, 20)) << "the announcer outlived the engine";
    EXPECT_EQ(Ask("127.0.0.1", discoveryPort, "zembrel:engine?"), "");
}

}  // namespace
