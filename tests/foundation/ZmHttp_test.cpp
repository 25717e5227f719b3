// The HTTP message layer: request texts to request maps, the completion rule and size cap,
// reply header blocks, file classification and URL encoding.
#include "foundation/ZmHttp.h"

#include <gtest/gtest.h>

#include "foundation/ZmJson.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using Map = ZmHttpParamMap;

// One request text with the return code and the complete map it must give. The maps are compared
// as a whole, so a surplus key fails just like a missing one.
struct ParseCase {
    const char* name;
    std::string request;
    // 1 for a parsed request, 0 for a refused one. A refusal may still leave keys that were stored
    // before the fault was met.
    int rc;
    Map expected;
};

// Puts one key and value on each line, to make a failed map comparison readable.
std::string printMap(const Map& m) {
    std::string s;
    for (const auto& [k, v] : m) s += "  [" + k + "] = [" + v + "]\n";
    return s;
}

TEST(ZmHttpExtractRequest, RequestTextsGiveRequestMaps) {
    // The body is 9 bytes long, so the expected _TransferOffset_ of size minus 9 is the position
    // of its first byte.
    const std::string jsonPost =
        "POST /Zembrel/queue HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 9\r\n\r\n{\"a\":\"b\"}";
    // Begins with the line end that closes the request line. The cases put a request line of 27 or
    // 45 characters in front, so the body "JOB" starts at that number plus the size of this block.
    const std::string spoolHead =
        "\r\nContent-Type: application/zembrel-spool\r\nX-Zembrel-User: ann\r\n"
        "X-Zembrel-Spoolhost: ws1\r\nX-Zembrel-Dir: /home/ann\r\nX-Zembrel-Jobfile: a.job\r\n"
        "X-Zembrel-Priority: 5\r\n\r\n";
    // Key "0" holds the path and items without "=" are numbered from 1. A form body is joined to
    // the query with "&"; with no query the text becomes "&q=nextcmd", whose empty first item is
    // stored as "1". JSON and spool bodies stay in the request and are found by _TransferOffset_.
    // Forged pseudo-keys are left out of the map, even when escaped, but remain readable in
    // _QUERY_STRING_ and _URL_. A bad Content-Length leaves the map empty, while a URL ending in
    // "?" is refused with the method already stored.
    const ParseCase cases[] = {
        {"get with query and bare item",
         "GET /Zembrel/monitor?q=jobs&x HTTP/1.1\r\nHost: farm:9005\r\n\r\n", 1,
         {{"0", "/Zembrel/monitor"}, {"1", "x"}, {"q", "jobs"}, {"_HttpHost_", "farm:9005"},
          {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"},
          {"_QUERY_STRING_", "q=jobs&x"}, {"_URL_", "/Zembrel/monitor?q=jobs&x"}}},
        {"post to task without content type joins the body",
         "POST /Zembrel/task HTTP/1.1\r\nContent-Length: 9\r\n\r\nq=nextcmd", 1,
         {{"0", "/Zembrel/task"}, {"1", ""}, {"q", "nextcmd"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "POST"}, {"_QUERY_STRING_", "&q=nextcmd"},
          {"_URL_", "/Zembrel/task?&q=nextcmd"}}},
        {"json body stays for the handler", jsonPost, 1,
         {{"0", "/Zembrel/queue"}, {"_HttpContentType_", "application/json; charset=utf-8"},
          {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "POST"}, {"_QUERY_STRING_", ""},
          {"_TransferOffset_", std::to_string(jsonPost.size() - 9)},
          {"_URL_", "/Zembrel/queue?"}}},
        {"form body joins the query",
         "POST /Zembrel/users?a=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
         "\r\n\r\nb=two+words&c=%41",
         1,
         {{"0", "/Zembrel/users"}, {"a", "1"}, {"b", "two words"}, {"c", "A"},
          {"_HttpContentType_", "application/x-www-form-urlencoded"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "POST"}, {"_QUERY_STRING_", "a=1&b=two+words&c=%41"},
          {"_URL_", "/Zembrel/users?a=1&b=two+words&c=%41"}}},
        {"decoded path, malformed escape kept", "GET /a%20b+d%zz HTTP/1.0\r\n\r\n", 1,
         {{"0", "/a b d%zz"}, {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"},
          {"_URL_", "/a b d%zz"}}},
        {"names decoded and trimmed, later value wins",
         "GET /p?n%20=+v+&k=1&k=2 HTTP/1.1\r\n\r\n", 1,
         {{"0", "/p"}, {"k", "2"}, {"n", "v"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "GET"}, {"_QUERY_STRING_", "n%20=+v+&k=1&k=2"},
          {"_URL_", "/p?n%20=+v+&k=1&k=2"}}},
        {"spool body sets the spool keys", "PUT /Zembrel/spool HTTP/1.1" + spoolHead + "JOB", 1,
         {{"0", "/Zembrel/spool"}, {"q", "spool"}, {"jobOwner", "ann"}, {"hnm", "ws1"},
          {"cwd", "/home/ann"}, {"jobFile", "a.job"}, {"priority", "5"},
          {"_HttpContentType_", "application/zembrel-spool"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "PUT"}, {"_QUERY_STRING_", ""},
          {"_TransferOffset_", std::to_string(27 + spoolHead.size())},
          {"_URL_", "/Zembrel/spool?"}}},
        {"query overrides a spool key", "POST /Zembrel/spool?q=expand&hnm=ws2 HTTP/1.1" +
         spoolHead + "JOB", 1,
         {{"0", "/Zembrel/spool"}, {"q", "expand"}, {"jobOwner", "ann"}, {"hnm", "ws2"},
          {"cwd", "/home/ann"}, {"jobFile", "a.job"}, {"priority", "5"},
          {"_HttpContentType_", "application/zembrel-spool"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "POST"}, {"_QUERY_STRING_", "q=expand&hnm=ws2"},
          {"_TransferOffset_", std::to_string(45 + spoolHead.size())},
          {"_URL_", "/Zembrel/spool?q=expand&hnm=ws2"}}},
        {"forged pseudo-keys are dropped",
         "GET /x?_HttpHost_=evil&_HttpAuth%3Asession_=s&_HttpCookie:ZembrelSID=f&_URL_=u"
         "&_TransferOffset_=5&_HttpMethod_=IPC&_OutEncode_=gzip&_ZembrelBlade_=*"
         "&_QUERY_STRING_=z&ok=1 HTTP/1.1\r\nHost: real\r\n\r\n",
         1,
         {{"0", "/x"}, {"ok", "1"}, {"_HttpHost_", "real"}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "GET"},
          {"_QUERY_STRING_",
           "_HttpHost_=evil&_HttpAuth%3Asession_=s&_HttpCookie:ZembrelSID=f&_URL_=u"
           "&_TransferOffset_=5&_HttpMethod_=IPC&_OutEncode_=gzip&_ZembrelBlade_=*"
           "&_QUERY_STRING_=z&ok=1"},
          {"_URL_",
           "/x?_HttpHost_=evil&_HttpAuth%3Asession_=s&_HttpCookie:ZembrelSID=f&_URL_=u"
           "&_TransferOffset_=5&_HttpMethod_=IPC&_OutEncode_=gzip&_ZembrelBlade_=*"
           "&_QUERY_STRING_=z&ok=1"}}},
        {"headers exact and lower case, not mixed",
         "GET /h HTTP/1.1\r\nuser-agent: blade/7 \r\nAccept-Encoding: gzip, deflate\r\n"
         "X-Zembrel-Blade: 1a2b\r\norigin: http://w\r\nContent-type: text/plain\r\n\r\n",
         1,
         {{"0", "/h"}, {"_HttpUserAgent_", "blade/7 "}, {"_OutEncode_", "gzip, deflate"},
          {"_ZembrelBlade_", "1a2b"}, {"_HttpOrigin_", "http://w"},
          {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"}, {"_URL_", "/h"}}},
        {"cookies of several lines",
         "GET /c HTTP/1.1\r\nCookie: ZembrelUser=ann; ZembrelSID=12-1;  sp=a%20b\r\n"
         "Cookie: last=;x=\r\nCookie: novalue\r\n\r\n",
         1,
         {{"0", "/c"}, {"_HttpCookie:ZembrelUser", "ann"}, {"_HttpCookie:ZembrelSID", "12-1"},
          {"_HttpCookie:sp", "a%20b"}, {"_HttpCookie:last", ""}, {"_HttpKeepAlive_", "1"},
          {"_HttpMethod_", "GET"}, {"_URL_", "/c"}}},
        {"authorization username and nonce",
         "GET /a HTTP/1.1\r\nAuthorization: Digest username=\"ann\", realm=\"z\", "
         "nonce=\"77-1\", uri=\"/a\"\r\n\r\n",
         1,
         {{"0", "/a"}, {"_HttpAuth:username_", "ann"}, {"_HttpAuth:session_", "77-1"},
          {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"}, {"_URL_", "/a"}}},
        {"connection close and if-modified-since",
         "GET /k HTTP/1.1\r\nConnection: close\r\nIf-Modified-Since: Sat, 03 Mar 1973\r\n\r\n",
         1,
         {{"0", "/k"}, {"_HttpIfLMT_", "Sat, 03 Mar 1973"}, {"_HttpKeepAlive_", "0"},
          {"_HttpMethod_", "GET"}, {"_URL_", "/k"}}},
        {"max-age=0 drops if-modified-since",
         "GET /k HTTP/1.1\r\nCache-Control: max-age=0\r\nIf-Modified-Since: Sat\r\n\r\n", 1,
         {{"0", "/k"}, {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"}, {"_URL_", "/k"}}},
        {"post without body bytes is like a get", "POST /p HTTP/1.1\r\n\r\n", 1,
         {{"0", "/p"}, {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "POST"}, {"_URL_", "/p"}}},
        {"url ending in question mark", "GET /x? HTTP/1.1\r\n\r\n", 0,
         {{"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"}}},
        {"unknown method", "DELETE /x HTTP/1.1\r\n\r\n", 0, {}},
        {"no blank after the url", "GET /x", 0, {}},
        {"no header end", "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n", 0, {{"_URL_", "/x?a=1"}}},
        {"content-length inside a value is another header's text",
         "GET /x HTTP/1.1\r\nX-A: Content-Length: 9\r\n\r\n", 1,
         {{"0", "/x"}, {"_HttpKeepAlive_", "1"}, {"_HttpMethod_", "GET"}, {"_URL_", "/x"}}},
        {"negative content-length", "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nq=1", 0, {}},
        {"content-length not a number", "GET /x HTTP/1.1\r\ncontent-length: 0x10\r\n\r\n", 0,
         {}},
        {"content-length twice, disagreeing",
         "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nq=1", 0, {}},
    };
    for (const ParseCase& c : cases) {
        std::string request = c.request;
        // No expected map has this key, so the parse must empty the map first, also when it
        // refuses the request.
        Map map{{"stale", "1"}};
        int rc = ZmHttpExtractRequest(request, map);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(map, c.expected) << c.name << "\ngot:\n" << printMap(map);
    }
}

// Unlike the query of an HTTP request, this text may set pseudo-keys and the path "0" itself. The
// bare items in "a&&b" become 1, 2 and 3, the empty one between the two ampersands included.
TEST(ZmHttpArgsToDict, InternalFormKeepsPseudoKeysAndNumbersBareItems) {
    Map map;
    std::string text = "_HttpMethod_=IPC&0=/monitor&q=jactivity&a&&b";
    EXPECT_EQ(ZmHttpArgsToDict(text, 0, map), 1);
    Map expected{{"_HttpMethod_", "IPC"}, {"0", "/monitor"}, {"q", "jactivity"},
                 {"1", "a"}, {"2", ""}, {"3", "b"}};
    EXPECT_EQ(map, expected) << printMap(map);
}

// Bare items are counted in decimal without end: the 256th and later never reach the path.
TEST(ZmHttpExtractRequest, ManyBareItemsKeepThePath) {
    std::string query;
    // Builds b1&b2 up to b300, so the value expected under any number is "b" followed by that
    // number.
    for (int i = 1; i <= 300; ++i) query += (i > 1 ? "&b" : "b") + std::to_string(i);
    std::string request = "GET /Zembrel/ctrl?" + query + " HTTP/1.1\r\n\r\n";
    Map map;
    ASSERT_EQ(ZmHttpExtractRequest(request, map), 1);
    EXPECT_EQ(map["0"], "/Zembrel/ctrl");
    // These keys lie where the number gains a digit, around 256, and at the last item.
    const char* const keys[] = {"1", "9", "10", "255", "256", "257", "300"};
    for (const char* key : keys) EXPECT_EQ(map[key], std::string("b") + key) << key;
    // count is used because operator[] would insert the missing key.
    EXPECT_EQ(map.count("301"), 0u);
    // The colon follows "9" in ASCII, so it would turn up as a key if the tenth number were made
    // by adding 10 to the character "0".
    EXPECT_EQ(map.count(":"), 0u);
}

TEST(ZmHttpIsRequestComplete, CompletionRule) {
    struct Case {
        const char* name;
        std::string buffer;
        bool complete;
        // headerEnd is the offset just behind the blank line, contentLength the declared body
        // size, and extra the number of bytes held beyond the body. All three stay 0 while no
        // header end has been accepted.
        unsigned long headerEnd, contentLength, extra;
    };
    // This block is 39 bytes long and declares a 5 byte body, so a buffer of 46 bytes is complete
    // with 2 bytes extra.
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    // The first text does contain a blank line, but at 15 bytes it is still reported as unfinished
    // with headerEnd 0. For malformed or disagreeing lengths contentLength is 0, so the body bytes
    // count as extra: "-5" ends at offset 40 with 5 left over. Repeated lengths that agree are
    // accepted as one.
    const Case cases[] = {
        {"15 bytes never complete", "GET / HTTP/\r\n\r\n", false, 0, 0, 0},
        {"no header end yet", "GET /abc HTTP/1.1\r\nHost: a\r\n", false, 0, 0, 0},
        {"no content length means no body", "GET /abc HTTP/1.1\r\n\r\nxy", true, 21, 0, 2},
        {"body shorter than declared", head + "abc", false, head.size(), 5, 0},
        {"body complete", head + "abcde", true, head.size(), 5, 0},
        {"bytes beyond the body", head + "abcdefg", true, head.size(), 5, 2},
        {"name in any case, blanks around the digits",
         "POST /x HTTP/1.1\r\ncONTENT-lENGTH:\t 5 \r\n\r\n", false, 41, 5, 0},
        {"no blank after the colon", "POST /x HTTP/1.1\r\nContent-Length:5\r\n\r\n", false, 38,
         5, 0},
        {"header in the body is not read", "POST /x HTTP/1.1\r\n\r\nContent-Length: 9", true, 20,
         0, 17},
        {"name inside another header's value is not read",
         "GET /x HTTP/1.1\r\nX-A: Content-Length: 9\r\n\r\n", true, 43, 0, 0},
        // Malformed lengths end the request at its header block; the parse refuses it.
        {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nabcde", true, 40,
         0, 5},
        {"digits and more", "POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabcde", true, 40,
         0, 5},
        {"empty length", "POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", true, 38, 0, 0},
        {"two lengths that disagree",
         "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nabcde", true, 58,
         0, 5},
        {"two lengths that agree",
         "POST /x HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nab", false, 58, 5,
         0},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        // Each case starts as a new connection would, with all four values at 0. Values left from
        // an earlier buffer would describe other bytes.
        unsigned long contentLength = 0, headerEnd = 0, searched = 0, extra = 0;
        EXPECT_EQ(ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra),
                  c.complete)
            << c.name;
        EXPECT_EQ(headerEnd, c.headerEnd) << c.name;
        EXPECT_EQ(contentLength, c.contentLength) << c.name;
        EXPECT_EQ(extra, c.extra) << c.name;
    }

    // Bytes arriving in steps keep the per-connection state.
    std::string buffer = head.substr(0, 20);
    // These four are carried through three calls. The first 20 bytes stop two characters into the
    // Content-Length line, the next buffer has the whole header and 2 of 5 body bytes, and the
    // last one has all 5.
    unsigned long contentLength = 0, headerEnd = 0, searched = 0, extra = 0;
    EXPECT_FALSE(ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra));
    buffer = head + "ab";
    EXPECT_FALSE(ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra));
    buffer += "cde";
    EXPECT_TRUE(ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra));
}

// A long header block arriving in 16 KB reads is searched once: each call looks only at the
// new bytes (and the three before them), wherever the end of the block falls.
TEST(ZmHttpIsRequestComplete, HeaderSearchResumes) {
    constexpr size_t kRead = 16384;
    // Each filler line is 1012 bytes, far less than one read, so reads end at varying places
    // within a line.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Grown below to at least 8 MB, which takes more than 500 reads. Searching from the start on
    // each of them would cost time that grows with the square of the size.
    std::string head = "GET /x HTTP/1.1\r\n";
    while (head.size() < 8 * 1024 * 1024) head += line;
    // Together with the line end of the last filler line this forms the four bytes that close the
    // header block.
    head += "\r\n";

    // Every split of the block's end between two reads.
    for (size_t cut = head.size() - 4; cut <= head.size(); ++cut) {
        std::string buffer;
        unsigned long contentLength = 0, headerEnd = 0, searched = 0, extra = 0;
        size_t fed = 0;
        bool whole = false;
        while (!whole && fed < head.size()) {
            size_t step = std::min(kRead, head.size() - fed);
            // A read that would cross the cut is shortened to end exactly on it; later reads have
            // their full size again.
            if (fed < cut && fed + step > cut) step = cut - fed;
            buffer.append(head, fed, step);
            fed += step;
            whole = ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra);
            if (!whole) {
                // searched must reach the end of the buffer even when that end is a partial
                // "\r\n\r". The next call therefore has to step back by itself to recognise an end
                // that is split between reads.
                ASSERT_EQ(searched, buffer.size()) << cut;
                // Bytes already searched are not read again: an end written into them now
                // goes unseen.
                buffer.replace(100, 4, "\r\n\r\n");
            }
        }
        EXPECT_TRUE(whole) << cut;
        EXPECT_EQ(headerEnd, head.size()) << cut;
    }
}

TEST(ZmHttpIsRequestTooLarge, CapsHeadersAndDeclaredBody) {
    // The cap is a global shared with other tests, so it is put back at the end. The checks in
    // between are EXPECTs, which do not leave the test early.
    unsigned long saved = g_zmHttpMaxRequestBytes;
    g_zmHttpMaxRequestBytes = 100;
    struct Case {
        const char* name;
        std::string buffer;
        bool tooLarge;
    };
    // The cap of 100 applies to header and declared body together. The header block is 40 bytes
    // with a two-digit length, so a body of 10 gives 50 and passes, while 70 gives 110 and does
    // not. Without a header end the bytes received so far count, here 110. The huge length has
    // more digits than a 64-bit number can hold and must still come out as too large.
    const Case cases[] = {
        {"small request", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false},
        {"declared body past the cap", "POST /x HTTP/1.1\r\nContent-Length: 70\r\n\r\n", true},
        {"huge declared body", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         true},
        {"header block without end past the cap", "GET /x HTTP/1.1\r\nX: " + std::string(90, 'a'),
         true},
        {"unfinished header block within the cap", "GET /x HTTP/1.1\r\nX: a", false},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        unsigned long contentLength = 0, headerEnd = 0, searched = 0, extra = 0;
        // Called for the lengths it stores, which the size check takes as input; its own result
        // does not matter here.
        ZmHttpIsRequestComplete(buffer, contentLength, headerEnd, searched, extra);
        EXPECT_EQ(ZmHttpIsRequestTooLarge(buffer, contentLength, headerEnd), c.tooLarge) << c.name;
    }
    g_zmHttpMaxRequestBytes = saved;
}

// The header block as it must be, with "{now}" standing for the current date.
void expectHeader(const std::string& name, const std::string& expectedTemplate, ZmHttpCode code,
                  unsigned long contentLength, long lastModified, unsigned int flags,
                  const char* stun, std::string* extra, const char* cors, const char* type) {
    // The clock may move on while the header is made. Reading it before and after gives the range
    // of seconds whose dates are acceptable.
    long before = static_cast<long>(time(nullptr));
    // The old text must be gone afterwards, since the whole string is compared.
    std::string out = "stale";
    ZmHttpMkReplyHeader(out, code, contentLength, lastModified, flags, stun, extra, cors, type);
    long after = static_cast<long>(time(nullptr));
    // Tries each second of the range. Every "{now}" in one attempt gets the same date, so a Date
    // and an Expires line that differ do not match.
    for (long t = before; t <= after; ++t) {
        std::string date;
        ZmHttpAppendDate(date, t);
        std::string expected = expectedTemplate;
        // Ends because the date put in never contains "{now}" itself. The template supplies "
        // GMT", which ZmHttpAppendDate does not write.
        for (size_t p; (p = expected.find("{now}")) != std::string::npos;) {
            expected.replace(p, 5, date);
        }
        if (out == expected) return;
        // Only the last attempt reports, so a mismatch gives one failure instead of one for each
        // second.
        if (t == after) {
            EXPECT_EQ(out, expected) << name;
        }
    }
}

// The Server line ends in the identifier handed to ZmHttpSetAppIdentifier, so a test using this
// block has to set "zembrel-test/2.4" first.
const char* const kStatusBlock = "Date: {now} GMT\r\nServer: Wexol_zembrel-test/2.4\r\n"
                                 "Connection: close\r\n";
// Belongs to a lastModified of 100000000, which is 5f5e100 in hex. The stamp keeps the low 24
// bits, hence f5e100.
const char* const kLmtBlock =
    "X-Zembrel-STUN: 10.1.2.3\r\nX-Zembrel-Lmt: f5e100\r\n"
    "Last-Modified: Sat, 03 Mar 1973 09:46:40 GMT\r\n";
// Expected in replies without kZmHttpCacheable, other than 304, which has neither line.
const char* const kNoCache = "Expires: {now} GMT\r\nCache-Control: no-cache\r\n";

TEST(ZmHttpMkReplyHeader, EveryReplyCode) {
    std::string id = "zembrel-test/2.4";
    ZmHttpSetAppIdentifier(id);
    struct Case {
        ZmHttpCode code;
        const char* statusLine;
        // The type expected when the caller passes null.
        const char* defaultType;  // no type given
        // The type expected when the caller passes one. Where it equals defaultType, the code
        // fixes the type and the caller's is ignored.
        const char* givenType;    // "text/x-site" given
    };
    // Codes from 10200 to 10211 go out as status 200 and carry their content type in the number;
    // 207 fixes JSON in the same way. 41201 is sent as 412 with a text of its own, and an unlisted
    // code such as 299 keeps its number with the text "Unknown". Images and octet-stream get no
    // charset.
    const Case cases[] = {
        {200, "200 OK", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {201, "201 Created", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {207, "207 Multi-Status (json)", "application/json; charset=utf-8",
         "application/json; charset=utf-8"},
        {400, "400 Bad request", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {403, "403 Forbidden", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {404, "404 Not found", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {412, "412 Precondition failed", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {413, "413 Request Entity Too Large", "text/html; charset=utf-8",
         "text/x-site; charset=utf-8"},
        {418, "418 I am a teapot", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {424, "424 Unauthorized", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {500, "500 Internal Error", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {501, "501 Not Implemented", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {503, "503 Service unavailable", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {299, "299 Unknown", "text/html; charset=utf-8", "text/x-site; charset=utf-8"},
        {10200, "200 OK", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {10201, "200 OK", "application/json; charset=utf-8", "application/json; charset=utf-8"},
        {10202, "200 OK", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8"},
        {10203, "200 OK", "text/xml; charset=utf-8", "text/xml; charset=utf-8"},
        {10204, "200 OK", "text/css; charset=utf-8", "text/css; charset=utf-8"},
        {10205, "200 OK", "image/jpeg", "image/jpeg"},
        {10206, "200 OK", "image/png", "image/png"},
        {10207, "200 OK", "image/gif", "image/gif"},
        {10208, "200 OK", "image/tiff", "image/tiff"},
        {10209, "200 OK", "image/x-icon", "image/x-icon"},
        {10210, "200 OK", "image/x-exr", "image/x-exr"},
        {10211, "200 OK", "application/octet-stream", "application/octet-stream"},
        {41201, "412 Blade profile out of date", "text/html; charset=utf-8",
         "text/x-site; charset=utf-8"},
    };
    for (const Case& c : cases) {
        // The cast is needed because a bare nullptr and a string literal would not give the list a
        // single element type.
        for (const char* given : {static_cast<const char*>(nullptr), "text/x-site"}) {
            // The comparison covers the order of the lines too, with Content-Length last before
            // the blank line.
            std::string expected = std::string("HTTP/1.1 ") + c.statusLine + "\r\n" +
                                   kStatusBlock + "Content-Type: " +
                                   (given ? c.givenType : c.defaultType) + "\r\n" + kLmtBlock +
                                   kNoCache + "Content-Length: 42\r\n\r\n";
            expectHeader(std::to_string(c.code) + (given ? " given type" : ""), expected, c.code,
                         42, 100000000, 0, "10.1.2.3", nullptr, nullptr, given);
        }
    }
}

TEST(ZmHttpMkReplyHeader, LinesAndFlags) {
    std::string id = "zembrel-test/2.4";
    ZmHttpSetAppIdentifier(id);
    // The extra argument has two uses: a redirect takes it as the Location target, other replies
    // take it as a finished header line. The cookie therefore brings its own line end, and the
    // target has none.
    std::string cookie = "Set-Cookie: ZembrelSID=1-1; path=/\r\n";
    std::string target = "http://farm/zembrel/";
    std::string notCookie = "X-Other: 1\r\n";
    const std::string status = kStatusBlock;
    const std::string html = "Content-Type: text/html; charset=utf-8\r\n";

    // A 304 keeps just the status lines and the cookie. The length, time, origin and type passed
    // here must leave no trace.
    expectHeader("304 with cookie", "HTTP/1.1 304 Not Modified\r\n" + status + cookie + "\r\n",
                 304, 10, 100000000, 0, "10.1.2.3", &cookie, "http://o", "text/css");
    expectHeader("304 bare", "HTTP/1.1 304 Not Modified\r\n" + status + "\r\n", 304, 0, 0, 0,
                 nullptr, nullptr, nullptr, nullptr);
    // A redirect leaves out the STUN and Last-Modified lines although both values are given.
    expectHeader("301 location",
                 "HTTP/1.1 301 Moved Permanently\r\n" + status + html +
                     "Location: http://farm/zembrel/\r\n" + kNoCache + "Content-Length: 7\r\n\r\n",
                 301, 7, 100000000, 0, "10.1.2.3", &target, nullptr, nullptr);
    // Without a target the Location is "#", and a content length of 0 leaves out the
    // Content-Length line.
    expectHeader("303 without target",
                 "HTTP/1.1 303 See Other\r\n" + status + html + "Location: #\r\n" + kNoCache +
                     "\r\n",
                 303, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The cacheable flag removes the Expires and Cache-Control lines. The cookie comes before the
    // content type, the encoding and origin lines after the Last-Modified block.
    expectHeader("cookie, gzip, cors, cacheable, no length",
                 "HTTP/1.1 200 OK\r\n" + status + cookie +
                     "Content-Type: application/json; charset=utf-8\r\n" + kLmtBlock +
                     "Content-Encoding: gzip\r\nAccess-Control-Allow-Origin: http://o\r\n\r\n",
                 10201, 0, 100000000, kZmHttpCacheable | kZmHttpGzipped, "10.1.2.3", &cookie,
                 "http://o", nullptr);
    // An empty origin string is treated like null and gives no Access-Control-Allow-Origin line.
    expectHeader("extra that is not a cookie line is left out",
                 "HTTP/1.1 404 Not found\r\n" + status + html + kLmtBlock + "\r\n", 404, 0,
                 100000000, kZmHttpCacheable, "10.1.2.3", &notCookie, "", nullptr);

    // A lastModified below 1 stands for now, in the stamp and the date.
    std::string out;
    // The reply may be made one second after this reading, so the stamps of this second and the
    // next are both accepted below.
    long before = static_cast<long>(time(nullptr));
    ZmHttpMkReplyHeader(out, 200, 0, 0, kZmHttpCacheable, "s", nullptr, nullptr, nullptr);
    char lmt[32];
    // Only the low 24 bits are kept and printed without leading zeros, in the same form as the
    // f5e100 above.
    snprintf(lmt, sizeof lmt, "X-Zembrel-Lmt: %x\r\n", static_cast<unsigned>(before & 0xffffff));
    char lmtNext[32];
    snprintf(lmtNext, sizeof lmtNext, "X-Zembrel-Lmt: %x\r\n",
             static_cast<unsigned>((before + 1) & 0xffffff));
    EXPECT_TRUE(out.find(lmt) != std::string::npos || out.find(lmtNext) != std::string::npos)
        << out;
}

TEST(ZmHttpAppendDate, EnglishUtcForm) {
    struct Case {
        long when;
        const char* text;
    };
    // Covers the epoch, the time used in the header tests and the last second of a leap day. The
    // text is in UTC but names no zone.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00"},
        {100000000, "Sat, 03 Mar 1973 09:46:40"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59"},
    };
    for (const Case& c : cases) {
        // The date is appended, so the "x" must stay in front.
        std::string out = "x";
        ZmHttpAppendDate(out, c.when);
        EXPECT_EQ(out, std::string("x") + c.text) << c.when;
    }
}

TEST(ZmHttpClassifyFileType, FileNames) {
    struct Case {
        const char* name;
        ZmHttpCode code;
        unsigned int flags;
    };
    // A final ".gz" sets flag 2 and is then set aside, so "lib/APP.JS.gz" is classified by ".JS"
    // as 10202. Other extensions match in any case, but ".GZ" in capitals is not taken as
    // compressed. Unknown or missing extensions give 200.
    const Case cases[] = {
        {"app.js", 10202, 0},         {"x.j", 10202, 0},           {"x.sj", 10202, 0},
        {"lib/APP.JS.gz", 10202, 2},  {"style.css", 10204, 0},     {"d.json", 10201, 0},
        {"a.png", 10206, 0},          {"a.jpg", 10205, 0},         {"a.JPEG", 10205, 0},
        {"a.gif", 10207, 0},          {"favicon.ico", 10209, 0},   {"a.tif", 10208, 0},
        {"a.tiff", 10208, 0},         {"notes.txt", 10200, 0},     {"engine.log", 10200, 0},
        {"blade.pyz", 10211, 0},      {"a.xml", 10203, 0},         {"Info.plist", 10203, 0},
        {"archive.gz", 200, 2},       {"Makefile", 200, 0},        {"a.html", 200, 0},
        {"a.GZ", 200, 0},             {"a.verylongextensionname.js2", 200, 0},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        unsigned int flags = 0;
        // Must come back empty for the built-in types, which are told by the code alone.
        std::string type = "stale";
        EXPECT_EQ(ZmHttpClassifyFileType(name, &flags, type, nullptr), c.code) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
        EXPECT_EQ(type, "") << c.name;
    }
    std::string name = "x.css.gz";
    std::string type;
    // The flags pointer may be null, and the name is still classified by the extension before
    // ".gz".
    EXPECT_EQ(ZmHttpClassifyFileType(name, nullptr, type, nullptr), 10204);

    // Site types: a text value names the type; any other value is ignored.
    ZmJsonDict site;
    // The key is the extension in lower case with its dot; "logo.SVG" must find it as well.
    site.m_dict[".svg"] = new ZmJsonString("image/svg+xml");
    // A number is no type name, so ".css" has to fall back to the built-in 10204.
    site.m_dict[".css"] = new ZmJsonNumber(1);
    struct SiteCase {
        const char* name;
        ZmHttpCode code;
        const char* type;
    };
    // A site type is returned in the string with the plain code 200. It is looked up after ".gz"
    // is set aside, so "logo.svg.gz" gets the same type as "logo.SVG".
    const SiteCase siteCases[] = {
        {"logo.SVG", 200, "image/svg+xml"},
        {"logo.svg.gz", 200, "image/svg+xml"},
        {"a.css", 10204, ""},
        {"a.png", 10206, ""},
    };
    for (const SiteCase& c : siteCases) {
        std::string n = c.name;
        // type is reused from case to case, so "a.css" also shows that the SVG type of the case
        // before is cleared.
        EXPECT_EQ(ZmHttpClassifyFileType(n, nullptr, type, &site), c.code) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST(zmEncodeURL, Bytes) {
    struct Case {
        const char* name;
        const char* text;
        const char* encoded;
    };
    // A blank becomes "+", and a real "+" becomes %2B to stay distinct from it. Percent signs are
    // encoded without looking at what follows, so "50%41" gives "50%2541" and decodes back to the
    // same text. The byte E9 must be handled as unsigned: a negative char would print as more than
    // two hex digits.
    const Case cases[] = {
        {"blank, slash, tab", "a b/\t", "a+b%2F%09"},
        {"high byte", "\xE9", "%E9"},
        {"reserved", "!#$&'()*+,/:;=?@[]", "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
        {"kept", "Az09\"`-.<>\\^_{|}~", "Az09\"`-.<>\\^_{|}~"},
        {"the escape itself", "50%41", "50%2541"},
        {"control and delete", "\x01\x1f\x7f", "%01%1F%7F"},
    };
    for (const Case& c : cases) {
        // The encoded text is appended, so the prefix has to survive.
        std::string out = "pre:";
        zmEncodeURL(c.text, out);
        EXPECT_EQ(out, std::string("pre:") + c.encoded) << c.name;
    }
}

TEST(ZmHttpIsPseudoKey, Names) {
    // Cookie and authorization keys have a variable part behind the colon, so they can't be
    // recognised by one fixed name each.
    for (const char* k : {"_HttpMethod_", "_URL_", "_QUERY_STRING_", "_TransferOffset_",
                          "_OutEncode_", "_HttpHost_", "_HttpOrigin_", "_HttpUserAgent_",
                          "_ZembrelBlade_", "_HttpContentType_", "_HttpKeepAlive_", "_HttpIfLMT_",
                          "_HttpCookie:ZembrelSID", "_HttpAuth:session_", "_HttpAuth:username_"}) {
        EXPECT_TRUE(ZmHttpIsPseudoKey(k)) << k;
    }
    // Underscores at both ends are not enough, as "_shared_" shows, and case matters: "_url_" is
    // an ordinary name. Plain numbers stay ordinary too, since they are the keys of the path and
    // the bare items.
    for (const char* k : {"q", "0", "1", "_", "_shared_", "_url_", "HttpHost"}) {
        EXPECT_FALSE(ZmHttpIsPseudoKey(k)) << k;
    }
}

}  // namespace
