// The HTTP message layer: turns the raw text of one HTTP/1.x request into the request map
// that every handler reads, and builds the header block of every reply. Also holds the
// process-wide application identifier, the file-name-to-content-type table and the URL
// encoder.
//
// Nothing here touches a socket (ZmSocket.h does). All functions are reentrant on
// caller-owned text and maps. The application identifier is set once by the engine's
// start-up before any other thread runs, and only read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/ZmJsonPool.h"

class ZmJsonDict;

// Bytewise key order that also finds by std::string_view, so a look-up by a C text builds no
// std::string key.
struct ZmHttpKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

// The map a request parse fills: text to text in bytewise key order. Its nodes come from the
// small-block pool, as every request makes and frees a handful of them on different threads.
using ZmHttpParamMap = std::map<std::string, std::string, ZmHttpKeyLess,
                                ZmJsonPoolAllocator<std::pair<const std::string, std::string>>>;

// A reply code: an HTTP status, or one of the engine's own codes that stand for status 200
// with a fixed content type (10200 to 10211) or for status 412 with a fixed reason (41201).
using ZmHttpCode = int;

// The engine's own reply codes.
enum : int {
    kZmHttpRawMessage = 10,  // the body is a whole HTTP message and goes out as it is
    kZmHttpTextPlain = 10200,
    kZmHttpJson = 10201,
    kZmHttpJavascript = 10202,
    kZmHttpXml = 10203,
    kZmHttpCss = 10204,
    kZmHttpJpeg = 10205,
    kZmHttpPng = 10206,
    kZmHttpGif = 10207,
    kZmHttpTiff = 10208,
    kZmHttpIcon = 10209,
    kZmHttpExr = 10210,
    kZmHttpOctetStream = 10211,
    kZmHttpBladeProfileStale = 41201,
};

// Reply flags of ZmHttpMkReplyHeader.
enum : unsigned int {
    kZmHttpCacheable = 1,  // no "Expires" / "Cache-Control: no-cache" lines
    kZmHttpGzipped = 2,    // "Content-Encoding: gzip"
};

// Largest request (header block plus declared body) the engine reads; past it the engine
// answers 413 instead of buffering on. The settings may replace it before the listener
// opens; it is only read afterwards.
extern unsigned long g_zmHttpMaxRequestBytes;

// Completion rule for a request growing in `buffer`. The caller keeps `contentLength`,
// `headerEnd` and `searched` per connection, all 0 at first, and calls again whenever bytes
// arrive. `searched` is how far the end of the header block has been looked for, so that
// each call reads only the new bytes. `headerEnd` becomes the offset of the body; `extra`
// receives the count of bytes beyond the declared body once the request is complete. A
// "Content-Length" that is not a plain decimal number counts as 0 here, and the parse
// refuses the request.
bool ZmHttpIsRequestComplete(std::string& buffer, unsigned long& contentLength,
                             unsigned long& headerEnd, unsigned long& searched,
                             unsigned long& extra);

// True when the request in `buffer` is already past g_zmHttpMaxRequestBytes: a header
// block that has not ended within the limit, or a header block plus declared body above
// it. Call after ZmHttpIsRequestComplete with the same state.
bool ZmHttpIsRequestTooLarge(const std::string& buffer, unsigned long contentLength,
                             unsigned long headerEnd);

// Parses one whole request into `map` (emptied first): the decoded path under "0", bare
// items under "1", "2", ..., parameters by name and the pseudo-keys ("_HttpMethod_",
// "_URL_", "_QUERY_STRING_", "_TransferOffset_", the header keys, cookies, credentials).
// Query and form parameters named like a pseudo-key are dropped, so a client cannot forge
// them. Returns 1 when the request was understood, 0 otherwise (the caller answers 400),
// a "Content-Length" other than one decimal number included.
int ZmHttpExtractRequest(std::string& request, ZmHttpParamMap& map);

// Adds the '&'-separated items of `text` from `offset` on to `map`, bare items under their
// decimal count from "1"; always returns 1.
// For building internal requests: this form takes every name, pseudo-keys included.
int ZmHttpArgsToDict(const std::string& text, unsigned long offset, ZmHttpParamMap& map);

// True for the names the parse itself sets from the request line and headers
// ("_HttpMethod_", "_URL_", "_HttpCookie:..." and the others).
bool ZmHttpIsPseudoKey(const std::string& name);

// Reads every "Cookie:" line before `headerEnd` into "_HttpCookie:" + name.
void ZmHttpExtractCookies(std::string& request, ZmHttpParamMap& map, unsigned long start,
                          unsigned long headerEnd);

// Reads the quoted "username" and "nonce" of an "Authorization:" line into
// "_HttpAuth:username_" and "_HttpAuth:session_".
void ZmHttpExtractAuthorization(std::string& request, ZmHttpParamMap& map, unsigned long start,
                                unsigned long headerEnd);

// Finds header `name` (exact or all-lower-case form) between `start` and `headerEnd`.
// Returns a pointer to the start of its value inside `request` (the text runs on past the
// value's line end), or null when absent; stores the value under `mapKey` when not null.
const char* ZmHttpExtractHeaderField(std::string& request, const char* name, const char* mapKey,
                                     ZmHttpParamMap& map, unsigned long start,
                                     unsigned long headerEnd);

// The reply code for a file name: 200 or one of 10200 to 10211. A name ending in ".gz"
// sets kZmHttpGzipped in `*flags` (when given) and is classified by its inner extension.
// `contentType` becomes the site's type when `extraTypes` names the extension, else empty.
ZmHttpCode ZmHttpClassifyFileType(std::string& fileName, unsigned int* flags,
                                  std::string& contentType, ZmJsonDict* extraTypes);

// Replaces `out` with the reply header block, ending with the empty line. `extra` is a
// complete "Set-Cookie:" line (with its CR LF) or, for 301 and 303, the redirect target.
// `lastModified` below 1 means now.
void ZmHttpMkReplyHeader(std::string& out, ZmHttpCode code, unsigned long contentLength,
                         long lastModified, unsigned int flags, const char* stun,
                         std::string* extra, const char* corsOrigin, const char* contentType);

// The status number and reason text of a reply code, as the status line shows them.
int ZmHttpStatusOf(ZmHttpCode code);
const char* ZmHttpReasonOf(ZmHttpCode code);

// Appends to `out` an HTTP date ("%a, %d %b %Y %H:%M:%S" in UTC, English names whatever
// the locale) of `when`, without the " GMT" suffix.
void ZmHttpAppendDate(std::string& out, long when);

const std::string& ZmHttpGetAppIdentifier();
void ZmHttpSetAppIdentifier(std::string& text);

// Appends the URL-encoded `text` to `out` (blank as '+', reserved punctuation, control and
// non-ASCII bytes as %XX).
void zmEncodeURL(const char* text, std::string& out);
