// The IPv4 socket layer: listeners, accept, connect, send, receive, file sending, the
// held-connection probe and the result-code texts.
#include "foundation/ZmSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/ZmHttp.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"

namespace {

// Opens, feeds and drains IPv4 sockets, using poll for the timed waits. Failures are reported as
// an errno, a resolver error offset by kZmSockResolverBase or one of two poll codes, and
// zmGetSysSocketErrText turns them into text. zmHttpFetchURL runs the whole client path:
// zmTcpConnect resolves and connects, zmTcpSend writes the request under one deadline, and
// zmTcpReceive collects the reply. A new listener or client socket sits in an FdGuard until
// success releases it to the caller, so error returns close it. The send deadline is process-wide
// unless the calling thread has set its own.
constexpr size_t kReadChunk = 16384;

// One deadline for a whole send: a peer that reads slowly must not hold a thread for long.
std::atomic<int> gSendDeadlineSecs{30};
// A thread that must not wait long on one client (the intake) uses its own, shorter one.
thread_local int tThreadSendDeadlineSecs = 0;

// Closes a descriptor on every early return unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held so far before taking over the new one, so it must not be given
    // the descriptor it already holds.
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Hands ownership to the caller; the destructor then finds -1 and closes nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string codeText(int code) {
    char buf[512];
    zmGetSysSocketErrText(code, buf, sizeof buf);
    return buf;
}

// A socket with close-on-exec; kernels that reject the flag get it set afterwards.
int cloexecSocket(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0 && errno == EINVAL) {
        fd = socket(AF_INET, type, 0);
        if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

// Skips the second fcntl when the mode is already the wanted one, and returns false when the flags
// cannot be read or set.
bool setBlocking(int fd, bool blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return want == fl || fcntl(fd, F_SETFL, want) == 0;
}

// Switches a socket to non-blocking mode for a scope and restores its mode after.
class NonBlockingScope {
public:
    // The flags are kept as they were found. If they could not be read (-1), or the socket was
    // already non-blocking, neither constructor nor destructor changes anything.
    explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingScope() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    int flags_;
};

// The end of a send, fixed when it starts: progress does not extend it.
class SendDeadline {
public:
    // Zero or negative seconds count as one. The steady clock keeps the end fixed when the wall
    // clock is set.
    explicit SendDeadline(int seconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1)) {}

    // Waits for writability until the deadline. Returns 0 (writable or interrupted),
    // ETIMEDOUT once the deadline has passed, or the poll's errno.
    int WaitWritable(int sock) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd pfd{sock, POLLOUT, 0};
        // The cast above drops the fraction of a millisecond, so one is added back: with 2.7 ms
        // left, poll waits 3 ms and wakes after the deadline instead of just before it. An error
        // on the socket also makes poll return, as 0 from here, and the caller's next send then
        // reports the real errno.
        int pr = poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (pr < 0 && errno != EINTR) return errno;
        if (pr == 0 && std::chrono::steady_clock::now() >= end_) return ETIMEDOUT;
        return 0;
    }

private:
    std::chrono::steady_clock::time_point end_;
};

// The declared body length of a reply whose header block ends before `headerEnd`, or -1.
long replyContentLength(const std::string& text, size_t headerEnd) {
    // The search stops at the end of the headers, so the same words inside a body are not taken
    // for a length. The 16 below is the length of the searched text, blank included.
    size_t pos = std::string_view(text.data(), headerEnd).find("Content-Length: ");
    if (pos == std::string::npos) return -1;
    return strtol(text.c_str() + pos + 16, nullptr, 10);
}

bool httpReplyComplete(const std::string& text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    long length = replyContentLength(text, end);
    // The 4 is the length of the blank-line marker: with the marker at 40 and a declared length of
    // 5, the reply is complete once text holds 49 bytes.
    return length < 0 || text.size() - (end + 4) >= static_cast<unsigned long>(length);
}

