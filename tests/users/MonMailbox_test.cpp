// Monitor mailboxes with a reply capture in place of the shipper and times given by the test:
// held and idle timings, triggers, the reply documents byte for byte, which feed lines reach
// which subscription, the journal bound, summaries, and the parallel flush.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/VrdRequest.h"
#include "support/LogCapture.h"
#include "users/MonMailbox.h"

namespace {

// Times in the tests are written as offsets from this value, but the expected summary text in
// SummaryEntries spells them out: 1800000002 is kT0 + 2 and 1800000004 is kT0 + 4. A change here
// must be carried over to those strings.
constexpr int64_t kT0 = 1800000000;  // a creation time

// Holds copies, because the request itself is gone by the time a test looks at the reply.
struct Reply {
    std::string peer;
    std::string document;
};

// The parallel flush may call the sink from several threads at once, so the push is locked. The
// tests read and clear g_replies without the lock, which relies on MonFlushMailboxes having
// delivered its replies before it returns.
std::mutex g_repliesMutex;
std::vector<Reply> g_replies;
// Matters for a mailbox built without an explicit creation time, such as `fresh` in
// HeldTimeoutAndIdleExpiry. Tests move it by assignment, and SetUp puts it back to kT0.
int64_t g_clockNow = kT0;

// Takes ownership of the answered request, as the sink signature demands. The request is destroyed
// when this returns, so the peer text is copied out first.
void captureReply(std::unique_ptr<VrdRequest> request, const std::string& document)
{
    std::lock_guard<std::mutex> lock(g_repliesMutex);
    g_replies.push_back({request->peerAddrText, document});
}

int64_t testClock()
{
    return g_clockNow;
}

// A subscribe request taken by the monitor at `now` from `peer`.
std::unique_ptr<VrdRequest> subscribe(int64_t now, const char* query = "",
                                      const char* peer = "10.1.2.3")
{
    // HandleMboxRequest has no time parameter, so the time stamped on the request here is how a
    // test says when the subscribe took place.
    auto request = std::make_unique<VrdRequest>("/monitor", query, static_cast<double>(now),
                                                nullptr);
    request->peerAddrText = peer;
    return request;
}

// The sink, clock, minimum hold and journal bound are static members of MonMailbox, shared by
// every mailbox in the process. The fixture sets them before each test and resets them afterwards,
// so that a test may change one freely without affecting the next.
class MonMailboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_replies.clear();
        g_clockNow = kT0;
        MonMailbox::s_replySink = captureReply;
        MonMailbox::s_clock = testClock;
        MonMailbox::s_minimumHold = 0;
        MonMailbox::s_journalBound = size_t{4} << 20;
    }
    void TearDown() override
    {
        // Sink and clock go back to the values found before the test, while the two limits below
        // go back to fixed numbers. If a default of either limit changes, SetUp and TearDown must
        // both follow.
        MonMailbox::s_replySink = savedSink_;
        MonMailbox::s_clock = savedClock_;
        MonMailbox::s_minimumHold = 0;
        MonMailbox::s_journalBound = size_t{4} << 20;
    }

    // The only reply so far, or "" when there is none (a failure when there are several).
    static std::string onlyReply()
    {
        // EXPECT does not stop the test: with several replies the failure is recorded and the last
        // document is still returned for comparison.
        EXPECT_LE(g_replies.size(), 1u);
        return g_replies.empty() ? "" : g_replies.back().document;
    }

    // These initializers run when gtest constructs the fixture, before SetUp installs the
    // replacements, so they catch the original functions. HeldRequestsAreFreed also uses the saved
    // sink to go back to the shipper path.
    MonMailbox::ReplySink savedSink_ = MonMailbox::s_replySink;
    MonMailbox::Clock savedClock_ = MonMailbox::s_clock;
};

