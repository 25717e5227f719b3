/*
 * Runs a real engine as a child process on a scratch site and talks to it over loopback HTTP,
 * through psql and by reading its log. The constructor chooses directories and ports, Launch
 * writes the configuration files from them and forks, and Start also waits until the engine
 * answers. Running is where the child is reaped, and WaitForExit, Stop and the destructor all go
 * through it, so pid_ and exitStatus_ change together. The destructor stops the engine first, then
 * a database server left behind, and removes the scratch directory last.
 */
#include "support/EngineProcess.h"
#include "support/PgFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/ZmFiles.h"
#include "support/ScratchDir.h"
#include "support/TestUser.h"

namespace zmtest {

namespace {

std::atomic<int> s_dbPortSerial{0};

std::string installTree()
{
#ifdef ZM_TEST_TREE
    return ZM_TEST_TREE;
#else
    // Test programs live in <tree>/tests/.
    std::string dir;
    ZmJxGetAppDir(dir);
    // Cuts the last path component: "/b/tree/tests" gives "/b/tree".
    return dir.substr(0, dir.rfind('/'));
#endif
}

double nowSecs()
{
    using namespace std::chrono;
    // The steady clock keeps deadlines right when the wall clock is set during a test.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const char EngineProcess::kDefaultCrews[] =
    "{ \"Crews\": { \"ValidLogins\": [\"@syslogins\"], \"BannedLogins\": [], "
    "\"PwExemptLogins\": [], \"Administrators\": [], \"Wranglers\": [] } }\n";

bool EngineProcess::SetCrewsConfig(const std::string& text) const
{
    return ScratchDir::writeFile(siteDir_ + "/crews.config", text);
}

EngineProcess::EngineProcess()
{
    installDir_ = installTree();
    char templ[] = "/tmp/zmeng.XXXXXX";
    // mkdtemp makes the directory with mode 0700; the wider mode lets the unprivileged owner enter
    // it when the tests run as root. On failure scratch_ stays empty, and Launch refuses to start.
    if (mkdtemp(templ) != nullptr) {
        scratch_ = templ;
        chmod(scratch_.c_str(), 0755);
    }
    siteDir_ = scratch_ + "/site";
    mkdir(siteDir_.c_str(), 0755);
    dataDir_ = scratch_ + "/spool";
    dbDataDir_ = dataDir_ + "/psql/data";
    logPath_ = scratch_ + "/engine.log";
    port_ = FreePort();
    // Stays within 20000-39999 and differs between objects of one process: process id 1000 gives
    // 20000 + 7000 = 27000 for the first object and 27001 for the next. Unlike port_, it is not
    // probed.
    dbPort_ = 20000 + int((getpid() * 7 + s_dbPortSerial.fetch_add(1)) % 20000);
    const TestUser& user = UnprivilegedTestUser();
    owner_ = user.name;
    SetCrewsConfig(kDefaultCrews);
}

// Shares the site's directories, ports and settings as they are now, but takes over neither the
// process id nor the exit status, so a twin launches and reaps its own child. Clearing
// ownsScratch_ leaves the directory and the database server to the original, which must therefore
// outlive the twin's use of them.
EngineProcess::EngineProcess(const EngineProcess& site, bool /*twin*/)
    : scratch_(site.scratch_),
      siteDir_(site.siteDir_),
      dataDir_(site.dataDir_),
      dbDataDir_(site.dbDataDir_),
      logPath_(site.logPath_),
      installDir_(site.installDir_),
      owner_(site.owner_),
      settings_(site.settings_),
      dbSettings_(site.dbSettings_),
      port_(site.port_),
      dbPort_(site.dbPort_),
      ownsScratch_(false)
{
}

std::unique_ptr<EngineProcess> EngineProcess::Twin() const
{
    return std::unique_ptr<EngineProcess>(new EngineProcess(*this, true));
}

EngineProcess::~EngineProcess()
{
    // A negative result means the engine was still running when the time ran out; it is then
    // killed and waited for, so that it is reaped before its files go.
    if (Running() && Stop(SIGTERM) < 0) {
        kill(pid_, SIGKILL);
        WaitForExit(30);
    }
    if (!ownsScratch_ || scratch_.empty()) return;
    // An engine that did not shut down may have left its database server running.
    if (access((dbDataDir_ + "/postmaster.pid").c_str(), F_OK) == 0) {
        // Must run before the directory is removed, since the command is pointed at the
        // configuration in siteDir_.
        std::string cmd = "\"" + installDir_ + "/bin/zembrel-dbctl\" \"--config-dir=" + siteDir_ +
                          "\" --stop-for-engine >/dev/null 2>&1";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
}

// Ports below the system's range for outgoing connections, so that no client socket of a
// concurrent test takes one between this check and the engine's bind; each process starts
// at its own offset.
int EngineProcess::FreePort()
{
    constexpr int kFirst = 15000, kCount = 17000;  // 15000-31999
    static std::atomic<int> serial{0};
    // For process id 1000 the offset is 131000 % 17000 = 12000, so the first try is port 27000 and
    // the next 27017. The outer remainder wraps the sum: at serial 300, (12000 + 5100) % 17000 =
    // 100 gives port 15100.
    const int start = int((getpid() * 131) % kCount);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = kFirst + (start + serial.fetch_add(1) * 17) % kCount;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        // The port has to be bindable for both TCP and UDP on loopback. Both sockets are closed
        // again, so the port is found free but not reserved.
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (tcp >= 0) close(tcp);
        int udp = free ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        free = free && udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (udp >= 0) close(udp);
        if (free) return port;
    }
    // No port found; Launch takes 0 as a reason not to start.
    return 0;
}

void EngineProcess::GiveToOwner(const std::string& path) const
{
    if (!ZmRunningAsRoot()) return;
    const TestUser& user = UnprivilegedTestUser();
    if (chown(path.c_str(), user.uid, user.gid) != 0) perror("EngineProcess: chown");
}

bool EngineProcess::writeSite() const
{
    // A test that names its own "ListenerPort" (one the command line overrides) keeps it.
    std::string zembrel = "{\n";
    if (settings_.find("\"ListenerPort\"") == std::string::npos)
        zembrel += "  \"ListenerPort\": \"127.0.0.1:" + std::to_string(port_) + "\",\n";
    zembrel += "  \"ZembrelDataDirectory\": \"" + dataDir_ +
                          "\",\n  \"EngineDiscovery\": \"\",\n"
                          "  \"SiteCmdLogServerStartup\": \"\",\n"
                          "  \"EngineLogVerbosity\": \"INFO\",\n";
    if (ZmRunningAsRoot()) zembrel += "  \"EngineOwner\": \"" + owner_ + "\",\n";
    // settings_ is pasted in as raw text after a line that ends in a comma, so it must hold whole
    // members and no leading comma. The same goes for dbSettings_ below.
    zembrel += settings_ + "\n}\n";
    std::string db = "{\n  \"DBDataDir\": \"" + dbDataDir_ +
                     "\",\n  \"DBConnection\": { \"host\": \"" + dataDir_ +
                     "/psql\", \"port\": " + std::to_string(dbPort_) +
                     ", \"dbname\": \"zembrel\" },\n" + dbSettings_ + "\n}\n";
    return ScratchDir::writeFile(siteDir_ + "/zembrel.config", zembrel) &&
           ScratchDir::writeFile(siteDir_ + "/db.config", db);
}

bool EngineProcess::Launch(const std::vector<std::string>& args)
{
    if (ZmRunningAsRoot() && owner_.empty()) {
        ADD_FAILURE() << kMissingTestUser;  // an engine started as root needs an owner
        return false;
    }
    // The site files are written anew for each launch, so settings changed between two launches
    // take effect at the second.
    if (scratch_.empty() || port_ == 0 || !writeSite()) return false;
    // An existing log is left as it is. A missing one is made here so that it can be given to the
    // owner before the engine opens it.
    if (access(logPath_.c_str(), F_OK) != 0) ScratchDir::writeFile(logPath_, "");
    GiveToOwner(logPath_);

    std::vector<std::string> words = {installDir_ + "/bin/zembrel-engine",
                                      "--configdir=" + siteDir_, "--log=" + logPath_};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must not change or go away before execv.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string out = scratch_ + "/engine.out";

    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Appending keeps the output of earlier launches on the same site.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // A signal mask survives execv, so a signal blocked in the test thread would stay blocked
        // in the engine, and a SIGTERM from Stop might not get through.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Drops the test's other descriptors. An inherited socket or pipe end would stay open in
        // the engine, and its peer would not see end of file when the test closes its own copy.
        close_range(3, ~0U, 0);
        // Every line reaches the file at once, so that tests can wait for it.
        setenv("ZM_FORCE_LOG_FLUSH", "1", 1);
        execv(argv[0], argv.data());
        // Launch has already returned true by then; a failed execv shows up later as exit status
        // 127.
        _exit(127);
    }
    pid_ = child;
    exitStatus_ = -1;
    return true;
}

// Any reply at all counts as ready, whatever its HTTP status. False means that the launch failed,
// the engine exited or the time ran out; in the last case it is left running for Stop or the
// destructor.
bool EngineProcess::Start(const std::vector<std::string>& args, int timeoutSecs)
{
    if (!Launch(args)) return false;
    const double deadline = nowSecs() + timeoutSecs;
    while (nowSecs() < deadline) {
        // An engine that dies early ends the wait at once, with its status in exitStatus_.
        if (!Running()) return false;
        if (!Exchange("GET /zembrel HTTP/1.0\r\nConnection: close\r\n\r\n", 2).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool EngineProcess::Running()
{
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // Death by a signal is reported the shell's way: SIGKILL, number 9, gives 137. Clearing
        // pid_ then keeps later calls from waiting for or signalling a process id the system may
        // have reused.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return false;
}

// Returns -1 on a timeout, with the engine still running.
int EngineProcess::WaitForExit(int timeoutSecs)
{
    const double deadline = nowSecs() + timeoutSecs;
    while (Running()) {
        if (nowSecs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitStatus_;
}

int EngineProcess::Stop(int sig, int timeoutSecs)
{
    // An engine that has already ended is not signalled; its recorded status is returned.
    if (!Running()) return exitStatus_;
    kill(pid_, sig);
    return WaitForExit(timeoutSecs);
}

// Reads until the peer closes or the time is up, and returns what came so far, empty when it could
// not connect. A request should therefore ask for "Connection: close", or the call lasts the full
// timeout.
std::string EngineProcess::Exchange(const std::string& raw, int timeoutSecs) const
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        size_t sent = 0;
        while (sent < raw.size()) {
            ssize_t n = send(sock, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        const double deadline = nowSecs() + timeoutSecs;
        char buf[16384];
        while (nowSecs() < deadline) {
            pollfd p{sock, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop check its deadline while nothing arrives.
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
        }
    }
    close(sock);
    return reply;
}

// Returns 0 when no HTTP reply came. The empty line follows extraHeaders directly, so each header
// in it must end with "\r\n".
int EngineProcess::Get(const std::string& path, std::string* body,
                       const std::string& extraHeaders) const
{
    std::string reply = Exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port_) + "\r\nConnection: close\r\n" +
                                 extraHeaders + "\r\n");
    int status = 0;
    if (reply.compare(0, 5, "HTTP/") == 0) {
        size_t blank = reply.find(' ');
        // In "HTTP/1.1 404 Not Found" the first blank is at index 8, and atoi reads 404 from index
        // 9 and stops at the next blank.
        if (blank != std::string::npos) status = atoi(reply.c_str() + blank + 1);
    }
    if (body != nullptr) {
        size_t end = reply.find("\r\n\r\n");
        *body = end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    return status;
}

std::string EngineProcess::PsqlText(const std::string& sql) const
{
    std::string text;
    // A failing statement fails the test here, but the text is still returned.
    EXPECT_EQ(Psql(sql, text), 0) << sql << "\n" << text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string EngineProcess::PsqlBecomes(const std::string& sql, const std::string& want,
                                       int timeoutSecs) const
{
    std::string got;
    // Twenty rounds a second: 5 seconds make 100 rounds, with the time psql itself takes on top.
    // When the wanted text does not come, the last one is returned, so the caller's comparison
    // shows it.
    for (int i = 0; i < timeoutSecs * 20; ++i) {
        got = PsqlText(sql);
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

int EngineProcess::Psql(const std::string& sql, std::string& output) const
{
    output.clear();
    std::string bin = PgBin("psql");
    if (bin == "psql") bin = "/usr/bin/psql";  // run without a path search
    // The socket directory and port are the ones writeSite puts into "db.config".
    std::vector<std::string> words = {bin,  "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                      "-h", dataDir_ + "/psql", "-p", std::to_string(dbPort_),
                                      "-U", owner_, "-d", "zembrel"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC closes the original pipe ends at execv, while the dup2 copies on 0, 1 and 2 stay
    // open. If psql kept in[1], it would not see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const TestUser& user = UnprivilegedTestUser();
    const bool root = ZmRunningAsRoot();
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The socket admits only the server's login (mode 0700 and peer authentication).
        if (root && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
                     setuid(user.uid) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // The parent's copy of the write end has to go, or the read loop below would not reach end of
    // file after psql exits.
    close(out[1]);
    size_t sent = 0;
    while (sent < sql.size()) {
        ssize_t n = write(in[1], sql.data() + sent, sql.size() - sent);
        if (n <= 0) break;
        sent += size_t(n);
    }
    // End of input tells psql that the script is complete, so it finishes and exits.
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    // 126 means the child could not change its user, 127 that psql could not be run, and -1 that a
    // signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EngineProcess::Log() const
{
    return ScratchDir::read(logPath_);
}

bool EngineProcess::WaitForLog(const std::string& text, int timeoutSecs) const
{
    const double deadline = nowSecs() + timeoutSecs;
    // The log is searched at least once, even with a timeout of 0, and from its beginning, so text
    // that is already there matches at once.
    do {
        if (Log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (nowSecs() < deadline);
    return false;
}

// The caller owns the returned socket and must close it; -1 means that no connection was made.
int ConnectLoopback(int port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool SendAll(int sock, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into a false result; otherwise SIGPIPE could
        // end the test program. Part of the text may have been sent by then.
        ssize_t n = send(sock, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace zmtest