bool hasLineBreakOrBlank(const char* text) {
    return text != nullptr && strpbrk(text, "\r\n ") != nullptr;
}

}  // namespace

int zmGetHostName(std::string& name) {
    char buf[512];
    // The call is given one byte less than the buffer, and that last byte is set to NUL below, so
    // the name is terminated in any case.
    if (gethostname(buf, sizeof buf - 1) != 0) return errno;
    buf[sizeof buf - 1] = '\0';
    name = buf;
    return 0;
}

// A backlog of 1 or more is used as given. Otherwise the number in the file at somaxconnPath
// decides: "4096" gives 4096, anything above 32767 is cut to 32767, and an unreadable file or a
// value of 0 or less gives 128.
int zmListenBacklog(int backlog, const char* somaxconnPath) {
    if (backlog >= 1) return backlog;
    int n = 0;
    FdGuard fd(open(somaxconnPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
        char buf[64];
        // Reads at most 63 of the 64 bytes, which leaves room for the NUL that atoi needs.
        ssize_t got = read(fd.get(), buf, 63);
        if (got > 0) {
            buf[got] = '\0';
            n = atoi(buf);
        }
    }
    if (n <= 0) return 128;
    return n > 32767 ? 32767 : n;
}

int zmCreateListener(int port, const char* kind, unsigned int addr, int backlog, bool announce) {
    char quad[16];
    std::string portText;
    if (addr != 0) portText = std::string(zmGetDottedQuad(addr, quad)) + ":";
    portText += std::to_string(port);
    zmLog(kZmLogDebug, "preparing %s listener on port %s", kind, portText.c_str());
    static const char* const kFailed = "listener set-up failed on %s port %s";

    // Only the first letter counts: a kind starting with "t" makes a TCP listener, any other a UDP
    // socket, which is bound but never put into listen.
    bool tcp = kind != nullptr && kind[0] == 't';
    FdGuard sock(cloexecSocket(tcp ? SOCK_STREAM : SOCK_DGRAM));
    if (sock.get() < 0) {
        zmLogLastError(kZmLogSevere, errno, kFailed, kind, portText.c_str());
        return -1;
    }
    int on = 1;
    // Lets a restarted process bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        zmLogLastError(kZmLogSevere, errno, kFailed, kind, portText.c_str());
        return -1;
    }
    if (tcp) {
        int n = zmListenBacklog(backlog, "/proc/sys/net/core/somaxconn");
        zmLog(kZmLogTrace, "listen backlog somaxconn=%d", n);
        if (listen(sock.get(), n) != 0) {
            zmLogLastError(kZmLogSevere, errno, kFailed, kind, portText.c_str());
            return -1;
        }
    }
    // The port is read back from the socket, because with port 0 the kernel picks one and the
    // argument would not tell which.
    if (announce) zmLog(kZmLogNotice, "listening on %s port %d", kind, zmGetLocalPort(sock.get()));
    return sock.release();
}

char* zmGetDottedQuad(unsigned int addr, char* buf) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
    snprintf(buf, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

unsigned int zmDottedQuadToAddr(const char* text) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) return 0;
    return a.s_addr;
}

