// VrdRequest: construction, clean-up, parameters, the peer and the masking of credentials.
#include "engine/VrdRequest.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdRefusalMemo.h"
#include "dispatch/VrdSvckeyMatcher.h"
#include "engine/VrdRequestPool.h"
#include "foundation/ZmSocket.h"
#include "foundation/ZmText.h"

VrdRequest::SerialCounter VrdRequest::s_serialCount;

namespace {

// What an internal request's text begins with; "_URL_" is what follows it.
constexpr std::string_view kIpcPrefix = "_HttpMethod_=IPC&0=";

double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Needs at <= text.size(): the subtraction is unsigned and would wrap to a huge length otherwise.
bool startsWithNoCase(std::string_view text, size_t at, std::string_view word)
{
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (tolower(static_cast<unsigned char>(text[at + i])) !=
            tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// Header lines whose values are credentials.
constexpr std::string_view kMaskedHeaders[] = {"Cookie:", "Set-Cookie:", "Authorization:",
                                                "X-Zembrel-Supersede:"};
// Parameters whose values are credentials: the login credentials and the session id.
constexpr std::string_view kMaskedParams[] = {"c", "zsid"};

// Whether a parameter name, as written, names a credential once decoded the way the request
// parser decodes names ('+' and "%XX", then blanks trimmed): "%7Asid" is "zsid" too.
bool isMaskedParamName(std::string_view written)
{
    std::string name;
    for (size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        // An escape counts only when two hex digits follow; otherwise the '%' stays as a literal
        // character. "%7A" gives 7 * 16 + 10 = 122, which is 'z', and the index skips both digits.
        const int high = c == '%' && i + 2 < written.size() ? zmHexDigitValue(written[i + 1]) : -1;
        const int low = high >= 0 ? zmHexDigitValue(written[i + 2]) : -1;
        if (low >= 0) {
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        name += c;
    }
    // Trimming comes after decoding, so that blanks written as '+' or "%20" go too: "+c" is
    // compared as "c".
    zmStringTrim(name);
    for (std::string_view param : kMaskedParams) {
        if (name == param) return true;
    }
    return false;
}

// A name can follow the '?' or '&' of a URL, a line break before a form body, or a blank.
bool paramStart(char before)
{
    return before == '?' || before == '&' || before == '\n' || before == ' ';
}

bool paramEnd(char c)
{
    return c == '&' || c == ' ' || c == '\r' || c == '\n' || c == '#';
}

}  // namespace

// Copies the text character by character and, at each place where a header line or parameter may
// begin, replaces a credential's value by the mask. In "GET /x?c=abc&n=1" the scan from '/' finds
// the name "/x?c", which is no credential; the later scan from 'c', just after '?', finds "c", so
// the output is "GET /x?c=", the mask, then "&n=1".
std::string VrdRequest::MaskCredentials(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool lineStart = i == 0 || text[i - 1] == '\n';
        size_t skip = 0;
        if (lineStart) {
            for (std::string_view header : kMaskedHeaders) {
                if (startsWithNoCase(text, i, header)) skip = header.size();
            }
            if (skip != 0) {
                while (i + skip < text.size() && text[i + skip] == ' ') ++skip;
            }
        }
        // Position 0 counts as a parameter start, so a bare query such as "c=abc" is masked as
        // well. A masked header found above takes precedence.
        if (skip == 0 && (i == 0 || paramStart(text[i - 1]))) {
            size_t eq = i;
            while (eq < text.size() && text[eq] != '=' && !paramEnd(text[eq])) ++eq;
            if (eq < text.size() && text[eq] == '=' &&
                isMaskedParamName(text.substr(i, eq - i)))
                skip = eq + 1 - i;
            if (skip != 0) {
                size_t end = i + skip;
                while (end < text.size() && !paramEnd(text[end])) ++end;
                out.append(text, i, skip);
                // An empty value gets no mask, so the output still shows that nothing was given.
                if (end > i + skip) out += kVrdCredentialMask;
                // Copying resumes at the delimiter itself, which is kept and lets the next
                // parameter be recognised.
                i = end;
                continue;
            }
        }
        if (skip != 0) {
            // A header value runs to the end of its line, since blanks and '&' may be part of it.
            size_t end = i + skip;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
            out.append(text, i, skip);
            if (end > i + skip) out += kVrdCredentialMask;
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

void* VrdRequest::operator new(size_t bytes)
{
    return vrdRequestPoolAlloc(bytes);
}

// The size must be passed on because the pool's free function takes it along with the block.
void VrdRequest::operator delete(void* block, size_t bytes) noexcept
{
    vrdRequestPoolFree(block, bytes);
}

VrdRequest::VrdRequest(int sock, uint32_t peerAddr, VrdEventMaster* engine)
    : type(VrdReqHttp), sock(sock), peerAddr(peerAddr), engine(engine)
{
    initReq();
    char quad[16];
    peerAddrText = zmGetDottedQuad(peerAddr, quad);
}

// Builds the text of an HTTP query and parses it like one. Path "/a?x=1" with query "y=2" gives
// "_URL_" the value "/a?x=1&y=2"; then the first '?' becomes '&', so that "0" holds just "/a" and
// x is a parameter of its own. "_URL_" is therefore taken before the replacement.
VrdRequest::VrdRequest(const char* path, const char* query, double time, VrdEventMaster* engine)
    : type(VrdReqIpc), engine(engine), creationTime(time), handlingTime(time)
{
    initReq();
    std::string text(kIpcPrefix);
    text += path != nullptr ? path : "";
    if (query != nullptr && *query != '\0') {
        text += '&';
        text += query;
    }
    requestMap["_URL_"] = text.substr(kIpcPrefix.size());
    size_t question = text.find('?');
    if (question != std::string::npos) text[question] = '&';
    ZmHttpArgsToDict(text, 0, requestMap);
    auto it = requestMap.find("0");
    if (it != requestMap.end()) this->path = &it->second;
}

VrdRequest::VrdRequest(VrdRequestType type, VrdCmd* cmd, VrdEventMaster* engine, double time)
    : type(type), engine(engine), creationTime(time), handlingTime(time)
{
    initReq();
    if (cmd != nullptr) SnapshotCmd(cmd, 0);
}

void VrdRequest::initReq()
{
    // fetch_add returns the count before the addition, hence the + 1. ClearRequest takes a serial
    // number of 0 as none assigned.
    serialNumber = s_serialCount.fetch_add(1) + 1;
    // A creation time below one second stands for "not given"; both times then start at the
    // current wall clock.
    if (creationTime < 1.0) {
        creationTime = nowSeconds();
        handlingTime = creationTime;
    }
    httpDebug = engineHttpDebug(engine);
    zmLog(kZmLogTrace, "request sn: (%llu) fd: {%d} %s\n",
          static_cast<unsigned long long>(serialNumber), sock < 0 ? 0 : sock,
          sock <= 0 ? "(none)" : "created");
}

VrdRequest::~VrdRequest()
{
    // Ends the traces, frees the snapshot and closes the socket. The text is left alone, as the
    // members' own destructors release it. The matcher is freed separately because ClearRequest
    // does not do it.
    ClearRequest(false, false, false);
    freeSvckeyMatcher();
}

void VrdRequest::closeSocket()
{
    if (sock < 0) return;
    close(sock);
    // Resetting the descriptor makes a second call harmless; the system may have given the old
    // number to another connection by then.
    sock = -1;
}

// With reuse the socket stays open; with keep the snapshot and the parameters stay; without
// clearText all texts and parameters stay. The trace is finished in every case.
void VrdRequest::ClearRequest(bool reuse, bool keep, bool clearText)
{
    // A parked tracer means two traces are open: the current one is finished first, then the
    // parked one takes its place and is finished below.
    if (parkedTracer != nullptr) {
        if (tracer != nullptr) finishTrace();
        tracer = std::move(parkedTracer);
    }
    if (tracer != nullptr) finishTrace();
    if (!keep) freeSnapshot();
    if (!reuse) {
        if (serialNumber != 0) {
            zmLog(kZmLogTrace, "~request sn: (%llu) fd: {%d} %s\n",
                  static_cast<unsigned long long>(serialNumber), sock < 0 ? 0 : sock,
                  sock < 0 ? "(none)" : "closed");
        }
        closeSocket();
    }
    if (!clearText) return;
    traceText.clear();
    if (keep) return;
    // path and profileName point into the map.
    path = nullptr;
    profileName = nullptr;
    requestMap.clear();
    payload.clear();
    user = nullptr;
}

// ClearRequest is called with keep set, so the present parameters survive either way and the query
// is parsed into the same map. Without keep, the socket is closed and the trace finished, even
// when the query is null or empty. An existing path is not redirected.
void VrdRequest::ModifyRequest(const char* query, bool keep)
{
    if (!keep) ClearRequest(false, true, true);
    if (query == nullptr || *query == '\0') return;
    ZmHttpArgsToDict(std::string(query), 0, requestMap);
    auto it = requestMap.find("0");
    if (path == nullptr && it != requestMap.end()) path = &it->second;
}

void VrdRequest::ModifyRequest(std::string& query, bool keep)
{
    // Passed as a C string, so parsing stops at an embedded NUL.
    ModifyRequest(query.c_str(), keep);
}

// Without copy the result points into the map and lasts only as long as that entry is unchanged;
// with copy it points into the caller's string. A missing key returns null and leaves copy
// untouched.
const char* VrdRequest::DictFind(const char* key, std::string* copy)
{
    auto it = requestMap.find(std::string_view(key));
    if (it == requestMap.end()) return nullptr;
    if (copy == nullptr) return it->second.c_str();
    *copy = it->second;
    return copy->c_str();
}

const char* VrdRequest::DictFind(const char* key, const char* def) const
{
    auto it = requestMap.find(std::string_view(key));
    // The default is for a missing key only; a key with an empty value returns "".
    return it != requestMap.end() ? it->second.c_str() : def;
}

bool VrdRequest::AcceptsGZip() const
{
    auto it = requestMap.find("_OutEncode_");
    return it != requestMap.end() && it->second.find("gzip") != std::string::npos;
}

const char* VrdRequest::GetLogin() const
{
    if (user == nullptr || user->name.empty()) return nullptr;
    return user->name.c_str();
}

const std::string& VrdRequest::GetPeerName()
{
    // A cached name is final unless it starts with a digit, as an address does, and there are
    // parameters to consult. So an address stored before the parameters were parsed can still give
    // way to "hnm". The returned reference is to the member, which a later call may rewrite.
    if (!peerName.empty() &&
        (!isdigit(static_cast<unsigned char>(peerName[0])) || requestMap.empty()))
        return peerName;
    auto it = requestMap.find("hnm");
    // The name is client text that every log line about the peer carries: no control bytes.
    peerName = it != requestMap.end() ? zmLogSafeText(it->second) : peerAddrText;
    return peerName;
}

std::string VrdRequest::GetAuditPeer()
{
    std::string text = zmLogSafeText(peerAddrText);
    const std::string& named = GetPeerName();
    if (!named.empty() && named != peerAddrText) text += " (claims " + named + ")";
    return text;
}

void VrdRequest::SetPeerInfo(const char* name, const char* addrText, int port)
{
    peerName = name != nullptr ? name : "";
    peerAddrText = addrText != nullptr ? addrText : "";
    // Derived from the text just stored, so the numeric address and its text stay in step.
    peerAddr = zmDottedQuadToAddr(peerAddrText.c_str());
    peerPort = port;
}

std::string VrdRequest::GetMaskedURL() const
{
    auto it = requestMap.find("_URL_");
    if (it == requestMap.end()) return std::string();
    // Masking comes first because it looks for raw line breaks and other delimiters, which making
    // the text fit for the log could change.
    return zmLogSafeText(MaskCredentials(it->second));
}
