// VrdHandler: the queue and worker listings of the engine's status answer.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"

namespace {

// Builds JSON text for a status answer by appending to the caller's string: worker counts, inbox
// lengths, queued requests and what the workers are busy with. EnumerateQueues picks the sections
// by its flags and walks s_AllHandlers for each chosen one. A section opens with a comma, so the
// caller must already have written a member of the enclosing object and must close that object
// afterwards. Handlers are visited one after another, so the sections are not one common snapshot.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a stack buffer first and uses the heap only for longer text. vsnprintf returns the
// full length without the terminator, so 255 characters still fit and 256 take the second path. On
// a format error nothing is appended.
void appendf(std::string& out, const char* format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up args, so the list must be started again.
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    out.append(big.data(), static_cast<size_t>(n));
}

void appendThreadCounts(std::string& out)
{
    out += ",\n \"qthreads\": {\n    \"connecting\": 1,\n";
    const char* prefix = "";
    for (VrdHandler* handler : VrdHandler::s_AllHandlers) {
        appendf(out, "%s    \"%s\": %d", prefix, handler->Name().c_str(),
                handler->ThreadRecordCount());
        prefix = ",\n";
    }
    out += "\n }";
}

void appendQueueFigures(std::string& out, unsigned long long connectCum, int connectQlen)
{
    out += ",\n \"queues\": {\n    \"connecting\":     {\"qlen\": ";
    appendf(out, "%d, \"cum\": %llu}", connectQlen, connectCum);
    for (VrdHandler* handler : VrdHandler::s_AllHandlers) {
        unsigned long length = 0;
        uint64_t taken = 0;
        handler->InboxFigures(&length, &taken);
        // Quotes and colon are joined to the name first so that %-17s pads them as one: a
        // three-letter name gives 6 characters and 11 blanks.
        std::string item = "\"" + handler->Name() + "\":";
        appendf(out, ",\n    %-17s {\"qlen\": %lu, \"cum\": %llu}", item.c_str(), length,
                static_cast<unsigned long long>(taken));
    }
    out += "\n }";
}

void appendActiveRequests(std::string& out)
{
    out += ",\n \"enumeratedActiveRequests\": {\n";
    const char* prefix = "";
    for (VrdHandler* handler : VrdHandler::s_AllHandlers) {
        out += prefix;
        out += "  \"";
        out += handler->Name();
        out += "\": [";
        // An unchanged length means no worker reported anything, and the array closes as [] on the
        // same line.
        size_t before = out.size();
        handler->EnumerateActiveRequests(out);
        if (out.size() != before) out += "\n  ";
        out += "]";
        prefix = ",\n";
    }
    out += "\n }";
}

}  // namespace

void VrdHandler::InboxFigures(unsigned long* length, uint64_t* taken)
{
    inbox.Figures(length, taken);
}

void VrdHandler::appendQueuedRequests(std::string& out)
{
    // Held for the whole walk, because the requests are read in place through the queue's
    // pointers.
    JxScopedLock guard(inbox.lock);
    const char* separator = "\n";
    for (VrdRequest* request : inbox.queue) {
        // ClearThreads queues null requests to wake workers, and they have nothing to list. The
        // separator changes only after a written entry, so a skipped one leaves no stray comma.
        if (request == nullptr) continue;
        out += separator;
        appendf(out, "   { \"t\": %.3lf, \"dest\": \"", request->handlingTime);
        zmAppendJsonEscaped(out, request->peerAddrText.c_str());
        appendf(out, "\", \"ilk\": %d, \"q\": \"", static_cast<int>(request->type));
        zmAppendJsonEscaped(out, request->DictFind("q", ""));
        out += "\" }";
        separator = ",\n";
    }
}

void VrdHandler::EnumerateQueues(std::string& out, unsigned long long connectCum,
                                 int connectQlen, bool queues, bool qthreads,
                                 bool enumeratedQueues, bool activeRequests)
{
    if (qthreads) appendThreadCounts(out);
    if (queues) appendQueueFigures(out, connectCum, connectQlen);
    if (enumeratedQueues) {
        out += ",\n \"enumeratedQueues\": {\n";
        const char* prefix = "";
        for (VrdHandler* handler : s_AllHandlers) {
            out += prefix;
            out += "  \"";
            out += handler->Name();
            out += "\": [";
            size_t before = out.size();
            handler->appendQueuedRequests(out);
            if (out.size() != before) out += "\n  ";
            out += "]";
            prefix = ",\n";
        }
        out += "\n }";
    }
    if (activeRequests) appendActiveRequests(out);
}

void VrdHandler::EnumerateActiveRequests(std::string& out)
{
    const char* separator = "";
    bool any = false;
    std::string text;
    for (const std::unique_ptr<HandlerThreadData>& thread : threadRecords) {
        double time = 0.0;
        thread->GetStatus(text, &time);
        // A worker with an empty status text is left out, so the list can be shorter than
        // threadRecords.
        if (text.empty()) continue;
        out += separator;
        out += "   { \"a\": \"";
        zmAppendJsonEscaped(out, text.c_str());
        appendf(out, "\", \"t\": %.3lf }", time);
        separator = ",\n";
        any = true;
    }
    if (any) out += "\n";
}
