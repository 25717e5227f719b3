// VrdRequest: the request tracer (the trace page collected for an administrator).
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/VrdRequest.h"
#include "foundation/ZmText.h"

namespace {

constexpr const char* kTracePageHead =
    "<html><head>\n<title>Zembrel Request Tracer</title>\n"
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"../zembrel/dashboard/css/tracer.css\">\n"
    "</head><body>\n<pre>\n";
constexpr const char* kTraceBlockBegin = " - - - - - - - begin block - - - - - - - - - - -\n";
constexpr const char* kTraceBlockEnd = " - - - - - - - end block - - - - - - - - - - - -\n\n";
constexpr const char* kTracePageTailHtml = "\n</pre></body></html>\r\n";

// Traced text is request-derived (paths, headers, peer names): on the HTML page it is
// escaped so that a traced guest's text cannot run as script in the administrator's page.
void appendTraced(std::string& page, const VrdRequest& asker, std::string_view text)
{
    if (asker.flags & kVrdReqPlainTrace) page += text;
    else zmAppendHtmlEscaped(page, text);
}

}  // namespace

bool VrdRequest::IsTraced() const
{
    return tracer != nullptr &&
           (zmLogTestLogLevel(kZmLogTrace) || tracer->type == VrdReqTraceHttp);
}

void VrdRequest::StartTracer(VrdRequest* newTracer)
{
    if (tracer != nullptr) finishTrace();
    tracer.reset(newTracer);
    const char* fmt = tracer != nullptr ? tracer->DictFind("fmt", static_cast<const char*>(nullptr))
                                        : nullptr;
    if (fmt != nullptr && *fmt != '\0' && strcmp(fmt, "html") != 0) {
        traceText.clear();
        tracer->flags |= kVrdReqPlainTrace;
    } else {
        traceText = kTracePageHead;
    }
    if (IsTraced()) TracerLog("tracing new activity from", GetPeerName().c_str());
}

void VrdRequest::tracerTimestamp()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &local);
    snprintf(buf + n, sizeof buf - n, ".%04d ", static_cast<int>(tv.tv_usec / 100));
    traceText += buf;
}

int VrdRequest::TracerLog(const char* part1, const char* part2, const char* part3)
{
    bool hasText = (part1 != nullptr && *part1 != '\0') || (part2 != nullptr && *part2 != '\0');
    if (tracer != nullptr && hasText) {
        tracerTimestamp();
        bool first = true;
        for (const char* part : {part1, part2, part3}) {
            if (part == nullptr) continue;
            if (!first) traceText += ' ';
            appendTraced(traceText, *tracer, part);
            first = false;
        }
        if (traceText.back() != '\n') traceText += '\n';
    }
    if (moreFlags & kVrdReqQuiet) return -1;
    return zmLog(kZmLogTrace, "%s %s %s", part1 != nullptr ? part1 : "",
                 part2 != nullptr ? part2 : "", part3 != nullptr ? part3 : "");
}

void VrdRequest::TracerBlock(const char* text, const char* peer, bool raised)
{
    if (text == nullptr) text = "";
    if (tracer != nullptr && tracer->type == VrdReqTraceHttp) {
        traceText += kTraceBlockBegin;
        appendTraced(traceText, *tracer, text);
        traceText += kTraceBlockEnd;
    }
    if (moreFlags & kVrdReqQuiet) return;
    ZmLogLevel level = raised ? kZmLogDebug : kZmLogTrace;
    unsigned long long serial = serialNumber;
    if (peer != nullptr)
        zmLog(level, "sending http reply(%llu) to %s:\n%s\n", serial, peer, text);
    else
        zmLog(level, "recvd http request(%llu):%s\n%s\n", serial, "", text);
}

void VrdRequest::finishTrace()
{
    if (IsTraced()) TracerLog("delete\n");
    std::unique_ptr<VrdRequest> asker = std::move(tracer);
    if (asker->flags & kVrdReqPlainTrace) {
        traceText += '\n';
        asker->Reply(traceText.data(), traceText.size(), kZmHttpTextPlain);
    } else {
        traceText += kTracePageTailHtml;
        asker->Reply(traceText.data(), traceText.size(), 200);
    }
}
