// VrdShipper: site programs (menu commands and the dashboard's "/cgi-bin/" programs, run in
// the manner of a CGI gateway) and the dashboard file requests that lead to them.
#include "queue/VrdShipper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "engine/VrdVersion.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmSubprocess.h"
#include "foundation/ZmTokens.h"

namespace {

const char kOutsideWebsiteReply[] =
    "{ \"rc\": 101, \"msg\": \"file path outside website area\" }\n";
const char kCgiBin[] = "/cgi-bin/";
const char kEscapeAttemptLog[] = "webroot escape attempt: %s\n";
const char kNotSiteProgramLog[] = "not a site program: %s\n";

// Closes a descriptor when the scope ends.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0) close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// One deadline for the whole run of a program: writing its input and waiting for its end.
class RunDeadline {
public:
    explicit RunDeadline(int seconds)
        : limited_(seconds > 0),
          end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0))
    {
    }
    bool limited() const { return limited_; }
    // Milliseconds to wait in poll: -1 without a limit, 0 once the deadline has passed.
    int PollMs() const
    {
        if (!limited_) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        return left.count() > INT_MAX ? INT_MAX : int(left.count());
    }

private:
    bool limited_;
    std::chrono::steady_clock::time_point end_;
};

std::string replyHead()
{
    char date[64];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S", &utc);
    return std::string("HTTP/1.1 200 OK\r\nServer: ") + g_zmVersion + "\r\nDate: " + date +
           " GMT\r\nConnection: close\r\n";
}

// The characters that would make markup; the rest goes as it is.
void appendHtmlText(std::string& out, const std::string& text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

bool isAbsoluteProgram(const std::string& program)
{
    if (program.empty()) return false;
    return program[0] == '/' || program[0] == '\\' || (program.size() > 1 && program[1] == ':');
}

// Writes the request body to the program's input until all is written, the program stops
// reading (the pipe breaks) or the deadline passes. False when the deadline passed.
bool writeBody(int fd, const char* data, size_t length, const RunDeadline& deadline)
{
    // Non-blocking, so that a program that never reads cannot hold the worker past the
    // deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return true;  // the program closed its input
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, deadline.PollMs());
        if (ready == 0) return false;
        if (ready < 0 && errno != EINTR) return true;
    }
    return true;
}

// Waits for the child to end, without reaping it, until the deadline. False when it still
// runs at the deadline.
bool awaitExit(int pid, const RunDeadline& deadline)
{
    // A pidfd makes the wait one poll; without one (an older kernel) the child is looked at
    // ten times a second.
    FdCloser pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;  // nothing to wait for; the caller's reap says so
        }
        if (info.si_pid == pid) return true;
        int ms = deadline.PollMs();
        if (ms == 0) return false;
        if (pidfd.get() < 0) {
            if (ms < 0 || ms > 100) ms = 100;
            poll(nullptr, 0, ms);
            continue;
        }
        pollfd p{pidfd.get(), POLLIN, 0};
        poll(&p, 1, ms);
    }
}

// The variables a site program gets over the engine's environment; a value the request
// does not have is empty.
class CgiEnvironment {
public:
    CgiEnvironment(VrdRequest* request, const std::string& scriptPath)
        : uri_(request->DictFind("0", "")),
          query_(request->DictFind("_QUERY_STRING_", "")),
          remote_(request->peerAddrText),
          script_(scriptPath)
    {
        if (const char* host = request->DictFind("_HttpHost_", static_cast<const char*>(nullptr))) {
            const char* colon = strchr(host, ':');
            name_.assign(host, colon != nullptr ? size_t(colon - host) : strlen(host));
            if (colon != nullptr) port_ = colon + 1;
        }
        pairs_ = {"REQUEST_URI",     uri_.c_str(),    "QUERY_STRING", query_.c_str(),
                  "REMOTE_ADDR",     remote_.c_str(), "SCRIPT_FILENAME", script_.c_str(),
                  "SERVER_NAME",     name_.c_str(),   "SERVER_PORT",  port_.c_str(),
                  nullptr,           nullptr};
    }
    CgiEnvironment(const CgiEnvironment&) = delete;
    CgiEnvironment& operator=(const CgiEnvironment&) = delete;
    // (name, value) pairs ended by a null name, valid while the object lives.
    const char** pairs() const { return const_cast<const char**>(pairs_.data()); }

private:
    std::string uri_, query_, remote_, script_;
    std::string name_ = "localhost";
    std::string port_ = "80";
    std::vector<const char*> pairs_;
};

