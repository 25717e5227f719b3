// VrdRequest: the URL remap done before routing, the handler prefix test, the directory
// redirect, and the file reply (dashboard files, configuration files, the engine log).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmFiles.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmText.h"

namespace {

constexpr const char* kApiPrefix = "/Zembrel/";
constexpr size_t kApiPrefixChars = 9;
constexpr const char* kDashboardRoot = "/zembrel";
constexpr const char* kConfigPrefix = "/config/";
constexpr const char* kRedirectBody = "request redirected. missing trailing slash?";
constexpr const char* kSiteFunctionsFallback = "function zmSitePasswordHash(p,c) {return null;}\n";
constexpr const char* kSiteFunctionsError =
    "config file access error (rc=%d): /config/zmSiteDashboardFunctions.js";

const std::string* mapValue(const ZmRequestMap& map, const char* key)
{
    auto it = map.find(std::string_view(key));
    return it != map.end() ? &it->second : nullptr;
}

// The text of an error number, without the thread-unsafe strerror.
std::string errorText(int e)
{
    char buf[256];
    return std::string(strerror_r(e, buf, sizeof buf));
}

// The URL as the request line gave it, still percent-encoded and without any form body the
// parser joined to the "_URL_" value; the "_URL_" value when the text is no HTTP request.
std::string requestLineUrl(const std::string& requestText, const ZmRequestMap& map)
{
    size_t start = requestText.find(' ');
    size_t lineEnd = requestText.find_first_of("\r\n");
    if (start != std::string::npos && (lineEnd == std::string::npos || start < lineEnd)) {
        size_t end = requestText.find(' ', start + 1);
        if (end != std::string::npos && (lineEnd == std::string::npos || end < lineEnd))
            return requestText.substr(start + 1, end - start - 1);
    }
    const std::string* url = mapValue(map, "_URL_");
    return url != nullptr ? *url : std::string();
}

// The path part of a URL with its %XX escapes decoded, as the client asked for it.
std::string decodedUrlPath(const std::string& url)
{
    std::string out;
    const size_t end = std::min(url.find('?'), url.size());
    for (size_t i = 0; i < end; ++i) {
        int high = i + 2 < end && url[i] == '%' ? zmHexDigitValue(url[i + 1]) : -1;
        int low = high >= 0 ? zmHexDigitValue(url[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += url[i];
        }
    }
    return out;
}

}  // namespace

bool VrdRequest::MatchesHandler(const char* prefix) const
{
    if (path == nullptr || prefix == nullptr) return false;
    size_t length = strlen(prefix);
    if (path->compare(0, length, prefix) != 0) return false;
    return path->size() == length || !zmIsAsciiAlnum((*path)[length]);
}

bool VrdRequest::ApplyUrlRemap(std::string& path, VrdOptions* options, VrdRequest* request)
{
    if (path == kDashboardRoot) return true;

    if (path.starts_with(kConfigPrefix)) {
        if (request != nullptr) request->requestMap["file"] = path.substr(strlen(kConfigPrefix));
        return false;
    }

    if (request != nullptr) request->type = VrdReqWebFile;

    ZmJsonList* urlMap = options != nullptr ? options->urlMap.get() : nullptr;
    if (urlMap != nullptr) {
        const std::vector<ZmJsonThing*>& items = urlMap->m_list;
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            auto* prefix = dynamic_cast<ZmJsonString*>(items[i]);
            auto* target = dynamic_cast<ZmJsonString*>(items[i + 1]);
            if (prefix == nullptr || target == nullptr || prefix->m_text.empty()) continue;
            if (!path.starts_with(prefix->m_text)) continue;

            std::string remapped = target->m_text + path.substr(prefix->m_text.size());
            if (request != nullptr) {
                // A rewritten path that climbs out of its target is not vouched for: the
                // file sender then checks it against the dashboard directory like any other.
                if (!zmChrootEscapeAttempt(remapped.c_str(), &target->m_text))
                    request->flags |= kVrdReqRemapped;
                if (request->IsTraced()) {
                    std::string line = path + "  --remap--  " + remapped;
                    request->TracerLog(line.c_str());
                }
            }
            path = remapped;
            return false;
        }
    }

    const std::string webDir = options != nullptr ? options->webDir : std::string();
    if (path.starts_with("/zembrel/")) {
        path.replace(0, strlen(kDashboardRoot), webDir);
    } else if (!webDir.empty() && path.starts_with(webDir)) {
        // Already a dashboard path.
    } else {
        bool dirSlash = !webDir.empty() && webDir.back() == '/';
        bool pathSlash = !path.empty() && path.front() == '/';
        if (dirSlash && pathSlash) path.erase(0, 1);
        else if (!dirSlash && !pathSlash) path.insert(0, "/");
        path.insert(0, webDir);
    }
    return false;
}

bool VrdRequest::RemapRequest(VrdOptions* options)
{
    auto zero = requestMap.find("0");
    if (zero == requestMap.end()) return false;
    std::string& value = zero->second;
    path = &value;

    if (value.compare(0, kApiPrefixChars, kApiPrefix) == 0) {
        value.erase(0, kApiPrefixChars - 1);
        if (value == "/ipreflect") type = VrdReqIpReflect;
        return false;
    }

    bool redirect;
    {
        VrdEventMaster::OptionsGuard lock(engine);
        redirect = ApplyUrlRemap(value, options, this);
    }
    if (!redirect) return false;
    sendDirectoryRedirect();
    return true;
}