TEST_F(MonMailboxTest, ReplyDocuments)
{
    const char* job = "\"new\",12,\"ann\"";
    const char* task = "12,3,7,\"A\",0,\"b1\",2,10,2,7,1";
    struct Case {
        const char* name;
        std::function<void(MonMailbox&)> run;
        const char* document;
    } cases[] = {
        {"resubscribed, nothing pending",
         [](MonMailbox& m) {
             // Nothing is pending, so this request is held. The next subscribe pushes it out, and
             // the document compared below is the one sent to p1. The second request is still held
             // when the mailbox is destroyed and gets no reply.
             m.HandleMboxRequest(subscribe(kT0 + 1, "", "p1"), "12", 0, nullptr);
             m.HandleMboxRequest(subscribe(kT0 + 2), "12", 0, nullptr);
         },
         "{\n\"mbox\": [],\n\"trigger\": \"resubscribed\"\n}\n"},
        {"job change notice while held",
         [job](MonMailbox& m) {
             m.HandleMboxRequest(subscribe(kT0 + 1), nullptr, 0, nullptr);
             // The payload goes into the entry as it stands, between the type letter and the time.
             // The time is passed as text and appears unquoted, so 1800000001.500 keeps its three
             // decimals exactly.
             m.AppendJournal('j', job, nullptr, "1800000001.500", kT0 + 1, false);
         },
         "{\n\"mbox\": [\n  [\"j\", \"new\",12,\"ann\", 1800000001.500]\n],\n"
         "\"trigger\": \"updates\"\n}\n"},
        {"pending entries answer a subscribe at once",
         [task](MonMailbox& m) {
             // For a 'c' entry the owner follows the payload as a quoted string, then comes the
             // time. The next call passes null for both, and its entry ends right after the
             // payload.
             m.AppendJournal('c', task, "ann", "1800000000.250", kT0, false);
             m.AppendJournal('c', task, nullptr, nullptr, kT0, false);
             // An owner is passed here too, but the expected 'e' entry does not contain it: the
             // owner is written for 'c' and left out for 'e'.
             m.AppendJournal('e', "12,\"pri\",5", "ann", "1800000000.750", kT0, false);
             m.AppendJournal('s', "", nullptr, nullptr, kT0, false);  // empty: nothing
             m.HandleMboxRequest(subscribe(kT0 + 3), "12", 0, nullptr);
         },
         "{\n\"mbox\": [\n"
         "  [\"c\", 12,3,7,\"A\",0,\"b1\",2,10,2,7,1, \"ann\", 1800000000.250],\n"
         "  [\"c\", 12,3,7,\"A\",0,\"b1\",2,10,2,7,1],\n"
         "  [\"e\", 12,\"pri\",5, 1800000000.750]\n"
         "],\n\"trigger\": \"updates\"\n}\n"},
        {"forced entry without a reason",
         [](MonMailbox& m) {
             m.HandleMboxRequest(subscribe(kT0 + 1), nullptr, 1, nullptr);
             // The final `true` forces the reply. Without it an entry of a type other than 'j'
             // would wait in the journal while the request stays held.
             m.AppendJournal('A', "{\"notice\": \"reconfigured\"}", nullptr, "1.000", kT0 + 1,
                             true);
         },
         "{\n\"mbox\": [\n  [\"A\", {\"notice\": \"reconfigured\"}, 1.000]\n],\n"
         "\"trigger\": \"updates\"\n}\n"},
    };
    for (const Case& c : cases) {
        g_replies.clear();
        MonMailbox mailbox("ann:s1", kT0);
        c.run(mailbox);
        // ASSERT rather than EXPECT, because front() on an empty vector is undefined. A failure
        // here ends the whole test, so later cases do not run.
        ASSERT_FALSE(g_replies.empty()) << c.name;
        EXPECT_EQ(g_replies.front().document, c.document) << c.name;
        // Sending a reply empties the journal, otherwise the same entries would go out again with
        // the next one.
        EXPECT_TRUE(mailbox.Journal().empty()) << c.name;
    }
}

