// MonLister: the "monitor" handler, which answers every "/monitor" request: the dashboard's
// queries and the feeds other handlers send it.
//
// One instance, built by the engine object on the main thread after the users registry and
// the statistics sampler and before the shippers; it lives until the process ends. It has
// one worker thread and no database session, so its operations never overlap and its own
// state needs no lock; the registry it asks takes its own locks.
//
// So far it serves the login queries ("loginscheme", "gentoken", and "login"/"register",
// which it hands to the login reply on "generalReply"), "version" and "crewdetails"; every
// other query of its table answers 501 "monitor: not available yet".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/VrdHandler.h"
#include "foundation/ZmLog.h"
#include "users/MonMailbox.h"

class VrdEventMaster;
class VrdRequest;
class VrdStatistics;
class VrdUsers;

class MonLister : public VrdHandler {
public:
    // engine and statistics may be null (tests): no forwarding and no registry then.
    MonLister(const char* name, VrdEventMaster* engine, VrdStatistics* statistics);

    // The query dispatch on "q". Always consumes the request: hands it on, or has it
    // answered and freed.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override;

    // Query operations: each fills out with the reply body and returns the reply code.
    int handleGetLoginScheme(VrdRequest* request, std::string& out);
    int handleGenChallengeToken(VrdRequest* request, std::string& out);
    // Appends the validator setting a client must hash its password for, or nothing when
    // the request's session already proves a password (and cookies are in use).
    void resolveLoginScheme(VrdRequest* request, std::string& out);

    // Per-user data, listings and logout. area is "preferences", "filters" or null for
    // the caller's session data; replyLevel (may be null) receives the level of a 404.
    int putSessionData(VrdRequest* request, std::string& out, const char* area);
    int getSessionData(VrdRequest* request, std::string& out, const char* area,
                       ZmLogLevel* replyLevel);
    int delSessionData(VrdRequest* request, std::string& out, const char* area);
    int listFilters(VrdRequest* request, std::string& out);
    int listFilterRules(VrdRequest* request, std::string& out);
    int listUsers(VrdRequest* request, std::string& out);
    int redirectToTaskLogs(VrdRequest* request, std::string& out);
    // Destroys the session's mailbox (with its held request), ends the session and
    // expires both cookies.
    int logoutSession(VrdRequest* request, std::string& out);

private:
    // The fate of a request under the operations' return convention: 2 or 3 kept
    // elsewhere, 0 freed without a reply, anything else a prepared reply queued on
    // "generalReply" (an internal request is freed instead).
    void finishQuery(VrdRequest* request, int code, std::string& message, ZmLogLevel level);
    VrdUsers* users() const;

    // Mailbox key (login, ':', session id) -> mailbox; its size is the "nmbox" figure.
    // Destroying a mailbox destroys its held request without a reply.
    std::map<std::string, std::unique_ptr<MonMailbox>> mailboxes;
    VrdEventMaster* engine;
    [[maybe_unused]] VrdStatistics* statistics;  // the statistics texts, not served yet
};
