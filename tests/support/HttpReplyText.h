// Small readers of raw HTTP exchanges with the engine, for tests that post job scripts.
#pragma once

#include <cstdlib>
#include <regex>
#include <string>

namespace zmtest {

// A POST request of body to path, with a Content-Type unless type is empty.
inline std::string PostRequest(const std::string& path, const std::string& body,
                               const std::string& type = "application/zembrel-spool")
{
    std::string raw = "POST " + path + " HTTP/1.0\r\n";
    if (!type.empty()) raw += "Content-Type: " + type + "\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status of a whole reply, 0 when it is none.
inline int StatusOf(const std::string& reply)
{
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
    return atoi(reply.c_str() + 9);
}

// The body of a whole reply without the line end the reply layer puts after JSON.
inline std::string BodyOf(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return std::string();
    std::string body = reply.substr(at + 4);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return body;
}

// The value of a header line of a whole reply, or "(absent)".
inline std::string HeaderValue(const std::string& reply, const std::string& name)
{
    const size_t end = reply.find("\r\n\r\n");
    size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > end) return "(absent)";
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

// The digits of a JSON body's numeric "jid" member, empty when there is none.
inline std::string JidOf(const std::string& body)
{
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"jid\": ([0-9]+)[,}]"))) return std::string();
    return m[1];
}

}  // namespace zmtest
