// VrdRequest: the request tracer (the trace page collected for an administrator).
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/VrdRequest.h"
#include "foundation/ZmText.h"

namespace {

// Collects a trace of one request in traceText and sends it as the reply to a second request, the
// tracer, that asked for it. StartTracer takes ownership of the tracer and chooses plain text or
// HTML. TracerLog and TracerBlock then add lines and message blocks, and also write to the
// ordinary log when its level allows. finishTrace closes the page, replies and frees the tracer.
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
    // An earlier tracer gets its page first, because traceText is started afresh below. A null
    // newTracer just ends the tracing.
    if (tracer != nullptr) finishTrace();
    tracer.reset(newTracer);
    const char* fmt = tracer != nullptr ? tracer->DictFind("fmt", static_cast<const char*>(nullptr))
                                        : nullptr;
    // A missing or empty fmt, or "html", gives the HTML page; other values give plain text. The
    // flag also turns off escaping in appendTraced.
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
    // Microseconds divided by 100 leave four digits: 123456 is written as ".1234 ".
    snprintf(buf + n, sizeof buf - n, ".%04d ", static_cast<int>(tv.tv_usec / 100));
    traceText += buf;
}

int VrdRequest::TracerLog(const char* part1, const char* part2, const char* part3)
{
    // part3 alone does not count as text and adds no line to the trace.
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
    // -1 says that nothing was logged; the trace may still have got its line above.
    if ((moreFlags & kVrdReqQuiet) || !zmLogTestLogLevel(kZmLogTrace)) return -1;
    // The parts may carry client text; only a part's own closing newline stays a line break.
    auto safe = [](const char* part) {
        std::string_view text(part != nullptr ? part : "");
        const bool closed = text.ends_with('\n');
        std::string out = zmLogSafeText(closed ? text.substr(0, text.size() - 1) : text);
        if (closed) out += '\n';
        return out;
    };
    return zmLog(kZmLogTrace, "%s %s %s", safe(part1).c_str(), safe(part2).c_str(),
                 safe(part3).c_str());
}

// A peer marks the text as a reply being sent, null as a request received. Only an HTTP tracer
// gets the block, while the log depends on the level and the quiet flag.
void VrdRequest::TracerBlock(const char* text, const char* peer, bool raised)
{
    if (text == nullptr) text = "";
    if (tracer != nullptr && tracer->type == VrdReqTraceHttp) {
        traceText += kTraceBlockBegin;
        appendTraced(traceText, *tracer, text);
        traceText += kTraceBlockEnd;
    }
    ZmLogLevel level = raised ? kZmLogDebug : kZmLogTrace;
    if ((moreFlags & kVrdReqQuiet) || !zmLogTestLogLevel(level)) return;
    unsigned long long serial = serialNumber;
    const std::string lines = zmLogSafeLines(text);
    if (peer != nullptr)
        zmLog(level, "sending http reply(%llu) to %s:\n%s\n", serial, zmLogSafeText(peer).c_str(),
              lines.c_str());
    else
        zmLog(level, "recvd http request(%llu):%s\n%s\n", serial, "", lines.c_str());
}

void VrdRequest::finishTrace()
{
    if (IsTraced()) TracerLog("delete\n");
    // tracer must not be null here. Moving it out leaves this request untraced before the reply is
    // made, and the asker is freed when the function returns.
    std::unique_ptr<VrdRequest> asker = std::move(tracer);
    if (asker->flags & kVrdReqPlainTrace) {
        traceText += '\n';
        asker->Reply(traceText.data(), traceText.size(), kZmHttpTextPlain);
    } else {
        traceText += kTracePageTailHtml;
        asker->Reply(traceText.data(), traceText.size(), 200);
    }
}
