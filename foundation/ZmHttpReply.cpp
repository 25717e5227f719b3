// The reply side of the HTTP message layer: reply codes and header blocks, HTTP dates,
// file-type classification, the URL encoder and the application identifier.
#include "foundation/ZmHttp.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "foundation/ZmJson.h"

namespace {

// Written by ZmHttpSetAppIdentifier and read by ZmHttpMkReplyHeader with no lock between them,
// which holds only as long as the write happens before other threads build replies.
std::string g_appIdentifier = "Wexol_zembrel/1.0";

// One row ties a reply code to everything the header block derives from it: the status number, the
// reason text and the content type. Code 10201, for example, goes out as "200 OK" with
// "application/json; charset=utf-8".
struct CodeInfo {
    ZmHttpCode code;
    int status;
    const char* reason;
    const char* fixedType;  // null: the given type, else "text/html"
    // Decides whether "; charset=utf-8" follows the type, wherever the type came from. It is off
    // for the image and octet-stream rows, and for 304, whose header ends before the Content-Type
    // line.
    bool charset;
};

// Searched from the top by findCode, so the order is free but a code must appear once: a second
// row for it would never be reached. kZmHttpRawMessage has no row, because such a body brings its
// own header.
constexpr CodeInfo kCodes[] = {
    {200, 200, "OK", nullptr, true},
    {201, 201, "Created", nullptr, true},
    {207, 207, "Multi-Status (json)", "application/json", true},
    {301, 301, "Moved Permanently", nullptr, true},
    {303, 303, "See Other", nullptr, true},
    {304, 304, "Not Modified", nullptr, false},
    {400, 400, "Bad request", nullptr, true},
    {403, 403, "Forbidden", nullptr, true},
    {404, 404, "Not found", nullptr, true},
    {412, 412, "Precondition failed", nullptr, true},
    {413, 413, "Request Entity Too Large", nullptr, true},
    {418, 418, "I am a teapot", nullptr, true},
    {424, 424, "Unauthorized", nullptr, true},
    {500, 500, "Internal Error", nullptr, true},
    {501, 501, "Not Implemented", nullptr, true},
    {503, 503, "Service unavailable", nullptr, true},
    {10200, 200, "OK", "text/plain", true},
    {10201, 200, "OK", "application/json", true},
    {10202, 200, "OK", "text/javascript", true},
    {10203, 200, "OK", "text/xml", true},
    {10204, 200, "OK", "text/css", true},
    {10205, 200, "OK", "image/jpeg", false},
    {10206, 200, "OK", "image/png", false},
    {10207, 200, "OK", "image/gif", false},
    {10208, 200, "OK", "image/tiff", false},
    {10209, 200, "OK", "image/x-icon", false},
    {10210, 200, "OK", "image/x-exr", false},
    {10211, 200, "OK", "application/octet-stream", false},
    {41201, 412, "Blade profile out of date", nullptr, true},
};

// Returns null for a code without a row, and each caller supplies its own fallback. The pointer
// leads into the static table, so nobody frees it.
const CodeInfo* findCode(ZmHttpCode code) {
    for (const CodeInfo& c : kCodes) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// Extensions are written with their dot and in lower case, because the classifier lower-cases the
// name's extension and then compares for equality. An entry longer than 15 characters could never
// match, as the extension is cut to that length first.
struct FileType {
    const char* extension;
    ZmHttpCode code;
};

constexpr FileType kFileTypes[] = {
    {".js", 10202},   {".j", 10202},    {".sj", 10202},   {".css", 10204},   {".json", 10201},
    {".png", 10206},  {".jpg", 10205},  {".jpeg", 10205}, {".gif", 10207},   {".ico", 10209},
    {".tif", 10208},  {".tiff", 10208}, {".txt", 10200},  {".log", 10200},   {".pyz", 10211},
    {".xml", 10203},  {".plist", 10203},
};

}  // namespace

// A code without a row is passed through as its own status: 41201 gives 412, while 502 stays 502
// and gets the reason "Unknown".
int ZmHttpStatusOf(ZmHttpCode code) {
    const CodeInfo* c = findCode(code);
    return c != nullptr ? c->status : code;
}

const char* ZmHttpReasonOf(ZmHttpCode code) {
    const CodeInfo* c = findCode(code);
    return c != nullptr ? c->reason : "Unknown";
}

void ZmHttpAppendDate(std::string& out, long when) {
    // Fixed English names: the date must not follow the process locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(when);
    struct tm tm {};
    // gmtime_r fails when the year does not fit its field; the date then falls back to second 0,
    // so the header still carries a well-formed date.
    if (gmtime_r(&t, &tm) == nullptr) {
        t = 0;
        gmtime_r(&t, &tm);
    }
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the addition and the direct table index.
    // Second 0 prints as "Thu, 01 Jan 1970 00:00:00"; the callers add " GMT".
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d", kDays[tm.tm_wday % 7],
             tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    out += buf;
}

namespace {

// A redirect target comes from request text (the Host header, the URL): control bytes,
// blanks and bytes above ASCII are percent-encoded so that it cannot end the header line
// or start another.
void appendHeaderValue(std::string& out, const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : value) {
        // Where char is signed, a byte above 127 would be negative and would index outside kHex,
        // so the tests and shifts work on the unsigned value.
        auto c = static_cast<unsigned char>(ch);
        // A '%' passes unchanged, so a target that is already encoded is not encoded twice:
        // "/a%20b" stays as it is, and "/a b" becomes the same text. CR LF turns into "%0D%0A".
        if (c <= ' ' || c >= 127) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

}  // namespace

void ZmHttpMkReplyHeader(std::string& out, ZmHttpCode code, unsigned long contentLength,
                         long lastModified, unsigned int flags, const char* stun,
                         std::string* extra, const char* corsOrigin, const char* contentType) {
    const CodeInfo* info = findCode(code);
    int status = info != nullptr ? info->status : code;
    long now = static_cast<long>(time(nullptr));
    char buf[64];

    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += info != nullptr ? info->reason : "Unknown";
    out += "\r\nDate: ";
    ZmHttpAppendDate(out, now);
    out += " GMT\r\nServer: Wexol_";
    out += g_appIdentifier;
    out += "\r\nConnection: close\r\n";
    // The same parameter carries either a cookie line or a redirect target, and the prefix tells
    // them apart. This stands before the 304 exit, so a "Not Modified" reply can still set a
    // cookie.
    if (extra != nullptr && extra->compare(0, 11, "Set-Cookie:") == 0) out += *extra;
    // A 304 has no body, so it ends here without type, length or cache lines; `flags`, `stun` and
    // `corsOrigin` have no effect on it.
    if (status == 304) {
        out += "\r\n";
        return;
    }

    out += "Content-Type: ";
    // The row's fixed type wins over `contentType`, so a caller who wants its own type has to pass
    // a code without one, such as 200.
    if (info != nullptr && info->fixedType != nullptr) {
        out += info->fixedType;
    } else {
        out += (contentType != nullptr && *contentType != '\0') ? contentType : "text/html";
    }
    if (info == nullptr || info->charset) out += "; charset=utf-8";
    out += "\r\n";

    // Redirects carry a Location line in place of the STUN, Lmt and Last-Modified lines. Without a
    // target the location is "#".
    if (status == 301 || status == 303) {
        out += "Location: ";
        if (extra != nullptr) appendHeaderValue(out, *extra);
        else out += '#';
        out += "\r\n";
    } else {
        if (lastModified < 1) lastModified = now;
        out += "X-Zembrel-STUN: ";
        out += stun != nullptr ? stun : "";
        // Only the low 24 bits of the time are sent, in hex: 1700000000 is 0x6553f100 and goes out
        // as "53f100". The value wraps after about 194 days, so it can show that two times differ
        // but not which is later.
        snprintf(buf, sizeof buf, "\r\nX-Zembrel-Lmt: %x\r\nLast-Modified: ",
                 static_cast<unsigned int>(lastModified & 0xffffff));
        out += buf;
        ZmHttpAppendDate(out, lastModified);
        out += " GMT\r\n";
    }
    if (flags & kZmHttpGzipped) out += "Content-Encoding: gzip\r\n";
    if (corsOrigin != nullptr && *corsOrigin != '\0') {
        out += "Access-Control-Allow-Origin: ";
        out += corsOrigin;
        out += "\r\n";
    }
    // "Expires" repeats the time of the Date line, so the reply is already stale when it arrives.
    if (!(flags & kZmHttpCacheable)) {
        out += "Expires: ";
        ZmHttpAppendDate(out, now);
        out += " GMT\r\nCache-Control: no-cache\r\n";
    }
    // A length of 0 leaves the line out; the client then reads until the connection closes, as the
    // "Connection: close" line above announces.
    if (contentLength != 0) {
        out += "Content-Length: ";
        out += std::to_string(contentLength);
        out += "\r\n";
    }
    out += "\r\n";
}

ZmHttpCode ZmHttpClassifyFileType(std::string& fileName, unsigned int* flags,
                                  std::string& contentType, ZmJsonDict* extraTypes) {
    // Cleared before the first return, so a type left over from an earlier call cannot reach the
    // reply.
    contentType.clear();
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return 200;
    size_t extEnd = fileName.size();
    // The inner extension is searched for in front of ".gz": in "x.js.gz" extEnd is 4 and dot is
    // 1, which leaves ".js" and code 10202. A name that is just ".gz" has nothing in front, and
    // the test for 0 keeps `extEnd - 1` from wrapping. The flag stays set even when no inner
    // extension is found.
    if (fileName.size() >= 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0) {
        if (flags != nullptr) *flags |= kZmHttpGzipped;
        extEnd = fileName.size() - 3;
        dot = extEnd == 0 ? std::string::npos : fileName.rfind('.', extEnd - 1);
        if (dot == std::string::npos) return 200;
    }
    std::string ext = fileName.substr(dot, extEnd - dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext.size() > 15) ext.resize(15);
    if (extraTypes != nullptr) {
        // The site's table is asked before the built-in one, so it can override a known extension.
        // Its keys need the dot, lower case and at most 15 characters. The kind is tested first
        // because the cast below is valid only for a string.
        ZmJsonThing* site = extraTypes->GetThing(ext.c_str());
        if (site != nullptr && site->m_kind == kZmJsonKindString) {
            contentType = static_cast<ZmJsonString*>(site)->m_text;
            // Has to be 200, which has no fixed type; a code such as 10200 would make
            // ZmHttpMkReplyHeader ignore `contentType`.
            return 200;
        }
    }
    for (const FileType& t : kFileTypes) {
        if (ext == t.extension) return t.code;
    }
    return 200;
}

const std::string& ZmHttpGetAppIdentifier() {
    return g_appIdentifier;
}

void ZmHttpSetAppIdentifier(std::string& text) {
    g_appIdentifier = text;
}

// Meant for single names or values, not whole URLs, since '/', '?' and '&' are encoded as well: "a
// b&c" becomes "a+b%26c". decodeURL on the request side reverses this. A null text appends
// nothing.
void zmEncodeURL(const char* text, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    // '%' too: left as it is, a value holding "%41" would arrive as "A".
    constexpr std::string_view kReserved = "!#$%&'()*+,/:;=?@[]";
    if (text == nullptr) return;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if (c == ' ') {
            out += '+';
        } else if (c < 32 || c >= 127 || kReserved.find(static_cast<char>(c)) != kReserved.npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}