TEST_F(MonMailboxTest, SummaryEntries)
{
    VrdTCSummary summary;
    // Job 12 is written before job 3, yet the expected text lists 3 first: entries come out in
    // numeric order of the job id, not in order of writing or as text. The two times are printed
    // with three decimals, so 1.5 becomes 1.500.
    summary.WriteEntry("12", 10, 2, 7, 1, 1.5, 2.0);
    summary.WriteEntry("3", 4, 0, 4, 0, 0.0, 0.0);

    // A summary-only change answers a held request that wants summaries with just the 't'.
    MonMailbox wants("ann:s1", kT0);
    wants.HandleMboxRequest(subscribe(kT0 + 1, "tcs=1"), nullptr, 0, nullptr);
    // The flush returns 3 for a mailbox that had a held request, whether it answers it, as here,
    // or leaves it waiting, as in the second flush below. MinimumHold shows the 0 returned when no
    // request is held.
    EXPECT_EQ(wants.FlushPendingSubscription(nullptr, kT0 + 2, &summary), 3);
    EXPECT_EQ(onlyReply(), "{\n\"mbox\": [\n"
                           "  [\"t\", [ [3,4,0,4,0,0.000,0.000],[12,10,2,7,1,1.500,2.000] ], "
                           "1800000002]\n"
                           "],\n\"trigger\": \"updates\"\n}\n");

    // The monitor ends its round after the flush; nothing changed since: the next request waits.
    summary.EndRound();
    g_replies.clear();
    wants.HandleMboxRequest(subscribe(kT0 + 3, "tcs=1"), nullptr, 0, nullptr);
    EXPECT_EQ(wants.FlushPendingSubscription(nullptr, kT0 + 3, &summary), 3);
    EXPECT_TRUE(g_replies.empty());

    // Entries and a summary change: the 't' entry follows the journal.
    summary.WriteEntry("12", 10, 0, 10, 0, 1.5, 3.0);
    // The numbers for job 3 are the same as in the first round, but writing them again is enough
    // for the entry to appear in the next reply.
    summary.WriteEntry("3", 4, 0, 4, 0, 0.0, 0.0);
    // An unforced 'c' does not answer the request held since kT0 + 3, so the flush that follows
    // can send this entry and the summary in a single document.
    wants.AppendJournal('c', "12,1,1,\"D\",0,\"b1\",0,10,0,10,0", nullptr, "9.000", kT0 + 4, false);
    wants.FlushPendingSubscription(nullptr, kT0 + 4, &summary);
    EXPECT_EQ(onlyReply(), "{\n\"mbox\": [\n"
                           "  [\"c\", 12,1,1,\"D\",0,\"b1\",0,10,0,10,0, 9.000],\n"
                           "  [\"t\", [ [3,4,0,4,0,0.000,0.000],[12,10,0,10,0,1.500,3.000] ], "
                           "1800000004]\n"
                           "],\n\"trigger\": \"updates\"\n}\n");

    // A mailbox without "tcs" keeps no copy and is not answered by a summary.
    g_replies.clear();
    MonMailbox plain("bob:s2", kT0);
    plain.HandleMboxRequest(subscribe(kT0 + 1, "tcs=0"), nullptr, 0, nullptr);
    // The summary still carries the changes of the last two writes, so the silence comes from the
    // mailbox's own setting and not from a lack of news.
    plain.FlushPendingSubscription(nullptr, kT0 + 5, &summary);
    EXPECT_TRUE(g_replies.empty());
    EXPECT_TRUE(plain.SummaryCopy().Empty());
}

