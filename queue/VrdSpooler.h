// The job intake handler "spoolRecv": clients post job scripts to "/spool" and "/jspool",
// blades post the output of expand commands there. For each request it takes a new job id
// from the database (not for an expand result), writes the incoming job file, whose first
// line is the staging command line, answers the client at once or leaves the answer to the
// turnstile, and queues the request to the spool turnstile, which stages the file.
//
// Incoming job files are written under "incoming/." plus their final name and renamed into
// place, so a reader never meets half a file and a repeated post cannot truncate a file
// that is being staged.
//
// One instance, built by the engine object on the main thread after the turnstile; it lives
// until shutdown. One worker, so requests are handled one at a time in arrival order. It
// keeps no state between requests and takes no lock of its own: the job id comes from the
// shared "bootstrap" session (its own lock), option values through the engine's getters.
#pragma once

#include <string>

#include "engine/VrdHandler.h"

class VrdEventMaster;
class VrdRequest;
class VrdSpoolTurnstile;

class VrdSpooler : public VrdHandler {
public:
    // The turnstile is not owned; both live until shutdown.
    VrdSpooler(const char* name, int threads, VrdSpoolTurnstile* turnstile,
               VrdEventMaster* engine);

    // Replies and deletes the request, or hands it to the turnstile.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // Queues at the back of the turnstile's inbox; returns the inbox length. Any thread.
    unsigned long FwdRequestToSpoolTurnstile(VrdRequest* request);

    // Append the job options of a text job (the JSON form appends nothing: a JSON job
    // carries its options in its text).
    static void prepJobArgsTCL(VrdRequest* request, const char* peerName, const char* origin,
                               std::string& commandLine);
    static void prepJobArgsJSON(VrdRequest* request, const char* peerName, const char* origin,
                                std::string& commandLine);

    // Checks the expand parameters; writes the expand label into label (kLabelBytes),
    // logs the expand, appends "x." and the context to path, sets query to "expandctx=...
    // &xdest=..." and appends " --expandctx=" and " --xdest=" to the command line. Returns
    // the "jid" parameter ("no_xjob" when absent), or null when a part of the context or
    // the destination breaks its rules (nothing appended then).
    static const char* queueIncomingExpand(VrdRequest* request, char* label,
                                           VrdEventMaster* master, std::string& path,
                                           std::string& query, std::string& commandLine);
    static constexpr size_t kLabelBytes = 128;

    // Appends value in the command line's quoted form: between double quotes, with the
    // single quote, backslash, \b \t \n \f \r and the double quote backslash-escaped.
    static void AppendQuoted(std::string& out, const std::string& value);

    // The incoming directory of a data directory (no trailing "/"), and the engine's.
    static std::string IncomingDir(const std::string& dataDir);
    static std::string IncomingDir(VrdEventMaster* engine);

private:
    VrdSpoolTurnstile* turnstile;
    VrdEventMaster* engine;
};
