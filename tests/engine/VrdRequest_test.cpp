// The request object: construction, serial numbers, parsing, credentials, clean-up, masking,
// the tracer, access checks and login challenges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VrdRequest_testutil.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdSvckeyMatcher.h"
#include "users/VrdUsers.h"
#include "users/ZmUserInfo.h"

using zmtest::BodyOf;
using zmtest::HeaderValue;
using zmtest::RequestOnPair;

namespace {

// Must stay the first test of the file: it sees the process's first request.
TEST(VrdRequest, FirstSerialIsOneAndConcurrentSerialsDiffer)
{
    // The counter is still 0 only if nothing in this process has made a request yet. If something
    // has, the check for serial 1 is left out instead of failing.
    if (VrdRequest::s_serialCount.load() == 0) {
        VrdRequest first(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
        EXPECT_EQ(1u, first.serialNumber);
    }
    constexpr int kThreads = 8, kEach = 500;
    // The outer vector gets its full size before the threads start, and each thread appends only
    // to its own element, so no lock is needed.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kEach; ++i) {
                VrdRequest r(VrdRequest::VrdReqStateRecord, nullptr, nullptr, 0);
                seen[t].push_back(r.serialNumber);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint64_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    // A set drops duplicates, so it reaches 8 * 500 = 4000 only if no two threads were given the
    // same serial.
    EXPECT_EQ(size_t(kThreads * kEach), all.size());
}

TEST(VrdRequest, TypesAreNumberedInOrder)
{
    // Pins the numbers at a few points of the list. A type put in before VrdReqLogin moves the
    // ones after it and fails here.
    EXPECT_EQ(0, VrdRequest::VrdReqHttp);
    EXPECT_EQ(1, VrdRequest::VrdReqIpc);
    EXPECT_EQ(17, VrdRequest::VrdReqMailboxReply);
    EXPECT_EQ(24, VrdRequest::VrdReqStateRecord);
    EXPECT_EQ(27, VrdRequest::VrdReqTraceHttp);
    EXPECT_EQ(28, VrdRequest::VrdReqLogin);
}

// expected is the whole map, so a surplus parameter fails a row just as a missing one does.
struct UrlCase {
    const char* name;
    const char* path;
    const char* query;
    std::map<std::string, std::string> expected;
};

TEST(VrdRequest, InternalRequestsFromUrl)
{
    // Path and query are joined with "&" even when the path already has a question mark. Values
    // are decoded in their own entries, so x becomes "a b", while _URL_ keeps the text as given,
    // with a%20b. An empty query adds no "&".
    const UrlCase cases[] = {
        {"path carrying its own items", "/prioractive&q=restore", nullptr,
         {{"0", "/prioractive"}, {"q", "restore"}, {"_HttpMethod_", "IPC"},
          {"_URL_", "/prioractive&q=restore"}}},
        {"path and query", "/monitor", "q=jactivity",
         {{"0", "/monitor"}, {"q", "jactivity"}, {"_HttpMethod_", "IPC"},
          {"_URL_", "/monitor&q=jactivity"}}},
        {"question mark in the path", "/monitor?q=b_note&x=a%20b", "flushprogress=1",
         {{"0", "/monitor"}, {"q", "b_note"}, {"x", "a b"}, {"flushprogress", "1"},
          {"_HttpMethod_", "IPC"}, {"_URL_", "/monitor?q=b_note&x=a%20b&flushprogress=1"}}},
        {"empty query", "/ctrl", "",
         {{"0", "/ctrl"}, {"_HttpMethod_", "IPC"}, {"_URL_", "/ctrl"}}},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest r(c.path, c.query, 0, nullptr);
        EXPECT_EQ(VrdRequest::VrdReqIpc, r.type);
        EXPECT_EQ(-1, r.sock);
        // Copied into a plain map so that it can be compared with the expected one.
        const std::map<std::string, std::string> got(r.requestMap.begin(), r.requestMap.end());
        EXPECT_EQ(c.expected, got);
        ASSERT_NE(nullptr, r.path);
        // path points at the map's entry "0" and is no copy, so emptying the map must also reset
        // path.
        EXPECT_EQ(&r.requestMap["0"], r.path);
        // A time of 0 asks for the current time; the request further down shows that another value
        // is kept as given.
        EXPECT_GT(r.creationTime, 1.0);
        EXPECT_EQ(r.creationTime, r.handlingTime);
    }
    VrdRequest given("/x", nullptr, 12345.5, nullptr);
    EXPECT_EQ(12345.5, given.creationTime);
}

TEST(VrdRequest, TypeFormAndSocketForm)
{
    VrdRequest typed(VrdRequest::VrdReqLoadJobs, nullptr, nullptr, 0);
    EXPECT_EQ(VrdRequest::VrdReqLoadJobs, typed.type);
    EXPECT_EQ(-1, typed.sock);
    EXPECT_EQ(nullptr, typed.cmdSnapshot);
    // The backlogs start at -1, which keeps "not set" apart from a backlog of 0.
    EXPECT_EQ(-1, typed.assignerBacklog);
    EXPECT_EQ(-1, typed.inboxBacklog);

    // The address is in network order, read as a little-endian number: the lowest byte 0xc0 is
    // 192, then 0xa8 is 168, 0x01 is 1 and 0x0a is 10.
    RequestOnPair pair("", nullptr, 0x0a01a8c0);  // 192.168.1.10
    EXPECT_EQ(VrdRequest::VrdReqHttp, pair.request->type);
    EXPECT_EQ("192.168.1.10", pair.request->peerAddrText);
    // Making the request fills in the address text only; the name stays empty.
    EXPECT_EQ("", pair.request->peerName);
}

// One row is a request text with the path and job id expected after parsing.
struct ParseCase {
    const char* name;
    const char* text;
    const char* path;
    const char* jid;  // null: absent
};

TEST(VrdRequest, ParseFixesPathAndJobId)
{
    // A leading J is taken off the job id, so J123 and 123 name the same job for later code. In
    // the last row nothing stands before the question mark, and the path becomes "/" instead of
    // staying empty.
    const ParseCase cases[] = {
        {"jid with J prefix loses it", "GET /Zembrel/jobs?jid=J123 HTTP/1.1\r\n\r\n",
         "/Zembrel/jobs", "123"},
        {"jid without prefix unchanged", "GET /Zembrel/jobs?jid=456 HTTP/1.1\r\n\r\n",
         "/Zembrel/jobs", "456"},
        {"empty path becomes /", "GET ?q=x HTTP/1.1\r\n\r\n", "/", nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair(c.text);
        ASSERT_TRUE(pair.request->ParseRequest());
        ASSERT_NE(nullptr, pair.request->path);
        EXPECT_EQ(c.path, *pair.request->path);
        // The cast picks the form of DictFind that takes a default text, as a bare nullptr would
        // also fit the form with a string to copy into. EXPECT_STREQ takes two nulls as equal,
        // which covers the row without a job id.
        EXPECT_STREQ(c.jid, pair.request->DictFind("jid", static_cast<const char*>(nullptr)));
    }
}

TEST(VrdRequest, CompletionAndExtraBytes)
{
    VrdRequest r(VrdRequest::VrdReqHttp, nullptr, nullptr, 0);
    // The header announces 9 body bytes, "q=nextcmd", but only the 6 of "q=next" are there, so the
    // request is not complete.
    r.requestText = "POST /Zembrel/task HTTP/1.1\r\nContent-Length: 9\r\n\r\nq=next";
    EXPECT_FALSE(r.IsComplete());
    // The body now has 17 bytes, 8 more than announced. The extra ones do not hinder completion.
    r.requestText += "cmdTRAILING";
    EXPECT_TRUE(r.IsComplete());
    // headerLength is the offset of the first body byte, and expectedLength adds the announced 9,
    // so TRAILING lies beyond the end of the request.
    EXPECT_EQ(r.requestText.find("q=next"), r.headerLength);
    EXPECT_EQ(r.headerLength + 9, r.expectedLength);
}

// result tells whether the request may go on. When it is false, LocateCredentials has already sent
// the reply given by statusLine.
struct CredentialCase {
    const char* name;
    const char* text;
    bool result;
    const char* statusLine;  // null: nothing sent
    bool cookiesExpired;
};

TEST(VrdRequest, CredentialsWithoutKnownSession)
{
    // An unknown session is handled by path: under /Zembrel/ the request is refused, while a
    // dashboard file is still served to a guest. Both rows expire the cookies, so the browser
    // stops sending the dead session.
    const CredentialCase cases[] = {
        {"no credentials is a guest", "GET /Zembrel/jobs HTTP/1.1\r\n\r\n", true, nullptr, false},
        {"unknown session under /Zembrel/ gets 424",
         "GET /Zembrel/jobs?zsid=18c-0100007f-00001&user=ann HTTP/1.1\r\n\r\n", false,
         "HTTP/1.1 424 ", true},
        {"unknown session cookie on a dashboard file is a guest",
         "GET /dashboard/index.html HTTP/1.1\r\nCookie: ZembrelSID=18c-0100007f-00001; "
         "ZembrelUser=ann\r\n\r\n",
         true, nullptr, true},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair(c.text);
        ASSERT_TRUE(pair.request->ParseRequest());
        EXPECT_EQ(c.result, pair.request->LocateCredentials());
        // The name "ann" in the request counts for nothing without a known session: no user is set
        // in these rows, and the session id is emptied.
        EXPECT_EQ(nullptr, pair.request->user);
        EXPECT_EQ("", pair.request->sessionId);
        const std::string& lines = pair.request->replyHeaderLines;
        // True only if both cookies are expired, the user cookie on the first line and the session
        // cookie on a later one.
        EXPECT_EQ(c.cookiesExpired,
                  lines.find("Set-Cookie: ZembrelUser=expired; expires=") == 0 &&
                      lines.find("\r\nSet-Cookie: ZembrelSID=expired; expires=") !=
                          std::string::npos);
        std::string got = pair.Received();
        if (c.statusLine == nullptr) {
            EXPECT_EQ("", got);
            continue;
        }
        EXPECT_EQ(0u, got.rfind(c.statusLine, 0)) << got;
        // The status line says 424 while the rc inside the body says 401, so a client sees a
        // different number depending on which of the two it reads.
        std::string relogin = "{\"rc\": 401, \"msg\": \"Zembrel relogin required.\"}";
        // Guards the expected text itself against a slip: it has 47 bytes, and 49 go out with the
        // CRLF.
        EXPECT_EQ(47u, relogin.size());
        EXPECT_EQ(relogin + "\r\n", BodyOf(got));
    }
}

// The first three flags are the arguments of ClearRequest in their order, the other four say what
// is still there afterwards.
struct ClearCase {
    const char* name;
    bool reuse, keep, clearText;
    bool socketOpen, mapKept, payloadKept, traceKept;
};

TEST(VrdRequest, ClearRequestForms)
{
    // reuse alone decides about the socket. The trace goes whenever clearText is set, but
    // parameters and payload go only when clearText is set and keep is not, as the first two rows
    // show.
    const ClearCase cases[] = {
        {"blade-reply hand-off keeps parameters", false, true, true, false, true, true, false},
        {"reuse keeps the socket", true, false, true, true, false, false, false},
        {"plain close keeps everything else", false, false, false, false, true, true, true},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOnPair pair("GET /Zembrel/task?q=nextcmd HTTP/1.1\r\n\r\n");
        VrdRequest* r = pair.request;
        ASSERT_TRUE(r->ParseRequest());
        // Set by hand so that there is something to lose; parsing this request does not provide
        // either text.
        r->payload = "payload";
        r->traceText = "trace";
        r->ClearRequest(c.reuse, c.keep, c.clearText);
        EXPECT_EQ(c.socketOpen, r->sock >= 0);
        EXPECT_EQ(c.mapKept, !r->requestMap.empty());
        // path points into the map, so it has to be null exactly when the map has been emptied.
        EXPECT_EQ(c.mapKept, r->path != nullptr);
        EXPECT_EQ(c.payloadKept, r->payload == "payload");
        EXPECT_EQ(c.traceKept, r->traceText == "trace");
    }
}

TEST(VrdRequest, ModifyRequestMergesParameters)
{
    RequestOnPair pair("GET /Zembrel/task?q=nextcmd&hnm=b1 HTTP/1.1\r\n\r\n");
    VrdRequest* r = pair.request;
    ASSERT_TRUE(r->ParseRequest());
    // New parameters are laid over the old ones: q is replaced, note is added and decoded, and hnm
    // stays. The flag true keeps the socket open.
    r->ModifyRequest("q=bstatus&note=a%20b", true);
    EXPECT_GE(r->sock, 0);
    EXPECT_STREQ("bstatus", r->DictFind("q", ""));
    EXPECT_STREQ("a b", r->DictFind("note", ""));
    std::string more = "x=1";
    // With false the connection is closed and the socket becomes -1, while the parameters stay
    // usable.
    r->ModifyRequest(more, false);
    EXPECT_EQ(-1, r->sock);
    EXPECT_STREQ("1", r->DictFind("x", ""));
    EXPECT_STREQ("b1", r->DictFind("hnm", ""));
    std::string copy;
    // With a string as second argument, DictFind also copies the value there, and returns null for
    // a name that is absent.
    EXPECT_STREQ("b1", r->DictFind("hnm", &copy));
    EXPECT_EQ("b1", copy);
    EXPECT_EQ(nullptr, r->DictFind("absent", &copy));
}

// The map finds parameters by C text and keeps the bytewise order a plain map of texts has;
// the blade's "@.name" operands read it as they read a plain map.
TEST(VrdRequest, ParametersFoundByTextInBytewiseOrder)
{
    // The names are chosen to upset a careless order: Q sorts before q, q before q2 before qq, and
    // the name that starts with byte 0xc3 after the ASCII ones, which holds only if bytes are
    // compared as unsigned.
    VrdRequest r("/task", "q=a&qq=b&q2=c&Q=d&%C3%A9t%C3%A9=e&a%20b=f&nslots=8&mem=1024&bad=x",
                 0, nullptr);
    const std::map<std::string, std::string> plain(r.requestMap.begin(), r.requestMap.end());
    std::vector<std::string> order, plainOrder;
    for (const auto& item : r.requestMap) order.push_back(item.first);
    for (const auto& item : plain) plainOrder.push_back(item.first);
    EXPECT_EQ(plainOrder, order);

    // The absent names are near misses: "qqq" is longer than "qq", while "a" and the lone two-byte
    // letter are only the beginnings of names in the map. A search that stops at the shorter text
    // would wrongly find them.
    const struct {
        const char* key;
        const char* value;  // null: absent
    } finds[] = {
        {"q", "a"}, {"qq", "b"}, {"q2", "c"}, {"Q", "d"}, {"\xc3\xa9t\xc3\xa9", "e"},
        {"a b", "f"}, {"", nullptr}, {"qqq", nullptr}, {"\xc3\xa9", nullptr}, {"a", nullptr},
    };
    for (const auto& f : finds) {
        SCOPED_TRACE(f.key);
        const char* found = r.DictFind(f.key, static_cast<const char*>(nullptr));
        if (f.value == nullptr) EXPECT_EQ(nullptr, found);
        else EXPECT_STREQ(f.value, found);
    }

    // Two matchers with equal arguments, one reading the request's own map and one the plain copy.
    VrdSvckeyMatcher onRequest(r.requestMap, "bladeA", "10.0.0.5", nullptr, "", {});
    VrdSvckeyMatcher onPlain(&plain, "bladeA", "10.0.0.5", nullptr, "", {});
    // No result is written down here; the two matchers only have to agree. The list includes a
    // missing name, a value that is no number and a "@." without a name, where the two ways of
    // looking up could easily differ.
    for (const char* expression : {"@.nslots >= 8", "@.mem > 32000", "@.missing == 0",
                                   "@.bad == 0", "@.nslots*2 == 16 && @.mem < 2048", "@."}) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(onPlain.TestForMatch(expression), onRequest.TestForMatch(expression));
        // The matched keys and the message are compared too, as equal results could hide a
        // different way of getting there.
        EXPECT_EQ(onPlain.matchedKeys, onRequest.matchedKeys);
        EXPECT_EQ(onPlain.message, onRequest.message);
    }
}

TEST(VrdRequest, PeerNameAndGzipAcceptance)
{
    RequestOnPair blade("GET /Zembrel/task?hnm=blade07 HTTP/1.1\r\nAccept-Encoding: gzip, "
                        "deflate\r\n\r\n");
    ASSERT_TRUE(blade.request->ParseRequest());
    // The name comes from the hnm parameter; the next request has none and falls back to its
    // address text.
    EXPECT_EQ("blade07", blade.request->GetPeerName());
    EXPECT_TRUE(blade.request->AcceptsGZip());

    RequestOnPair plain("GET /Zembrel/task HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(plain.request->ParseRequest());
    EXPECT_EQ("127.0.0.1", plain.request->GetPeerName());
    EXPECT_FALSE(plain.request->AcceptsGZip());

    plain.request->SetPeerInfo("farm3", "10.1.2.3", 9005);
    EXPECT_EQ("farm3", plain.request->GetPeerName());
    EXPECT_EQ(0x0302010au, plain.request->peerAddr);
    EXPECT_EQ(9005, plain.request->peerPort);
}

// One row is a text and its masked copy, which may differ only in the hidden values.
struct MaskCase {
    const char* name;
    const char* text;
    const char* masked;
};

TEST(VrdRequest, MaskCredentials)
{
    // A header value is masked up to the end of its line, a parameter value only up to the next
    // "&" or blank. The mask has eight characters whatever it covers, so "s1" and "0a1b" look
    // alike and the length does not show. A name counts only as a whole and with "=", so abc,
    // xzsid, zsidx and a bare c stay readable.
    const MaskCase cases[] = {
        {"cookie header", "GET / HTTP/1.1\r\nCookie: ZembrelSID=abc; x=y\r\nHost: h\r\n",
         "GET / HTTP/1.1\r\nCookie: ********\r\nHost: h\r\n"},
        {"set-cookie header", "Set-Cookie: ZembrelSID=abc; path=/\r\n",
         "Set-Cookie: ********\r\n"},
        {"authorization header, any case", "x\r\nauthorization: Digest nonce=\"n\"\r\n",
         "x\r\nauthorization: ********\r\n"},
        {"supersede token header", "x\r\nX-Zembrel-Supersede: 0a1b\r\n\r\n",
         "x\r\nX-Zembrel-Supersede: ********\r\n\r\n"},
        {"c and zsid in a query", "GET /Zembrel/login?user=a&c=0a1b&zsid=s1 HTTP/1.1",
         "GET /Zembrel/login?user=a&c=********&zsid=******** HTTP/1.1"},
        {"zsid first in a form body", "\r\n\r\nzsid=18c-1&q=x", "\r\n\r\nzsid=********&q=x"},
        {"internal URL", "/monitor&zsid=s&c=k", "/monitor&zsid=********&c=********"},
        {"names that only end like one", "abc=1&xzsid=2&zsidx=3&c", "abc=1&xzsid=2&zsidx=3&c"},
        {"empty values stay empty", "?c=&zsid=", "?c=&zsid="},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.masked, VrdRequest::MaskCredentials(c.text));
    }
    // GetMaskedURL applies the same masking to the joined address of an internal request.
    VrdRequest r("/Zembrel/task", "q=nextcmd&zsid=secret", 0, nullptr);
    EXPECT_EQ("/Zembrel/task&q=nextcmd&zsid=********", r.GetMaskedURL());
}

TEST(VrdRequest, TracerLinesAndPages)
{
    VrdRequest untraced(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
    // Without a tracer the page head is still put into traceText, but the request does not count
    // as traced.
    untraced.StartTracer(nullptr);
    EXPECT_EQ(0u, untraced.traceText.find("<html><head>\n<title>Zembrel Request Tracer</title>\n"
                                          "<link rel=\"stylesheet\" type=\"text/css\" "
                                          "href=\"../zembrel/dashboard/css/tracer.css\">\n"
                                          "</head><body>\n<pre>\n"));
    EXPECT_FALSE(untraced.IsTraced());

    struct {
        const char* name;
        const char* fmt;
        bool plain;
    } pages[] = {{"no fmt", nullptr, false}, {"fmt html", "html", false},
                 {"fmt text", "text", true}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        VrdRequest r(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
        // Allocated with new and not deleted here, because the traced request owns its tracer from
        // StartTracer on.
        auto* tracer = new VrdRequest(VrdRequest::VrdReqTraceNext, nullptr, nullptr, 0);
        // Has to be set before StartTracer, which picks the form of the page from it. Only "text"
        // gives a plain trace, and the flag for it is set on the tracer, not on the traced
        // request.
        if (p.fmt) tracer->requestMap["fmt"] = p.fmt;
        r.StartTracer(tracer);
        EXPECT_EQ(p.plain, (tracer->flags & kVrdReqPlainTrace) != 0);
        EXPECT_EQ(p.plain, r.traceText.find("<html>") == std::string::npos);
    }

    VrdRequest r(VrdRequest::VrdReqIpc, nullptr, nullptr, 0);
    auto* tracer = new VrdRequest(VrdRequest::VrdReqTraceMatch, nullptr, nullptr, 0);
    tracer->requestMap["fmt"] = "text";
    r.StartTracer(tracer);
    size_t before = r.traceText.size();
    // A null first part means no line at all, even if a later part has text.
    r.TracerLog(nullptr, nullptr, "third only");
    EXPECT_EQ(before, r.traceText.size());
    // This text brings its own newline and must not get a second one; the next call has none and
    // gets one. Its null middle part is skipped without leaving a double blank.
    r.TracerLog("ends", "with newline\n");
    r.TracerLog("one", nullptr, "three");
    std::string added = r.traceText.substr(before);
    // "HH:MM:SS.ffff " then the parts.
    ASSERT_GT(added.size(), 14u);
    // The time stamp takes 14 characters: the first colon is at index 2, the dot at index 8, and
    // the text starts at index 14. "ends with newline" and its newline are 18 more.
    EXPECT_EQ(':', added[2]);
    EXPECT_EQ('.', added[8]);
    EXPECT_EQ("ends with newline\n", added.substr(14, 18));
    EXPECT_NE(std::string::npos, added.find(" one three\n"));
    EXPECT_EQ(std::string::npos, added.find("\n\n"));

    // The quiet flag turns the tracer's log off for this request, and the call reports it with -1.
    r.moreFlags |= kVrdReqQuiet;
    EXPECT_EQ(-1, r.TracerLog("quiet"));
}

// One row is a user level against the access mode of a resource, with the code and the text
// expected back.
struct AccessCase {
    const char* name;
    int level;  // -1: no user record
    int mode;
    const char* what;
    int result;
    const char* text;
};

TEST(VrdRequest, AccessChecksByLevel)
{
    // The results are those of a bit test in which one shared bit is enough: level 7 and mode 12
    // share 4, so the user passes; level 3 and mode 12 share nothing; level 15 and mode 8 share 8.
    // Level 0 shares no bit with any mode and so gets less than a guest, who has no user record
    // but passes the guest bit.
    const AccessCase cases[] = {
        {"guest passes guest bit", -1, ZmAccessGuest, "jobs", 200, ""},
        {"guest fails admin", -1, ZmAccessAdmin, "jobs", 403,
         "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: jobs\"}"},
        {"unnamed resource", -1, ZmAccessAdmin, nullptr, 403,
         "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: (resource)\"}"},
        {"wrangler passes 12", 7, 12, "x", 200, ""},
        {"login fails 12", 3, 12, "x", 403,
         "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: x\"}"},
        {"admin passes 8", 15, ZmAccessAdmin, "x", 200, ""},
        {"invalid login passes nothing", 0, ZmAccessGuest, "x", 403,
         "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: x\"}"},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest r(VrdRequest::VrdReqHttp, nullptr, nullptr, 0);
        ZmUserInfo info("ann", c.level);
        // The request only borrows the record, which lives on this function's stack.
        if (c.level >= 0) r.user = &info;
        std::string text;
        EXPECT_EQ(c.result, r.CheckAccessAtLevel(static_cast<ZmUrlAccessMode>(c.mode), c.what,
                                                 &text));
        EXPECT_EQ(c.text, text);
        // The text is optional: with null the code must be the same and nothing is written.
        EXPECT_EQ(c.result, r.CheckAccessAtLevel(static_cast<ZmUrlAccessMode>(c.mode), c.what,
                                                 nullptr));
    }
}

TEST(VrdRequest, PasswordSessionMark)
{
    // The mark is the first character after the last dash, and the rest is the serial. Counting
    // from the right would go wrong once the serial needs five digits: in 010001 the mark is 0 and
    // the serial 10001, yet the fifth digit from the right is 1.
    const struct {
        const char* name;
        const char* id;
        bool marked;
    } cases[] = {
        {"marker 1", "18c3a-0100007f-10001", true},
        {"marker 0", "18c3a-0100007f-00001", false},
        {"serial past 0xffff, marker 1", "18c3a-0100007f-110001", true},
        {"serial past 0xffff, marker 0", "18c3a-0100007f-010001", false},
        {"nothing after the last dash", "18c3a-0100007f-", false},
        {"no dash", "18c3a", false},
        {"no session", "", false},
    };
    ZmUserInfo info("ann", 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest r(VrdRequest::VrdReqHttp, nullptr, nullptr, 0);
        r.user = &info;
        r.sessionId = c.id;
        EXPECT_STREQ(c.marked ? "ann" : nullptr, r.GetLoginWithPasswordFromSession());
    }
    // A marked session alone is not enough: without a user record there is no login to return.
    VrdRequest guest(VrdRequest::VrdReqHttp, nullptr, nullptr, 0);
    guest.sessionId = "18c3a-0100007f-10001";
    EXPECT_EQ(nullptr, guest.GetLoginWithPasswordFromSession());
}

TEST(VrdRequest, ChallengesAreRandomAndCarryNoAddresses)
{
    VrdRequest r(VrdRequest::VrdReqHttp, nullptr, nullptr, 0);
    r.peerAddr = 0x0100007f;
    std::string a, b;
    // Two challenges made by the same request one after the other must differ, so nothing that
    // stays fixed in the request may be their only source.
    r.AppendChallengeStr(a);
    r.AppendChallengeStr(b);
    EXPECT_NE(a, b);
    for (const std::string& text : {a, b}) {
        EXPECT_GT(text.size(), 80u);
        EXPECT_LT(text.size(), 200u);
        // Only hex digits and "x" may occur, so the text has no blanks, quotes or separators.
        EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdefx"));
        // An address printed into a challenge would tell the peer about the memory layout. 32
        // bytes hold "0x", 16 digits and the closing zero.
        char self[32];
        snprintf(self, sizeof self, "%p", static_cast<void*>(&r.creationTime));
        EXPECT_EQ(std::string::npos, text.find(self));
    }
}

TEST(VrdRequest, SetRequesterWithoutRegistryClearsUser)
{
    ZmUserInfo info("ann", 3);
    VrdRequest r(VrdRequest::VrdReqStateRecord, nullptr, nullptr, 0);
    // A user from before, which must not outlive a SetRequester call that has no engine to look
    // the name up with.
    r.user = &info;
    r.SetRequester("ann");
    EXPECT_EQ(nullptr, r.user);
}

// The registry side that request intake relies on.
TEST(VrdUsers, SessionRecallAndVerification)
{
    VrdUsers users("/nonexistent/users/");
    ZmUserInfo* info = nullptr;
    const char* stored;
    {
        // The map and the new session are changed under the registry's lock, which ends with this
        // block and so is not held during the calls below.
        JxScopedLock lock(users.userMapLock);
        // The map owns the record; info stays valid as long as the entry does.
        info = (users.userMap["ann"] = std::make_unique<ZmUserInfo>("ann", 3)).get();
        stored = users.addUserSession(info, "18c3a-0100007f-00001", 1000, 1);
    }
    // The last argument 1 went into the id as the password mark: the final field 00001 was stored
    // as 10001. Later calls must use the stored id, not the one passed in.
    EXPECT_STREQ("18c3a-0100007f-10001", stored);

    const struct {
        const char* name;
        const char* id;
        unsigned long long address;
        const char* login;
    } recalls[] = {
        {"own address", "18c3a-0100007f-10001", 0x0100007f, "ann"},
        {"other address", "18c3a-0100007f-10001", 0x0200007f, nullptr},
        {"unknown id", "18c3a-0100007f-10002", 0x0100007f, nullptr},
        {"not three hex fields", "18c3a-0100007f", 0x0100007f, nullptr},
    };
    for (const auto& c : recalls) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.login, users.RecallUserForSession(c.id, c.address));
    }

    EXPECT_EQ(info, users.VerifyUserLogin("ann", stored, nullptr, 2000,
                                          VrdUsers::RecallSessionMode, 0, nullptr));
    // A successful check moves the session's last activity forward to the time passed in, 2000.
    EXPECT_EQ(2000, info->sessions.begin()->second.lastActivity);
    EXPECT_EQ(nullptr, users.VerifyUserLogin("ann", "18c3a-0100007f-10009", nullptr, 2000,
                                             VrdUsers::RecallSessionMode, 0, nullptr));
    // A valid session does not help under another login name.
    EXPECT_EQ(nullptr, users.VerifyUserLogin("bob", stored, nullptr, 2000,
                                             VrdUsers::RecallSessionMode, 0, nullptr));
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer watches for use of freed memory, so under it the test does not ask for
// addresses to come back.
constexpr bool kRequestPoolOn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. That needs an inner #if of its own, because a
// compiler without __has_feature could not read the call in the outer condition.
constexpr bool kRequestPoolOn = false;
#else
constexpr bool kRequestPoolOn = true;
#endif
#else
constexpr bool kRequestPoolOn = true;
#endif

// Leaves a mark in every member a use of a request may set.
void dirty(VrdRequest* r)
{
    // The socket and the pointers to user, engine and tracer are left as they are, since deleting
    // the request may act on what they hold.
    r->type = VrdRequest::VrdReqJobRetire;
    r->peerAddr = 0x0100007f;
    r->peerAddrText = "127.0.0.1";
    r->peerName = "blade-with-a-long-name";
    // Too long for a string's built-in buffer, so the text has memory of its own that must be
    // given back with the request.
    r->requestText = std::string(300, 'r');
    r->requestMap["lp"] = "9100";
    r->requestMap["maxrss"] = "2048";
    r->sessionId = "18c3a-0100007f-10001";
    r->peerPort = 9100;
    r->providedKeys = "linux,64bit";
    r->requiredKeyOffsets = {1, 2, 3};
    r->udi = 3.5f;
    r->flags = 0xff;
    r->moreFlags = 0xff;
    r->creationTime = r->handlingTime = 12.5;
    r->httpDebug = 7;
    r->headerLength = r->expectedLength = r->headerSearched = 99;
    r->replyHeaderLines = "Set-Cookie: a=b\r\n";
    r->allowedOrigin = "http://x";
    // An owned object, which has to go when the request is deleted and must not turn up in the
    // next one.
    r->cmdSnapshot = std::make_unique<VrdCmdSnapshot>();
    r->cmdSnapshot->secs = 4;
    r->payload = std::string(200, 'p');
    r->number = 42;
    r->dispositionLevel = kZmLogSevere;
    r->traceText = "trace";
    r->activityLines = std::string(150, 'a');
    r->activityUser = "ann";
    r->pendingActivityLines = "pending";
    r->inboxBacklog = r->assignerBacklog = 5;
}

// What a request of the type form starts with, member by member.
void expectFresh(const VrdRequest& r, uint64_t serialAfter)
{
    // Type and times are the constructor arguments used in the test below, so they have to change
    // together with it. A new member of the request should be added both here and in dirty.
    EXPECT_EQ(VrdRequest::VrdReqStateRecord, r.type);
    // Memory comes back but serials do not: a request in reused memory still gets a number above
    // those given out before.
    EXPECT_GT(r.serialNumber, serialAfter);
    EXPECT_EQ(-1, r.sock);
    EXPECT_EQ(0u, r.peerAddr);
    EXPECT_EQ("", r.peerAddrText);
    EXPECT_EQ("", r.peerName);
    EXPECT_EQ("", r.requestText);
    EXPECT_TRUE(r.requestMap.empty());
    EXPECT_EQ(nullptr, r.path);
    EXPECT_EQ(nullptr, r.user);
    EXPECT_EQ("", r.sessionId);
    EXPECT_EQ(0, r.peerPort);
    EXPECT_EQ(nullptr, r.profileName);
    EXPECT_EQ("", r.providedKeys);
    EXPECT_TRUE(r.requiredKeyOffsets.empty());
    EXPECT_EQ(0.0f, r.udi);
    EXPECT_EQ(0, r.flags);
    EXPECT_EQ(0, r.moreFlags);
    EXPECT_EQ(nullptr, r.engine);
    EXPECT_EQ(1.0, r.creationTime);
    EXPECT_EQ(1.0, r.handlingTime);
    EXPECT_EQ(0u, r.httpDebug);
    EXPECT_EQ(0u, r.headerLength);
    EXPECT_EQ(0u, r.expectedLength);
    EXPECT_EQ(0u, r.headerSearched);
    EXPECT_EQ("", r.replyHeaderLines);
    EXPECT_EQ("", r.allowedOrigin);
    EXPECT_EQ(nullptr, r.cmdSnapshot);
    EXPECT_EQ(nullptr, r.svckeyMatcher);
    EXPECT_EQ(nullptr, r.refusalView);
    EXPECT_EQ("", r.payload);
    EXPECT_EQ(0, r.number);
    // Some members do not start at zero: the level is kZmLogDebug, and the socket and both
    // backlogs are -1. Clearing the memory to zero would not be enough.
    EXPECT_EQ(kZmLogDebug, r.dispositionLevel);
    EXPECT_EQ(nullptr, r.tracer);
    EXPECT_EQ(nullptr, r.parkedTracer);
    EXPECT_EQ("", r.traceText);
    EXPECT_EQ("", r.activityLines);
    EXPECT_EQ("", r.activityUser);
    EXPECT_EQ("", r.pendingActivityLines);
    EXPECT_EQ(-1, r.inboxBacklog);
    EXPECT_EQ(-1, r.assignerBacklog);
}

// Request memory is reused, freed on this thread or on another: a request made in reused
// memory starts as a new one does, whatever the last one left there.
TEST(VrdRequest, ReusedMemoryStartsFresh)
{
    constexpr int kMany = 1000;  // several of the pool's batches
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "freed on another thread" : "freed on this thread");
        // The requests are all alive until the loop is done, so their addresses differ and many
        // blocks are freed in one go.
        std::vector<VrdRequest*> used;
        std::set<const void*> usedAt;
        for (int i = 0; i < kMany; ++i) {
            used.push_back(new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, nullptr, 1.0));
            dirty(used.back());
            usedAt.insert(used.back());
        }
        if (otherThread) {
            std::thread([&used] {
                // Deleting on a thread that ends right afterwards checks that memory freed there
                // can still reach the thread that allocates next.
                for (VrdRequest* r : used) delete r;
            }).join();
        } else {
            for (VrdRequest* r : used) delete r;
        }
        // Read after the last delete and before the next request is made, so each new serial must
        // be higher.
        const uint64_t serialAfter = VrdRequest::s_serialCount.load();
        // Holds the new requests until the round ends, so that one block cannot be counted as
        // reused again and again.
        std::vector<std::unique_ptr<VrdRequest>> again;
        int reused = 0;
        for (int i = 0; i < kMany; ++i) {
            again.emplace_back(new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, nullptr, 1.0));
            // The old addresses are only compared, not followed, as the objects there are gone.
            // The comparison adds 1 for a match and 0 otherwise.
            reused += usedAt.count(again.back().get()) != 0;
            expectFresh(*again.back(), serialAfter);
            // Stops at the first bad request; otherwise one member left over could be reported up
            // to a thousand times.
            if (testing::Test::HasFailure()) return;
        }
        if (kRequestPoolOn) {
            // One reused address is enough. How many come back is up to the pool, but with none
            // the checks above would have seen only new memory.
            EXPECT_GT(reused, 0);
        }
    }
}

}  // namespace
