// Daemon start: double fork, new session, mask 022, standard streams on /dev/null, and a pid
// file that lives until normal exit.
#include "foundation/ZmDaemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/ForkChild.h"
#include "support/ScratchDir.h"

namespace {

using zmtest::ScratchDir;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Polls for up to ten seconds.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string FdTarget(int fd) {
    char link[256] = {};
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, n) : "";
}

TEST(ZmDaemon, DaemonWithPidFile) {
    ScratchDir dir("zmdaemon");
    std::string pidFile = dir.file("engine.pid");
    std::string report = dir.file("report");
    std::string release = dir.file("release");

    pid_t testSession = getsid(0);
    int status = zmtest::RunInForkedChild([&]() -> int {
        ZmDaemonize(pidFile.c_str());
        // Only the daemon gets here.
        mode_t mask = umask(0);
        char cwd[256] = {};
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
        FILE* f = fopen((report + ".tmp").c_str(), "w");
        // A new session, of which the daemon is not the leader (so it gets no terminal).
        fprintf(f, "mask=%03o newsession=%d leader=%d cwd=%s fds=%s,%s,%s\n",
                static_cast<unsigned>(mask), getsid(0) != testSession ? 1 : 0,
                getsid(0) == getpid() ? 1 : 0, cwd, FdTarget(0).c_str(), FdTarget(1).c_str(),
                FdTarget(2).c_str());
        fclose(f);
        rename((report + ".tmp").c_str(), report.c_str());
        WaitFor([&] { return Exists(release); });
        exit(0);  // a normal exit, which removes the pid file
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first parent exits with 0";

    ASSERT_TRUE(WaitFor([&] { return Exists(report); }));
    EXPECT_EQ(ScratchDir::read(report),
              "mask=022 newsession=1 leader=0 cwd=/ fds=/dev/null,/dev/null,/dev/null\n");
    std::string pidText = ScratchDir::read(pidFile);
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(pidText.back(), '\n');
    int daemonPid = atoi(pidText.c_str());
    EXPECT_EQ(std::to_string(daemonPid) + "\n", pidText);
    EXPECT_EQ(kill(daemonPid, 0), 0);

    dir.write("release", "");
    EXPECT_TRUE(WaitFor([&] { return !Exists(pidFile); })) << "pid file removed at exit";
}

}  // namespace