TEST_F(MonMailboxTest, HeldTimeoutAndIdleExpiry)
{
    const char* task = "12,3,7,\"A\",0,\"b1\",2,10,2,7,1";
    struct Case {
        const char* name;
        bool holding;     // a request held since kT0 (else idle since a reply at kT0)
        int64_t after;    // seconds after kT0 that an unforced 'c' entry arrives
        const char* trigger;  // the reply it causes, or null
        bool expired;
    } cases[] = {
        {"held 59 s: waits", true, 59, nullptr, false},
        {"held 60 s: waits", true, 60, nullptr, false},
        {"held 61 s: timeout", true, 61, "timeout", false},
        {"idle 180 s: kept", false, 180, nullptr, false},
        {"idle 181 s: expired", false, 181, nullptr, true},
    };
    // Both limits are exclusive. A held request is answered with "timeout" once more than 60 s
    // have passed, so 60 waits and 61 answers. An idle mailbox expires after more than 180 s, so
    // 180 is kept and 181 expires.
    for (const Case& c : cases) {
        g_replies.clear();
        MonMailbox mailbox("ann:s1", kT0);
        // Without this call the mailbox has never had a request, and its idle time counts from the
        // creation time kT0.
        if (c.holding) mailbox.HandleMboxRequest(subscribe(kT0), "12", 0, nullptr);
        // The arrival of an entry is what makes the mailbox compare times. The return value tells
        // the caller that the mailbox has expired. A timeout of a held request is not an expiry
        // and returns false.
        bool expired = mailbox.AppendJournal('c', task, nullptr, nullptr, kT0 + c.after, false);
        EXPECT_EQ(expired, c.expired) << c.name;
        if (c.trigger == nullptr) {
            EXPECT_TRUE(g_replies.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(g_replies.size(), 1u) << c.name;
        EXPECT_NE(g_replies[0].document.find(std::string("\"trigger\": \"") + c.trigger + "\""),
                  std::string::npos)
            << c.name;
        // The reply time is the time passed with the entry that caused it, not the time of the
        // subscribe. The idle and minimum hold periods are measured from it.
        EXPECT_EQ(mailbox.LastReplyTime(), kT0 + c.after) << c.name;
    }

    // The creation time comes from the clock; expiry counts from it until the first reply.
    zmtest::LogCapture log(kZmLogDebug);
    // With creation at kT0 + 500, an entry at kT0 + 680 is 180 s later and the mailbox is kept,
    // while kT0 + 681 is 181 s later and it expires. The first append does not restart the period,
    // or the second would find the mailbox only 1 s idle.
    g_clockNow = kT0 + 500;
    MonMailbox fresh("ann:s2");
    EXPECT_FALSE(fresh.AppendJournal('c', task, nullptr, nullptr, kT0 + 680, false));
    EXPECT_TRUE(fresh.AppendJournal('c', task, nullptr, nullptr, kT0 + 681, false));
    EXPECT_TRUE(fresh.IsExpired(kT0 + 681));
    // The log names the login, the part of the key before the colon, without the session part
    // "s2".
    EXPECT_NE(log.Text().find("expired mailbox: ann\n"), std::string::npos) << log.Text();
}

TEST_F(MonMailboxTest, Triggers)
{
    const char* task = "12,3,7,\"A\",0,\"b1\",2,10,2,7,1";
    MonMailbox mailbox("ann:s1", kT0);

    // A second subscribe answers the first with "resubscribed" and holds the new one.
    mailbox.HandleMboxRequest(subscribe(kT0 + 1, "", "first"), "12", 0, nullptr);
    mailbox.HandleMboxRequest(subscribe(kT0 + 2, "", "second"), "12", 0, nullptr);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].peer, "first");
    EXPECT_NE(g_replies[0].document.find("\"trigger\": \"resubscribed\""), std::string::npos);
    EXPECT_TRUE(mailbox.IsHolding());
    EXPECT_EQ(mailbox.Peer(), "second");

    // Unforced entries other than 'j' only accumulate; a 'j' answers with "updates".
    g_replies.clear();
    mailbox.AppendJournal('c', task, nullptr, nullptr, kT0 + 3, false);
    mailbox.AppendJournal('e', "12,\"pri\",5", nullptr, nullptr, kT0 + 3, false);
    EXPECT_TRUE(g_replies.empty());
    mailbox.AppendJournal('j', "\"changed\",12,\"ann\"", nullptr, nullptr, kT0 + 4, false);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].peer, "second");
    EXPECT_NE(g_replies[0].document.find("\"trigger\": \"updates\""), std::string::npos);
    // The entries that had accumulated before the 'j' travel in the same reply, so nothing
    // collected while the request was held is lost.
    for (const char* entry : {"[\"c\", 12,3,", "[\"e\", 12,", "[\"j\", \"changed\""})
        EXPECT_NE(g_replies[0].document.find(entry), std::string::npos) << entry;

    // An idle mailbox keeps its entries for the next subscribe, which is answered at once.
    g_replies.clear();
    // The same kind of entry that answered a held request above has no request to answer here, so
    // it stays in the journal.
    mailbox.AppendJournal('j', "\"changed\",12,\"ann\"", nullptr, nullptr, kT0 + 5, false);
    EXPECT_TRUE(g_replies.empty());
    // The subscribe is taken and answered within this one call. It returns 3 just as it does for a
    // request that is left waiting, so the result does not tell whether a reply went out.
    EXPECT_EQ(mailbox.HandleMboxRequest(subscribe(kT0 + 6, "", "third"), "12", 0, nullptr), 3);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].peer, "third");
    EXPECT_FALSE(mailbox.IsHolding());
}

