// The request side of the HTTP message layer: the completion rule, the size cap and the
// parse of a request text into the request map.
#include "foundation/ZmHttp.h"

#include <cstring>
#include <string_view>

#include "foundation/ZmText.h"

// 268435456 bytes. A request of exactly this size still passes, as ZmHttpIsRequestTooLarge refuses
// only what lies above it.
unsigned long g_zmHttpMaxRequestBytes = 256UL * 1024 * 1024;

namespace {

using RequestMap = ZmHttpParamMap;

// Its length of 4 also sets how far ZmHttpIsRequestComplete steps back when it resumes the search,
// and the distance from the end of the last header line to the body.
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// '+' becomes a blank and "%XX" its byte; a '%' without two hex digits stays as it is.
std::string decodeURL(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // The bound makes sure both digits exist before they are read, so "%4" at the end of the
        // text is copied as it stands.
        const int high = c == '%' && i + 2 < text.size() ? zmHexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? zmHexDigitValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            // Steps over the two digits, so decoded bytes are not looked at again: "%2B" gives '+'
            // and not a blank, and "%2541" gives "%41" and not "A".
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

bool needsDecoding(std::string_view text) {
    return text.find_first_of("%+") != std::string_view::npos;
}

std::string decodeIfNeeded(std::string_view text) {
    return needsDecoding(text) ? decodeURL(text) : std::string(text);
}

// The request text from `p` to its end, for prefix tests on a header value.
std::string_view restOf(const std::string& request, const char* p) {
    // `p` must point into the current buffer of `request`; a change to the string after the
    // pointer was taken would leave it dangling.
    return std::string_view(p, request.data() + request.size() - p);
}

// Splits at '&' and '=' before decoding, so an encoded "%26" or "%3D" stays inside its value.
// "a=1&b&&c=x%3Dy" gives a = "1", "1" = "b", "2" = "" and c = "x=y": an empty item counts as a
// bare one, though a single '&' at the very end adds nothing. Bare items are stored undecoded, and
// a repeated name keeps its last value.
int argsToDict(const std::string& text, unsigned long offset, RequestMap& map,
               bool dropPseudoKeys) {
    // Bare items are keyed by their decimal count, so no count can reach "0", the path.
    unsigned long bareCount = 0;
    while (offset < text.size()) {
        size_t end = text.find('&', offset);
        if (end == std::string::npos) end = text.size();
        std::string_view item(text.data() + offset, end - offset);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            map[std::to_string(++bareCount)] = std::string(item);
        } else {
            std::string name = decodeIfNeeded(item.substr(0, eq));
            std::string value = decodeIfNeeded(item.substr(eq + 1));
            zmStringTrim(name);
            zmStringTrim(value);
            // Tested on the decoded and trimmed name, so that "%5FURL_" is recognised as "_URL_"
            // and dropped too.
            if (!dropPseudoKeys || !ZmHttpIsPseudoKey(name)) map[name] = std::move(value);
        }
        offset = end + 1;
    }
    return 1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads the "Content-Length" lines of the header block `head`: a line that begins with the
// name (any case) and its colon, then decimal digits between optional blanks. False when
// such a line holds anything else or two of them disagree, so that no reader of the
// request guesses a different body length; `length` stays 0 without the header.
bool readContentLength(std::string_view head, unsigned long& length) {
    constexpr std::string_view kName = "content-length:";
    length = 0;
    bool seen = false;
    // Each candidate line begins after a '\n', so the request line itself is never taken for a
    // header, nor is the name found in the middle of a line.
    for (size_t line = head.find('\n'); line != std::string_view::npos;
         line = head.find('\n', line + 1)) {
        size_t p = line + 1;
        // Too few bytes remain for the name, and any later line would have fewer still, so the
        // search can end.
        if (head.size() - p < kName.size()) break;
        bool match = true;
        for (size_t i = 0; i < kName.size() && match; ++i) {
            char c = head[p + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == kName[i];
        }
        if (!match) continue;
        p += kName.size();
        while (p < head.size() && isBlank(head[p])) ++p;
        const size_t digits = p;
        // Saturating, so that a huge number cannot wrap into a small one.
        unsigned long n = 0;
        for (; p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) {
            unsigned long d = static_cast<unsigned long>(head[p] - '0');
            // The test asks whether n * 10 + d would pass the maximum. With 64 bits,
            // 1844674407370955161 followed by 5 still fits exactly, while followed by 6 it becomes
            // ~0UL. Once there it stays there, as every further digit fails the test as well.
            n = (n > (~0UL - d) / 10) ? ~0UL : n * 10 + d;
        }
        // An empty value, a sign or any other text in front of the digits ends here.
        if (p == digits) return false;
        while (p < head.size() && isBlank(head[p])) ++p;
        // Only the line end may follow the number and its blanks, so "12 3" and "5,5" are refused.
        if (p < head.size() && head[p] != '\r' && head[p] != '\n') return false;
        // Repeated lines are accepted as long as they give the same number.
        if (seen && n != length) return false;
        seen = true;
        length = n;
    }
    return true;
}

// Selects what ZmHttpExtractRequest does with a body. Form joins it to the query; Spool, Expand
// and Json leave it in place and record its offset, with Spool also filling the job keys; None
// joins it only when the URL contains "/task".
enum class BodyKind { None, Form, Spool, Expand, Json };

BodyKind classifyContentType(const std::string& request, const char* value) {
    if (value == nullptr) return BodyKind::None;
    // Compared as prefixes, so a parameter such as "; charset=utf-8" after the type does no harm.
    // The view runs on past the line end, which a prefix test does not mind.
    std::string_view v = restOf(request, value);
    if (v.starts_with("application/x-www-form-urlencoded")) return BodyKind::Form;
    if (v.starts_with("application/zembrel-spool")) return BodyKind::Spool;
    // Only the first 25 of "application/zembrel-expand" are compared.
    if (v.starts_with(std::string_view("application/zembrel-expand", 25))) return BodyKind::Expand;
    if (v.starts_with("application/json")) return BodyKind::Json;
    return BodyKind::None;
}

}  // namespace

// ZmHttpExtractRequest adds the parameters after the header keys, so this test is what keeps a
// parameter from replacing one of them. A new key taken from the request line or a header has to
// be listed here as well.
bool ZmHttpIsPseudoKey(const std::string& name) {
    static const char* const kNames[] = {
        "_HttpMethod_",    "_URL_",           "_QUERY_STRING_",   "_TransferOffset_",
        "_OutEncode_",     "_HttpHost_",      "_HttpOrigin_",     "_HttpUserAgent_",
        "_ZembrelBlade_",  "_HttpContentType_", "_HttpKeepAlive_", "_HttpIfLMT_",
    };
    if (name.empty() || name[0] != '_') return false;
    for (const char* k : kNames) {
        if (name == k) return true;
    }
    return name.starts_with("_HttpCookie:") || name.starts_with("_HttpAuth:");
}

bool ZmHttpIsRequestComplete(std::string& buffer, unsigned long& contentLength,
                             unsigned long& headerEnd, unsigned long& searched,
                             unsigned long& extra) {
    // Even "GET / HTTP/1.1" with its line end takes 16 bytes, so nothing shorter can be whole. The
    // state stays untouched.
    if (buffer.size() < 16) return false;
    // 0 can stand for "not found yet" because a real body offset is at least 4. Once it is set,
    // later calls skip the search and only count body bytes.
    if (headerEnd == 0) {
        // Only the new bytes are searched, and the three before them in case the end of
        // the block was split between two reads.
        size_t from = searched > kHeaderEnd.size() - 1 ? searched - (kHeaderEnd.size() - 1) : 0;
        size_t pos = buffer.find(kHeaderEnd, from);
        if (pos == std::string::npos) {
            searched = buffer.size();
            return false;
        }
        headerEnd = pos + kHeaderEnd.size();
        searched = headerEnd;
        // A malformed length reads as no body: the request is whole, and the parse refuses it.
        unsigned long n = 0;
        if (!readContentLength(std::string_view(buffer.data(), headerEnd), n)) n = 0;
        contentLength = n;
    }
    // Relies on the buffer only growing between calls. With headerEnd 60, a length of 10 and 75
    // bytes in the buffer, `have` is 15 and `extra` becomes 5; until the body is complete `extra`
    // is not written.
    unsigned long have = buffer.size() - headerEnd;
    if (have < contentLength) return false;
    extra = have - contentLength;
    return true;
}

bool ZmHttpIsRequestTooLarge(const std::string& buffer, unsigned long contentLength,
                             unsigned long headerEnd) {
    unsigned long limit = g_zmHttpMaxRequestBytes;
    if (headerEnd == 0) return buffer.size() > limit;
    // Subtracts instead of adding, because headerEnd plus a saturated length would wrap to a small
    // sum. The first test guarantees that the subtraction cannot go below 0.
    return headerEnd > limit || contentLength > limit - headerEnd;
}

int ZmHttpArgsToDict(const std::string& text, unsigned long offset, RequestMap& map) {
    return argsToDict(text, offset, map, false);
}

const char* ZmHttpExtractHeaderField(std::string& request, const char* name, const char* mapKey,
                                     RequestMap& map, unsigned long start,
                                     unsigned long headerEnd) {
    if (headerEnd > request.size()) headerEnd = request.size();
    std::string_view head(request.data(), headerEnd);
    // The leading '\n' ties the name to the start of a line, so "Host" is not found inside
    // "X-Forwarded-Host". The colon and one blank belong to the needle, so the value starts right
    // after it.
    std::string needle = std::string("\n") + name + ": ";
    size_t pos = head.find(needle, start);
    if (pos == std::string_view::npos) {
        for (char& c : needle) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        pos = head.find(needle, start);
        if (pos == std::string_view::npos) return nullptr;
    }
    size_t valueStart = pos + needle.size();
    if (mapKey != nullptr) {
        // Searches the whole request and not `head`: the parse passes the offset of the final CR
        // LF CR LF as `headerEnd`, so the line end of the last header lies just outside `head`.
        size_t valueEnd = request.find("\r\n", valueStart);
        if (valueEnd == std::string::npos) valueEnd = request.size();
        map[mapKey] = request.substr(valueStart, valueEnd - valueStart);
    }
    // Valid only until `request` is next modified.
    return request.data() + valueStart;
}

void ZmHttpExtractCookies(std::string& request, RequestMap& map, unsigned long start,
                          unsigned long headerEnd) {
    if (headerEnd > request.size()) headerEnd = request.size();
    std::string_view head(request.data(), headerEnd);
    constexpr std::string_view kNeedle = "\nCookie:";
    for (size_t pos = head.find(kNeedle, start); pos != std::string_view::npos;
         pos = head.find(kNeedle, pos + kNeedle.size())) {
        size_t lineEnd = head.find("\r\n", pos + kNeedle.size());
        // The last header line has its CR LF at `headerEnd`, outside the view, so the end of the
        // view serves as its line end.
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        size_t p = pos + kNeedle.size();
        while (p < lineEnd) {
            while (p < lineEnd && (head[p] == ' ' || head[p] == '\t')) ++p;
            size_t eq = head.find('=', p);
            // The '=' may have been found beyond this line, hence the comparison. It also stops at
            // an '=' that is the line's last character: "a=1; b=" stores only a, whereas in "a=;
            // b=2" a is stored with an empty value.
            if (eq == std::string_view::npos || eq >= lineEnd - 1) break;
            size_t valueEnd = head.find(';', eq + 1);
            if (valueEnd == std::string_view::npos || valueEnd > lineEnd) valueEnd = lineEnd;
            // The value is taken as sent, without decoding, and a later cookie of the same name
            // replaces the earlier one. The line " a=1; b=2" fills "_HttpCookie:a" with "1" and
            // "_HttpCookie:b" with "2".
            map["_HttpCookie:" + std::string(head.substr(p, eq - p))] =
                std::string(head.substr(eq + 1, valueEnd - eq - 1));
            p = valueEnd + 1;
        }
    }
}

void ZmHttpExtractAuthorization(std::string& request, RequestMap& map, unsigned long start,
                                unsigned long headerEnd) {
    if (headerEnd > request.size()) headerEnd = request.size();
    std::string_view head(request.data(), headerEnd);
    size_t line = head.find("\nAuthorization:", start);
    if (line == std::string_view::npos) return;
    size_t user = head.find("username=", line);
    if (user == std::string_view::npos) return;
    // 10 is the length of "username=" plus the opening quote, so the search starts at the first
    // character of the name. A start beyond the text just finds nothing.
    size_t userEnd = head.find('"', user + 10);
    if (userEnd != std::string_view::npos) {
        map["_HttpAuth:username_"] = std::string(head.substr(user + 10, userEnd - user - 10));
    }
    // Searched from behind the user name, so a nonce is found only when it follows it. The 7 below
    // is again the key plus its opening quote.
    size_t nonce = head.find("nonce=", user + 9);
    if (nonce == std::string_view::npos) return;
    size_t nonceEnd = head.find('"', nonce + 7);
    if (nonceEnd != std::string_view::npos) {
        map["_HttpAuth:session_"] = std::string(head.substr(nonce + 7, nonceEnd - nonce - 7));
    }
}

// Works in a fixed order: method and URL, header block, length check, header keys, then path and
// body, and parameters last. A return of 0 can leave some keys in the map, so its content counts
// as a request only after a 1.
int ZmHttpExtractRequest(std::string& request, RequestMap& map) {
    map.clear();
    std::string_view req(request);
    const char* method = nullptr;
    if (req.starts_with("GET")) method = "GET";
    else if (req.starts_with("POST")) method = "POST";
    else if (req.starts_with("PUT")) method = "PUT";
    else return 0;
    // Of the three accepted methods, POST and PUT start with 'P'; bytes after the header block of
    // a GET are ignored.
    bool mayHaveBody = method[0] == 'P';

    size_t urlStart = std::strlen(method) + 1;
    size_t urlEnd = request.find(' ', urlStart);
    if (urlEnd == std::string::npos) return 0;
    std::string url = request.substr(urlStart, urlEnd - urlStart);

    size_t headEnd = request.find(kHeaderEnd, urlEnd);
    if (headEnd == std::string::npos) {
        // The undecoded URL is kept even though the request is refused, so the caller can still
        // see what was asked for.
        map["_URL_"] = url;
        return 0;
    }
    unsigned long declaredLength = 0;
    // Only the verdict matters here; the number is not used further. The body is taken up to the
    // end of `request`, so surplus bytes have to be cut off before the call.
    if (!readContentLength(std::string_view(request.data(), headEnd + kHeaderEnd.size()),
                           declaredLength))
        return 0;
    // 0 means no body, which no real offset can be, since the header block comes first.
    unsigned long bodyOffset = 0;
    if (mayHaveBody && headEnd + kHeaderEnd.size() < request.size()) {
        bodyOffset = headEnd + kHeaderEnd.size();
    }

    // Lies inside the request line, so the '\n' that ends this line is still ahead and the first
    // header can match.
    unsigned long start = urlEnd + 1;
    map["_HttpMethod_"] = method;
    ZmHttpExtractHeaderField(request, "Accept-Encoding", "_OutEncode_", map, start, headEnd);
    ZmHttpExtractHeaderField(request, "Host", "_HttpHost_", map, start, headEnd);
    ZmHttpExtractHeaderField(request, "Origin", "_HttpOrigin_", map, start, headEnd);
    ZmHttpExtractHeaderField(request, "User-Agent", "_HttpUserAgent_", map, start, headEnd);
    ZmHttpExtractHeaderField(request, "X-Zembrel-Blade", "_ZembrelBlade_", map, start, headEnd);
    const char* contentType = ZmHttpExtractHeaderField(request, "Content-Type",
                                                       "_HttpContentType_", map, start, headEnd);
    BodyKind kind = classifyContentType(request, contentType);

    const char* connection = ZmHttpExtractHeaderField(request, "Connection", nullptr, map, start,
                                                      headEnd);
    bool close = connection != nullptr && restOf(request, connection).starts_with("close");
    map["_HttpKeepAlive_"] = close ? "0" : "1";
    const char* cacheControl = ZmHttpExtractHeaderField(request, "Cache-Control", nullptr, map,
                                                        start, headEnd);
    // "max-age=0" is what a client sends on a reload. The date is then left out of the map, so a
    // handler finds nothing to base a 304 on.
    if (cacheControl == nullptr || !restOf(request, cacheControl).starts_with("max-age=0")) {
        ZmHttpExtractHeaderField(request, "If-Modified-Since", "_HttpIfLMT_", map, start, headEnd);
    }
    ZmHttpExtractCookies(request, map, start, headEnd);
    ZmHttpExtractAuthorization(request, map, start, headEnd);

    size_t queryStart;
    size_t q = url.find('?');
    if (q == std::string::npos) {
        // Decoded as a whole here because there is no query to split. With a query the URL stays
        // encoded, since argsToDict must find the separators before it decodes each item.
        url = decodeIfNeeded(url);
        map["0"] = url;
        if (bodyOffset == 0) {
            map["_URL_"] = url;
            return 1;
        }
        // Gives the body a query to be joined to. `queryStart` comes from the new size and not
        // from a search, so a '?' decoded out of "%3F" in the path is not mistaken for it.
        url += '?';
        queryStart = url.size();
    } else {
        // A URL that ends in a bare '?' is refused.
        if (q + 1 >= url.size()) return 0;
        // For "/a%20b?x=1" q is 6, so "0" becomes "/a b" and the parameters start at offset 7.
        map["0"] = decodeIfNeeded(std::string_view(url).substr(0, q));
        queryStart = q + 1;
    }

    if (bodyOffset != 0) {
        bool joinBody = kind == BodyKind::Form ||
                        (kind == BodyKind::None && url.find("/task") != std::string::npos);
        if (joinBody) {
            // "/f?a=1" with the body "b=2" becomes "/f?a=1&b=2". Without a query, "/f" becomes
            // "/f?&b=2"; the empty item in front of the '&' is stored under "1", so bare items of
            // the body count from "2".
            url += '&';
            url.append(request, bodyOffset, std::string::npos);
        } else {
            // Tells the handler where the body begins in the request text; the bytes themselves
            // are not copied into the map.
            map["_TransferOffset_"] = std::to_string(bodyOffset);
            if (kind == BodyKind::Spool) {
                map["q"] = "spool";
                ZmHttpExtractHeaderField(request, "X-Zembrel-User", "jobOwner", map, start, headEnd);
                ZmHttpExtractHeaderField(request, "X-Zembrel-Spoolhost", "hnm", map, start, headEnd);
                ZmHttpExtractHeaderField(request, "X-Zembrel-Dir", "cwd", map, start, headEnd);
                ZmHttpExtractHeaderField(request, "X-Zembrel-Jobfile", "jobFile", map, start,
                                         headEnd);
                ZmHttpExtractHeaderField(request, "X-Zembrel-Priority", "priority", map, start,
                                         headEnd);
            }
        }
    }

    // Includes a joined form body, so both this key and "_QUERY_STRING_" can be as large as the
    // request itself.
    map["_URL_"] = url;
    map["_QUERY_STRING_"] = url.substr(queryStart);
    // Parameters come last, so a query parameter such as "q" replaces the spool keys above;
    // names of pseudo-keys are dropped so a client cannot forge them.
    return argsToDict(url, queryStart, map, true);
}
