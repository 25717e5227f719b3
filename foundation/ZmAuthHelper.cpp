// The authentication helper: the client (start, one request at a time, death and restart)
// and the helper program's serving loop.
#include "foundation/ZmAuthHelper.h"

#include "foundation/ZmAuthenticate.h"
#include "foundation/ZmLog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passes PAM checks over a socketpair to a child process, and holds the loop that child answers
// with. Check frames service, login and password as length-prefixed fields, exchangeLocked sends
// them and reads the verdict, and ZmAuthHelperServe does the reverse at the other end. The lock is
// held for the whole exchange, so one thread's reply cannot be taken for another's. A failed
// exchange goes through reapLocked, which clears the socket, and then startLocked for a second
// attempt if the process still has root.
extern char** environ;

const char kZmAuthHelperDown[] = "authentication helper not running";
const char kZmAuthHelperBadService[] = "bad PAM service name";
const char kZmAuthHelperTooLong[] = "- login or password too long";

namespace {

std::atomic<ZmAuthHelper*> installedHelper{nullptr};

void putLength(std::string& out, size_t n) {
    // Writes the highest byte first: 300 becomes the bytes 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out += char((n >> shift) & 0xff);
}

void putField(std::string& out, const char* text, size_t n) {
    putLength(out, n);
    out.append(text, n);
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to an ended helper into an error return instead of a SIGPIPE
        // that could end the process.
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// 1 read all n bytes, 0 end of input before the first byte, -1 anything else.
int readAll(int fd, char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, data + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // End of input is clean only between items; after some bytes have arrived it means a
        // cut-off item.
        if (r == 0) return got == 0 ? 0 : -1;
        got += size_t(r);
    }
    return 1;
}

// Reads a length and that many bytes into out (max bytes, then a terminating zero). 1 read,
// 0 clean end of input (only when eofOk), -1 a broken stream, a field over max or holding a
// zero byte (which would shorten the login PAM sees).
int readField(int fd, char* out, size_t max, bool eofOk) {
    unsigned char head[4];
    int r = readAll(fd, reinterpret_cast<char*>(head), sizeof head);
    if (r == 0) return eofOk ? 0 : -1;
    if (r < 0) return -1;
    size_t n = (size_t(head[0]) << 24) | (size_t(head[1]) << 16) | (size_t(head[2]) << 8) |
               size_t(head[3]);
    // Checked before the bytes are read, since out holds max + 1 bytes. A length of 300 passes for
    // a secret (limit 512) but not for a login (limit 256).
    if (n > max) return -1;
    if (n > 0 && readAll(fd, out, n) != 1) return -1;
    out[n] = 0;
    return memchr(out, 0, n) ? -1 : 1;
}

// Returns errText so that callers can return the result directly; a reason longer than errSize - 1
// is cut.
const char* copyReason(const char* reason, char* errText, size_t errSize) {
    snprintf(errText, errSize, "%s", reason);
    return errText;
}

std::string describeExit(int status) {
    char text[64];
    if (WIFEXITED(status))
        snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(text, sizeof text, "wait status %d", status);
    return text;
}

}  // namespace

bool ZmAuthPlainServiceName(const char* name) {
    // Refusing a leading dot also rules out "." and "..", and the character test below rules out
    // "/", so the name cannot lead to another directory.
    if (!name || !*name || *name == '.') return false;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain) return false;
    }
    return n <= kZmAuthHelperMaxService;
}

ZmAuthHelper::~ZmAuthHelper() { Stop(); }

int ZmAuthHelper::Start(const std::string& program, bool tieToParent) {
    JxScopedLock lock(lock_);
    program_ = program;
    tieToParent_ = tieToParent;
    // A helper already running is closed and reaped first, so that its socket and process are not
    // lost when startLocked overwrites the fields.
    if (sock_ >= 0) reapLocked("replaced");
    return startLocked();
}

