// The base of every request handler: a named inbox served by the handler's own worker
// threads, the process-wide list of handlers, their status listings and the two shutdown
// helpers.
//
// One instance per named handler, built on the main thread during start-up; it lives until
// the process ends (the engine object, itself a handler, is destroyed by main after
// ClearThreads). Construction appends the handler to s_AllHandlers and destruction removes
// it; the list changes only on the main thread while no request flows, so readers take no
// lock.
//
// Any thread may queue (QueueRequest, ExtendOrCreatePayload); each queueing wakes one worker.
// Workers run HandlerThreadLoop and call HandleRequest on their own thread, several at once
// when the handler has several threads. Locks: the inbox lock guards the queue (see
// ZmInbox); each worker's status lock guards its status (see HandlerThreadData). Neither is
// held while the other is taken; HandleRequest runs with neither held.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/HandlerThreadData.h"
#include "engine/ZmInbox.h"

class VrdRequest;
class ZmDatabase;

class VrdHandler {
public:
    // Builds the inbox, joins s_AllHandlers and, when threads > 0, starts that many workers
    // without sessions. Handlers needing sessions or their own set-up first pass 0 and call
    // StartThreads later.
    VrdHandler(const char* name, int threads);
    // Waits until no worker is alive (stop them first with ClearThreads), then leaves
    // s_AllHandlers; the thread records go with the handler.
    virtual ~VrdHandler();
    VrdHandler(const VrdHandler&) = delete;
    VrdHandler& operator=(const VrdHandler&) = delete;

    // Sets the worker's status time to the whole second of the request's handling time and
    // its text to `text` ("{none}" when null). The worker calls it just after a take-out.
    virtual void UpdateStatus(VrdRequest* request, HandlerThreadData* thread, const char* text);
    // Does the handler's work. From the call on the request belongs to the handler, which
    // hands it on, replies to it or deletes it.
    virtual void HandleRequest(VrdRequest* request, HandlerThreadData* thread) = 0;

    // Starts n workers, worker i with element i of sessions (none when sessions is null), with
    // a 16 MiB stack when sessions is given, else 8 MiB. Main thread, start-up only. Returns
    // the live thread count before the last increment; -ERANGE when sessions holds fewer than
    // n elements (no worker of that index or later starts), or minus the error number when a
    // thread could not be created.
    int StartThreads(int n, std::vector<ZmDatabase*>* sessions);
    // Queues at the back (back true) or the front, and wakes one worker; a null request is a
    // bare wake-up. Returns the inbox length after the insertion.
    unsigned long QueueRequest(VrdRequest* request, bool back);
    // Batching of text work: when the request last in the inbox, client requests (with a
    // connection) queued behind it passed over, has `type`, carries no job id and holds less
    // than kMaxMergedPayloadBytes, appends separator (when not null and that payload is not
    // empty) and text to its payload; otherwise queues a new internal request of `type`
    // whose payload is text.
    void ExtendOrCreatePayload(int type, const char* text, const char* separator);
    static constexpr size_t kMaxMergedPayloadBytes = 32 * 1024;
    // Lets the workers watch an empty inbox for up to `micros` before they sleep (see
    // ZmInbox::SetSpinBeforeWait).
    void SetInboxSpin(unsigned micros) { inbox.SetSpinBeforeWait(micros); }
    // The state recorder's: a few changes' time, so that a burst of changes keeps its
    // worker awake.
    static constexpr unsigned kStateRecorderSpinMicros = 50;
    // Marks the worker idle.
    void ClearStatus(HandlerThreadData* thread);

    // The worker loop, run on each worker thread until a null wake-up after shutdown began.
    void HandlerThreadLoop(HandlerThreadData* thread, const char* name, int index);

    // Appends the members "qthreads", "queues", "enumeratedQueues" and
    // "enumeratedActiveRequests" (each only when asked, each starting with ",\n") for every
    // handler, to be placed inside a JSON object the caller has opened. connectCum and
    // connectQlen are the connections accepted so far and those still being read.
    static void EnumerateQueues(std::string& out, unsigned long long connectCum,
                                int connectQlen, bool queues, bool qthreads,
                                bool enumeratedQueues, bool activeRequests);
    // Appends one entry per busy worker of this handler.
    void EnumerateActiveRequests(std::string& out);

    // Main thread, after the main loop: waits (at most 99 rounds of 100 ms) until every
    // inbox is empty, then flushes standard output.
    static void DrainQueues();
    // Main thread: clears s_AppRunning and wakes every live worker with null requests at the
    // front of its inbox (at most 9 rounds of 10 ms) so that each one ends.
    static void ClearThreads();
    // Main thread, once LiveThreadCount() is 0: joins the ended workers' threads, which
    // otherwise nothing joins in a handler that lives until the process ends.
    void ReapThreads();

    const std::string& Name() const { return name; }
    int LiveThreadCount() const { return liveThreads.load(); }
    unsigned long InboxLength() { return inbox.Length(); }
    // The inbox length and its count of entries taken out, read together under its lock.
    void InboxFigures(unsigned long* length, uint64_t* taken);
    int ThreadRecordCount() const { return static_cast<int>(threadRecords.size()); }

    // Every handler ever constructed, in construction order.
    static std::list<VrdHandler*>& s_AllHandlers;
    // Cleared once, by ClearThreads, to end all workers.
    static std::atomic<bool> s_AppRunning;
    // A request that waited longer than this (seconds) is logged; 0 or less: off. Set by
    // the engine at start-up and after each reload while every worker reads it.
    static std::atomic<double> s_dtLogLongLag;
    // A request whose handling took longer than this (seconds) is logged; 0 or less: off.
    static std::atomic<double> s_dtLogLongRun;

protected:
    // Appends one listing entry per queued request (null wake-ups skipped), under the
    // inbox lock.
    void appendQueuedRequests(std::string& out);
    // ExtendOrCreatePayload's work under the inbox lock; true when a worker must be woken
    // (once the lock is let go).
    bool extendOrQueuePayload(int type, const char* text, const char* separator) EXCLUDES(inbox.lock);

    ZmInbox inbox;
    std::string name;
    std::vector<std::unique_ptr<HandlerThreadData>> threadRecords;  // in start order
    std::atomic<int> liveThreads{0};                 // started and not yet ended
};

// Answers a client request whose destination handler `name` does not exist 503 with the JSON
// body {"rc": 503, "msg": "<name>: no such handler running"} (an internal one only gets a
// TRACE line), then deletes it. Only engines built in part (tests) have such requests.
void VrdReplyNoHandler(VrdRequest* request, const std::string& name);