TEST_F(MonMailboxTest, MinimumHold)
{
    // Seconds that must pass between two replies when nothing urgent is pending. SetUp sets it to
    // 0, which is why a subscribe with pending entries is answered at once in the other tests.
    MonMailbox::s_minimumHold = 10;
    const char* job = "\"changed\",12,\"ann\"";
    MonMailbox mailbox("ann:s1", kT0);
    mailbox.HandleMboxRequest(subscribe(kT0 + 20), nullptr, 0, nullptr);
    // This reply fixes the last reply time at kT0 + 20, from which the times below are counted.
    mailbox.AppendJournal('j', job, nullptr, nullptr, kT0 + 20, false);  // a reason: answered
    ASSERT_EQ(g_replies.size(), 1u);

    // Pending entries wait until 10 s after the last reply for a flush without a reason.
    g_replies.clear();
    mailbox.AppendJournal('c', "12,1,1,\"A\",0,\"b\",0", nullptr, nullptr, kT0 + 21, false);
    // An entry is pending, but only 5 s have passed since the last reply, so the request is held.
    // The flush at kT0 + 29 comes after 9 s and still waits. The one at kT0 + 30 comes after
    // exactly 10 s and answers, so the limit itself is enough.
    EXPECT_EQ(mailbox.HandleMboxRequest(subscribe(kT0 + 25), nullptr, 0, nullptr), 3);
    EXPECT_EQ(mailbox.FlushPendingSubscription(nullptr, kT0 + 29, nullptr), 3);
    EXPECT_TRUE(g_replies.empty());
    EXPECT_TRUE(mailbox.IsHolding());
    mailbox.FlushPendingSubscription(nullptr, kT0 + 30, nullptr);
    EXPECT_EQ(g_replies.size(), 1u);
    EXPECT_FALSE(mailbox.IsHolding());
    EXPECT_EQ(mailbox.FlushPendingSubscription(nullptr, kT0 + 31, nullptr), 0);
}

TEST_F(MonMailboxTest, JournalBound)
{
    EXPECT_EQ(MonMailbox::s_journalBound, size_t{4} << 20);  // the default
    // Small enough to be crossed by about a dozen entries. TearDown restores the normal bound.
    MonMailbox::s_journalBound = 300;
    std::string task = "12,3,7,\"A\",0,\"b1\",2,10,2,7,1";

    // Idle: past the bound the mailbox expires at once, long before its 180 s.
    {
        zmtest::LogCapture log(kZmLogInfo);
        MonMailbox idle("ann:s1", kT0);
        int appended = 0;
        // The time stays at kT0 + 1, so the idle limit cannot end this loop: the size of the
        // journal has to.
        while (!idle.AppendJournal('c', task.c_str(), nullptr, nullptr, kT0 + 1, false))
            ++appended;
        EXPECT_GT(appended, 0);
        EXPECT_GT(idle.Journal().size(), 300u);
        // The bound is checked after the entry is added, so the journal ends up over 300 by less
        // than one entry. The payload is 28 characters, which leaves ample room below 64 for the
        // text around it.
        EXPECT_LT(idle.Journal().size(), 300u + 64u);
        EXPECT_NE(log.Text().find("expired mailbox: ann, journal over 300 bytes"),
                  std::string::npos)
            << log.Text();
    }

    // Holding: answered at once, though such entries only accumulate otherwise, and kept.
    MonMailbox holding("ann:s2", kT0);
    holding.HandleMboxRequest(subscribe(kT0 + 1), "12", 0, nullptr);
    // Twenty rounds are a ceiling that keeps a failure from looping forever. The payload alone
    // passes 300 by the 11th append, since 11 * 28 = 308. The append that triggers the reply
    // returns false, because a mailbox that could answer has not expired.
    for (int i = 0; i < 20 && g_replies.empty(); ++i)
        EXPECT_FALSE(holding.AppendJournal('c', task.c_str(), nullptr, nullptr, kT0 + 2, false));
    ASSERT_EQ(g_replies.size(), 1u);
    // The reply carries the whole journal including the entry that crossed the bound. Nothing is
    // cut to make it fit.
    EXPECT_GT(g_replies[0].document.size(), 300u);
    EXPECT_NE(g_replies[0].document.find("\"trigger\": \"updates\""), std::string::npos);
    EXPECT_FALSE(holding.IsHolding());
    EXPECT_TRUE(holding.Journal().empty());
}