std::string startFailurePage(const char* label, const std::string& commandLine,
                             const std::string& reason)
{
    std::string page = "Content-Type: text/html; charset=utf-8\r\n\r\n<pre>\nzembrel ";
    page += label;
    page += " exec failed: ";
    appendHtmlText(page, commandLine);
    page += '\n';
    appendHtmlText(page, reason);
    page += "\n</pre>\n";
    return page;
}

// True when a path component is "..".
bool climbsUp(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// A command log beyond the dashboard directory: a ".log" file under the command-log base,
// reached without "..".
bool isCommandLog(const std::string& path, const std::string& base)
{
    if (base.empty() || path.size() < 4 || path.compare(path.size() - 4, 4, ".log") != 0)
        return false;
    if (path.compare(0, base.size(), base) != 0) return false;
    if (base.back() != '/' && path.size() > base.size() && path[base.size()] != '/')
        return false;
    return !climbsUp(path);
}

std::string realPath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out = real;
    free(real);
    return out;
}

// The dashboard's program directory: the web directory's "cgi-bin".
std::string cgiBinDir(std::string webDir)
{
    while (webDir.size() > 1 && webDir.back() == '/') webDir.pop_back();
    return webDir + "/cgi-bin";
}

// The program a "/cgi-bin/" path names, resolved (symbolic links and ".." followed), when it
// is a regular executable file inside the dashboard's own "cgi-bin"; else empty.
std::string siteProgramPath(const std::string& path, const std::string& webDir)
{
    if (path.find('\0') != std::string::npos) return std::string();  // no such file name
    const std::string dir = realPath(cgiBinDir(webDir));
    const std::string program = realPath(path);
    if (dir.empty() || program.size() <= dir.size() + 1) return std::string();
    if (program.compare(0, dir.size(), dir) != 0 || program[dir.size()] != '/')
        return std::string();
    struct stat st;
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
    if (access(program.c_str(), X_OK) != 0) return std::string();
    return program;
}

// One word for the command-line tokenizer, whatever bytes it holds: quoted text is taken
// literally there, so a quote or a backslash is written escaped between two quoted runs.
std::string quotedWord(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') {
            out += "\"\\";
            out += c;
            out += '"';
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The refusal of a path outside the dashboard, or of a "/cgi-bin/" path that is not one of
// its programs; logFormat names which, with the path.
void replyOutsideWebsite(VrdRequest* request, const char* logFormat, const std::string& path)
{
    zmLog(kZmLogNotice, logFormat, zmLogSafeText(path).c_str());
    request->Reply(kOutsideWebsiteReply, sizeof kOutsideWebsiteReply - 1, ZmHttpCode(404));
}

}  // namespace

