// VrdRequest: every form of reply (plain, JSON dispositions, mailbox, gzip) and cookies.
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmText.h"

namespace {

// Builds the replies to a client and sends them on the request's socket. Reply is the common path:
// it settles the status and wrapping, has a header made for the finished size, traces a masked
// copy and sends. The disposition and mailbox forms go through it, while the gzip form makes its
// own header and sends directly. A thread with a hand-off handler set sends without blocking and
// passes an unsent tail on as a new request. Cookies are collected in replyHeaderLines, so they
// have to be set before the reply.
constexpr const char* kPrePrefix = "\n<pre>\n";
constexpr const char* kPreSuffix = "</pre>\r\n";
// How much of a binary reply the log and the trace page get.
constexpr size_t kBinaryLogChars = 1018;

// Set on the threads that must never wait for a client.
thread_local VrdHandler* tReplyHandOff = nullptr;

// JavaScript identifier characters and dots: nothing that could end the call or the script.
bool safeCallbackName(const std::string& name)
{
    // "jQuery.cb_1" passes, while "alert(1)" fails at the '('. After a failure, or for an empty
    // name, Reply sends the JSON with no call around it.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$' || c == '.';
        if (!ok) return false;
    }
    return !name.empty();
}

// {"rc": CODE, "msg": "TEXT"} and a newline.
std::string jsonErrorBody(int code, const char* text, size_t length, bool restoreU)
{
    std::string body = "{\"rc\": " + std::to_string(code) + ", \"msg\": \"";
    zmAppendSimpleEscapedString(body, text, length, '"', restoreU);
    body += "\"}\n";
    return body;
}

}  // namespace

int VrdRequest::Reply(const char* body, size_t length, ZmHttpCode code, std::string* errText)
{
    if (sock < 0 || body == nullptr) return 22;

    std::string message;
    // A raw message already holds its own header; the tail queued by sendOrHandOff depends on
    // going out unchanged.
    if (code == kZmHttpRawMessage) {
        message.assign(body, length);
    } else {
        std::string wrapped;
        bool pre = false;
        // A body starting with '{' goes out under the JSON code, unless the request has fmt=pre:
        // then it is sent as 200, escaped inside a pre element. Otherwise the code stays, and a
        // 400 whose body is not JSON is wrapped in an error object.
        if (length > 0 && body[0] == '{' && (code == 200 || code == kZmHttpJson)) {
            auto fmt = requestMap.find("fmt");
            pre = fmt != requestMap.end() && fmt->second == "pre";
            code = pre ? 200 : kZmHttpJson;
        } else if (code == 400 && (length == 0 || body[0] != '{')) {
            // body points into wrapped from here on, so wrapped has to live until the bytes are
            // copied below.
            wrapped = jsonErrorBody(400, body, length, false);
            body = wrapped.data();
            length = wrapped.size();
        }

        std::string callback;
        if (code == kZmHttpJson) {
            auto it = requestMap.find("jsoncallback");
            if (it != requestMap.end() && safeCallbackName(it->second)) callback = it->second;
        }
        if (code == 303) replyHeaderLines.assign(body, length);

        std::string bytes;
        if (pre) bytes += kPrePrefix;
        if (!callback.empty()) bytes += callback + "(";
        if (pre) zmAppendHtmlEscaped(bytes, std::string_view(body, length));
        else bytes.append(body, length);
        if (!callback.empty()) bytes += ")\r\n";
        else if (length > 0) bytes += "\r\n";
        if (pre) bytes += kPreSuffix;

        // An error status with a JSON body is still JSON: as text/html a browser would run
        // markup that a request put into the message.
        const bool json = !pre && length > 0 && body[0] == '{' && code < 1000;
        // The size is taken after all wrapping: a 10-byte JSON body with the callback cb gains
        // "cb(" and ")\r\n" and counts as 16 bytes, or 12 without a callback.
        ZmHttpMkReplyHeader(message, code, bytes.size(), 0, 0, peerAddrText.c_str(),
                            &replyHeaderLines, allowedOrigin.c_str(),
                            json ? "application/json" : nullptr);
        message += bytes;
    }

    bool traced = IsTraced();
    if (traced) TracerLog("replying nbytes =", std::to_string(message.size()).c_str());

    // Below 8, httpDebug is read as bits: 2, 3, 6 and 7 raise the reply to the debug level, while
    // 10 has the same bit but does not.
    bool raised = httpDebug < 8 && (httpDebug & 0x2);
    bool logged = !(moreFlags & kVrdReqQuiet) &&
                  zmLogTestLogLevel(raised ? kZmLogDebug : kZmLogTrace);
    if (logged || (tracer != nullptr && tracer->type == VrdReqTraceHttp)) {
        std::string masked = MaskCredentials(message);
        if (code > kZmHttpJson) {
            size_t cut = strnlen(masked.c_str(), kBinaryLogChars);
            masked.resize(cut);
            masked += " ...";
        }
        TracerBlock(masked.c_str(), GetPeerName().c_str(), raised);
    }

    int rc = tReplyHandOff != nullptr ? sendOrHandOff(message, tReplyHandOff, errText)
                           : zmTcpSend(sock, message.data(), message.size(),
                                       GetPeerName().c_str(), errText);
    if (traced) TracerLog("done, rc =", std::to_string(rc).c_str());
    return rc;
}