TEST_F(MonMailboxTest, SubscriptionMatchesFeedLines)
{
    struct Case {
        const char* name;
        // With "tcs=1" and no named jobs, task lines are withheld while job notices still pass.
        // For named jobs the lines come through even with "tcs=1".
        const char* query;  // the subscribe's parameters
        // A null list and a list with 0 anywhere in it, such as "5,0", both stand for all jobs.
        const char* jobs;   // its job id list
        char type;
        // The owner pattern is applied to 'c' and 'e' lines but not to 'j' notices, so "a*" lets
        // through a notice of bob's job. A line given without an owner is admitted as well.
        const char* owner;
        // The id stands between commas, in the same form in which the mailbox keeps its job list.
        // Job 1 is ",1,", which does not occur in ",12,", so a listed id cannot match by its first
        // digits.
        const char* key;
        // A progress line reaches a subscription that names the job and is kept from one for all
        // jobs, with or without an owner.
        bool progress;
        bool match;
    } cases[] = {
        {"named job, task line", "", "12,15", 'c', "bob", ",15,", false, true},
        {"named job, progress line", "tcs=1", "12,15", 'c', nullptr, ",12,", true, true},
        {"named job, other job's notice", "", "12,15", 'j', nullptr, ",16,", false, false},
        {"named job, prefix of a listed id", "", "12", 'c', nullptr, ",1,", false, false},
        {"all jobs, notice", "", nullptr, 'j', nullptr, ",7,", false, true},
        {"jids 0, task line", "", "0", 'c', "ann", ",7,", false, true},
        {"jids 5,0 holds all jobs", "", "5,0", 'c', "ann", ",7,", false, true},
        {"all jobs, progress line", "", nullptr, 'c', "ann", ",7,", true, false},
        {"all jobs with summaries, task line", "tcs=1", nullptr, 'c', "ann", ",7,", false, false},
        {"all jobs with summaries, notice", "tcs=1", nullptr, 'j', "ann", ",7,", false, true},
        {"tcs=0 wants no summaries", "tcs=0", nullptr, 'c', "ann", ",7,", false, true},
        {"owner pattern admits", "user=a*", nullptr, 'c', "ann", ",7,", false, true},
        {"owner pattern refuses", "user=a*", nullptr, 'e', "bob", ",7,", false, false},
        {"owner pattern, no owner given", "user=a*", nullptr, 'c', nullptr, ",7,", false, true},
        {"owner pattern, notice of another", "user=a*", "0", 'j', "bob", ",7,", false, true},
        {"user * is no pattern", "user=*", nullptr, 'c', "bob", ",7,", false, true},
        {"user all is no pattern", "user=all", nullptr, 'c', "bob", ",7,", false, true},
    };
    for (const Case& c : cases) {
        MonMailbox mailbox("ann:s1", kT0);
        mailbox.HandleMboxRequest(subscribe(kT0, c.query), c.jobs, 0, nullptr);
        EXPECT_EQ(mailbox.MatchesSubscriber(c.type, c.owner, c.key, c.progress), c.match)
            << c.name;
    }

    MonMailbox mailbox("ann:s1", kT0);
    // The query is decoded before use, so "%2A" becomes the "*" of the pattern, and "tcs=yes"
    // counts as a wish for summaries just like "tcs=1".
    mailbox.HandleMboxRequest(subscribe(kT0, "user=a%2A&tcs=yes"), "12,15", 1, nullptr);
    EXPECT_EQ(mailbox.JobList(), ",12,15,");
    EXPECT_EQ(mailbox.UserPattern(), "a*");
    EXPECT_EQ(mailbox.Mode(), 1);
    EXPECT_TRUE(mailbox.WantsSummaries());
    EXPECT_EQ(mailbox.Login(), "ann");
    // A new subscribe replaces the settings of the earlier one completely. Parameters it does not
    // mention fall back to empty or false and are not inherited.
    mailbox.HandleMboxRequest(subscribe(kT0), nullptr, 2, nullptr);
    EXPECT_EQ(mailbox.JobList(), "");
    EXPECT_EQ(mailbox.UserPattern(), "");
    EXPECT_EQ(mailbox.Mode(), 2);
    EXPECT_FALSE(mailbox.WantsSummaries());
}

