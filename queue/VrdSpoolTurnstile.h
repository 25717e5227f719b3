// The handler "spoolDB": stages the incoming job files that the spooler (or the start-up
// recovery) hands it into the database through ZembrelSpoolFile, answers a client that
// waits, and turns the staging answer into a load request for the queue editor. An expand
// result whose job is gone is dropped and reported to the assigner as an exit (20013) of its
// expand command; one that its job did not ask of the posting blade is refused. The same
// handler retires jobs in the database (VrdReqJobRetire, behind the state SQL).
//
// One instance, built by the engine object on the main thread before the spooler; it lives
// until shutdown. SpoolHandlerCount workers, worker i on "spooler" session i; any worker may
// take any request, so stagings overlap. It keeps no state between requests. The queue
// editor's job-set lock is taken only around the look-up of an expand result's job
// (nothing else is taken inside it here); retirements use the "archiver" session, whose own
// lock serialises them with its other users.
#pragma once

#include <string>
#include <vector>

#include "engine/VrdHandler.h"

class VrdEventMaster;
class VrdQueueEditor;
class VrdRequest;
class ZmDatabase;

class VrdSpoolTurnstile : public VrdHandler {
public:
    // Starts threadCount workers, worker i with element i of sessions.
    VrdSpoolTurnstile(const char* name, int threadCount, std::vector<ZmDatabase*>* sessions,
                      VrdEventMaster* master);

    // Replies and deletes the request, or hands it to the queue editor or the assigner.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // What the job look-up of an expand result decided.
    enum ExpandVerdict {
        kExpandStage,    // its command runs on the posting blade (or the engine posted it)
        kExpandGone,     // no such live job, or it is being deleted
        kExpandRefused,  // not an active command of the job, or posted from elsewhere
    };
    // Decides for the expand context of request under editor's job-set lock (taken here).
    // An expand result may graft commands that run as the job's owner, so only the blade
    // the command was dispatched to, an administrator or the engine itself may post one.
    static ExpandVerdict CheckExpandResult(VrdQueueEditor* editor, const std::string& context,
                                           VrdRequest* request);

    // The assigner's exit report for the expand command of a context: "q=exitcode&rc=20013"
    // then "&jid=", "&cid=", "&rev=" with the context's first, third and fourth part, each
    // only when that part is not empty.
    static std::string ExpandExitReport(const std::string& context);

    // Removes a failed or dropped incoming job file, or with keepForDebugging at log level
    // DEBUG or above renames it to "failed." plus its name. Acts only on a file directly in
    // incomingDir: 0 when done, -1 otherwise (logged).
    static int RemoveHopelessIncomingFile(const std::string& incomingFile,
                                          const std::string& incomingDir, bool keepForDebugging);

    // True when path names an entry directly in dir (not "." or "..").
    static bool LiesDirectlyIn(const std::string& path, const std::string& dir);

private:
    void retireJob(VrdRequest* request);
    // Answers a waiting client with {"rc": R, "jid": N, "msg": "..."} under status.
    static void replyFailure(VrdRequest* request, int rc, const std::string& jid,
                             const std::string& text, int status);

    VrdEventMaster* master;  // not owned
};
