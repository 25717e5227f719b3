// File replies on a real connection (a socket pair) with files in a scratch directory:
// content types, gzip twins, directories and their index, byte ranges, 304, errors and the
// dashboard-functions placeholder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "VrdRequest_testutil.h"
#include "support/ScratchDir.h"

using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// Fixed modification time of every file, so that the If-Modified-Since texts are known.
constexpr long kFileTime = 1700000000;
// The same moment as kFileTime in the HTTP date form. The two must be changed together, or the 304
// row and the Last-Modified checks fail.
constexpr const char* kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// What ReplyHttpFile returns: the file's modification time when contents were sent, 0 for a
// redirect, a 304 or an error, and the current time for the placeholder.
enum Outcome { kFileTimeBack, kZeroBack, kNowBack };

// One request and its whole expected outcome: the reply's status, headers and body, the path as
// the call leaves it, and the returned time.
struct FileCase {
    const char* name;
    const char* file;            // relative to the scratch directory
    const char* url;             // the request target
    bool gzipClient;
    const char* ifModified;      // If-Modified-Since, or null
    // 0 asks for the whole file, a positive number for that many bytes from the start, a negative
    // one for that many from the end. With the ten digits, 4 gives "0123" and -3 gives "789"; 50
    // and -50 both give all ten.
    int range;
    // When false, a sent file must carry Cache-Control: no-cache; when true, that header must be
    // absent.
    bool cacheable;
    // Turns an absent file into the placeholder function with status 200 instead of a 404.
    bool siteFunctions;
    const char* statusLine;
    const char* contentType;     // "(absent)" when the header has none
    const char* encoding;        // Content-Encoding, "(absent)" when none
    std::string body;            // the body sent; a missing file names the URL path
    // The path argument is also a result: it gains ".gz" for a twin and "index.html" for a
    // directory, and keeps the index name even when that file does not exist.
    const char* pathAfter;       // the file name the path ends with afterwards
    Outcome result;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own scratch directory
// and a fresh set of files.
class ReplyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        put("style.css", "body { color: red; }\n");
        put("app.js", "var a = 1;\n");
        // Not real gzip data: the text only has to differ from app.js, so that the body shows
        // which of the two was sent.
        put("app.js.gz", "GZIPPED-APP");
        put("digits.txt", "0123456789");
        put("sub/index.html", "<p>sub</p>\n");
        put("zmSiteDashboardFunctions.js", "function zmSitePasswordHash(p,c) {return p;}\n");
        mkdir(dir.file("empty").c_str(), 0755);
        // Must follow the writes, because creating a file inside a directory updates that
        // directory's modification time.
        setTime("sub");
        setTime("empty");
    }

    void put(const char* name, const std::string& text)
    {
        dir.write(name, text);
        // Set after the write, which would otherwise leave the current time on the file.
        setTime(name);
    }
    void setTime(const char* name)
    {
        // The two members are the access and the modification time.
        utimbuf times{kFileTime, kFileTime};
        utime(dir.file(name).c_str(), &times);
    }

    zmtest::ScratchDir dir{"zmfiles"};
};