// A list of mailboxes in several states: holding or idle, with or without entries and
// summaries; each held request's peer names its mailbox.
std::vector<std::unique_ptr<MonMailbox>> mailboxSet(int count)
{
    std::vector<std::unique_ptr<MonMailbox>> set;
    for (int i = 0; i < count; ++i) {
        std::string key = "user" + std::to_string(i) + ":s";
        auto mailbox = std::make_unique<MonMailbox>(key, kT0);
        // The subscribe has to come before the entry below. In the opposite order the pending
        // entry would answer it at once, and the sets would start with replies already sent.
        if (i % 2 == 0)
            mailbox->HandleMboxRequest(subscribe(kT0 + 1, i % 4 == 0 ? "tcs=1" : "", key.c_str()),
                                       nullptr, 0, nullptr);
        if (i % 3 == 0)
            mailbox->AppendJournal('c', ("12," + std::to_string(i) + ",1,\"A\",0").c_str(), "ann",
                                   "5.000", kT0 + 2, false);
        set.push_back(std::move(mailbox));
    }
    return set;
}

std::map<std::string, std::string> takeReplies()
{
    std::map<std::string, std::string> byPeer;
    for (Reply& reply : g_replies) {
        // The peer is the mailbox key and thus unique within a set, so a failed insertion means
        // that one mailbox answered twice. Keying by peer also removes the order of replies, which
        // may differ when several threads send them.
        EXPECT_TRUE(byPeer.emplace(reply.peer, reply.document).second) << reply.peer;
    }
    g_replies.clear();
    return byPeer;
}

TEST_F(MonMailboxTest, ParallelFlushMatchesPlainLoop)
{
    // A multiple of 12, so the divisions in the expected count are exact: 100 with entries plus
    // 150 with summaries minus 50 counted twice gives 200 replies.
    constexpr int kCount = 600;
    VrdTCSummary summary;
    for (int job = 1; job <= 50; ++job)
        summary.WriteEntry(std::to_string(job).c_str(), 10, 1, job % 10, 0, 1.0, 2.0);

    // A flush uses up the held requests and journals, so each way of flushing needs its own set,
    // built alike.
    auto loopSet = mailboxSet(kCount);
    auto parallelSet = mailboxSet(kCount);
    ASSERT_TRUE(g_replies.empty());  // entries that arrive while held only accumulate

    // The loop and the parallel flush share one summary with no EndRound between them. Its change
    // marks must survive the first pass, or the second set would have no summaries to send.
    for (auto& mailbox : loopSet) mailbox->FlushPendingSubscription(nullptr, kT0 + 3, &summary);
    auto expected = takeReplies();

    std::vector<MonMailbox*> list;
    // The list borrows the mailboxes. parallelSet owns them and outlives the flush.
    for (auto& mailbox : parallelSet) list.push_back(mailbox.get());
    MonFlushMailboxes(list, kT0 + 3, summary);
    auto got = takeReplies();

    // Held with entries (every 6th) or with summaries (every 4th) answer.
    EXPECT_EQ(expected.size(), static_cast<size_t>(kCount / 6 + kCount / 4 - kCount / 12));
    EXPECT_EQ(got, expected);
    // Mailboxes that did not answer are compared too: an idle one must keep its entries, and a
    // held one with nothing to send must still be holding.
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(parallelSet[i]->IsHolding(), loopSet[i]->IsHolding()) << i;
        EXPECT_EQ(parallelSet[i]->Journal(), loopSet[i]->Journal()) << i;
    }

    std::vector<MonMailbox*> none;
    MonFlushMailboxes(none, kT0 + 4, summary);
    EXPECT_TRUE(g_replies.empty());
}

TEST_F(MonMailboxTest, HeldRequestsAreFreed)
{
    {
        // The inner scope destroys the mailbox while it holds a request. The request is released
        // without any reply being sent.
        MonMailbox mailbox("ann:s1", kT0);
        mailbox.HandleMboxRequest(subscribe(kT0 + 1), "12", 0, nullptr);
        EXPECT_TRUE(mailbox.IsHolding());
    }
    EXPECT_TRUE(g_replies.empty());

    // The shipper path without an engine takes nothing: the answered request is freed.
    MonMailbox::s_replySink = savedSink_;
    MonMailbox mailbox("ann:s2", kT0);
    mailbox.HandleMboxRequest(subscribe(kT0 + 1), "12", 0, nullptr);
    // The 'j' answers the request through the original sink. The mailbox gives up the request and
    // empties its journal, whether or not anything was shipped.
    mailbox.AppendJournal('j', "\"new\",12,\"ann\"", nullptr, nullptr, kT0 + 2, false);
    EXPECT_FALSE(mailbox.IsHolding());
    EXPECT_TRUE(mailbox.Journal().empty());
}

}  // namespace