void VrdRequest::SetThreadReplyHandOff(VrdHandler* shipper)
{
    tReplyHandOff = shipper;
}

// Returns 0 when the message was sent or its rest was queued, so 0 does not mean that the client
// has everything. After a hand-off this request has no socket, and a further Reply on it returns
// 22.
int VrdRequest::sendOrHandOff(const std::string& message, VrdHandler* shipper,
                              std::string* errText)
{
    size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = send(sock, message.data() + sent, message.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A dead connection: let the ordinary send report it.
            return zmTcpSend(sock, message.data() + sent, message.size() - sent,
                             GetPeerName().c_str(), errText);
        } else {
            break;
        }
    }
    if (sent == message.size()) return 0;

    // The client reads slowly: a reply worker finishes the send, the socket goes with it.
    auto rest = std::make_unique<VrdRequest>(VrdReqReply, nullptr, engine, 0.0);
    rest->peerAddr = peerAddr;
    rest->peerAddrText = peerAddrText;
    rest->peerName = GetPeerName();
    // If the kernel took 3000 of 5000 bytes, the last 2000 go here. The raw code keeps Reply from
    // putting a second header before them.
    rest->payload.assign(message, sent, std::string::npos);
    rest->number = kZmHttpRawMessage;
    rest->moreFlags |= kVrdReqQuiet;  // logged once already
    rest->sock = sock;
    // The socket is given up before queueing, because the worker may use the descriptor at once
    // and it must have a single owner.
    sock = -1;
    shipper->QueueRequest(rest.release(), true);
    return 0;
}

// Codes 2 and 3 return false and 0 returns true, with nothing sent. 400, 404 and 500 are logged
// and answered as JSON; other codes send the text as it is. True does not mean that the send
// worked, since Reply's result is dropped.
bool VrdRequest::ReplyDisposition(const char* text, ZmHttpCode code, ZmLogLevel level)
{
    if (code == 2 || code == 3) return false;
    if (code == 0) return true;
    if (text == nullptr) text = "";
    bool client = sock >= 0;

    if (code == 400 || code == 404 || code == 500) {
        if (client)
            zmLog(level, "error handling request from '%s' - %s",
                  zmLogSafeText(GetPeerName()).c_str(), zmLogSafeText(text).c_str());
        else
            zmLog(level, "internal ipc rc: %s", zmLogSafeText(text).c_str());
        if (client) {
            std::string body = jsonErrorBody(code, text, strlen(text), true);
            Reply(body.data(), body.size(), code);
        }
        return true;
    }
    if (client) Reply(text, strlen(text), code);
    return true;
}

