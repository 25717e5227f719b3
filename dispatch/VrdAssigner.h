// The assigner, handler "assigner" behind "/task": the blade side of the work protocol. A
// "nextcmd" pass walks the queue editor's ordered job set and hands at most one command to
// the asking blade; the outcome (a reply code with a reason, or a command snapshot) stays on
// the request, which goes to the "assignerReply" shipper: the assigner never writes to a
// blade's socket for work requests.
//
// One instance, built by the engine object on the main thread, never destroyed while the
// process runs; HandleRequest runs on its one worker, so passes, reports and the tracer
// list never overlap. A pass holds the queue editor's job-set lock (the outermost lock)
// from the blade-config check to the idle-blade record.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/VrdHandler.h"

class VrdCmd;
class VrdEventMaster;
class VrdQueueEditor;
class VrdRequest;
class VrdShipper;

class VrdAssigner : public VrdHandler {
public:
    // Starts the one worker. paused non-zero suspends dispatching with "start-up" (in the
    // engine's dispatch pause, when there is an engine). "ZM_MAX_ASSIGN_BACKLOG" replaces the
    // event-backlog limit of 500, clamped to 1..65535.
    VrdAssigner(const char* name, VrdShipper* replyShipper, VrdEventMaster* master,
                int autoRetryAttempts, int retryrcAttempts, std::vector<int>& stopCodes,
                int paused);
    ~VrdAssigner() override;

    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // While set every work request is refused; never cleared.
    void SetDrainFlag() { statusWord.fetch_or(kDraining); }
    bool IsDraining() const { return (statusWord.load() & kDraining) != 0; }
    unsigned GetBacklogLimit() const { return (statusWord.load() >> 1) & 0xffffu; }

    // The suspension reason without an engine (tests and engine-less programs); with an
    // engine the reason is the engine's dispatch pause text.
    void SetSuspensionReason(const std::string& reason) { suspensionReason = reason; }
    // The queue editor a pass works on; null: VrdQueueEditor::s_theQueueEditor.
    void SetQueueEditor(VrdQueueEditor* editor) { queueEditor = editor; }

    // The "nextcmd" pass: the request the reply shipper is to answer, or null when the
    // request has passed into a command's keeping.
    VrdRequest* handleTaskRequest(VrdRequest* request);
    // "exitcode": applies the reported exit to each named command. Null when the request
    // has gone on (to be acknowledged after the state SQL it caused); the request itself,
    // answered 400, when the caller is to delete it.
    VrdRequest* handleExitReport(VrdRequest* request);
    // "cstatus": marks new log output of a running command; replies; the caller deletes.
    void handleStatusReport(VrdRequest* request);
    // "requeue" (a dispatch that could not be sent): the command goes back to waiting. No
    // reply; the caller deletes.
    void handleRequeue(VrdRequest* request);
    // "drain_exit": replies; the caller deletes.
    void handleBeginDrainExit(VrdRequest* request);

    // Attaches the waiting trace that matches the work request; tracedJob becomes "J" and a
    // job id when that trace names a job, else empty.
    void chkTracerMatch(VrdRequest* request, std::string& tracedJob);

private:
    static constexpr uint32_t kDraining = 1u;

    std::string currentSuspensionReason();
    // Sends a dispatch or an exit acknowledgement only after the state SQL queued before it
    // has run: through the state recorder, which hands it to the reply shipper.
    void shipBehindStateSQL(VrdRequest* request);
    // Whether an exit report may change `cmd`: made inside the engine, by a wrangler or an
    // administrator, or sent from the address of one of the command's blades.
    static bool exitSenderAllowed(VrdRequest* request, const VrdCmd* cmd);
    VrdQueueEditor* editor();

    std::list<VrdRequest*> tracerList;  // assigner thread only
    VrdShipper* replyShipper;
    VrdEventMaster* master;
    int autoRetryAttempts;
    int retryrcAttempts;
    std::vector<int> stopCodes;
    // bit 0 draining; bits 1-16 the event-backlog limit
    std::atomic<uint32_t> statusWord;
    std::string suspensionReason;  // used only without an engine
    // A drain has nothing left assigned: the engine is told once the refusal that found it
    // has been handed to the reply shipper, so the shutdown's queue drain waits for it.
    bool drainedForExit = false;  // assigner thread only
    VrdQueueEditor* queueEditor = nullptr;
};