void VrdShipper::handleExecCGI(VrdRequest* request, const std::string& commandLine,
                               const char* label, const std::string& workingDir)
{
    if (request->sock < 0) return;  // nobody to run a program for
    const std::string& peer = request->GetPeerName();
    const std::string head = replyHead();
    std::string sendError;
    zmTcpSend(request->sock, head.data(), head.size(), peer.c_str(), &sendError);

    ZmTokenList words;
    const char quote = (!commandLine.empty() && commandLine[0] == '"') ? '"' : '\'';
    zmTokenize(commandLine, words, nullptr, 0, quote, '\\');
    const std::string program = words.empty() ? std::string() : words[0];
    const std::string scriptPath = (isAbsoluteProgram(program) || workingDir.empty())
                                       ? program
                                       : workingDir + "/" + program;
    const CgiEnvironment env(request, scriptPath);

    // The program writes to the connection itself; the engine's accepted sockets are
    // non-blocking, which most programs do not expect of their output.
    const int sockFlags = fcntl(request->sock, F_GETFL);
    if (sockFlags >= 0 && (sockFlags & O_NONBLOCK))
        fcntl(request->sock, F_SETFL, sockFlags & ~O_NONBLOCK);

    int fds[2] = {kZmSubprocessPipe, request->sock};
    std::string startError;
    const int pid = ZmSubprocess(commandLine, fds, env.pairs(),
                                 workingDir.empty() ? nullptr : workingDir.c_str(), &startError,
                                 kZmSubprocessOwnGroup | kZmSubprocessQuietFailure);
    const int startErrno = errno;
    FdCloser input(pid > 0 ? fds[0] : -1);
    if (pid <= 0 || !startError.empty()) {
        if (pid > 0) ZmGetSubprocessExitCode(pid);
        if (startError.empty())
            startError = std::string("subprocess launch failed, ") + strerror(startErrno);
        zmLog(kZmLogNotice, "%s exec failed: %s, %s", label, zmLogSafeText(scriptPath).c_str(),
              zmLogSafeText(startError).c_str());
        const std::string page = startFailurePage(label, commandLine, startError);
        zmTcpSend(request->sock, page.data(), page.size(), peer.c_str(), &sendError);
        return;
    }
    zmLog(kZmLogDebug, "%s pid=%d: %s", label, pid, zmLogSafeText(commandLine).c_str());

    const int limit = master != nullptr ? master->GetSiteProgramTimeLimit()
                                        : VrdSettings().siteProgramTimeLimit;
    const RunDeadline deadline(limit);
    bool inTime = true;
    const char* offset = request->DictFind("_TransferOffset_", static_cast<const char*>(nullptr));
    if (offset != nullptr && isdigit(static_cast<unsigned char>(offset[0]))) {
        const unsigned long long start = strtoull(offset, nullptr, 10);
        const std::string& raw = request->requestText;
        if (start < raw.size())
            inTime = writeBody(input.get(), raw.data() + start, raw.size() - start, deadline);
    }
    input.Close();  // the program sees the end of its input
    if (inTime && deadline.limited()) inTime = awaitExit(pid, deadline);
    if (!inTime) {
        kill(-pid, SIGKILL);
        zmLog(kZmLogNotice, "%s pid=%d: still running after %d s, killed with its process group",
              label, pid, limit);
    }
    const int status = ZmGetSubprocessExitCode(pid);
    zmLog(kZmLogDebug, "%s pid=%d exit(%d)", label, pid, status);
}

void VrdShipper::handleWebServerFileRequest(VrdRequest* request)
{
    // The whole value: a decoded NUL must reach the checks, not end the path early.
    const auto zero = request->requestMap.find("0");
    if (zero == request->requestMap.end() || zero->second.empty()) {
        zmLog(kZmLogNotice, "pointless http request from %s\n", request->peerAddrText.c_str());
        return;
    }
    if (request->sock < 0) return;  // nobody to send a file to
    std::string path = zero->second;
    std::string webDir = master != nullptr ? master->GetWebDir() : std::string();

    // The site URL map vouches for its own targets, but never for a climb out of them.
    bool outside;
    if (request->flags & kVrdReqRemapped) {
        outside = climbsUp(path);
    } else {
        outside = zmChrootEscapeAttempt(path.c_str(), &webDir) &&
                  !isCommandLog(path, master != nullptr ? master->GetCmdLogBase() : std::string());
    }
    if (outside) {
        replyOutsideWebsite(request, kEscapeAttemptLog, path);
        return;
    }

    if (path.find(kCgiBin) != std::string::npos) {
        // Only the dashboard's own programs run, wherever the path was mapped from.
        const std::string program = siteProgramPath(path, webDir);
        if (program.empty()) {
            replyOutsideWebsite(request, kNotSiteProgramLog, path);
            return;
        }
        handleExecCGI(request, quotedWord(program), "cgi-bin", cgiBinDir(webDir));
        return;
    }
    request->ReplyHttpFile(path, false, false, 0);
}