TEST_F(ReplyFile, Table)
{
    const char* ok = "HTTP/1.1 200 OK";
    const char* none = "(absent)";
    // The twin is sent with the type of app.js, not one for .gz, since the encoding header already
    // tells the client about the compression. The range row sends a matching date on purpose, to
    // show that a range wins over the 304.
    const FileCase cases[] = {
        {"plain file with its type", "style.css", "/style.css", false, nullptr, 0, false, false,
         ok, "text/css; charset=utf-8", none, "body { color: red; }\n", "style.css", kFileTimeBack},
        {"gzip client gets the twin", "app.js", "/app.js", true, nullptr, 0, false, false, ok,
         "text/javascript; charset=utf-8", "gzip", "GZIPPED-APP", "app.js.gz", kFileTimeBack},
        {"gzip client without a twin gets the file", "style.css", "/style.css", true, nullptr, 0,
         false, false, ok, "text/css; charset=utf-8", none, "body { color: red; }\n", "style.css",
         kFileTimeBack},
        {"other client gets the file", "app.js", "/app.js", false, nullptr, 0, false, false, ok,
         "text/javascript; charset=utf-8", none, "var a = 1;\n", "app.js", kFileTimeBack},
        {"directory without slash is redirected", "sub", "/zembrel/sub?x=1", false, nullptr, 0,
         false, false, "HTTP/1.1 301 Moved Permanently", "text/html; charset=utf-8", none,
         "request redirected. missing trailing slash?\r\n", "sub", kZeroBack},
        {"directory with slash sends its index", "sub/", "/zembrel/sub/", false, nullptr, 0,
         false, false, ok, "text/html; charset=utf-8", none, "<p>sub</p>\n", "sub/index.html",
         kFileTimeBack},
        {"directory without index is not found", "empty/", "/empty/", false, nullptr, 0, false,
         false, "HTTP/1.1 404 Not found", "text/html; charset=utf-8", none,
         "error retrieving file '/empty/' -- No such file or directory (e=2, client "
         "127.0.0.1)\n\r\n",
         "empty/index.html", kZeroBack},
        {"missing file is not found", "nothing.html", "/nothing.html", false, nullptr, 0, false,
         false, "HTTP/1.1 404 Not found", "text/html; charset=utf-8", none,
         "error retrieving file '/nothing.html' -- No such file or directory (e=2, client "
         "127.0.0.1)\n\r\n",
         "nothing.html", kZeroBack},
        {"matching If-Modified-Since gives 304", "style.css", "/style.css", false, kFileDate, 0,
         false, false, "HTTP/1.1 304 Not Modified", none, none, "", "style.css", kZeroBack},
        {"other If-Modified-Since sends the file", "style.css", "/style.css", false,
         "Wed, 15 Nov 2023 22:13:20 GMT", 0, false, false, ok, "text/css; charset=utf-8", none,
         "body { color: red; }\n", "style.css", kFileTimeBack},
        {"a range never gives 304", "digits.txt", "/digits.txt", false, kFileDate, 4, false,
         false, ok, "text/plain; charset=utf-8", none, "0123", "digits.txt", kFileTimeBack},
        {"negative range sends the tail", "digits.txt", "/digits.txt", false, nullptr, -3, false,
         false, ok, "text/plain; charset=utf-8", none, "789", "digits.txt", kFileTimeBack},
        {"range past the size sends the whole file", "digits.txt", "/digits.txt", false, nullptr,
         50, false, false, ok, "text/plain; charset=utf-8", none, "0123456789", "digits.txt",
         kFileTimeBack},
        {"negative range past the size sends the whole file", "digits.txt", "/digits.txt", false,
         nullptr, -50, false, false, ok, "text/plain; charset=utf-8", none, "0123456789",
         "digits.txt", kFileTimeBack},
        {"dashboard functions ignore gzip and If-Modified-Since", "zmSiteDashboardFunctions.js",
         "/config/zmSiteDashboardFunctions.js", true, kFileDate, 0, true, true, ok,
         "text/javascript; charset=utf-8", none,
         "function zmSitePasswordHash(p,c) {return p;}\n", "zmSiteDashboardFunctions.js",
         kFileTimeBack},
        {"missing dashboard functions get the placeholder", "missing.js",
         "/config/zmSiteDashboardFunctions.js", false, nullptr, 0, true, true, ok,
         "text/html; charset=utf-8", none, "function zmSitePasswordHash(p,c) {return null;}\n\r\n",
         "missing.js", kNowBack},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The Host value matters for the redirect row, whose Location is built from it.
        std::string text = std::string("GET ") + c.url + " HTTP/1.1\r\nHost: farm\r\n";
        if (c.gzipClient) text += "Accept-Encoding: gzip, deflate\r\n";
        if (c.ifModified != nullptr) text += std::string("If-Modified-Since: ") + c.ifModified + "\r\n";
        RequestOnPair pair(text + "\r\n");
        // The headers have to be parsed before the reply, which depends on Accept-Encoding and
        // If-Modified-Since.
        ASSERT_TRUE(pair.request->ParseRequest());

        // A fresh copy for each row, because the call changes it.
        std::string path = dir.file(c.file);
        // The times before and after the call bracket the placeholder's returned time, so the
        // check holds even when the second changes in between.
        long before = long(time(nullptr));
        long result = pair.request->ReplyHttpFile(path, c.cacheable, c.siteFunctions, c.range);
        long after = long(time(nullptr));
        std::string got = pair.Received();

        switch (c.result) {
        case kFileTimeBack: EXPECT_EQ(kFileTime, result); break;
        case kZeroBack: EXPECT_EQ(0, result); break;
        case kNowBack:
            EXPECT_GE(result, before);
            EXPECT_LE(result, after);
            break;
        }
        // Compares the full path, so the directory part must come back unchanged too.
        EXPECT_EQ(dir.file(c.pathAfter), path);
        // Includes the line end, so the status line must match as a whole and not just begin
        // alike.
        EXPECT_EQ(0u, got.rfind(std::string(c.statusLine) + "\r\n", 0)) << got;
        EXPECT_EQ(c.contentType, HeaderValue(got, "Content-Type"));
        EXPECT_EQ(c.encoding, HeaderValue(got, "Content-Encoding"));

        const std::string& want = c.body;
        EXPECT_EQ(want, BodyOf(got));
        // Length, date and cache headers are checked only where file contents were sent. For a
        // range the length is that of the part: 4 for "0123", not the file's 10.
        if (c.result == kFileTimeBack) {
            EXPECT_EQ(std::to_string(want.size()), HeaderValue(got, "Content-Length"));
            EXPECT_EQ(kFileDate, HeaderValue(got, "Last-Modified"));
            EXPECT_EQ(c.cacheable ? none : "no-cache", HeaderValue(got, "Cache-Control"));
        }
        if (std::string(c.statusLine).find(" 301 ") != std::string::npos) {
            // The slash goes in before the query, so /zembrel/sub?x=1 becomes /zembrel/sub/?x=1
            // and the parameters survive the redirect.
            EXPECT_EQ("http://farm/zembrel/sub/?x=1", HeaderValue(got, "Location"));
        }
    }
}

