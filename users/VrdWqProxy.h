// VrdWqProxy: the "wqReply" handler, the query client's door to the database. It answers
// "/db?q=CALL" for a logged-in caller by running CALL, one of the schema's two query
// functions, on a "wqreader" session and sending back the function's JSON text as "rows".
// The call text is user input: only a call of ZembrelSelect or ZembrelJobDump whose
// arguments are plain literals is taken, and each string argument is quoted anew by the
// session before it is sent.
//
// One instance, built by the engine object on the main thread before the other handlers;
// it lives until the process ends. It takes over the "wqreader" sessions it is given (the
// engine's list keeps pointing at them for the workers, one session each, started by the
// engine) and frees them once its workers have ended. The progress session is the engine's.
// HandleRequest runs on the workers, several at once; each uses only its own session, and
// the shared progress session serialises its own calls under its own lock. No lock of its
// own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/VrdHandler.h"

class VrdEventMaster;
class VrdRequest;
class ZmDatabase;

// One argument of an accepted call.
struct VrdWqArgument {
    bool quoted = false;  // a string literal; text is its value, quotes undone
    std::string text;     // otherwise the literal as given
};

// An accepted call: the function name as given and the arguments in order.
struct VrdWqCall {
    std::string function;
    std::vector<VrdWqArgument> arguments;
};

class VrdWqProxy : public VrdHandler {
public:
    // Built without workers; the engine starts one per reader session. engine is unused.
    VrdWqProxy(const char* name, std::vector<ZmDatabase*>* readers, ZmDatabase* progress,
               VrdEventMaster* engine);
    // Waits for the workers to end, then closes and frees the reader sessions.
    ~VrdWqProxy() override;

    // Answers the request on its connection and frees it.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // True when q is an accepted call ("ZembrelSelect(" or "ZembrelJobDump(", the name in
    // any case, a list of literals, ")" last), which then fills *call.
    static bool ParseCall(std::string_view q, VrdWqCall* call);
    // "SELECT NAME(ARG, ARG...)" with each string argument quoted by session.
    static std::string BuildStatement(const VrdWqCall& call, ZmDatabase* session);

    // The bodies of the refusals (status 400).
    static const char kNoLoginReply[];
    static const char kNoQueryReply[];
    static const char kBadCallReply[];
    // The failure text when a worker has no session.
    static const char kNoSessionText[];

private:
    std::vector<std::unique_ptr<ZmDatabase>> readers;
    ZmDatabase* progress;  // the engine's; may be null
};
