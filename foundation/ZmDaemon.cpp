// Turning the process into a daemon with a pid file that is removed at normal exit.
#include "foundation/ZmDaemon.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string& PidFilePath() {
    static std::string* path = new std::string;
    return *path;
}

void RemovePidFile() {
    if (!PidFilePath().empty()) unlink(PidFilePath().c_str());
}

// The parent leaves with _exit: its stdio is flushed, and the exit handlers it shares with
// the daemon (pid file, temporary files) belong to the daemon. A failed fork must not look
// like a started daemon, so it ends the process with status 1.
void ForkAndLeaveParent() {
    pid_t pid = fork();
    if (pid == 0) return;
    if (pid > 0) _exit(0);
    static const char kForkFailed[] = "ZmDaemonize: fork failed\n";
    ssize_t w = write(2, kForkFailed, sizeof kForkFailed - 1);
    (void)w;
    _exit(1);
}

}  // namespace

void ZmDaemonize(const char* pidFilePath) {
    fflush(stdout);
    fflush(stderr);
    ForkAndLeaveParent();
    if (chdir("/") != 0) {}
    setsid();
    umask(022);
    ForkAndLeaveParent();

    close(0);
    close(1);
    close(2);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }

    if (pidFilePath == nullptr || pidFilePath[0] == '\0') return;
    FILE* f = fopen(pidFilePath, "w+");
    if (f == nullptr) return;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
    bool first = PidFilePath().empty();
    PidFilePath() = pidFilePath;
    if (first) atexit(RemovePidFile);
}
