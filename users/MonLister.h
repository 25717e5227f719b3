// MonLister: the "monitor" handler, which answers every "/monitor" request: the dashboard's
// queries and the feeds other handlers send it.
//
// One instance, built by the engine object on the main thread after the users registry and
// the statistics sampler and before the shippers; it lives until the process ends. It has
// one worker thread and no database session, so its operations never overlap and its own
// state needs no lock; the registry it asks takes its own locks.
//
// It keeps one mailbox per dashboard session (login ':' session id) for long polls, files the
// feeds into them, keeps the statistics texts, stores the per-user files and hands list,
// detail, log and login queries to the shippers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/VrdHandler.h"
#include "foundation/ZmLog.h"
#include "users/MonMailbox.h"

class VrdBladeMapSnapshot;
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
    VrdStatistics* statistics;

    // ---- the long polls and the feeds (MonLister_feeds.cpp) ----
public:
    // Records one task's progress letter; tests put a capture here.
    using ProgressSink = void (*)(const char* jobId, int taskId, char letter);
    static ProgressSink s_progressSink;

    int subscribeToMailbox(VrdRequest* request, std::string& message);
    // Files the request's activity lines, then flushes every mailbox. Returns 0.
    int handleJobActivity(VrdRequest* request, const std::string& peer);
    // Files one feed line of type 'c', 'j' or 'e' into the summary and the matching
    // mailboxes; length 0: the whole text; stamp null: the request's time, and forced.
    void updateMailboxes(char type, const char* text, size_t length, const std::string& peer,
                         const char* owner, VrdRequest* request, const char* stamp);
    int handleMailboxListing(VrdRequest* request, std::string& message);
    int handleBladeNoteWake(VrdRequest* request, std::string& message);
    int handleBulkJobUpdates(VrdRequest* request, std::string& message);
    int handleAdminNotice(VrdRequest* request, std::string& message);

    // Shutdown, once the workers have stopped: destroys every mailbox, closing its held
    // request without a reply. Returns how many there were.
    size_t CloseMailboxes();

    const std::map<std::string, std::unique_ptr<MonMailbox>>& Mailboxes() const
    {
        return mailboxes;
    }
    const VrdTCSummary& Summary() const { return summary; }

    // Engine statistics (MonLister_stats.cpp).
    int handlePerfStatsUpdate(VrdRequest* request, std::string& message);
    int handleLastStatsSample(VrdRequest* request, std::string& message);
    int handleGetStatsLog(VrdRequest* request, std::string& message);
    // Folds one sample of the monitor's own series ("mqn", "nmbox") into both texts, which
    // take series and last; returns the series text.
    const std::string& updateMonitorStats(const std::string& series, const std::string& last,
                                          int64_t queueLength);

private:
    // Appends text with the request's time as stamp to every mailbox, forced; destroys the
    // mailboxes that report expiry when dropExpired.
    void appendToAll(char type, VrdRequest* request, bool dropExpired);
    void flushProgress(int64_t now);

    VrdTCSummary summary;  // engine-wide, from the job activity lines

    static constexpr int kOwnSeries = 2;  // "mqn" and "nmbox"
    std::string statsSeries;              // every series, as one JSON object
    std::string statsLast;                // the newest value of each
    int ringSamples = 1;
    std::vector<double> ring;  // kOwnSeries * ringSamples, series after series
    int ringNext = 0;

    // ---- status bulletins (MonLister_bulletin.cpp) ----
public:
    // Files one status report ("tstate") as a 'c' line, forced. Taken only from 127.0.0.1,
    // from a blade of the registry's current snapshot, or over HTTP from a wrangler or an
    // administrator, and only for a loaded job and one of its task slots; the text that
    // reaches the mailboxes is rebuilt from the scanned fields. Returns 0.
    int handleUdpStatusBulletin(VrdRequest* request, const std::string& peer);

    // Scans a status text and writes it again from its fields: the job id as a number, the
    // integers, the letter quoted, the blade as a JSON string, the two time figures when
    // given. False when it does not scan (the job id must be all digits). jid and tid may
    // be null.
    static bool RebuildStatusText(const char* text, std::string* out, uint64_t* jid,
                                  long long* tid);

    struct BulletinDrops {
        uint64_t unknownSender = 0;
        uint64_t notLoaded = 0;
    };
    BulletinDrops BulletinDropCounts() const { return bulletinDrops; }

    ~MonLister() override;

private:
    bool bulletinSenderAccepted(VrdRequest* request);
    // After a burst of requests (a datagram flood), hands their freed memory back to the
    // system once the inbox has drained.
    void releaseBurstMemory();
    // Counts one dropped bulletin; logs the drops not yet reported at most once a minute.
    void countBulletinDrop(bool unknownSender, double now);

    BulletinDrops bulletinDrops;
    BulletinDrops bulletinDropsReported;
    unsigned long burstPeak = 0;  // the longest inbox seen since the last release
    double lastDropReport = -1e9;
    // The blade snapshot the address set was taken from (one reference held), and the set.
    VrdBladeMapSnapshot* bladeSnapshot = nullptr;
    std::vector<uint32_t> bladeAddresses;  // network order, sorted
};