void VrdRequest::sendDirectoryRedirect()
{
    std::string location = "http://";
    if (const std::string* host = mapValue(requestMap, "_HttpHost_")) {
        location += *host;
    } else {
        std::string name;
        zmGetHostName(name);
        location += name;
    }
    // Never the body: a cross-site form must not be able to write header lines.
    location += requestLineUrl(requestText, requestMap);

    size_t query = location.find('?');
    if (query == std::string::npos) location += '/';
    else location.insert(query, "/");

    replyHeaderLines = location;
    Reply(kRedirectBody, strlen(kRedirectBody), 301);
}

long VrdRequest::ReplyHttpFile(std::string& path, bool cacheable, bool siteFunctions, int range)
{
    if (sock < 0) return 0;

    struct stat st {};
    // No file has a control byte in its name; a NUL would also cut the name short for
    // the file system while the type lookup still saw the rest.
    const bool badName = std::any_of(path.begin(), path.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!badName && !siteFunctions && AcceptsGZip()) {
        std::string twin = path + ".gz";
        if (stat(twin.c_str(), &st) == 0) path = twin;
    }

    bool headerSent = false;
    int e = 0;
    if (badName) {
        e = ENOENT;
    } else if (stat(path.c_str(), &st) != 0) {
        e = errno;
        if (siteFunctions) {
            zmLog(kZmLogNotice, kSiteFunctionsError, e);
            Reply(kSiteFunctionsFallback, strlen(kSiteFunctionsFallback), 200);
            return long(time(nullptr));
        }
    } else if (S_ISDIR(st.st_mode)) {
        if (path.empty() || path.back() != '/') {
            if (IsTraced()) TracerLog("trailing-slash 301 redirect");
            sendDirectoryRedirect();
            return 0;
        }
        path += "index.html";
        if (stat(path.c_str(), &st) != 0) e = errno;
    }
    // A file that cannot be opened is answered before any header goes out.
    if (e == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) e = errno;
        else close(fd);
    }

    if (e == 0) {
        const long modified = long(st.st_mtime);
        const long long size = st.st_size;
        long long sendSize = size;
        if (range > 0 && range < size) sendSize = range;
        else if (range < 0 && -static_cast<long long>(range) < size) sendSize = -static_cast<long long>(range);

        const std::string* ifModified = mapValue(requestMap, "_HttpIfLMT_");
        if (!siteFunctions && range == 0 && ifModified != nullptr) {
            std::string stamp;
            ZmHttpAppendDate(stamp, modified);
            stamp += " GMT";
            if (*ifModified == stamp) {
                if (IsTraced()) TracerLog("sending '304, not modified'", path.c_str());
                bool raised = httpDebug < 8 && (httpDebug & 0x2);
                zmLog(raised ? kZmLogDebug : kZmLogTrace,
                      "sending http reply(%llu) to %s: [304 cached file ok]\n",
                      static_cast<unsigned long long>(serialNumber), GetPeerName().c_str());
                std::string header;
                ZmHttpMkReplyHeader(header, 304, 0, modified, 0, peerAddrText.c_str(),
                                    &replyHeaderLines, allowedOrigin.c_str(), nullptr);
                zmTcpSend(sock, header.data(), header.size(), GetPeerName().c_str(), nullptr);
                return 0;
            }
        }

        if (IsTraced()) TracerLog("reading", path.c_str());
        unsigned int flags = cacheable ? unsigned(kZmHttpCacheable) : 0u;
        std::string contentType;
        ZmHttpCode code = kZmHttpJavascript;
        if (!siteFunctions) {
            VrdEventMaster::OptionsGuard lock(engine);
            ZmJsonDict* types = engine != nullptr ? engine->GetSiteContentTypeMap() : nullptr;
            code = ZmHttpClassifyFileType(path, &flags, contentType, types);
        }

        std::string header;
        ZmHttpMkReplyHeader(header, code, static_cast<unsigned long>(sendSize), modified, flags,
                            peerAddrText.c_str(), &replyHeaderLines, allowedOrigin.c_str(),
                            contentType.c_str());
        std::string sendError;
        e = zmTcpSend(sock, header.data(), header.size(), GetPeerName().c_str(), &sendError);
        headerSent = true;
        if (e == 0) {
            // The size chosen above, so that a file growing meanwhile cannot send more bytes
            // than the header announced.
            int count = range;
            if (range == 0 && sendSize > 0 && sendSize <= 0x7fffffff) count = int(sendSize);
            e = zmSendFile(path, sock, count);
        }
        if (e == 0) {
            zmLog(kZmLogTrace, "sent %s %s", GetPeerName().c_str(), zmLogSafeText(path).c_str());
            return modified;
        }
    }

    const char* lead = headerSent ? "error transmitting file" : "error retrieving file";
    const std::string cause = " -- " + errorText(e) + " (e=" + std::to_string(e) + ", client ";
    std::string text = lead;
    text += " '" + path + "'" + cause + GetPeerName() + ")\n";
    // TracerLog also writes the "TRACE" line, escaped; the path holds the client's text.
    if (tracer != nullptr) TracerLog(text.c_str());
    else zmLog(kZmLogTrace, "%s\n", zmLogSafeText(text.substr(0, text.size() - 1)).c_str());

    // The client is told the URL path, not where the engine is installed, and every
    // request-derived text in this HTML body is escaped.
    std::string body = lead;
    body += " '";
    zmAppendHtmlEscaped(body, decodedUrlPath(requestLineUrl(requestText, requestMap)));
    body += "'" + cause;
    zmAppendHtmlEscaped(body, GetPeerName());
    body += ")\n";
    if (headerSent) zmTcpSend(sock, body.data(), body.size(), GetPeerName().c_str(), nullptr);
    else Reply(body.data(), body.size(), 404);
    return 0;
}