int zmGetLocalPort(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

// Returns 0 when the socket has no IPv4 peer or the query fails, for instance after the connection
// is gone.
unsigned int zmGetPeerAddr(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    if (sa.sin_family != AF_INET) return 0;
    return sa.sin_addr.s_addr;
}

// Fills in only the address; family and port stay zero for the caller to set. A numeric address is
// converted directly, without a resolver query. Failures come back as kZmSockResolverBase plus the
// resolver's error number.
int zmGetHostByName(const char* host, sockaddr_in& addr, std::string& errText) {
    memset(&addr, 0, sizeof addr);
    if (host != nullptr && inet_aton(host, &addr.sin_addr) != 0) return 0;
    hostent entry{};
    hostent* result = nullptr;
    int herr = HOST_NOT_FOUND;
    std::vector<char> buf(2048);
    // A null host skips the loop and keeps the preset HOST_NOT_FOUND. Otherwise the buffer doubles
    // from 2048 bytes while the resolver reports ERANGE, up to 1 MiB, after which the failure
    // stands.
    while (host != nullptr) {
        int rc = gethostbyname_r(host, &entry, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
        // An answer without a usable IPv4 address, or a failure that left no error number, is
        // reported as NO_DATA, so the code is never the bare base value.
        if (result != nullptr || herr == 0) herr = NO_DATA;
        if (herr < 0) herr = NO_RECOVERY;  // NETDB_INTERNAL: the look-up itself failed
        errText = "gethostbyname";
        return kZmSockResolverBase + herr;
    }
    // The address list lives in buf, so it has to be copied out before buf is destroyed.
    memcpy(&addr.sin_addr, result->h_addr_list[0], sizeof addr.sin_addr);
    return 0;
}

// Each step runs only while code is still 0, so the first failure falls through to the shared
// error text, such as "connect, myhost, Connection refused". On success the caller owns the
// returned descriptor; on failure the result is -1, *err holds the code and the guard closes the
// socket.
int zmTcpConnect(const char* host, int port, int* err, std::string& errText, int timeoutSecs) {
    FdGuard sock(-1);
    sockaddr_in sa{};
    int code = zmGetHostByName(host, sa, errText);
    if (code == 0) {
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sock.reset(cloexecSocket(SOCK_STREAM));
        if (sock.get() < 0) {
            code = errno;
            errText = "create socket";
        }
    }
    if (code == 0) {
        // With a timeout, connect returns at once with EINPROGRESS and the wait below sets the
        // limit. The socket stays non-blocking after success, so later calls on it must cope with
        // EAGAIN. A timeout of 0 leaves the limit to the kernel.
        if (timeoutSecs != 0) setBlocking(sock.get(), false);
        if (connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            code = errno;
            errText = "connect";
            if (timeoutSecs >= 1 && (code == EINPROGRESS || code == EAGAIN)) {
                code = zmTcpWaitForActivity(sock.get(), errText, timeoutSecs, true);
                if (code == kZmSockPeerHangup) {
                    errText = "peer HUP";
                } else if (code == 0) {
                    // Writable also after a failed connect: its own error tells.
                    int soErr = 0;
                    socklen_t len = sizeof soErr;
                    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
                    code = soErr;
                }
            }
        }
    }
    if (code == 0) {
        *err = 0;
        return sock.release();
    }
    errText += ", ";
    errText += host != nullptr ? host : "";
    if (code > 0) {
        errText += ", ";
        errText += codeText(code);
    }
    *err = code;
    return -1;
}

void zmSetSendDeadlineSeconds(int seconds) {
    // Relaxed order is enough, as no other data is published together with this number. Values
    // below 1 become 1.
    gSendDeadlineSecs.store(seconds > 0 ? seconds : 1, std::memory_order_relaxed);
}

// The thread's own deadline wins while it is above 0; zmSetThreadSendDeadlineSeconds with 0 or
// less returns the thread to the shared one.
int zmGetSendDeadlineSeconds() {
    if (tThreadSendDeadlineSecs > 0) return tThreadSendDeadlineSecs;
    return gSendDeadlineSecs.load(std::memory_order_relaxed);
}

void zmSetThreadSendDeadlineSeconds(int seconds) {
    tThreadSendDeadlineSecs = seconds > 0 ? seconds : 0;
}

int zmTcpSend(int sock, const char* data, unsigned long length, const char* peerName,
              std::string* errText) {
    return zmTcpSendWithin(sock, data, length, peerName, errText, zmGetSendDeadlineSeconds());
}

// Returns 0 once all bytes have been handed to the kernel, or the code that stopped the send; part
// of the data may have gone out by then. The failure text goes to errText when given and otherwise
// to the log at "INFO".
int zmTcpSendWithin(int sock, const char* data, unsigned long length, const char* peerName,
                    std::string* errText, int deadlineSecs) {
    const SendDeadline deadline(deadlineSecs);
    unsigned long sent = 0;
    int code = 0;
    while (sent < length) {
        // MSG_DONTWAIT keeps even a blocking socket from holding the thread inside send, so that
        // all waiting happens in WaitWritable, where the deadline applies. MSG_NOSIGNAL turns a
        // closed connection into EPIPE.
        ssize_t n = send(sock, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            code = errno;
            break;
        }
        code = deadline.WaitWritable(sock);
        if (code != 0) break;
    }
    if (code == 0) return 0;
    char quad[16];
    std::string text = "send(";
    text += peerName != nullptr ? peerName : zmGetDottedQuad(zmGetPeerAddr(sock), quad);
    // The peer's address is looked up only when a send has failed and the caller gave no name.
    text += ") ";
    text += codeText(code);
    if (errText != nullptr) {
        *errText = text;
    } else {
        zmLogCStr(kZmLogInfo, text.c_str());
    }
    return code;
}

// Returns 0 when the socket is ready, ETIMEDOUT, an errno or one of the two poll codes. A negative
// timeout waits without limit. An interrupted poll starts again with the full timeout, so signals
// can lengthen the wait.
int zmTcpWaitForActivity(int sock, std::string& errText, int timeoutSecs, bool forWrite) {
    pollfd pfd{sock, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
    int ms = timeoutSecs < 0 ? -1 : timeoutSecs * 1000;
    int pr;
    do {
        pfd.revents = 0;
        pr = poll(&pfd, 1, ms);
    } while (pr < 0 && (errno == EINTR || errno == EAGAIN));
    if (pr < 0) {
        errText = "poll fail";
        return errno;
    }
    if (pr == 0) {
        errText = "poll timeout";
        return ETIMEDOUT;
    }
    if (pfd.revents & (POLLERR | POLLNVAL)) {
        errText = "poll fail";
        return kZmSockPollError;
    }
    // A hang-up leaves errText alone and has its own code, since received bytes may still be
    // waiting: zmTcpReceive goes on reading after it, while zmTcpConnect treats it as a failure.
    if (pfd.revents & POLLHUP) return kZmSockPeerHangup;
    return 0;
}

// Appends what arrives to text, which should be empty at the start, as an early close is
// recognised by that. The timeout applies to each wait, not to the whole reply. On failure text
// carries the message: it replaces the data when a word names the failed call, and follows the
// data after a hang-up.
int zmTcpReceive(int sock, std::string& text, int timeoutSecs, bool http) {
    if (sock == -1) return 0;
    char buf[kReadChunk];
    std::string word;
    int code = 0;
    for (;;) {
        int waited = zmTcpWaitForActivity(sock, word, timeoutSecs, false);
        if (waited != 0 && waited != kZmSockPeerHangup) {
            code = waited;
            break;
        }
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        // The peer has closed. Without any data that is reported as a reset; with data and no
        // hang-up it is the normal end of the reply.
        if (n == 0) {
            if (text.empty()) {
                word = "recv";
                code = ECONNRESET;
            } else if (waited == kZmSockPeerHangup) {
                code = kZmSockPeerHangup;
            }
            break;
        }
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                word = "recv";
                code = errno;
                break;
            }
            if (waited == kZmSockPeerHangup) {
                code = kZmSockPeerHangup;
                break;
            }
            continue;
        }
        text.append(buf, static_cast<size_t>(n));
        if (http && httpReplyComplete(text)) return 0;
        // A full buffer suggests that more is queued, so reading goes on even after a hang-up. A
        // shorter read after a hang-up means the queue is drained and the reply is finished.
        if (static_cast<size_t>(n) == sizeof buf) continue;
        if (waited == kZmSockPeerHangup) return 0;
    }
    if (code == 0) return 0;
    if (!word.empty()) {
        text = word;
    }
    text += ": ";
    text += codeText(code);
    return code;
}

// A positive count sends the first bytes of the file, a negative one the last, and 0 the whole
// file. Returns 0 or an error code; on an error part of the range may already have been sent.
int zmSendFile(std::string path, int sock, int count) {
    // sendfile has no per-call non-blocking flag: the socket is non-blocking for the send.
    NonBlockingScope nonBlocking(sock);
    const SendDeadline deadline(zmGetSendDeadlineSeconds());
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    long long size = st.st_size;
    long long want = static_cast<long long>(count);
    off_t offset = 0;
    long long length = size;
    // For a file of 1000 bytes, 200 sends bytes 0 to 199, -200 starts at offset 800, and 5000 or
    // -5000 sends the whole file.
    if (want > 0) {
        length = want < size ? want : size;
    } else if (want < 0 && -want < size) {
        offset = static_cast<off_t>(size + want);
        length = -want;
    }
    off_t end = offset + static_cast<off_t>(length);
    while (offset < end) {
        // sendfile moves offset forward by what it sent, so the loop continues after a partial
        // send with no count of its own.
        ssize_t n = sendfile(sock, fd.get(), &offset, static_cast<size_t>(end - offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return errno;
            int code = deadline.WaitWritable(sock);
            if (code != 0) return code;
            continue;
        }
        // Nothing sent: the file is shorter now than the range chosen from its size.
        if (n == 0) return ENODATA;
    }
    return 0;
}

// Returns a non-blocking descriptor that the caller must close, or -1 when there is no connection
// to serve. peerAddr may be null and is written only on success.
int zmAcceptNewConnection(int listenSock, unsigned int* peerAddr, int sleepSecs) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listenSock, reinterpret_cast<sockaddr*>(&sa), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (peerAddr != nullptr) *peerAddr = sa.sin_addr.s_addr;
        return fd;
    }
    int e = errno;
    switch (e) {
    // These concern a single connection or a passing network state, or say that nothing is
    // pending, so the caller can simply try again: no log line and no pause.
    case EINTR:
    case EAGAIN:
    case ENONET:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return -1;
    case EMFILE:
        zmLog(kZmLogNotice, "application file descriptor limit");
        break;
    case ENFILE:
        zmLog(kZmLogNotice, "system file descriptor limit");
        break;
    default:
        zmLogLastError(kZmLogSevere, e, "accept()");
        break;
    }
    // At a descriptor limit the pending connection stays in the queue and the listener stays
    // readable, so without this pause a polling caller would spin and flood the log.
    if (sleepSecs > 0) sleep(static_cast<unsigned int>(sleepSecs));
    return -1;
}

