// HandlerThreadData: a worker's status under its own lock.
#include "engine/HandlerThreadData.h"

HandlerThreadData::HandlerThreadData(VrdHandler* handler, ZmDatabase* session, int index)
    : handler(handler), session(session), index(index)
{
}

HandlerThreadData::~HandlerThreadData() = default;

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