int VrdRequest::ReplyMbox()
{
    if (httpDebug < 8 && (httpDebug & 0x4)) {
        const char* login = GetLogin();
        std::string session(sessionId.empty() ? std::string_view("none") : kVrdCredentialMask);
        zmLog(kZmLogReadme, "Mailbox(%s, %s, %s) %s", login != nullptr ? login : "",
              session.c_str(), zmLogSafeText(GetPeerName()).c_str(), payload.c_str());
    }
    std::string errText;
    int rc = Reply(payload.data(), payload.size(), kZmHttpJson, &errText);
    if (rc != 0)
        zmLog(kZmLogDebug, "%s -- mbox for %s", errText.c_str(),
              zmLogSafeText(GetPeerName()).c_str());
    return rc;
}

int VrdRequest::ReplyUsingGZIP(const std::string& body, ZmHttpCode code)
{
    if (sock < 0) return 22;

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    int zrc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY);
    if (zrc != Z_OK) {
        zmLog(kZmLogNotice, "zlib:deflateInit2 failed, rc = %d\n", zrc);
        return -1;
    }

    // The output bound of the reply: a body that does not fit fails, and the caller may
    // reply uncompressed.
    auto bound = static_cast<size_t>(static_cast<float>(body.size()) * 1.01f + 12.0f);
    // A body of 1000 bytes gets 1022 of room. An empty one gets 12, less than gzip's header and
    // trailer take (18), so it ends in -1.
    std::string out(bound, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    do {
        stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(bound - stream.total_out);
        // When the room runs out, the next call starts with avail_out 0 and returns Z_BUF_ERROR,
        // so the loop ends. All failures return before anything is sent.
        zrc = deflate(&stream, Z_FINISH);
    } while (zrc == Z_OK);
    size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (zrc != Z_STREAM_END) {
        zmLog(kZmLogNotice, "zlib:deflate error while compressing rc = %d\n", zrc);
        return -1;
    }
    out.resize(produced);

    std::string header;
    ZmHttpMkReplyHeader(header, code, produced, static_cast<long>(handlingTime), kZmHttpGzipped,
                        peerAddrText.c_str(), &replyHeaderLines, allowedOrigin.c_str(), nullptr);
    bool raised = httpDebug < 8 && (httpDebug & 0x2);
    zmLog(raised ? kZmLogDebug : kZmLogTrace, "sending http reply(%llu) to %s: [%ld gzip bytes]\n",
          static_cast<unsigned long long>(serialNumber), GetPeerName().c_str(),
          static_cast<long>(produced));

    int rc = zmTcpSend(sock, header.data(), header.size(), GetPeerName().c_str(), nullptr);
    if (rc == 0) rc = zmTcpSend(sock, out.data(), out.size(), GetPeerName().c_str(), nullptr);
    return rc;
}

void VrdRequest::SetReplyCookie(const char* name, const char* value, int days)
{
    replyHeaderLines += "Set-Cookie: ";
    replyHeaderLines += name != nullptr ? name : "";
    replyHeaderLines += '=';
    zmEncodeURL(value != nullptr ? value : "", replyHeaderLines);
    replyHeaderLines += "; ";
    // 0 writes no expiry, which makes a session cookie; a negative count gives a past date, which
    // makes the browser drop the cookie.
    if (days != 0) {
        time_t when = time(nullptr) + static_cast<time_t>(days) * 86400;
        tm utc;
        gmtime_r(&when, &utc);
        char buf[64];
        strftime(buf, sizeof buf, "expires=%a, %d-%b-%Y %H:%M:%S GMT; ", &utc);
        replyHeaderLines += buf;
    }
    replyHeaderLines += "path=/; HttpOnly\r\n";
}

// The request itself becomes the mailbox reply. Its payload and type are set before the forward,
// as another thread may take it up from then on. Without a request or an engine nothing is
// changed.
bool VrdRequest::FwdMBoxToShipper(VrdRequest* request, const char* text)
{
    if (request == nullptr || request->engine == nullptr) return false;
    request->payload = text != nullptr ? text : "";
    request->type = VrdReqMailboxReply;
    return engineFwdToShipper(request->engine, request);
}
