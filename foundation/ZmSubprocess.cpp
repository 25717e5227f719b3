// Starting child programs. Everything the child needs (argument and environment arrays, the
// candidate paths of the PATH search, the failure message, the null device) is prepared
// before fork, so the child only calls dup2, close, fcntl, chdir, execve, write and _exit.
#include "foundation/ZmSubprocess.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/ZmSocket.h"
#include "foundation/ZmTokens.h"

extern char** environ;

namespace {

const char* const kLaunchFailed = "subprocess launch failed, ";
const int kExecFailedStatus = 232;

std::string SysText(int err, int size) {
    std::vector<char> buf(size, '\0');
    zmGetSysSocketErrText(err, buf.data(), size);
    return buf.data();
}

bool IsRelative(const std::string& word) {
    if (word.empty()) return true;
    if (word[0] == '/' || word[0] == '\\') return false;
    return !(word.size() > 1 && word[1] == ':');
}

// The child's environment: the engine's own with the pairs set over it.
std::vector<std::string> BuildEnvironment(const char** envPairs) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const char** p = envPairs; p != nullptr && p[0] != nullptr; p += 2) {
        std::string prefix = std::string(p[0]) + "=";
        std::string entry = prefix + (p[1] ? p[1] : "");
        bool replaced = false;
        for (std::string& existing : env) {
            if (existing.compare(0, prefix.size(), prefix) == 0) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(entry);
    }
    return env;
}