int ZmAuthHelper::startLocked() {
    // Tested before the fork so that a missing program reaches the caller as an error number; a
    // failed execve would show only as the child's exit status.
    if (access(program_.c_str(), X_OK) != 0) {
        int err = errno;
        zmLogLastError(kZmLogSevere, err, "authentication helper %s not started",
                       program_.c_str());
        return err;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        int err = errno;
        zmLogLastError(kZmLogSevere, err, "authentication helper: socketpair");
        return err;
    }
    // The path and argument array are built before the fork, because the child must not allocate
    // memory.
    std::string exe = program_;
    char* argv[] = {exe.data(), nullptr};
    const bool tie = tieToParent_;
    const pid_t parent = getpid();

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(sv[0]);
        close(sv[1]);
        zmLogLastError(kZmLogSevere, err, "authentication helper: fork");
        return err;
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec: the parent may run threads.
        if (tie) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
            if (getppid() != parent) _exit(126);  // the parent ended before the line above
        }
        // The signal mask survives execve, so a helper restarted from a thread with blocked
        // signals would otherwise keep them blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both above the standard descriptors, so that no dup2 below overwrites the other.
        int s = sv[1] > 2 ? sv[1] : fcntl(sv[1], F_DUPFD, 3);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && null < 3) null = fcntl(null, F_DUPFD, 3);
        // Standard output too goes nowhere: nothing but replies may reach the socket.
        if (s < 0 || null < 0 || dup2(s, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2)
            _exit(126);
        // Closes the child's remaining descriptors, s and null included; the dup2 copies on 0 to 2
        // stay open because dup2 does not carry over close-on-exec.
        close_range(3, ~0U, 0);
        execve(exe.c_str(), argv, environ);
        _exit(127);
    }
    // Without this close the engine would itself hold the helper's end open, and a read would not
    // see end of input after the helper died.
    close(sv[1]);
    sock_ = sv[0];
    pid_ = child;
    ownChild_ = true;
    zmLog(kZmLogNotice, "authentication helper started, pid=%d", int(child));
    return 0;
}

void ZmAuthHelper::reapLocked(const char* why) {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    if (pid_ <= 0) return;
    std::string how = why;
    if (ownChild_) {
        int status = 0;
        // WNOHANG collects a helper that has already ended and returns 0 for one still running,
        // which is then killed.
        pid_t w = waitpid(pid_, &status, WNOHANG);
        // Still there (a broken reply, not an exit): end it; this needs root, which a
        // restart needs anyway.
        if (w == 0 && kill(pid_, SIGKILL) == 0) {
            do {
                w = waitpid(pid_, &status, 0);
            } while (w < 0 && errno == EINTR);
        }
        if (w == pid_) how += ", " + describeExit(status);
    }
    zmLog(kZmLogSevere, "authentication helper (pid %d) %s", int(pid_), how.c_str());
    pid_ = -1;
    ownChild_ = false;
}

