// Monitor mailboxes: one per dashboard session, holding its long-poll request and the journal
// of entries that will answer it.
//
// The monitor owns every mailbox (in its map, by key) and destroys it on expiry, logout or its
// own destruction; a mailbox owns its held request and destroys it without an answer when it
// dies (the request closes its connection). Only the monitor's worker thread touches a
// mailbox, except during the parallel flush (MonFlushMailboxes): then Threading Building
// Blocks workers flush disjoint mailboxes while the monitor's worker waits, each writing only
// its own mailbox and reading the monitor's summary. No lock is taken here; answers leave
// through the reply sink, whose default hands them to the "generalReply" shipper's inbox
// (its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>

#include "users/VrdTCSummary.h"

class VrdRequest;

class MonMailbox {
public:
    // Takes an answered request and its document. The default turns the request into a
    // mailbox reply on "generalReply"; tests put a capture here. Called from the Threading
    // Building Blocks workers too during the parallel flush.
    using ReplySink = void (*)(std::unique_ptr<VrdRequest> request, const std::string& document);
    // Whole seconds now; the default reads the system clock.
    using Clock = int64_t (*)();

    // Least seconds between two replies of one mailbox for a flush without a reason; 0 for
    // none. Set by the monitor's constructor from "ZM_MIN_MBOX_FLUSH".
    static int64_t s_minimumHold;
    // Bytes a journal may reach: past it an idle mailbox expires at once and a holding one
    // is answered at once, so that a client that stopped polling cannot pile up memory for
    // the whole idle time. Default 4 MiB.
    static size_t s_journalBound;
    static ReplySink s_replySink;
    static Clock s_clock;

    // A new, idle mailbox of key ("login:session id"), created now by s_clock.
    explicit MonMailbox(std::string key);
    MonMailbox(std::string key, int64_t created);
    ~MonMailbox();
    MonMailbox(const MonMailbox&) = delete;
    MonMailbox& operator=(const MonMailbox&) = delete;

    static int64_t Now() { return s_clock(); }

    // Takes request as the new held request (answering a held one with "resubscribed") with
    // the subscription of its parameters "user" and "tcs", jobIds (null or empty, "0": all
    // jobs) and mode (0 jobs, 1 jobs and statistics, 2 statistics only). Returns the flush's
    // result, 3: the request is kept (held or answered).
    int HandleMboxRequest(std::unique_ptr<VrdRequest> request, const char* jobIds, int mode,
                          std::string* message);

    // Appends one entry of type with text (a JSON fragment), for 'c' the owner, and stamp;
    // answers the held request when forced, for an unforced 'j', or when the request has been
    // held over 60 seconds. True when the mailbox has expired and the caller must destroy it.
    bool AppendJournal(char type, const char* text, const char* owner, const char* stamp,
                       int64_t now, bool force);

    // Merges summary (may be null) into this mailbox's copy and, when due, answers the held
    // request with trigger reason (null: "updates", subject to the minimum hold). 0 when no
    // request is held, else 3.
    int FlushPendingSubscription(const char* reason, int64_t now, const VrdTCSummary* summary);

    // Whether a feed line of type about the job of key (",id,") and owner (may be null)
    // concerns this mailbox; progress marks a task progress line.
    bool MatchesSubscriber(char type, const char* owner, const char* key, bool progress) const;

    // Holds no request and the last reply lies more than 180 seconds back.
    bool IsExpired(int64_t now) const;

    const std::string& Key() const { return key_; }
    // The key up to its colon.
    std::string Login() const;
    const std::string& UserPattern() const { return userPattern_; }
    const std::string& JobList() const { return jobList_; }
    const std::string& Journal() const { return journal_; }
    const std::string& Peer() const { return peer_; }
    const VrdTCSummary& SummaryCopy() const { return summaryCopy_; }
    bool IsHolding() const { return heldRequest_ != nullptr; }
    int64_t LastReplyTime() const { return lastReplyTime_; }
    int64_t HoldStart() const { return holdStart_; }
    int Mode() const { return modeBits_ & kModeMask; }
    bool WantsSummaries() const { return (modeBits_ & kWantsSummaries) != 0; }

private:
    static constexpr int kModeMask = 0x3;
    static constexpr int kWantsSummaries = 0x4;

    bool watchesAllJobs() const;
    void answer(const char* reason, int64_t now, bool pending, bool summaryReady);

    std::string key_;
    std::string userPattern_;  // glob against a job's owner; empty: no owner filter
    std::string jobList_;      // ",12,15," or empty; empty or holding ",0,": all jobs
    std::string journal_;      // the reply document so far; empty when nothing is pending
    std::string peer_;
    VrdTCSummary summaryCopy_;
    std::unique_ptr<VrdRequest> heldRequest_;
    int64_t lastReplyTime_ = 0;
    int64_t holdStart_ = 0;
    int modeBits_ = 0;
};

// The body of the parallel flush: flushes, without a reason, each mailbox of a range of
// indexes into mailboxes against the monitor's summary.
class Encapsulator {
public:
    Encapsulator(int64_t now, const VrdTCSummary& summary, std::vector<MonMailbox*>& mailboxes)
        : now_(now), summary_(summary), mailboxes_(mailboxes)
    {
    }
    void operator()(const tbb::blocked_range<unsigned long>& range) const;

private:
    int64_t now_;
    const VrdTCSummary& summary_;
    std::vector<MonMailbox*>& mailboxes_;
};

// Flushes every mailbox of the list (the monitor's, in key order) on the Threading Building
// Blocks workers and returns when all are done. The caller ends the summary round afterwards.
void MonFlushMailboxes(std::vector<MonMailbox*>& mailboxes, int64_t now,
                       const VrdTCSummary& summary);