// The paths execvp would try, in order, using PATH of the child's environment.
std::vector<std::string> ExecCandidates(const std::string& program,
                                        const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string path = "/bin:/usr/bin";
    for (const std::string& e : env) {
        if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    }
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        out.push_back(dir.empty() ? program : dir + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

struct ChildPlan {
    bool hasFds = false;
    int inPlan = kZmSubprocessNone;
    int outPlan = kZmSubprocessNone;
    int inRead = -1;
    int outWrite = -1;
    int devNull = -1;
    const char* workDir = nullptr;
    char** argv = nullptr;
    char** shellArgv = nullptr;  // for a program without an interpreter line, as execvp does
    char** envp = nullptr;
    std::vector<const char*> candidates;
    std::string failMessage;
    long maxFd = 1024;
    // Write end of the pipe on which a failed start reports its errno (close-on-exec, so a
    // started program closes it); -1 for none.
    int reportWrite = -1;
    unsigned options = 0;  // kZmSubprocess... bits
};

// Closes the descriptors from `from` on, except `keep`.
void CloseDescriptorsFrom(int from, int keep, long maxFd) {
    if (keep >= from) {
        if (keep > from && close_range(unsigned(from), unsigned(keep - 1), 0) != 0) {
            for (int fd = from; fd < keep; ++fd) close(fd);
        }
        from = keep + 1;
    }
    if (close_range(unsigned(from), ~0U, 0) != 0) {
        for (long fd = from; fd < maxFd; ++fd) close(static_cast<int>(fd));
    }
}

[[noreturn]] void RunChild(const ChildPlan& p) {
    if (p.options & kZmSubprocessOwnGroup) setpgid(0, 0);
    const bool tell = !(p.options & kZmSubprocessQuietFailure);
    if (!p.hasFds || p.inPlan == kZmSubprocessNone) {
        close(0);
    } else if (p.inPlan == kZmSubprocessPipe) {
        dup2(p.inRead, 0);
    } else if (p.inPlan != 0) {
        dup2(p.inPlan, 0);
        close(p.inPlan);
    }

    int outSource = p.devNull;
    if (p.hasFds && p.outPlan == kZmSubprocessPipe) outSource = p.outWrite;
    if (p.hasFds && p.outPlan >= 0) outSource = p.outPlan;
    if (outSource != 1) dup2(outSource, 1);
    if (outSource != 2) dup2(outSource, 2);
    if (p.hasFds) {
        for (int fd = 0; fd < 3; ++fd) fcntl(fd, F_SETFD, 0);
    }

    CloseDescriptorsFrom(3, p.reportWrite, p.maxFd);
    if (p.workDir != nullptr && chdir(p.workDir) != 0) {
        // Running in the wrong directory would be worse than not running at all.
        static const char kChdirFailed[] = "ZmSubprocess chdir failed\n";
        int chdirError = errno;
        ssize_t w = tell ? write(1, kChdirFailed, sizeof kChdirFailed - 1) : 0;
        if (p.reportWrite >= 0) w = write(p.reportWrite, &chdirError, sizeof chdirError);
        (void)w;
        _exit(kExecFailedStatus);
    }

    int lastError = 0;
    for (const char* candidate : p.candidates) {
        execve(candidate, p.argv, p.envp);
        lastError = errno;
        if (lastError == ENOEXEC) {
            p.shellArgv[1] = const_cast<char*>(candidate);
            execve("/bin/sh", p.shellArgv, p.envp);
            break;
        }
        // Like execvp: go on along PATH only when this candidate is missing or refused.
        if (lastError != EACCES && lastError != ENOENT && lastError != ENOTDIR &&
            lastError != ESTALE && lastError != ENODEV && lastError != ETIMEDOUT) {
            break;
        }
    }
    ssize_t w = tell ? write(1, p.failMessage.data(), p.failMessage.size()) : 0;
    (void)w;
    if (p.reportWrite >= 0) {
        w = write(p.reportWrite, &lastError, sizeof lastError);
        (void)w;
    }
    close(0);
    close(1);
    close(2);
    _exit(kExecFailedStatus);
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A close-on-exec pipe whose write end is above 2, so that setting up the child's standard
// descriptors cannot replace it. False when it cannot be made.
bool MakeReportPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (fds[1] > 2) return true;
    int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    close(fds[1]);
    fds[1] = moved;
    if (moved >= 0) return true;
    CloseIfOpen(fds[0]);
    return false;
}

// The errno a failed start reported, or 0 once the program started (the pipe closed).
int ReadStartReport(int fd) {
    int reported = 0;
    size_t got = 0;
    while (got < sizeof reported) {
        ssize_t n = read(fd, reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return got == sizeof reported ? reported : 0;
}

}  // namespace

int ZmSubprocess(const std::string& commandLine, int* fds, const char** envPairs,
                 const char* workDir, std::string* errorText, unsigned options) {
    ZmTokenList words;
    char quote = (!commandLine.empty() && commandLine[0] == '"') ? '"' : '\'';
    zmTokenize(commandLine, words, nullptr, 0, quote, '\\');
    if (words.empty()) {
        if (errorText) *errorText = std::string(kLaunchFailed) + "empty command line";
        return 0;
    }

    const std::string& program = words[0];
    std::string path = program;
    if (workDir != nullptr && IsRelative(program)) path = std::string(workDir) + "/" + program;
    if (path.find_first_of("/\\") != std::string::npos && access(path.c_str(), X_OK) != 0) {
        if (errorText) *errorText = kLaunchFailed + SysText(errno, 1024) + " -- " + path;
        return 0;
    }

    // Everything the child uses is built here, before fork.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> shellArgv{const_cast<char*>("/bin/sh"), nullptr};
    shellArgv.insert(shellArgv.end(), argv.begin() + 1, argv.end());
    std::vector<std::string> env = BuildEnvironment(envPairs);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> candidates = ExecCandidates(program, env);

    ChildPlan plan;
    plan.hasFds = fds != nullptr;
    plan.inPlan = fds ? fds[0] : kZmSubprocessNone;
    plan.outPlan = fds ? fds[1] : kZmSubprocessNone;
    plan.workDir = workDir;
    plan.options = options;
    plan.argv = argv.data();
    plan.shellArgv = shellArgv.data();
    plan.envp = envp.data();
    for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
    plan.failMessage = "ZmSubprocess execvp failed, " + program + "\n";
    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax > 0) plan.maxFd = openMax;

    fflush(stdout);
    fflush(stderr);

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    auto closeAll = [&]() {
        CloseIfOpen(inPipe[0]);
        CloseIfOpen(inPipe[1]);
        CloseIfOpen(outPipe[0]);
        CloseIfOpen(outPipe[1]);
        CloseIfOpen(reportPipe[0]);
        CloseIfOpen(reportPipe[1]);
        CloseIfOpen(plan.devNull);
    };
    if (plan.inPlan == kZmSubprocessPipe && pipe2(inPipe, O_CLOEXEC) != 0) return 0;
    if (plan.outPlan == kZmSubprocessPipe && pipe2(outPipe, O_CLOEXEC) != 0) {
        closeAll();
        return 0;
    }
    if (!plan.hasFds || plan.outPlan == kZmSubprocessNone) {
        plan.devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (plan.devNull < 0) {
            closeAll();
            return 0;
        }
    }
    plan.inRead = inPipe[0];
    plan.outWrite = outPipe[1];
    // A caller that does not read the child's output would never see why it did not start.
    const bool reportStart = errorText != nullptr && plan.outPlan != kZmSubprocessPipe;
    if (reportStart && MakeReportPipe(reportPipe)) plan.reportWrite = reportPipe[1];

    pid_t pid = fork();
    if (pid == 0) RunChild(plan);
    if (pid < 0) {
        closeAll();
        return 0;
    }
    // Also here, so the group exists as soon as the caller has the pid (this fails harmlessly
    // once the child has exec'd, by which time it has set the group itself).
    if (options & kZmSubprocessOwnGroup) setpgid(pid, pid);

    if (plan.reportWrite >= 0) {
        CloseIfOpen(reportPipe[1]);
        int reported = ReadStartReport(reportPipe[0]);
        if (reported != 0)
            *errorText = plan.failMessage.substr(0, plan.failMessage.size() - 1) + ": " +
                         SysText(reported, 1024);
    }

    // The engine's ends were made close-on-exec with the pipes.
    if (plan.inPlan == kZmSubprocessPipe) {
        fds[0] = inPipe[1];
        inPipe[1] = -1;
    }
    if (plan.outPlan == kZmSubprocessPipe) {
        fds[1] = outPipe[0];
        outPipe[0] = -1;
    }
    closeAll();
    return pid;
}

namespace {

// Writes all of text, treating a closed pipe as an ordinary error rather than a fatal SIGPIPE
// (the caller may not have set SIGPIPE to be ignored).
void WriteAllInput(int fd, const char* text) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    if (!sigismember(&oldSet, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

int StatusResult(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

int ZmSubprocessCall(const std::string& commandLine, std::string& output, const char* input,
                     const char* workDir) {
    int fds[2] = {input ? kZmSubprocessPipe : kZmSubprocessNone, kZmSubprocessPipe};
    output.clear();
    int pid = ZmSubprocess(commandLine, fds, nullptr, workDir, &output);
    if (pid <= 0) {
        if (output.empty()) output = kLaunchFailed + SysText(errno, 1024) + " -- " + commandLine;
        return -1;
    }
    if (input != nullptr) {
        WriteAllInput(fds[0], input);
        close(fds[0]);
    }

    char block[1023];
    int readError = 0;
    while (true) {
        ssize_t n = read(fds[1], block, sizeof block);
        if (n > 0) {
            output.append(block, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        readError = errno;
        break;
    }
    close(fds[1]);

    int status = 0;
    bool reaped = false;
    if (readError == 0) {
        while (!output.empty() && isspace(static_cast<unsigned char>(output.back()))) {
            output.pop_back();
        }
    } else {
        if (!output.empty()) output += "\n";
        output += "** error reading subprocess output **\n" + SysText(readError, 1024) + "\n";
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) reaped = true;
        else if (r == 0) kill(pid, SIGTERM);
    }

    if (!reaped) {
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r != pid) {
            if (r < 0 && output.empty()) output = SysText(errno, 1024);
            return -2;
        }
    }
    return StatusResult(status);
}

int Dup2DevNull(int fdA, int fdB) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return -1;
    dup2(fd, fdA);
    dup2(fd, fdB);
    if (fd != fdA && fd != fdB) close(fd);
    return 0;
}

void ZmTerminateProcess(int pid) { kill(pid, SIGTERM); }

int ZmGetSubprocessExitCode(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return -2;
    return StatusResult(status);
}
