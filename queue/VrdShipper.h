// The shippers: worker-queue handlers that do slow or blocking work off the threads that
// decide it (sending prepared replies, running state SQL in order, contacting blades,
// answering the dashboard's database queries, running site menu actions). Every instance
// runs the same request switch; what an instance does is decided only by which requests are
// queued to it.
//
// Six instances, built by the engine object's handler construction on the main thread:
// "generalReply", "assignerReply", "asyncAction", "stateRecorder" (one worker, so state SQL
// and job retirements run in queue order), "uiListReply" (worker i with dashboard session
// i) and "xmuReply". They live until engine shutdown; the queue editor deletes the two it
// is given. HandleRequest runs on the instance's workers, several at once when it has
// several; the request belongs to the shipper from the call on.
//
// Locks: pairingLock guards only the pairing map and is a leaf (nothing but the log lock is
// taken inside it). The switch itself holds no lock; the operations it calls take the
// inbox locks of the handlers they queue to, and database sessions serialise their own
// calls.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "engine/VrdHandler.h"
#include "foundation/JxMutex.h"

class VrdEventMaster;
class VrdRequest;
class ZmDatabase;

class VrdShipper : public VrdHandler {
public:
    // Builds the handler, starts `threads` workers without sessions when threads > 0 (0:
    // the caller starts them with their sessions). database is the instance's own session,
    // or null; only the state recorder uses it. master may be null (no forwarding then).
    VrdShipper(const char* name, VrdEventMaster* master, int threads, bool skipBacklogStats,
               ZmDatabase* database);
    // Frees the requests still waiting in the pairing map, then waits for the workers (stop
    // them first, see VrdHandler).
    ~VrdShipper() override;

    // The request switch.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // On the state recorder: the shipper that answers a dispatch or an exit report queued
    // behind its state SQL (kVrdReqAfterStateSQL: sent only once the SQL before it has run).
    // Set before requests flow.
    void SetDispatchReplyShipper(VrdHandler* shipper) { dispatchReplyShipper = shipper; }

    // State SQL texts run so far (the shutdown reports it). Any thread.
    unsigned long StatementsRun() const { return statementsRun.load(); }

private:
    // Runs the state SQL of a VrdReqStateRecord request on `database`; with a job id, a
    // success queues the job's reload to the queue editor. Does not delete the request.
    void handleJQStateRecorder(VrdRequest* request);
    // Answers the caller with its own IPv4 address. Does not delete the request.
    void handleReflectAddr(VrdRequest* request);

    // The query switch for socket, internal and unnamed request types.
    void handleQueryRequest(VrdRequest* request);
    // Clears the request (connection closed, snapshot and parameters kept) and hands it to
    // the blade registry, which updates the blade's record from it and frees it.
    void fwdToBladeCatalog(VrdRequest* request);

    // Site programs and dashboard files (VrdShipper_exec.cpp), on a worker of the calling
    // shipper, which the program's run blocks for at most "SiteProgramTimeLimit".
    // handleExecCGI writes the 200 head, runs commandLine in workingDir (a first word with a
    // "/" is taken from there, one without is searched along PATH) in a process group of its
    // own, with the connection as its output and the request body as its input, and kills
    // the group past the time limit; a program that cannot start gets the text/html page. handleWebServerFileRequest refuses paths
    // outside the dashboard directory (command logs beyond it excepted; the site's URL map
    // may leave it, never upwards) and "/cgi-bin/" paths that are not an executable file of
    // the dashboard's "cgi-bin", runs those that are, and sends any other file. Neither
    // deletes the request.
    void handleExecCGI(VrdRequest* request, const std::string& commandLine, const char* label,
                       const std::string& workingDir);
    void handleWebServerFileRequest(VrdRequest* request);

    // The start-up job scan: one load request per unfinished job to the queue editor, then
    // the closing request. The caller keeps the request.
    void handleLoadOldJobsFromDB(VrdRequest* request);
    // Hands every incoming job file left from an earlier run to the spool turnstile again.
    static void RecoverUnprocessedIncomingJobs(long startTime, VrdEventMaster* master);

    // Holds, refusals and blade-side actions; the ownership after each call is the one the
    // switch gives it (see HandleRequest).
    void handleHoldRequest(VrdRequest* request);                          // owns
    void handleDispatchRefusal(VrdRequest* request, int code);
    void handleNimbyProxy(VrdRequest* request);
    void handleWakeUDI(VrdRequest* request);
    void handleJobSweep(VrdRequest* request);
    void handleCmdValidateResolve(VrdRequest* request);                   // owns
    // The four above are built (VrdShipper_blades.cpp), on "asyncAction": a blade call
    // blocks only its worker, for the fetch's time-outs; the validation pairing holds
    // pairingLock only to file or take a half.
    // Queues an internal "/task" exit report (query text) at the back of the assigner: the
    // -222 of commands a sweep could not reach or no blade lists.
    void queueExitReport(const std::string& query);
    void handleLoginRequest(VrdRequest* request);
    void handleNoteAction(VrdRequest* request, const char* action);       // owns
    // The 35-byte acknowledgement of an applied exit report; none without a socket.
    void handleAckExitCode(VrdRequest* request);
    // 0 when the dispatch was sent; otherwise the request went back to the assigner.
    int handleNewDispatchReply(VrdRequest* request);

    // The dashboard's database replies (VrdShipper_dashboard.cpp), on "uiListReply" with the
    // worker's "dashboard" session (null: none). Each answers the client and deletes the
    // request; a job tree also flushes the task progress on the engine's "progress"
    // session, and blade details with a probe block the worker for the blade fetch's
    // time-outs. handleSendEngineLog runs on "generalReply" and leaves the request to the
    // switch.
    void handleListFromSQL(VrdRequest* request, char kind, ZmDatabase* session);
    void handleSendJobTree(VrdRequest* request, ZmDatabase* session);
    void handleSendTaskDetails(VrdRequest* request, ZmDatabase* session);
    void handleSendJobPackage(VrdRequest* request, ZmDatabase* session);
    void handleBladeDetails(VrdRequest* request, ZmDatabase* session);
    void handleSendEngineLog(VrdRequest* request);

    VrdEventMaster* master;
    JxMutex pairingLock{300};
    // Only reported through the statistics: every instance here is built with it false.
    bool skipBacklogStats;
    ZmDatabase* database;  // not owned; null for none
    // Requests waiting for their partner in the command validation pairing, by tick.
    std::map<int, VrdRequest*> pairingMap GUARDED_BY(pairingLock);
    std::atomic<unsigned long> statementsRun{0};
    VrdHandler* dispatchReplyShipper = nullptr;

    friend class VrdShipperTestPeer;
};
