// HandlerThreadData: a worker's status under its own lock.
#include "engine/HandlerThreadData.h"

#include <pthread.h>

#include "foundation/JxThread.h"

HandlerThreadData::HandlerThreadData(VrdHandler* handler, ZmDatabase* session, int index)
    : handler(handler), session(session), index(index)
{
}

// The handler frees the record only after its worker has left the loop; the thread is
// reaped here at the latest, so that neither its record nor its stack outlives the handler.
HandlerThreadData::~HandlerThreadData()
{
    ReapThread();
}

void HandlerThreadData::ReapThread()
{
    if (thread == nullptr) return;
    JxThreadForget(thread);
    if (!pthread_equal(thread->thread, pthread_self())) pthread_join(thread->thread, nullptr);
    delete thread;
    thread = nullptr;
}

void HandlerThreadData::SetStatus(const char* text, double time)
{
    JxScopedLock guard(statusLock);
    statusText = text != nullptr ? text : "";
    statusTime = time;
}

void HandlerThreadData::GetStatus(std::string& out, double* time)
{
    JxScopedLock guard(statusLock);
    out = statusText;
    if (time != nullptr) *time = statusTime;
}

std::string& HandlerThreadData::StartStatusUpdate(double time)
{
    statusLock.Lock();
    statusTime = time;
    return statusText;
}

void HandlerThreadData::EndStatusUpdate()
{
    statusLock.Unlock();
}
