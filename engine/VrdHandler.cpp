// VrdHandler: construction, worker threads, queueing, payload batching and the worker loop.
#include "engine/VrdHandler.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "engine/VrdRequest.h"
#include "foundation/JxThread.h"
#include "foundation/ZmHttp.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"

// Never destroyed: workers may still list the handlers while the process exits.
std::list<VrdHandler*>& VrdHandler::s_AllHandlers = *new std::list<VrdHandler*>();
std::atomic<bool> VrdHandler::s_AppRunning{true};
std::atomic<double> VrdHandler::s_dtLogLongLag{0.0};
std::atomic<double> VrdHandler::s_dtLogLongRun{5.0};

namespace {

constexpr unsigned kStackMiBWithSession = 16;
constexpr unsigned kStackMiBPlain = 8;
constexpr const char* kNoUrlStatus = "{none}";

void* handlerThreadEntry(void* argument)
{
    auto* thread = static_cast<HandlerThreadData*>(argument);
    VrdHandler* handler = thread->handler;
    handler->HandlerThreadLoop(thread, handler->Name().c_str(), thread->index);
    return nullptr;
}

}  // namespace

VrdHandler::VrdHandler(const char* name, int threads) : name(name != nullptr ? name : "")
{
    s_AllHandlers.push_back(this);
    if (threads > 0) StartThreads(threads, nullptr);
}

VrdHandler::~VrdHandler()
{
    // Freeing the records under a live worker would pull its status from under it.
    while (liveThreads.load() > 0) {
        zmLog(kZmLogTrace, "thread shutdown wait ~%s\n", name.c_str());
        usleep(10000);
    }
    s_AllHandlers.remove(this);
}

int VrdHandler::StartThreads(int n, std::vector<ZmDatabase*>* sessions)
{
    int before = liveThreads.load();
    for (int i = 0; i < n; ++i) {
        if (sessions != nullptr && static_cast<size_t>(i) >= sessions->size()) return -ERANGE;
        ZmDatabase* session = sessions != nullptr ? (*sessions)[i] : nullptr;
        auto data = std::make_unique<HandlerThreadData>(this, session, i);
        data->thread = new JxThread;
        zmLog(kZmLogTrace, "thread spawn: %s #%d", name.c_str(), i);
        // Counted before the start, so a worker that ends at once never drives the count
        // below the number of live workers.
        before = liveThreads.fetch_add(1);
        int rc = JxThreadStart(data->thread, handlerThreadEntry, data.get(),
                               sessions != nullptr ? kStackMiBWithSession : kStackMiBPlain);
        if (rc != 0) {
            liveThreads.fetch_sub(1);
            delete data->thread;
            data->thread = nullptr;  // never started: nothing to reap
            return -rc;
        }
        threadRecords.push_back(std::move(data));
    }
    return before;
}

void VrdHandler::ReapThreads()
{
    for (const std::unique_ptr<HandlerThreadData>& thread : threadRecords) thread->ReapThread();
}

unsigned long VrdHandler::QueueRequest(VrdRequest* request, bool back)
{
    if (request != nullptr && request->IsTraced()) {
        char text[256];
        snprintf(text, sizeof text, "on queue: %s, t%lf %s", name.c_str(),
                 request->handlingTime, back ? "" : " (on front)");
        request->TracerLog(text);
    }
    return inbox.Put(request, back);
}

void VrdHandler::ExtendOrCreatePayload(int type, const char* text, const char* separator)
{
    if (text == nullptr) text = "";
    if (extendOrQueuePayload(type, text, separator)) inbox.WakeAfterPut();
}

