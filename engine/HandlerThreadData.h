// The record of one handler worker thread: its handler, its own database session (if any),
// its index and what it is doing right now.
//
// Made by VrdHandler::StartThreads and owned by the handler, which frees it in its destructor
// after the worker has ended (the session and the JxThread record are not freed with it).
// The worker reads handler, session and index without a lock; they never change. The status
// text and time are written by the worker and read by any thread (the status listings) under
// the record's own status lock (spin count 0). That lock is taken on its own, never while an
// inbox lock is held by the same code path, and only the log lock may be taken inside it.
#pragma once

#include <string>

#include "foundation/JxMutex.h"

class VrdHandler;
class ZmDatabase;
struct JxThread;

struct HandlerThreadData : private JxUncopyable {
    HandlerThreadData(VrdHandler* handler, ZmDatabase* session, int index);
    ~HandlerThreadData() override;

    // Sets both status fields under the status lock.
    void SetStatus(const char* text, double time) EXCLUDES(statusLock);
    // Copies the status text (and, when time is given, the status time) under the lock.
    void GetStatus(std::string& out, double* time = nullptr) EXCLUDES(statusLock);
    // Takes the status lock, sets the time and returns the text for the caller to fill in
    // place; EndStatusUpdate releases the lock. Nothing else may be locked in between.
    // Callers use StatusUpdate, which pairs the two.
    std::string& StartStatusUpdate(double time) ACQUIRE(statusLock);
    void EndStatusUpdate() RELEASE(statusLock);

    // An in-place edit of the status text: the lock is held for the guard's life.
    class SCOPED_CAPABILITY StatusUpdate {
    public:
        StatusUpdate(HandlerThreadData* thread, double time) ACQUIRE(thread->statusLock)
            : thread_(thread), text_(thread->StartStatusUpdate(time)) {}
        ~StatusUpdate() RELEASE() { thread_->EndStatusUpdate(); }
        StatusUpdate(const StatusUpdate&) = delete;
        StatusUpdate& operator=(const StatusUpdate&) = delete;

        std::string& Text() { return text_; }

    private:
        HandlerThreadData* thread_;
        std::string& text_;
    };
    // Joins the worker's thread and frees its JxThread record; only once the worker has left
    // its loop. The destructor does it when it was not done before.
    void ReapThread();

    VrdHandler* handler;
    ZmDatabase* session;  // not owned; null when the handler's workers have none
    int index;            // 0 for the handler's first thread, counting up
    JxThread* thread = nullptr;

private:
    JxMutex statusLock{0};
    // The request in hand, "{none}", or empty when idle.
    std::string statusText GUARDED_BY(statusLock);
    // The whole second the request in hand was taken out; 0 idle.
    double statusTime GUARDED_BY(statusLock) = 0.0;
};
