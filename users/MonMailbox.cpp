// MonMailbox: subscriptions, the journal, answering the held request, and the parallel flush.
#include "users/MonMailbox.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmText.h"

namespace {

// Compared with "greater than" and looked at only when an entry is appended: a request held since
// 100 times out with an append at 161, not at 160.
constexpr int64_t kHeldTimeoutSeconds = 60;
constexpr int64_t kIdleExpirySeconds = 180;
constexpr const char* kJournalStart = "{\n\"mbox\": [";

void sendToShipper(std::unique_ptr<VrdRequest> request, const std::string& document)
{
    VrdRequest* raw = request.release();
    // Without an engine nothing took the request: it is freed, which closes its connection.
    if (!VrdRequest::FwdMBoxToShipper(raw, document.c_str())) delete raw;
}

int64_t systemClock()
{
    return static_cast<int64_t>(time(nullptr));
}

// A switch parameter: present, not empty, and not beginning with "0".
bool paramIsOn(const VrdRequest& request, const char* name)
{
    const char* value = request.DictFind(name, static_cast<const char*>(nullptr));
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

}  // namespace

int64_t MonMailbox::s_minimumHold = 0;
size_t MonMailbox::s_journalBound = size_t{4} << 20;
MonMailbox::ReplySink MonMailbox::s_replySink = sendToShipper;
MonMailbox::Clock MonMailbox::s_clock = systemClock;

MonMailbox::MonMailbox(std::string key) : MonMailbox(std::move(key), Now()) {}

MonMailbox::MonMailbox(std::string key, int64_t created)
    : key_(std::move(key)), lastReplyTime_(created), holdStart_(created)
{
}

MonMailbox::~MonMailbox() = default;

std::string MonMailbox::Login() const
{
    // Without a colon find returns npos, and substr then yields the whole key.
    return key_.substr(0, key_.find(':'));
}

int MonMailbox::HandleMboxRequest(std::unique_ptr<VrdRequest> request, const char* jobIds,
                                  int mode, std::string* /*message*/)
{
    if (request == nullptr) return 0;
    int64_t now = static_cast<int64_t>(request->handlingTime);
    // Has to come before the fields below change, so that the old request leaves with the journal
    // and mode of its own subscription. Assigning over it would destroy it unanswered.
    if (heldRequest_ != nullptr) FlushPendingSubscription("resubscribed", now, nullptr);

    const char* user = request->DictFind("user", static_cast<const char*>(nullptr));
    if (user != nullptr && user[0] != '\0' && strcmp(user, "*") != 0 && strcmp(user, "all") != 0)
        userPattern_ = user;
    else
        userPattern_.clear();

    modeBits_ = mode & kModeMask;
    if (paramIsOn(*request, "tcs")) modeBits_ |= kWantsSummaries;

    jobList_.clear();
    if (jobIds != nullptr && jobIds[0] != '\0' && strcmp(jobIds, "0") != 0) {
        // The commas at both ends make an id match as a whole: ",12," is found in ",12,15," but
        // not in ",112,15,".
        jobList_ = ",";
        jobList_ += jobIds;
        jobList_ += ',';
    }

    peer_ = request->peerAddrText;
    heldRequest_ = std::move(request);
    holdStart_ = now;
    // Entries gathered between two polls can answer the new request at once; otherwise it stays
    // held.
    return FlushPendingSubscription(nullptr, now, nullptr);
}

bool MonMailbox::AppendJournal(char type, const char* text, const char* owner, const char* stamp,
                               int64_t now, bool force)
{
    if (text == nullptr || text[0] == '\0') return false;

    // The journal is the reply document under construction: the first entry writes its opening,
    // later ones a comma, and answer() closes it.
    journal_ += journal_.empty() ? kJournalStart : ",";
    journal_ += "\n  [\"";
    journal_ += type;
    journal_ += "\", ";
    // Inserted without escaping, so text must already be valid JSON; the same goes for stamp.
    journal_ += text;
    if (type == 'c' && owner != nullptr) {
        journal_ += ", \"";
        journal_ += owner;
        journal_ += '"';
    }
    if (stamp != nullptr) {
        journal_ += ", ";
        journal_ += stamp;
    }
    journal_ += ']';

    const char* reason = nullptr;
    // Giving a reason also lifts the minimum hold. A flush that is merely forced passes null and
    // may still be held back by it.
    if (heldRequest_ != nullptr && now - holdStart_ > kHeldTimeoutSeconds) {
        force = true;
        reason = "timeout";
    }
    if (force)
        FlushPendingSubscription(reason, now, nullptr);
    else if (type == 'j')
        FlushPendingSubscription("updates", now, nullptr);

    // The journal is still this long only if nothing was flushed above. A held request is now
    // answered regardless of the minimum hold; with none held, the caller is told to destroy the
    // mailbox.
    if (journal_.size() > s_journalBound) {
        if (heldRequest_ != nullptr) {
            FlushPendingSubscription("updates", now, nullptr);
        } else {
            zmLog(kZmLogInfo, "expired mailbox: %s, journal over %zu bytes", Login().c_str(),
                  s_journalBound);
            return true;
        }
    }

    if (!IsExpired(now)) return false;
    zmLog(kZmLogDebug, "expired mailbox: %s", Login().c_str());
    return true;
}

int MonMailbox::FlushPendingSubscription(const char* reason, int64_t now,
                                         const VrdTCSummary* summary)
{
    // Merged before the test for a held request, so that an idle mailbox also gathers the changes
    // for its next poll.
    if (WantsSummaries() && summary != nullptr) summaryCopy_.MergeFrom(*summary);
    if (heldRequest_ == nullptr) return 0;

    bool pending = !journal_.empty();
    bool summaryReady =
        WantsSummaries() && !summaryCopy_.Empty() && summaryCopy_.ChangeCount() != 0;
    if (reason == nullptr) {
        if (!pending && !summaryReady) return 3;
        // Holds back journal entries, along with any summary that is ready; a summary alone is not
        // delayed. With a minimum of 5 and the last reply at 100, a flush at 103 waits and one at
        // 105 answers.
        if (pending && s_minimumHold > 0 && now - lastReplyTime_ < s_minimumHold) return 3;
    }
    answer(reason, now, pending, summaryReady);
    return 3;
}

void MonMailbox::answer(const char* reason, int64_t now, bool pending, bool summaryReady)
{
    std::string document = std::move(journal_);
    // A moved-from string has an unspecified value, and an empty journal is what marks "nothing
    // pending".
    journal_.clear();
    if (document.empty()) document = kJournalStart;
    if (summaryReady) {
        // The comma is needed only after journal entries; otherwise the document holds just its
        // opening.
        if (pending) document += ',';
        document += "\n  [\"t\", [ ";
        summaryCopy_.TakeChanged(document);
        char closing[48];
        snprintf(closing, sizeof closing, " ], %lld]", static_cast<long long>(now));
        document += closing;
    }
    if (pending || summaryReady) document += '\n';
    document += "],\n\"trigger\": \"";
    document += reason != nullptr ? reason : "updates";
    document += "\"\n}\n";

    lastReplyTime_ = now;
    holdStart_ = now;
    // The move leaves heldRequest_ null, so the mailbox is idle from here on and its expiry time
    // runs from lastReplyTime_.
    s_replySink(std::move(heldRequest_), document);
}

bool MonMailbox::watchesAllJobs() const
{
    return jobList_.empty() || jobList_.find(",0,") != std::string::npos;
}

bool MonMailbox::MatchesSubscriber(char type, const char* owner, const char* key,
                                   bool progress) const
{
    // A job named in the list matches before all other tests, whatever the type, owner or progress
    // mark.
    if (key != nullptr && !jobList_.empty() && jobList_.find(key) != std::string::npos)
        return true;
    bool allJobs = watchesAllJobs();
    // For 'j' lines the owner pattern is not consulted. The lines that go on are dropped if they
    // mark progress, or if the mailbox takes summaries or watches only named jobs.
    if (type == 'j' && allJobs) return true;
    if (progress) return false;
    if (WantsSummaries()) return false;
    if (!allJobs) return false;
    if (owner != nullptr && !userPattern_.empty()) return ZmStrMatch(owner, userPattern_.c_str());
    return true;
}

bool MonMailbox::IsExpired(int64_t now) const
{
    // A mailbox that holds a request does not expire, however old its last reply is.
    return heldRequest_ == nullptr && now - lastReplyTime_ > kIdleExpirySeconds;
}

void Encapsulator::operator()(const tbb::blocked_range<unsigned long>& range) const
{
    // Each index falls into one range only, so the list must not name a mailbox twice: two workers
    // could then flush it at once.
    for (unsigned long i = range.begin(); i != range.end(); ++i)
        mailboxes_[i]->FlushPendingSubscription(nullptr, now_, &summary_);
}

void MonFlushMailboxes(std::vector<MonMailbox*>& mailboxes, int64_t now,
                       const VrdTCSummary& summary)
{
    if (mailboxes.empty()) return;
    // parallel_for returns only when all ranges are done, so the references kept by Encapsulator
    // stay valid throughout. A grain size of 1 allows splitting down to single mailboxes.
    tbb::parallel_for(tbb::blocked_range<unsigned long>(0, mailboxes.size(), 1),
                      Encapsulator(now, summary, mailboxes), tbb::auto_partitioner());
}