bool VrdHandler::extendOrQueuePayload(int type, const char* text, const char* separator)
{
    JxScopedLock guard(inbox.lock);
    // Client requests queued behind the batch wait only for the text queued before them
    // (the state recorder's dispatch replies): joining the batch ahead of them runs the text
    // sooner and keeps them waiting for all they waited for, so they do not end the batch.
    VrdRequest* last = nullptr;
    for (auto it = inbox.queue.rbegin(); it != inbox.queue.rend(); ++it) {
        last = *it;
        if (last == nullptr || last->type == type || last->sock < 0) break;
    }
    // A request carrying a job id (a job retire queued behind the SQL) must stay as it is.
    // A full one too: the recorder runs a payload as one transaction, and one that changes
    // the same rows thousands of times gets slower with every change (the database cannot
    // prune row versions of a transaction still open), so a backlog would feed itself.
    if (last != nullptr && last->type == type && !(last->flags & kVrdReqNumberIsJobId) &&
        last->payload.size() < kMaxMergedPayloadBytes) {
        if (separator != nullptr && !last->payload.empty()) last->payload += separator;
        last->payload += text;
        return false;
    }
    auto* request = new VrdRequest(static_cast<VrdRequest::VrdRequestType>(type), nullptr,
                                   nullptr, 0.0);
    request->payload = text;
    inbox.queue.push_back(request);
    return inbox.NeedsWake();
}

void VrdHandler::UpdateStatus(VrdRequest* request, HandlerThreadData* thread, const char* text)
{
    HandlerThreadData::StatusUpdate update(thread, std::trunc(request->handlingTime));
    update.Text() = text != nullptr ? text : kNoUrlStatus;
}

void VrdHandler::ClearStatus(HandlerThreadData* thread)
{
    thread->SetStatus("", 0.0);
}

void VrdHandler::HandlerThreadLoop(HandlerThreadData* thread, const char* name, int index)
{
    zmLog(kZmLogTrace, "thread event loop start: %s/%d tid=%llu", name, index,
          static_cast<unsigned long long>(ZmGetThreadID()));
    if (s_AppRunning.load()) {
        uint64_t left = 0;
        do {
            VrdRequest* request = inbox.Take(&left);
            if (request == nullptr) {
                if (!s_AppRunning.load()) break;
                continue;
            }
            double now = ZmGetTimeValAsDoubleSecs(nullptr);
            double wait = now - std::trunc(request->handlingTime);
            request->inboxBacklog = static_cast<int64_t>(left);
            request->handlingTime = now;

            if (request->IsTraced()) {
                char when[64];
                snprintf(when, sizeof when, "t%lf", now);
                request->TracerLog("off queue:", name, now > 0 ? when : nullptr);
            }

            // The raw "_URL_" carries credentials ("c", "zsid"); status and log show it masked.
            std::string url = request->GetMaskedURL();
            const char* statusText = url.empty() ? kNoUrlStatus : url.c_str();
            int type = request->type;
            unsigned long long serial = request->serialNumber;

            // A threshold only decides whether a line is written: no ordering needed.
            const double longLag = s_dtLogLongLag.load(std::memory_order_relaxed);
            if (longLag > 0 && wait > longLag)
                zmLog(kZmLogInfo, "LONG_LAG r%d#%llu %.4lfs %s %s\n", type, serial, wait, name,
                      statusText);

            UpdateStatus(request, thread, url.empty() ? nullptr : url.c_str());
            HandleRequest(request, thread);
            ClearStatus(thread);

            double elapsed = ZmGetTimeValAsDoubleSecs(nullptr) - now;
            const double longRun = s_dtLogLongRun.load(std::memory_order_relaxed);
            if (longRun > 0 && elapsed > longRun)
                zmLog(kZmLogInfo, "LONG_RUN r%d#%llu %.4lfs %s %s\n", type, serial, elapsed,
                      name, statusText);
        } while (s_AppRunning.load() || left > 0);
    }
    liveThreads.fetch_sub(1);
}

void VrdReplyNoHandler(VrdRequest* request, const std::string& name)
{
    if (request == nullptr) return;
    if (request->sock >= 0) {
        std::string body = "{\"rc\": 503, \"msg\": \"";
        const std::string message = name + ": no such handler running";
        zmAppendSimpleEscapedString(body, message.data(), message.size(), '"', false);
        body += "\"}";
        request->Reply(body.data(), body.size(), ZmHttpCode(503));
    } else {
        zmLog(kZmLogTrace, "%s: internal request type=%d dropped, no such handler running",
              name.c_str(), int(request->type));
    }
    delete request;
}
