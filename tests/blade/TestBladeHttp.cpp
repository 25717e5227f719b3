/*
 * Builds the text of requests and takes apart queries and replies. QueryText joins encoded pairs
 * into the query part that the two request builders put on the request line. ParseHttpReply is
 * called again with the longer text as bytes arrive; it stores header names in lower case, which
 * HttpReply::Header relies on for its lookup.
 */
#include "TestBladeHttp.h"

#include <cctype>
#include <cstdlib>

namespace testblade {

// Letters, digits and a few marks stay readable, other bytes become %XX: "a b+c" gives
// "a%20b%2Bc". The unsigned char matters, since isalnum and the shift would go wrong on negative
// values.
std::string UrlEncode(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ',' || c == ':' ||
            c == '/' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// An escape that is cut short or not hexadecimal is kept as plain text, so "a%2" stays "a%2". A
// plus becomes a blank.
std::string UrlDecode(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i] == '+' ? ' ' : value[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded %26 inside a value does not start a new pair. Empty pairs
// are skipped, a key without '=' gets an empty value, and the last of several equal keys wins.
std::map<std::string, std::string> ParseQuery(const std::string& query)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string kv = query.substr(at, amp - at);
        at = amp + 1;
        if (kv.empty()) continue;
        const size_t eq = kv.find('=');
        out[UrlDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : UrlDecode(kv.substr(eq + 1));
    }
    return out;
}

// Only the value is encoded; the key goes in as given and must already be fit for a URL.
QueryText& QueryText::Add(const std::string& key, const std::string& value)
{
    if (!text_.empty()) text_ += '&';
    text_ += key;
    text_ += '=';
    text_ += UrlEncode(value);
    return *this;
}

QueryText& QueryText::Add(const std::string& key, long long value)
{
    return Add(key, std::to_string(value));
}

std::string BuildGetRequest(const std::string& host, int port, const std::string& pathAndQuery,
                            const std::string& stamp)
{
    std::string out = "GET " + pathAndQuery + " HTTP/1.1\r\nHost: " + host + ":" +
                      std::to_string(port) + "\r\nConnection: close\r\n";
    if (!stamp.empty()) out += "X-Zembrel-Blade: " + stamp + "\r\n";
    out += "\r\n";
    return out;
}

std::string BuildPostRequest(const std::string& host, int port, const std::string& pathAndQuery,
                             const std::string& contentType, const std::string& body,
                             const std::string& stamp)
{
    std::string out = "POST " + pathAndQuery + " HTTP/1.1\r\nHost: " + host + ":" +
                      std::to_string(port) + "\r\nConnection: close\r\n" +
                      "Content-Type: " + contentType + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!stamp.empty()) out += "X-Zembrel-Blade: " + stamp + "\r\n";
    out += "\r\n";
    return out + body;
}

std::string HttpReply::Header(const std::string& name) const
{
    std::string key;
    for (char c : name) key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

// Use the reply only when this returns true: it may be partly filled after a false. A declared
// body that is still short gives false even at the end, so a cut connection is not taken for an
// answer.
bool ParseHttpReply(const std::string& raw, bool atEnd, HttpReply& reply)
{
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (raw.compare(0, 5, "HTTP/") != 0) return false;
    const size_t blank = raw.find(' ');
    if (blank == std::string::npos || blank > end) return false;
    reply = HttpReply();
    // In "HTTP/1.1 404 Not Found" the number after the first blank is read, and atoi stops at the
    // next blank.
    reply.status = atoi(raw.c_str() + blank + 1);
    // Without header lines this lands past end, and the loop does not run.
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        // Always found, because the blank line that ends the block begins with a line break at
        // end.
        size_t lineEnd = raw.find("\r\n", at);
        const std::string line = raw.substr(at, lineEnd - at);
        at = lineEnd + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name;
        for (size_t i = 0; i < colon; ++i) {
            name += static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
        }
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        std::string value = line.substr(v);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        reply.headers[name] = value;
    }
    reply.body = raw.substr(end + 4);
    const std::string length = reply.Header("Content-Length");
    if (!length.empty()) {
        const size_t want = strtoul(length.c_str(), nullptr, 10);
        if (reply.body.size() < want) return false;
        // Bytes beyond the declared length are dropped: length 2 with "OK\r\n" leaves "OK".
        reply.body.resize(want);
        return true;
    }
    // Without a declared length only the peer's close marks the end of the body.
    return atEnd;
}

}  // namespace testblade
