// The socket layer and the HTTP client on real sockets on 127.0.0.1.
#include "foundation/ZmSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "foundation/ZmHttp.h"
#include "support/ScratchDir.h"

namespace {

// In network byte order, as s_addr holds it, so it can be compared with socket addresses without
// conversion.
const unsigned int kLoopback = htonl(INADDR_LOOPBACK);

// Returns a copy because buf ends with the call. Expected texts below are built with it, so they
// follow the system's own wording.
std::string sysText(int code) {
    char buf[256];
    return zmGetSysSocketErrText(code, buf, sizeof buf);
}

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
    int fd = zmCreateListener(0, "tcp", kLoopback, 8, false);
    // Port 0 lets the kernel choose a free port, so the real number is read back from the socket.
    // This member must stay below fd, because members are initialised in order of declaration.
    int port = zmGetLocalPort(fd);
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// Accepts one connection on a thread and hands its socket to `serve`, then closes it.
class OneShotServer {
public:
    // The listener is open before the thread starts, so a test may connect as soon as the
    // constructor returns. The connection waits in the backlog until the thread accepts it.
    explicit OneShotServer(std::function<void(int)> serve)
        : thread_([this, serve] {
              unsigned int peer = 0;
              int fd = -1;
              std::string ignored;
              // The limit of 10 seconds lets the thread end when no client connects, so that
              // join() cannot hang on it.
              if (zmTcpWaitForActivity(listener_.fd, ignored, 10, false) == 0) {
                  fd = zmAcceptNewConnection(listener_.fd, &peer, 0);
              }
              if (fd < 0) return;
              peer_ = peer;
              serve(fd);
              close(fd);
          }) {}
    // The thread uses this object and whatever `serve` captured by reference. Tests declare
    // captured variables before the server, so this join runs before they are destroyed.
    ~OneShotServer() { join(); }
    void join() {
        // Tests may call join() early to read results, and the destructor calls it again. The
        // check makes the second call do nothing.
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return listener_.port; }
    unsigned int peer() const { return peer_; }

private:
    Listener listener_;
    unsigned int peer_ = 0;
    // Must stay the last member: the thread starts during construction and uses listener_ and
    // peer_ at once.
    std::thread thread_;
};

// Reads one request up to its header end.
std::string readHead(int fd) {
    std::string got;
    char buf[4096];
    // Searches all the text gathered so far, so a header end split over two reads is still found.
    // On a time-out, an error or a closed connection the loop stops and the partial text is
    // returned.
    while (got.find("\r\n\r\n") == std::string::npos) {
        std::string ignored;
        // Accepted sockets do not block, so each recv needs a wait before it. Without one it could
        // fail at once with no data there yet.
        if (zmTcpWaitForActivity(fd, ignored, 10, false) != 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void sendAll(int fd, const std::string& text) {
    // A fatal assertion in a helper leaves just the helper; the calling test or server body goes
    // on.
    ASSERT_EQ(zmTcpSend(fd, text.data(), text.size(), "test", nullptr), 0);
}

int connectTo(int port) {
    int err = 0;
    std::string text;
    // Gives up after 5 seconds. On failure the test is marked as failed but the negative
    // descriptor is still returned to the caller.
    int fd = zmTcpConnect("127.0.0.1", port, &err, text, 5);
    EXPECT_GE(fd, 0) << text;
    return fd;
}

// A port on which nothing listens.
int closedPort() {
    // The listener closes on return, after its port has been copied out, so the port was valid a
    // moment ago and now refuses connections.
    Listener l;
    return l.port;
}

TEST(ZmSocket, AddressTexts) {
    char buf[16];
    EXPECT_STREQ(zmGetDottedQuad(kLoopback, buf), "127.0.0.1");
    EXPECT_EQ(zmDottedQuadToAddr("127.0.0.1"), kLoopback);
    // The conversion does not look names up: a host name gives 0, and so does null.
    EXPECT_EQ(zmDottedQuadToAddr("farm.example"), 0u);
    EXPECT_EQ(zmDottedQuadToAddr(nullptr), 0u);

    sockaddr_in sa;
    std::string text;
    EXPECT_EQ(zmGetHostByName("127.0.0.1", sa, text), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, kLoopback);
    EXPECT_EQ(zmGetHostByName("localhost", sa, text), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, kLoopback);
    // The .invalid domain is reserved and does not resolve. The code is 10000 plus the resolver's
    // error number, here 1 for an unknown host.
    EXPECT_EQ(zmGetHostByName("nosuch.invalid", sa, text), 10001);
    EXPECT_EQ(text, "gethostbyname");

    std::string name;
    EXPECT_EQ(zmGetHostName(name), 0);
    EXPECT_FALSE(name.empty());
}

TEST(ZmSocket, ResultCodeTexts) {
    struct Case {
        int code;
        std::string text;
    };
    // Covers three ranges of codes: negative ones for poll results, 10000 plus a resolver error,
    // and plain errno values that get the strerror text. The 10099 case shows the offset being
    // taken off, since its text names 99.
    const Case cases[] = {
        {-7, "poll error on socket"},
        {-8, "poll recvd HUP"},
        {10001, "Unknown host name"},
        {10002, "Host name database error"},
        {10003, "Host name database error"},
        {10004, "Host name database error"},
        {10099, "unknown network error: 99\n"},
        {110, strerror(110)},
        {104, strerror(104)},
    };
    for (const Case& c : cases) EXPECT_EQ(sysText(c.code), c.text) << c.code;
    // A buffer of 5 holds four characters and the terminator, so "Unknown host name" is cut to
    // "Unkn" and not written past the end.
    char small[5];
    EXPECT_STREQ(zmGetSysSocketErrText(10001, small, sizeof small), "Unkn");
}

TEST(ZmSocket, ListenBacklog) {
    zmtest::ScratchDir dir("zmsocket");
    struct Case {
        const char* name;
        int backlog;
        const char* fileText;  // null: no file
        int expected;
    };
    // A positive backlog wins even when the file holds a number. Zero or a negative value turns to
    // the file, whose number is capped at 32767. A missing file, a zero or text without a number
    // falls back to 128.
    const Case cases[] = {
        {"given backlog", 5, "4096", 5},
        {"unreadable file", 0, nullptr, 128},
        {"system maximum", 0, "4096\n", 4096},
        {"capped", -1, "65535\n", 32767},
        {"zero in the file", 0, "0\n", 128},
        {"no number", 0, "many\n", 128},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        // Without this write the path names no file, which is what the "unreadable file" case
        // needs.
        if (c.fileText != nullptr) dir.write(c.name, c.fileText);
        EXPECT_EQ(zmListenBacklog(c.backlog, path.c_str()), c.expected) << c.name;
    }
}

TEST(ZmSocket, ListenersAcceptAndConnect) {
    int udp = zmCreateListener(0, "udp", kLoopback, 0, false);
    ASSERT_GE(udp, 0);
    int type = 0;
    socklen_t len = sizeof type;
    // Asks the kernel for the socket type, to show that the "udp" argument led to a datagram
    // socket.
    getsockopt(udp, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_GT(zmGetLocalPort(udp), 0);
    EXPECT_NE(fcntl(udp, F_GETFD) & FD_CLOEXEC, 0);
    close(udp);

    Listener l;
    ASSERT_GE(l.fd, 0);
    ASSERT_GT(l.port, 0);
    // A second listener on the same port fails and says so.
    EXPECT_EQ(zmCreateListener(l.port, "tcp", kLoopback, 0, false), -1);

    // The kernel completes the connection from the backlog, so connect and accept can follow each
    // other on one thread.
    int client = connectTo(l.port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(zmGetPeerAddr(client), kLoopback);
    unsigned int peer = 0;
    std::string ignored;
    ASSERT_EQ(zmTcpWaitForActivity(l.fd, ignored, 5, false), 0);
    int server = zmAcceptNewConnection(l.fd, &peer, 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(peer, kLoopback);
    // On Linux an accepted socket does not inherit these flags from the listener, so they have to
    // be set for each connection. Close-on-exec keeps the socket out of child programs.
    EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
    int keepAlive = 0;
    len = sizeof keepAlive;
    getsockopt(server, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
    EXPECT_EQ(keepAlive, 1);
    close(server);
    close(client);
}

TEST(ZmSocket, ConnectFailures) {
    struct Case {
        const char* name;
        const char* host;
        int port;
        int timeout;
        int err;
        std::string text;
    };
    int port = closedPort();
    // A refusal shows up differently by mode. With a time-out it is found by poll and gives -7. A
    // blocking connect, chosen by time-out 0, gives errno 111. The text names the step that failed
    // and then the host, and the errno and resolver cases add the error's own text.
    const Case cases[] = {
        {"refused with a time-out", "127.0.0.1", port, 3, -7, "poll fail, 127.0.0.1"},
        {"refused blocking", "127.0.0.1", port, 0, 111,
         "connect, 127.0.0.1, " + std::string(strerror(111))},
        {"unresolvable name", "nosuch.invalid", 80, 3, 10001,
         "gethostbyname, nosuch.invalid, Unknown host name"},
    };
    for (const Case& c : cases) {
        int err = 0;
        std::string text;
        EXPECT_EQ(zmTcpConnect(c.host, c.port, &err, text, c.timeout), -1) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(ZmSocket, ReceiveHttpWithContentLength) {
    OneShotServer server([](int fd) {
        // Sends 5 of the 10 announced body bytes, so the receive has to go on waiting after the
        // headers are complete.
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sendAll(fd, "56789");
        // Holds the connection open: the receive must end on the length alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    int fd = connectTo(server.port());
    std::string text;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zmTcpReceive(fd, text, 5, true), 0);
    // The last byte goes out after about 200 ms and the server closes after about 1700 ms.
    // Finishing below 1200 ms therefore shows that the length ended the receive, not the close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    close(fd);
}

TEST(ZmSocket, ReceiveHttpWithoutContentLengthEndsAtHeaders) {
    OneShotServer server([](int fd) {
        // The blank line that ends the headers is split over two sends, 100 ms apart. The receive
        // must join them and then return at once, long before the server closes at about 1600 ms.
        sendAll(fd, "HTTP/1.1 200 OK\r\nX: 1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sendAll(fd, "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    int fd = connectTo(server.port());
    std::string text;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zmTcpReceive(fd, text, 5, true), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n");
    close(fd);
}

TEST(ZmSocket, ReceiveToEndOfStream) {
    const std::string big(100000, 'z');
    OneShotServer server([&big](int fd) { sendAll(fd, big); });
    int fd = connectTo(server.port());
    // Received bytes are appended, so text already in the string has to survive. The 100000 bytes
    // are more than one small read can return, and with the last argument false the receive goes
    // on until the peer closes.
    std::string text = "pre";
    EXPECT_EQ(zmTcpReceive(fd, text, 5, false), 0);
    EXPECT_EQ(text, "pre" + big);
    close(fd);
}

TEST(ZmSocket, ReceiveFailures) {
    {
        // The server closes without sending. In HTTP mode an end of stream before any byte counts
        // as a reset connection, code 104.
        OneShotServer server([](int) {});
        int fd = connectTo(server.port());
        std::string text;
        EXPECT_EQ(zmTcpReceive(fd, text, 5, true), 104);
        EXPECT_EQ(text, "recv: " + sysText(104));
        close(fd);
    }
    {
        // These bytes never complete a header. The server holds the connection for 1.8 seconds, so
        // the time-out of 1 second comes first, and its message replaces the partial text.
        OneShotServer server([](int fd) {
            sendAll(fd, "partial");
            std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        });
        int fd = connectTo(server.port());
        std::string text;
        EXPECT_EQ(zmTcpReceive(fd, text, 1, true), 110);
        EXPECT_EQ(text, "poll timeout: " + sysText(110));
        close(fd);
    }
    std::string text = "kept";
    // A negative descriptor is not an error here: the call returns 0 and leaves the text alone.
    EXPECT_EQ(zmTcpReceive(-1, text, 1, true), 0);
    EXPECT_EQ(text, "kept");
}

TEST(ZmSocket, SendToVanishedPeerFails) {
    OneShotServer server([](int fd) {
        // Wait for the client's byte, so the reset cannot overtake the client's connect
        // (the accepted socket does not block).
        std::string ignored;
        char byte;
        if (zmTcpWaitForActivity(fd, ignored, 10, false) == 0) (void)recv(fd, &byte, 1, 0);
        linger lg{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    });
    int fd = connectTo(server.port());
    std::string text;
    std::string ignored;
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    // Waits until the server's reset has arrived, so the sends below meet a connection that is
    // already gone. What this call returns does not matter.
    zmTcpReceive(fd, ignored, 5, false);
    std::string chunk(1 << 20, 'x');
    int rc = 0;
    // Repeats up to 8 times, because a first send could still be taken into the socket buffer. The
    // error may be EPIPE or ECONNRESET, depending on whether an earlier call has already picked up
    // the reset.
    for (int i = 0; i < 8 && rc == 0; ++i) rc = zmTcpSend(fd, chunk.data(), chunk.size(), "blade7", &text);
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
    EXPECT_EQ(text, "send(blade7) " + sysText(rc));
    close(fd);
}

TEST(ZmSocket, SendFileRanges) {
    zmtest::ScratchDir dir("zmsocket");
    std::string content;
    // The repeating alphabet makes a wrong range visible: the first ten bytes are A to J, while
    // the last ten start at index 50, which is Y.
    for (int i = 0; i < 60; ++i) content += static_cast<char>('A' + i % 26);
    std::string path = dir.write("sixty.bin", content);
    struct Case {
        const char* name;
        int count;
        std::string expected;
    };
    // Zero sends everything, a positive count sends that many bytes from the start, and a negative
    // one that many from the end. For -10 the start is 60 - 10 = 50. Counts beyond the 60 bytes in
    // either direction give the whole file.
    const Case cases[] = {
        {"whole file", 0, content},
        {"first bytes", 10, content.substr(0, 10)},
        {"count past the size", 100, content},
        {"last bytes", -10, content.substr(50)},
        {"negative count past the size", -100, content},
        {"negative count of the size", -60, content},
    };
    for (const Case& c : cases) {
        std::string got;
        OneShotServer server([&got](int fd) { zmTcpReceive(fd, got, 5, false); });
        int fd = connectTo(server.port());
        // Sending must leave the caller's descriptor in the blocking mode it had, so the flags are
        // compared afterwards.
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(zmSendFile(path, fd, c.count), 0) << c.name;
        EXPECT_EQ(fcntl(fd, F_GETFL), flags) << c.name;
        // The server reads to the end of the stream, so the close has to come before the join. The
        // join in turn has to come before `got` is read, since the server's thread fills it.
        close(fd);
        server.join();
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // The file is opened before the socket is used: the bad descriptor goes unnoticed and the
    // missing file is reported.
    EXPECT_EQ(zmSendFile(dir.file("missing"), -1, 0), ENOENT);
}

// A whole send has one deadline: a peer that never reads, or reads a trickle, gets 110
// once it has passed, however much went out before.
TEST(ZmSocket, SendsEndAtTheDeadline) {
    zmtest::ScratchDir dir("zmsocket");
    const std::string path = dir.file("big.bin");
    const long long kBig = 256LL << 20;  // more than loopback buffers hold
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Gives the file its full size without writing any data.
        ASSERT_EQ(ftruncate(fd, kBig), 0);
        close(fd);
    }
    const std::string chunk(static_cast<size_t>(kBig), 'x');
    struct Case {
        const char* name;
        bool trickle;  // the peer reads 4 KB every 50 ms, else never
        bool file;
    };
    const Case cases[] = {
        {"reply to a peer that never reads", false, false},
        {"reply to a peer that reads a trickle", true, false},
        {"file to a peer that never reads", false, true},
        {"file to a peer that reads a trickle", true, true},
    };
    // Shortens the deadline for all four cases. The value belongs to the socket layer and not to
    // one descriptor, so it is set again after the loop.
    zmSetSendDeadlineSeconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        OneShotServer server([&c, &done](int fd) {
            char buf[4096];
            // Ends the server after 6 seconds even if the sender hangs and `done` is never set.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
            while (!done && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // With nothing to read, recv returns -1 and the loop goes on; 0 means that the
                // client has closed. At 4 KB every 50 ms the 256 MB would need 65536 reads, close
                // to an hour, so a trickle cannot finish the transfer before the deadline.
                if (c.trickle && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
            }
        });
        int fd = connectTo(server.port());
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        const int rc = c.file ? zmSendFile(path, fd, 0)
                              : zmTcpSend(fd, chunk.data(), chunk.size(), "slow", &text);
        const auto took = std::chrono::steady_clock::now() - start;
        // Set before the join so that the server leaves its loop after at most one more sleep.
        done = true;
        close(fd);
        server.join();
        EXPECT_EQ(rc, ETIMEDOUT);
        // The window lies around the deadline of 1 second and well below the server's 6. A
        // deadline that started afresh with each bit of progress would overrun the upper limit in
        // the trickle cases.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        if (!c.file) {
            EXPECT_EQ(text, "send(slow) " + sysText(ETIMEDOUT));
        }
    }
    zmSetSendDeadlineSeconds(30);
}

TEST(ZmSocket, SendFileThatShrankEndsWithError) {
    // A sysfs file reports a size of a page but holds a few bytes: the same as a file that
    // shrank after its size was read.
    const char* path = "/sys/devices/system/cpu/online";
    if (access(path, R_OK) != 0) GTEST_SKIP() << "no " << path;
    std::string got;
    OneShotServer server([&got](int fd) { zmTcpReceive(fd, got, 5, false); });
    int fd = connectTo(server.port());
    // The data runs out before the reported size is reached, and this must end in ENODATA instead
    // of a wait for more. What the file did hold is still sent, as the check on `got` shows.
    EXPECT_EQ(zmSendFile(path, fd, 0), ENODATA);
    close(fd);
    server.join();
    EXPECT_FALSE(got.empty());
}

TEST(ZmSocket, HeldConnectionProbe) {
    Listener l;
    int client = connectTo(l.port);
    std::string ignored;
    ASSERT_EQ(zmTcpWaitForActivity(l.fd, ignored, 5, false), 0);
    int server = zmAcceptNewConnection(l.fd, nullptr, 0);
    ASSERT_GE(server, 0);
    EXPECT_FALSE(zmGetSockInvalid(server, "idle")) << "open and idle";
    sendAll(client, "x");
    // Gives the byte time to arrive; otherwise the probe might still see an idle connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(zmGetSockInvalid(server, "data")) << "bytes waiting";
    char c;
    // The byte must still be there, so the probe may look at waiting data but not consume it.
    EXPECT_EQ(recv(server, &c, 1, 0), 1);
    linger lg{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(client);  // a reset
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(zmGetSockInvalid(server, "reset")) << "peer reset";
    close(server);
    EXPECT_TRUE(zmGetSockInvalid(server, nullptr)) << "closed descriptor";
}

// A fetch against a one-shot server that answers `reply`; returns what the server read.
struct FetchResult {
    // What zmHttpFetchURL returned: 0 for status 200, otherwise an HTTP status or an error code.
    int rc;
    // The body as handed to the caller, or an error text when the fetch itself failed.
    std::string reply;
    std::string request;
};

FetchResult fetch(const std::string& answer, const char* path, bool portInHost) {
    FetchResult r;
    // Reads the request before it answers. Closing with unread input would reset the connection
    // and could cost the client the reply.
    OneShotServer server([&](int fd) {
        r.request = readHead(fd);
        sendAll(fd, answer);
    });
    std::string host = "127.0.0.1";
    int port = server.port();
    // The port can be given as "host:port" with a port argument of 0, or as the argument itself.
    // Both forms must produce the same request.
    if (portInHost) {
        host += ":" + std::to_string(port);
        port = 0;
    }
    r.rc = zmHttpFetchURL(host.c_str(), port, path, r.reply);
    // The server's thread writes r.request, so it has to end before r is returned.
    server.join();
    return r;
}

TEST(zmHttpFetchURL, Replies) {
    std::string id = "zembrel-test/2.4";
    ZmHttpSetAppIdentifier(id);
    struct Case {
        const char* name;
        std::string answer;
        bool portInHost;
        int rc;
        std::string reply;
    };
    // Status 200 becomes 0 and another status is passed on. A first line without a usable status
    // gives 500, yet the body is still returned. The first body is 11 bytes with its line feed and
    // blank, which must not be trimmed.
    const Case cases[] = {
        {"200 gives 0 and the body", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"rc\": 0}\n ",
         true, 0, "{\"rc\": 0}\n "},
        {"404 gives the status and the body",
         "HTTP/1.1 404 Not found\r\nContent-Length: 9\r\n\r\nno such q", false, 404,
         "no such q"},
        {"no status line is an error", "hello\r\nContent-Length: 4\r\n\r\nbody", false, 500,
         "body"},
        {"no blank at all is an error", "garbage\r\n\r\n", false, 500, ""},
        {"status without digits", "HTTP/1.0 OK\r\n\r\n", false, 500, ""},
    };
    for (const Case& c : cases) {
        FetchResult r = fetch(c.answer, "/Zembrel/task?q=drain_exit", c.portInHost);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.reply, c.reply) << c.name;
        // Compares the whole request, so header order counts too. The Host header carries no port,
        // whichever way the port was given.
        EXPECT_EQ(r.request,
                  "GET /Zembrel/task?q=drain_exit HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                  "User-Agent: zembrel-test/2.4\r\nContent-Length: 0\r\n\r\n")
            << c.name;
    }
}

TEST(zmHttpFetchURL, Failures) {
    Listener l;
    struct Case {
        const char* name;
        std::string host;
        const char* path;
        int rc;
    };
    // A blank or line break here would change the request line or the headers, so the fetch
    // answers EINVAL and puts a message in the reply.
    const Case cases[] = {
        {"line break in the path", "127.0.0.1", "/x HTTP/1.0\r\nX-Evil: 1", EINVAL},
        {"bare line feed in the path", "127.0.0.1", "/x\nY", EINVAL},
        {"blank in the path", "127.0.0.1", "/x y", EINVAL},
        {"line break in the host", "127.0.0.1\r\nX-Evil: 1", "/x", EINVAL},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(zmHttpFetchURL(c.host.c_str(), l.port, c.path, reply), c.rc) << c.name;
        EXPECT_FALSE(reply.empty()) << c.name;
    }
    // Nothing was sent: no connection reached the listener.
    std::string ignored;
    // A connection made by one of the cases would still be waiting in the listener's backlog, so a
    // time-out (110) after them covers the whole loop.
    EXPECT_EQ(zmTcpWaitForActivity(l.fd, ignored, 1, false), 110);

    std::string reply;
    int port = closedPort();
    // A failed connect passes its code and text through unchanged; they match those in
    // ConnectFailures.
    EXPECT_EQ(zmHttpFetchURL(("127.0.0.1:" + std::to_string(port)).c_str(), 0, "/x", reply), -7);
    EXPECT_EQ(reply, "poll fail, 127.0.0.1");
    // Cleared so that the text of the previous failure cannot mix with the next one.
    reply.clear();
    EXPECT_EQ(zmHttpFetchURL("nosuch.invalid", 0, "/x", reply), 10001);
    EXPECT_EQ(reply, "gethostbyname, nosuch.invalid, Unknown host name");
}

TEST(zmHttpFetchURL, DefaultPortIs80) {
    // Binding port 80 may need privileges, and another program may hold it, so the test is skipped
    // when that fails.
    int fd = zmCreateListener(80, "tcp", kLoopback, 4, false);
    if (fd < 0) GTEST_SKIP() << "port 80 not available";
    std::thread t([fd] {
        std::string ignored;
        if (zmTcpWaitForActivity(fd, ignored, 10, false) != 0) return;
        int c = zmAcceptNewConnection(fd, nullptr, 0);
        readHead(c);
        sendAll(c, "HTTP/1.0 200 OK\r\n\r\n");
        close(c);
    });
    std::string reply;
    // With 0 as the argument and no port in the host, the fetch has to use 80 to reach the
    // listener. A reply without a body is still a success.
    EXPECT_EQ(zmHttpFetchURL("127.0.0.1", 0, "/", reply), 0);
    t.join();
    close(fd);
}

}  // namespace