// Probes a connection without consuming input: unread bytes count as valid, and with none waiting
// a one-byte peek brings out a pending error such as a reset. A peer that has only finished
// sending gives 0 there and still counts as valid.
bool zmGetSockInvalid(int sock, const char* label) {
    const char* what = label != nullptr ? label : "inbound";
    int waiting = 0;
    if (ioctl(sock, FIONREAD, &waiting) != 0) {
        zmLog(kZmLogDebug, "%s socket no longer valid: %s", what, codeText(errno).c_str());
        return true;
    }
    if (waiting > 0) return false;
    char c;
    ssize_t n = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing waiting on an open connection is the normal state of a held request.
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    zmLog(kZmLogDebug, "%s socket no longer valid: %s", what, codeText(errno).c_str());
    return true;
}

// The two poll codes are tested before the resolver range, and what matches neither goes to the
// system's error text. Above the base, 1 is the unknown host, 2 to 4 are database errors, and 5
// gives "unknown network error: 5".
char* zmGetSysSocketErrText(int code, char* buf, int size) {
    if (buf == nullptr || size < 1) return buf;
    if (code == kZmSockPollError) {
        snprintf(buf, static_cast<size_t>(size), "%s", "poll error on socket");
    } else if (code == kZmSockPeerHangup) {
        snprintf(buf, static_cast<size_t>(size), "%s", "poll recvd HUP");
    } else if (code == kZmSockResolverBase + HOST_NOT_FOUND) {
        snprintf(buf, static_cast<size_t>(size), "%s", "Unknown host name");
    } else if (code >= kZmSockResolverBase + TRY_AGAIN && code <= kZmSockResolverBase + NO_DATA) {
        snprintf(buf, static_cast<size_t>(size), "%s", "Host name database error");
    } else if (code > kZmSockResolverBase) {
        snprintf(buf, static_cast<size_t>(size), "unknown network error: %d\n",
                 code - kZmSockResolverBase);
    } else {
        zmGetSystemErrText(code, buf, size);
    }
    return buf;
}