// Names with control bytes never reach the type lookup or the file system, and a file that
// passes stat but cannot be opened is refused before any header goes out: all are 404.
TEST_F(ReplyFile, UnservableFilesAreNotFound)
{
    // A socket passes stat and fails open, whoever runs the test.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The .html name has a known type, so the refusal can come only from the failing open and not
    // from the type lookup.
    const std::string sockPath = dir.file("socket.html");
    // Strictly less, because strcpy also writes the closing NUL into the fixed array.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sockPath.c_str());
    // Binding creates the socket's file in the directory. Nothing needs to listen, since the file
    // is only looked up and opened.
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

    struct Case {
        const char* name;
        // A std::string, because one of the names contains a NUL byte, at which a plain C string
        // would end.
        std::string file;
        const char* error;  // what the body says after "-- "
    };
    // The length 19 is 14 for "sub/index.html", 1 for the NUL and 4 for ".png". Without it the
    // string would stop at the NUL and name the existing index file, which would be served.
    const Case cases[] = {
        {"NUL before an image extension", std::string("sub/index.html\0.png", 19),
         "No such file or directory (e=2,"},
        {"line feed after a real name", "style.css\n", "No such file or directory (e=2,"},
        {"escape byte", "style\x1b.css", "No such file or directory (e=2,"},
        {"delete byte", "style.css\x7f", "No such file or directory (e=2,"},
        {"stat passes, open fails", "socket.html", "No such device or address (e=6,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A gzip client, so that a twin lookup would have its chance too.
        RequestOnPair pair("GET /x HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
        ASSERT_TRUE(pair.request->ParseRequest());
        // Joining the strings keeps the NUL byte inside the path handed to the call.
        std::string path = dir.path() + "/" + c.file;
        EXPECT_EQ(0, pair.request->ReplyHttpFile(path, false, false, 0));
        std::string got = pair.Received();
        EXPECT_EQ(0u, got.rfind("HTTP/1.1 404 Not found\r\n", 0)) << got;
        // Looks through the whole reply, so a success header sent after the refusal would be
        // noticed as well.
        EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
        EXPECT_EQ("text/html; charset=utf-8", HeaderValue(got, "Content-Type"));
        EXPECT_EQ("(absent)", HeaderValue(got, "Content-Encoding"));
        std::string body = BodyOf(got);
        EXPECT_EQ(0u, body.rfind("error retrieving file '", 0)) << body;
        EXPECT_NE(body.find(c.error), std::string::npos) << body;
    }
    close(sock);
}

// The file exists and could be served, so the 0 comes from the absent connection and not from a
// failed lookup. The call must cope with that instead of writing to an invalid descriptor.
TEST_F(ReplyFile, RequestWithoutSocketSendsNothing)
{
    VrdRequest internal("/zembrel/style.css", nullptr, 0, nullptr);
    std::string path = dir.file("style.css");
    EXPECT_EQ(0, internal.ReplyHttpFile(path, false, false, 0));
}

// A file larger than the socket buffers goes out whole while the peer reads.
TEST_F(ReplyFile, LargeFileArrivesWhole)
{
    std::string big;
    // Builds "0,1,2,..." up to at least 3 MiB. The numbers keep rising, so a block that is lost,
    // doubled or out of place shows in the comparison.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
    put("big.json", big);
    RequestOnPair pair("GET /big.json HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pair.request->ParseRequest());

    std::string got;
    // Started before the reply, because the sender can get on only while someone empties the
    // socket. Until the join, got belongs to this thread.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pair.peerFd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    std::string path = dir.file("big.json");
    EXPECT_EQ(kFileTime, pair.request->ReplyHttpFile(path, false, false, 0));
    // Must come before the join: the reader loops until read reports the end, which needs the
    // request's side of the connection gone.
    delete pair.request;
    // Leaves no pointer to the deleted request in pair, which is still to be destroyed.
    pair.request = nullptr;
    // After the join no other thread touches got, so it can be read without a lock.
    reader.join();
    EXPECT_EQ("application/json; charset=utf-8", HeaderValue(got, "Content-Type"));
    EXPECT_EQ(big, BodyOf(got));
}

}  // namespace
