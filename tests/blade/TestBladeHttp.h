// The test blade's small HTTP pieces: GET requests with a URL-encoded query, and the reader
// of the engine's replies (status, headers, body). Pure text work: no sockets, no state, so
// any thread may use them.
#pragma once

#include <map>
#include <string>

namespace testblade {

// A query text built key by key ("a=1&b=x%20y"); values are URL-encoded.
class QueryText {
public:
    QueryText& Add(const std::string& key, const std::string& value);
    QueryText& Add(const std::string& key, long long value);
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

std::string UrlEncode(const std::string& value);
std::string UrlDecode(const std::string& value);
// "a=1&b=x%20y" as a map of decoded values.
std::map<std::string, std::string> ParseQuery(const std::string& query);

// "GET path?query HTTP/1.1" with Host, "Connection: close" and, when stamp is not empty,
// the "X-Zembrel-Blade" header carrying it.
std::string BuildGetRequest(const std::string& host, int port, const std::string& pathAndQuery,
                            const std::string& stamp);

// The same as a POST carrying body of the given content type.
std::string BuildPostRequest(const std::string& host, int port, const std::string& pathAndQuery,
                             const std::string& contentType, const std::string& body,
                             const std::string& stamp);

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, empty when it is absent; name in any case.
    std::string Header(const std::string& name) const;
};

// Reads a reply received so far. Returns true once it is whole: the header block ended and
// the body declared by "Content-Length" is there, or atEnd (the peer closed) with a header
// block. False means more bytes are needed, or, at the end, that the reply is broken.
bool ParseHttpReply(const std::string& raw, bool atEnd, HttpReply& reply);

}  // namespace testblade