// Returns 0 for status 200, the HTTP status for any other reply, or the code of the step that
// failed. The body, or the failure text, is appended to reply, so what the caller had there stays.
int zmHttpFetchURL(const char* host, int port, const char* path, std::string& reply,
                   const std::string* extraHeader) {
    // A line break or blank would end the request line early and let the caller's text
    // inject request lines of its own.
    if (host == nullptr || path == nullptr || hasLineBreakOrBlank(host) ||
        hasLineBreakOrBlank(path)) {
        reply += "refused: host or path holds a line break or blank";
        return EINVAL;
    }
    // The explicit length 3 makes the NUL part of the searched set; a plain C string would end
    // before it.
    if (extraHeader != nullptr && extraHeader->find_first_of(std::string_view("\r\n\0", 3)) !=
                                      std::string::npos) {
        reply += "refused: header holds a line break";
        return EINVAL;
    }
    std::string name(host, strnlen(host, 1023));
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        // A port inside host counts only when the argument is 0: "myhost:8080" with port 0
        // connects to 8080, with port 90 to 90. The suffix is removed in both cases, since the
        // resolver needs the bare name.
        if (port == 0) port = atoi(name.c_str() + colon + 1);
        name.resize(colon);
    }
    if (port < 1) port = 80;

    int err = 0;
    std::string errText;
    FdGuard sock(zmTcpConnect(name.c_str(), port, &err, errText, 35));
    if (sock.get() < 0) {
        reply += errText;
        return err;
    }
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.0\r\nHost: ";
    request += name;
    request += "\r\nUser-Agent: ";
    request += ZmHttpGetAppIdentifier();
    if (extraHeader != nullptr) {
        request += "\r\n";
        request += *extraHeader;
    }
    // The first line break here ends the preceding header, which is why extraHeader must come
    // without one of its own.
    request += "\r\nContent-Length: 0\r\n\r\n";
    int rc = zmTcpSend(sock.get(), request.data(), request.size(), host, &errText);
    if (rc != 0) {
        reply += errText;
        return rc;
    }
    std::string received;
    rc = zmTcpReceive(sock.get(), received, 10, true);
    if (rc != 0) {
        // After a failed receive this string holds the error message, as zmTcpReceive puts it into
        // the same text.
        reply += received;
        return rc;
    }
    // A reply must open with a status line; anything else is not a success.
    int status = 500;
    size_t blank = received.find(' ');
    if (received.compare(0, 5, "HTTP/") == 0 && blank != std::string::npos &&
        blank + 1 < received.size() && received[blank + 1] >= '0' && received[blank + 1] <= '9') {
        // In "HTTP/1.1 404 Not Found" the first blank is at 8 and the number starts at 9, giving
        // 404. A number outside 100 to 999 becomes 500, so a status of 0 cannot pass for success.
        long n = strtol(received.c_str() + blank + 1, nullptr, 10);
        status = (n >= 100 && n <= 999) ? static_cast<int>(n) : 500;
    }
    size_t headerEnd = received.find("\r\n\r\n");
    // Drops the header block with its 4-byte marker; a reply without the marker is passed on
    // whole.
    if (headerEnd != std::string::npos) received.erase(0, headerEnd + 4);
    reply += received;
    return status == 200 ? 0 : status;
}