void ZmAuthHelper::Stop() {
    JxScopedLock lock(lock_);
    // The close must come before the wait: the helper leaves its loop at end of input, so waiting
    // first could block for good.
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    if (pid_ > 0 && ownChild_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    ownChild_ = false;
}

pid_t ZmAuthHelper::Pid() {
    JxScopedLock lock(lock_);
    return pid_;
}

// Failed sends, short replies, unknown verdict bytes and bad reason fields all return 0, and
// *accepted and *reason are set only after the whole reply was read.
int ZmAuthHelper::exchangeLocked(const std::string& request, bool* accepted,
                                 std::string* reason) {
    if (!sendAll(sock_, request.data(), request.size())) return 0;
    char verdict = 0;
    if (readAll(sock_, &verdict, 1) != 1) return 0;
    char text[kZmAuthHelperMaxReason + 1];
    if ((verdict != 0 && verdict != 1) || readField(sock_, text, kZmAuthHelperMaxReason, false) != 1)
        return 0;
    *accepted = verdict == 0;
    *reason = text;
    return 1;
}

const char* ZmAuthHelper::Check(const char* service, const char* user, const char* password,
                                char* errText, size_t errSize) {
    // Refused here without taking the lock or needing a running helper.
    if (!ZmAuthPlainServiceName(service)) return copyReason(kZmAuthHelperBadService, errText, errSize);
    if (!user) user = "";
    if (!password) password = "";
    size_t userLen = strlen(user), passwordLen = strlen(password);
    // An oversized field would make the helper's readField fail and end its loop, so it is refused
    // before anything is sent.
    if (userLen > kZmAuthHelperMaxLogin || passwordLen > kZmAuthHelperMaxSecret)
        return copyReason(kZmAuthHelperTooLong, errText, errSize);

    std::string request;
    // Reserved whole, so that no reallocation leaves a copy of the secret behind.
    request.reserve(12 + strlen(service) + userLen + passwordLen);
    putField(request, service, strlen(service));
    putField(request, user, userLen);
    putField(request, password, passwordLen);

    bool accepted = false;
    std::string reason;
    int answered = 0;
    {
        JxScopedLock lock(lock_);
        // A helper found dead gets one restart, for this same request.
        for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
            if (sock_ < 0) {
                // An empty path means that Start has not been given a program, so there is nothing
                // to launch.
                if (program_.empty()) break;
                if (geteuid() != 0) {
                    if (!toldNoRestart_)
                        zmLog(kZmLogSevere, "authentication helper cannot be restarted without "
                                            "root: PAM logins are refused");
                    toldNoRestart_ = true;
                    break;
                }
                if (startLocked() != 0) break;
            }
            answered = exchangeLocked(request, &accepted, &reason);
            // Reaping sets sock_ to -1, which sends the second attempt into the restart branch
            // above.
            if (!answered) reapLocked("ended");
        }
    }
    // Wipes the password from the request on each path out of the loop, answered or not.
    explicit_bzero(request.data(), request.size());
    if (!answered) return copyReason(kZmAuthHelperDown, errText, errSize);
    if (accepted) return nullptr;
    return copyReason(reason.c_str(), errText, errSize);
}

void ZmSetAuthHelper(ZmAuthHelper* helper) { installedHelper.store(helper); }

ZmAuthHelper* ZmGetAuthHelper() { return installedHelper.load(); }

int ZmStartAuthHelper(const std::string& program, bool tieToParent) {
    // Never destroyed: request threads may still check logins while the process exits; the
    // helper ends when the process closes the socket by exiting.
    static ZmAuthHelper* helper = new ZmAuthHelper();
    int rc = helper->Start(program, tieToParent);
    // Installed after Start returns, whatever rc is; with no socket open, Check then tries a
    // restart or refuses the login.
    ZmSetAuthHelper(helper);
    return rc;
}

int ZmAuthHelperServe(int fd) {
    char service[kZmAuthHelperMaxService + 1];
    char login[kZmAuthHelperMaxLogin + 1];
    char secret[kZmAuthHelperMaxSecret + 1];
    for (;;) {
        // End of input is accepted only here, at the start of a request; within one it counts as a
        // broken stream.
        int r = readField(fd, service, kZmAuthHelperMaxService, true);
        if (r == 0) return 0;
        if (r < 0 || readField(fd, login, kZmAuthHelperMaxLogin, false) != 1 ||
            readField(fd, secret, kZmAuthHelperMaxSecret, false) != 1) {
            // The secret may have been read in part before the failure, so it is wiped here too.
            explicit_bzero(secret, sizeof secret);
            return 1;
        }
        char reasonText[kZmAuthReasonSize];
        const char* reason = ZmAuthPlainServiceName(service)
                                 ? zmAuthViaPAM(service, login, secret, reasonText,
                                                sizeof reasonText)
                                 : kZmAuthHelperBadService;
        explicit_bzero(secret, sizeof secret);

        // A null reason means accepted, sent as verdict 0 with an empty reason field, five zero
        // bytes in all; any other result sends 1 and its text.
        std::string reply(1, reason ? char(1) : char(0));
        putField(reply, reason ? reason : "", reason ? strlen(reason) : 0);
        if (!sendAll(fd, reply.data(), reply.size())) return 1;
    }
}
