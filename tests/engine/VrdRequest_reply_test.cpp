// Replies of a request on a real connection (a socket pair): every reply form, dispositions,
// gzip, cookies, the origin line, the size cap, and what the log keeps of a reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "VrdRequest_testutil.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "queue/VrdShipper.h"
#include "support/ScratchDir.h"

using zmtest::BodyOf;
using zmtest::HeaderOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// One row is a reply to send and what the peer must read back. The peer's view is the whole test:
// nothing inside the request is looked at.
struct ReplyCase {
    const char* name;
    // Either a plain HTTP status or kZmHttpJson, which the jsoncallback row expects to go out as
    // status 200.
    ZmHttpCode code;
    std::string body;
    const char* fmt;       // "fmt" parameter, or null
    const char* callback;  // "jsoncallback" parameter, or null
    const char* statusLine;
    const char* contentType;  // "(absent)" when the header has none
    // The body as the peer gets it, including the CRLF that is put after a non-empty body.
    std::string sentBody;
};

TEST(VrdRequestReply, FormsOnTheWire)
{
    // A "fmt" or "jsoncallback" parameter changes the wrapping, the text itself decides between
    // JSON and HTML, and an error code turns plain text into the JSON error form. In the pre row
    // the body's CRLF stands inside the block and a second one follows the closing tag; in the
    // plain text row the error form brings its own newline before the CRLF.
    const ReplyCase cases[] = {
        {"json object under 200 goes out as JSON", 200, "{\"a\":1}", nullptr, nullptr,
         "HTTP/1.1 200 OK", "application/json; charset=utf-8", "{\"a\":1}\r\n"},
        {"fmt=pre wraps the escaped object in a pre block", 200, "{\"a\":\"<b>&\"}", "pre",
         nullptr, "HTTP/1.1 200 OK", "text/html; charset=utf-8",
         "\n<pre>\n{&quot;a&quot;:&quot;&lt;b&gt;&amp;&quot;}\r\n</pre>\r\n"},
        {"jsoncallback wraps the object in a call", kZmHttpJson, "{\"a\":1}", nullptr, "cb.x_1",
         "HTTP/1.1 200 OK", "application/json; charset=utf-8", "cb.x_1({\"a\":1})\r\n"},
        {"unsafe jsoncallback name is not used", 200, "{\"a\":1}", nullptr, "alert(1);x",
         "HTTP/1.1 200 OK", "application/json; charset=utf-8", "{\"a\":1}\r\n"},
        {"plain text under 400 becomes the JSON error form", 400, "bad \"thing\"", nullptr,
         nullptr, "HTTP/1.1 400 Bad request", "application/json; charset=utf-8",
         "{\"rc\": 400, \"msg\": \"bad \\\"thing\\\"\"}\n\r\n"},
        {"JSON under 400 is sent unchanged", 400, "{\"rc\": 1}", nullptr, nullptr,
         "HTTP/1.1 400 Bad request", "application/json; charset=utf-8", "{\"rc\": 1}\r\n"},
        // As text/html a browser would run the markup a request put into the message.
        {"JSON error with markup is not HTML", 501, "{\"msg\": \"<script>x</script>\"}",
         nullptr, nullptr, "HTTP/1.1 501 Not Implemented", "application/json; charset=utf-8",
         "{\"msg\": \"<script>x</script>\"}\r\n"},
        {"an HTML error page stays HTML", 404, "<p>gone</p>", nullptr, nullptr,
         "HTTP/1.1 404 Not found", "text/html; charset=utf-8", "<p>gone</p>\r\n"},
        {"empty body under 200 is the header alone", 200, "", nullptr, nullptr,
         "HTTP/1.1 200 OK", "text/html; charset=utf-8", ""},
        {"304 has no body and no content type", 304, "", nullptr, nullptr,
         "HTTP/1.1 304 Not Modified", "(absent)", ""},
        {"html under 200 is sent as it is", 200, "<p>hi</p>", nullptr, nullptr,
         "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<p>hi</p>\r\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, so that neither parameters nor unread bytes of one row
        // reach the next.
        RequestOnPair pair;
        if (c.fmt) pair.request->requestMap["fmt"] = c.fmt;
        if (c.callback) pair.request->requestMap["jsoncallback"] = c.callback;
        ASSERT_EQ(0, pair.request->Reply(c.body.data(), c.body.size(), c.code));
        std::string got = pair.Received();
        // rfind with position 0 can only match at the very start, so this is a "starts with" test.
        EXPECT_EQ(0u, got.rfind(std::string(c.statusLine) + "\r\n", 0)) << got;
        EXPECT_EQ(c.contentType, HeaderValue(got, "Content-Type"));
        EXPECT_EQ(c.sentBody, BodyOf(got));
        // The length counts the added CRLF: {"a":1} is 7 bytes and is announced as 9. An empty
        // body has no Content-Length line at all, under 200 as well as under 304.
        std::string length = c.sentBody.empty() ? "(absent)" : std::to_string(c.sentBody.size());
        EXPECT_EQ(length, HeaderValue(got, "Content-Length"));
        EXPECT_NE(std::string::npos, got.find("\r\nConnection: close\r\n"));
    }
}

TEST(VrdRequestReply, RawMessageAndRedirect)
{
    RequestOnPair raw;
    std::string message = "HTTP/1.0 200 OK\r\n\r\nhello";
    // Code 10 sends the caller's message byte for byte: no header is built around it and no CRLF
    // is added.
    ASSERT_EQ(0, raw.request->Reply(message.data(), message.size(), 10));
    EXPECT_EQ(message, raw.Received());

    // The second target holds a zero byte, so its length is given by hand: 13 bytes up to "/a", 2
    // for CR and LF, 11 for "Set-Cookie:", 1 blank, 3 for "x=1", 1 zero byte, 1 for 0x7f and 2 for
    // the last letter make 34. Without the count the text would end at the zero byte.
    struct Redirect {
        std::string to;
        const char* location;
    };
    // Control bytes and blanks cannot end the Location line and start another.
    const Redirect redirects[] = {
        {"http://host/dashboard/", "http://host/dashboard/"},
        {std::string("http://host/a\r\nSet-Cookie: x=1\0\x7f\xc3\xa9", 34),
         "http://host/a%0D%0ASet-Cookie:%20x=1%00%7F%C3%A9"},
    };
    for (const Redirect& r : redirects) {
        RequestOnPair redirect;
        ASSERT_EQ(0, redirect.request->Reply(r.to.data(), r.to.size(), 303));
        const std::string got = redirect.Received();
        EXPECT_EQ(r.location, HeaderValue(got, "Location")) << got;
        // The escaped text still contains "Set-Cookie" inside the Location value, so the search
        // asks for it at the start of a line, and only in the header part.
        EXPECT_EQ(std::string::npos, got.substr(0, got.find("\r\n\r\n")).find("\nSet-Cookie"))
            << got;
    }
}

TEST(VrdRequestReply, InternalRequestOrNullBodyGets22)
{
    // Made from a path and a query, this request has no socket to answer on.
    VrdRequest internal("/monitor", "q=jactivity", 0, nullptr);
    EXPECT_EQ(22, internal.Reply("{}", 2, 200));
    RequestOnPair pair;
    // A null pointer is refused even with length 0, while an empty text with a valid pointer is a
    // proper reply, as the empty body row above shows.
    EXPECT_EQ(22, pair.request->Reply(nullptr, 0, 200));
    EXPECT_EQ("", pair.Received());
}

// result is the return value of ReplyDisposition: false in the rows where the request is kept,
// true in the others, even when nothing was sent.
struct DispositionCase {
    const char* name;
    ZmHttpCode code;
    bool internal;
    bool result;
    const char* statusLine;  // null: nothing is sent
    std::string sentBody;
};

TEST(VrdRequestReply, Dispositions)
{
    // The same text goes in with each row, so the code alone decides its form: 404 and 500 wrap it
    // as a JSON error, 201 sends it bare with a CRLF.
    const DispositionCase cases[] = {
        {"code 3 keeps the request", 3, false, false, nullptr, ""},
        {"code 2 keeps the request", 2, false, false, nullptr, ""},
        {"code 0 sends nothing", 0, false, true, nullptr, ""},
        {"404 sends the JSON error", 404, false, true, "HTTP/1.1 404 Not found",
         "{\"rc\": 404, \"msg\": \"no such job\"}\n\r\n"},
        {"500 sends the JSON error", 500, false, true, "HTTP/1.1 500 Internal Error",
         "{\"rc\": 500, \"msg\": \"no such job\"}\n\r\n"},
        {"other codes send the text", 201, false, true, "HTTP/1.1 201 Created",
         "no such job\r\n"},
        {"internal request gets nothing", 404, true, true, nullptr, ""},
    };
    for (const DispositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair;
        // A socket of -1 is what marks a request as internal. The closed number must not stay in
        // the request, since the system may hand it out again for another descriptor.
        if (c.internal) {
            close(pair.request->sock);
            pair.request->sock = -1;
        }
        EXPECT_EQ(c.result, pair.request->ReplyDisposition("no such job", c.code, kZmLogDebug));
        std::string got = pair.Received();
        if (c.statusLine == nullptr) {
            EXPECT_EQ("", got);
            continue;
        }
        EXPECT_EQ(0u, got.rfind(c.statusLine, 0)) << got;
        EXPECT_EQ(c.sentBody, BodyOf(got));
    }
}

// Unpacks a whole gzip stream in one call. The result must fit into 1 MiB; a longer one makes
// inflate stop before Z_STREAM_END and the expectation fails.
std::string Gunzip(const std::string& data)
{
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
    // of the zlib ones.
    EXPECT_EQ(Z_OK, inflateInit2(&stream, 15 + 16));
    std::string out(1 << 20, '\0');
    // zlib's input pointer is not const by default, but inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END comes only after the trailer's checksum and length have matched, so a cut or
    // damaged stream fails here.
    EXPECT_EQ(Z_STREAM_END, inflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(VrdRequestReply, GzipRoundTrip)
{
    std::string body;
    // 500 lines of 28 bytes plus one to three digits make 15390 bytes, far below the buffer in
    // Gunzip.
    for (int i = 0; i < 500; ++i) body += "{\"jid\": " + std::to_string(i) + ", \"state\": \"done\"},\n";
    RequestOnPair pair;
    // The half second is dropped in Last-Modified: 1700000000 is 22:13:20 GMT on 14 November 2023.
    pair.request->handlingTime = 1700000000.5;
    ASSERT_EQ(0, pair.request->ReplyUsingGZIP(body, kZmHttpJson));
    std::string got = pair.Received();
    EXPECT_EQ("gzip", HeaderValue(got, "Content-Encoding"));
    EXPECT_EQ("application/json; charset=utf-8", HeaderValue(got, "Content-Type"));
    // The length is that of the compressed bytes, not of the text.
    EXPECT_EQ(std::to_string(BodyOf(got).size()), HeaderValue(got, "Content-Length"));
    EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", HeaderValue(got, "Last-Modified"));
    EXPECT_EQ(body, Gunzip(BodyOf(got)));
}

TEST(VrdRequestReply, GzipFailures)
{
    RequestOnPair empty;
    // Unlike Reply, which sends a bare header for an empty body, the gzip form refuses it and
    // sends nothing.
    EXPECT_EQ(-1, empty.request->ReplyUsingGZIP("", 200));
    EXPECT_EQ("", empty.Received());

    // A peer that is gone: the failed send is reported, not success.
    RequestOnPair gone;
    // Writing to a closed peer raises SIGPIPE by default, so the process must also survive the
    // send. The descriptor is set to -1 so that its number is not used again.
    close(gone.peerFd);
    gone.peerFd = -1;
    EXPECT_NE(0, gone.request->ReplyUsingGZIP(std::string(4096, 'x'), 200));

    VrdRequest internal("/x", nullptr, 0, nullptr);
    EXPECT_EQ(22, internal.ReplyUsingGZIP("abc", 200));
}

TEST(VrdRequestReply, Cookies)
{
    RequestOnPair pair;
    // The last argument is a lifetime in days, and 0 leaves out the expires part. The blank in the
    // value is sent as a plus sign.
    pair.request->SetReplyCookie("ZembrelUser", "ann b", 0);
    pair.request->SetReplyCookie("ZembrelSID", "expired", 90);
    const std::string& lines = pair.request->replyHeaderLines;
    EXPECT_EQ(0u, lines.find("Set-Cookie: ZembrelUser=ann+b; path=/; HttpOnly\r\n"));

    size_t at = lines.find("Set-Cookie: ZembrelSID=expired; expires=");
    ASSERT_NE(std::string::npos, at);
    tm when{};
    // 40 is the length of the text searched for above, so parsing starts at the date. strptime
    // returns the place where it stopped, or null when the date has another form.
    const char* rest = strptime(lines.c_str() + at + 40, "%a, %d-%b-%Y %H:%M:%S GMT; ", &when);
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ(0, strcmp(rest, "path=/; HttpOnly\r\n"));
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    long ahead = static_cast<long>(timegm(&when)) - static_cast<long>(time(nullptr));
    // 90 days are 7776000 seconds. The 5 seconds allow for the clock moving on between setting the
    // cookie and this check.
    EXPECT_NEAR(90L * 86400, ahead, 5);

    ASSERT_EQ(0, pair.request->Reply("{}", 2, 200));
    std::string header = HeaderOf(pair.Received());
    // The CRLF in front shows that the cookie has a header line of its own.
    EXPECT_NE(std::string::npos, header.find("\r\nSet-Cookie: ZembrelUser=ann+b; path=/; HttpOnly\r\n"));
    EXPECT_NE(std::string::npos, header.find("\r\nSet-Cookie: ZembrelSID=expired; expires="));
}

// An engine object for the settings the request reads through it.
VrdEventMaster* TestEngine()
{
    // Both objects are made on first use, the options first because the engine is built from them,
    // and are never deleted. The argument text is static too, so it stays valid as long as they
    // do.
    static VrdOptions* options = [] {
        static char program[] = "zembrel-engine";
        static char* argv[] = {program, nullptr};
        return new VrdOptions(1, argv);
    }();
    static VrdEventMaster* engine = new VrdEventMaster(options, getpid());
    return engine;
}

TEST(VrdRequestReply, OriginLine)
{
    // The engine's options come from a bare program name, so "*" is the value in force when no
    // argument sets another.
    struct {
        const char* name;
        const char* request;
        const char* line;
    } cases[] = {
        {"a request with an Origin gets the configured value",
         "GET /Zembrel/jobs HTTP/1.1\r\nHost: h\r\nOrigin: http://other\r\n\r\n", "*"},
        {"a request without one gets no line", "GET /Zembrel/jobs HTTP/1.1\r\nHost: h\r\n\r\n",
         "(absent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair(c.request, TestEngine());
        // The request has to be parsed before the reply, because its Origin header decides whether
        // the line goes out.
        ASSERT_TRUE(pair.request->ParseRequest());
        ASSERT_EQ(0, pair.request->Reply("{}", 2, 200));
        EXPECT_EQ(c.line, HeaderValue(pair.Received(), "Access-Control-Allow-Origin"));
    }
}

TEST(VrdRequestReply, OversizedRequestGets413)
{
    // The cap is a global of the process. Only EXPECT checks stand between here and the last line,
    // so a failure cannot skip putting the old value back.
    unsigned long saved = g_zmHttpMaxRequestBytes;
    g_zmHttpMaxRequestBytes = 256;
    // Just 64 bytes have arrived, well below the cap of 256; the announced length of 100000 is
    // what makes the request too large.
    RequestOnPair big("POST /Zembrel/spool HTTP/1.1\r\nContent-Length: 100000\r\n\r\nq=spool&");
    // IsComplete goes first, as it works out the expected length from the header.
    EXPECT_FALSE(big.request->IsComplete());
    EXPECT_TRUE(big.request->ReplyIfTooLarge());
    std::string got = big.Received();
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 413 ", 0)) << got;

    // 37 bytes and no blank line yet: unfinished but within the cap, so it may go on waiting for
    // the rest.
    RequestOnPair small("GET /Zembrel/jobs HTTP/1.1\r\nHost: h\r\n");
    EXPECT_FALSE(small.request->IsComplete());
    EXPECT_FALSE(small.request->ReplyIfTooLarge());
    g_zmHttpMaxRequestBytes = saved;
}

TEST(VrdRequestReply, ParseFailureGets400)
{
    RequestOnPair pair("DELETE /x HTTP/1.1\r\n\r\n");
    // ParseRequest sends the error itself, so a caller that gets false must not reply again. The
    // HTML page travels as the msg text of the JSON error form.
    EXPECT_FALSE(pair.request->ParseRequest());
    std::string got = pair.Received();
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 400 ", 0)) << got;
    EXPECT_EQ(0u, BodyOf(got).rfind("{\"rc\": 400, \"msg\": \"<html><head><title>Zembrel HTTP Error"));
}

// The log and the trace page get masked copies; the peer gets the real bytes.
TEST(VrdRequestReply, CredentialsMaskedInLogAndTrace)
{
    zmtest::ScratchDir dir("vrdrequest");
    std::string logFile = dir.file("engine.log");
    // The file is read back while the process still runs, so log lines must not wait in a buffer.
    setenv("ZM_FORCE_LOG_FLUSH", "1", 1);
    ASSERT_EQ(0, zmLogSetLogFile(logFile.c_str()));
    zmLogSetLogLevel(kZmLogTrace);

    RequestOnPair tracerPair("GET /ctrl?q=tracehttp HTTP/1.1\r\n\r\n");
    VrdRequest* tracer = tracerPair.request;
    ASSERT_TRUE(tracer->ParseRequest());
    tracer->type = VrdRequest::VrdReqTraceHttp;
    // The pair must let go of the tracer, or it would be deleted twice.
    tracerPair.request = nullptr;  // owned by the traced request from here

    // Each secret sits in a different place: query, cookie, Authorization header and form body,
    // with a fifth in the reply cookie below. The shared word SECRET lets one search cover them,
    // and the digit tells which one leaked. Content-Length 16 is exactly "zsid=SECRETZSID4".
    RequestOnPair pair(
        "POST /Zembrel/login?user=ann&c=SECRETC1 HTTP/1.1\r\nHost: h\r\n"
        "Cookie: ZembrelSID=SECRETSID2\r\nAuthorization: Digest username=\"ann\", "
        "nonce=\"SECRETNONCE3\"\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 16\r\n\r\nzsid=SECRETZSID4");
    // The tracer is attached before parsing, so that the trace covers the request text as well.
    pair.request->StartTracer(tracer);
    ASSERT_TRUE(pair.request->ParseRequest());
    // Masking touches copies only: the parsed parameter keeps its real value, which a login check
    // needs.
    EXPECT_EQ("SECRETZSID4", pair.request->requestMap["zsid"]);
    EXPECT_EQ(std::string::npos, pair.request->GetMaskedURL().find("SECRET"));
    pair.request->SetReplyCookie("ZembrelSID", "SECRETCOOKIE5", 1);
    ASSERT_EQ(0, pair.request->Reply("{}", 2, 200));
    std::string sent = pair.Received();
    EXPECT_NE(std::string::npos, sent.find("ZembrelSID=SECRETCOOKIE5"));

    // The trace page went to the tracer's connection when the traced request was deleted.
    std::string page;
    char buf[4096];
    // The loop ends when read returns 0, which needs the tracer's end to be closed; until then it
    // would block.
    ssize_t n;
    while ((n = read(tracerPair.peerFd, buf, sizeof buf)) > 0) page.append(buf, size_t(n));

    // The log leaves the scratch file before the file is read, and later tests do not write to it.
    zmLogSetLogFile("stderr");
    zmLogSetLogLevel(kZmLogNotice);
    std::string log = zmtest::ScratchDir::read(logFile);
    for (const std::string* text : {&log, &page}) {
        EXPECT_EQ(std::string::npos, text->find("SECRET")) << *text;
        // An empty log would pass the search for secrets, so the mask must be found too, which
        // proves that credentials were there to hide.
        EXPECT_NE(std::string::npos, text->find(std::string(kVrdCredentialMask)));
    }
    EXPECT_EQ(0u, page.rfind("HTTP/1.1 200 OK\r\n", 0));
    EXPECT_NE(std::string::npos, page.find("begin block"));
    EXPECT_NE(std::string::npos, page.find("delete\n"));
    EXPECT_NE(std::string::npos, page.find("</pre></body></html>"));
}

// A thread that must not wait for its clients sends what the socket takes at once; a worker
// of the reply shipper sends the rest, holding the connection from then on.
TEST(VrdRequestReply, ASlowReadersReplyIsHandedToTheShipper)
{
    // No worker is started yet, so what is handed over stays in the inbox, where it can be
    // counted.
    VrdShipper shipper("generalReply", nullptr, 0, false, nullptr);
    RequestOnPair pair;
    // With a small send buffer the socket cannot take the 2097152 bytes of the body at once.
    int small = 4096;
    setsockopt(pair.request->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string body(2 << 20, 'x');

    VrdRequest::SetThreadReplyHandOff(&shipper);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, pair.request->Reply(body.data(), body.size(), 200));
    const auto took = std::chrono::steady_clock::now() - start;
    // Taken back at once, or later replies on this thread would go to a shipper that no longer
    // exists.
    VrdRequest::SetThreadReplyHandOff(nullptr);
    // Nobody reads until Received is called below, so a send that waits for the reader would
    // overrun this limit.
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "the reply waited for the reader";
    // With -1 in the request, deleting it cannot close the connection while the shipper still
    // writes to it.
    EXPECT_EQ(-1, pair.request->sock) << "the connection went with the rest of the reply";
    EXPECT_EQ(1u, shipper.InboxLength());

    shipper.StartThreads(1, nullptr);
    std::string got = pair.Received();
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0));
    // 2097152 bytes and the CRLF: the header, already sent by the first thread, announces 2097154.
    EXPECT_EQ(std::to_string(body.size() + 2), HeaderValue(got, "Content-Length"));
    EXPECT_EQ(body + "\r\n", BodyOf(got));

    VrdHandler::ClearThreads();
    // Waits up to 5 seconds (500 times 10 ms) for the worker to leave, because the shipper is a
    // local object and goes away with this scope.
    for (int i = 0; i < 500 && shipper.LiveThreadCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The flag is static, shared by the handlers of the process, so it is set back for the tests
    // that follow.
    VrdHandler::s_AppRunning = true;
}

}  // namespace
