// The monitor's feeds: subscribe and its refusals, feed lines into journals, the task-count
// summary and task progress, the job-activity request's line split and closing flush, the
// notices for every mailbox, the mailbox listing, and where the forwarding queries go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "engine/VrdStatistics.h"
#include "foundation/ZmHttp.h"
#include "queue/VrdShipper.h"
#include "support/ArrivalLog.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "users/MonLister.h"
#include "users/ZmUserInfo.h"

// Gives the engine the two shippers by which the route test sees where a query ends up: one for
// general replies, one for lists.
class VrdEventMasterTestPeer {
public:
    static void Wire(VrdEventMaster* engine, VrdShipper* general, VrdShipper* list)
    {
        engine->generalReply = general;
        engine->uiListReply = list;
    }
};

namespace {

constexpr int64_t kT0 = 1800000000;
constexpr uint32_t kLoopback = 0x0100007f;

// Guards g_replies alone; the progress list and the clock value are used without it.
std::mutex g_mutex;
std::vector<std::string> g_replies;
std::vector<std::string> g_progress;
// What the mailboxes take as the present. Requests carry their own handlingTime, so a test that
// moves time for both has to set both.
int64_t g_now = kT0;

// The request arrives with ownership and is destroyed on return, which ends the life of a request
// that a mailbox had held.
void captureReply(std::unique_ptr<VrdRequest> /*request*/, const std::string& document)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_replies.push_back(document);
}

int64_t testClock()
{
    return g_now;
}

void captureProgress(const char* jobId, int taskId, char letter)
{
    g_progress.push_back(std::string(jobId) + "/" + std::to_string(taskId) + "/" + letter);
}

// Swapping empties the list under the lock, so a reply is returned once. Tests also call it just
// to throw away what set-up produced.
std::vector<std::string> takeReplies()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_replies);
    return out;
}

ZmUserInfo g_ann("ann", ZmAccessLogin);
ZmUserInfo g_wes("wes", ZmAccessWrangler);

// An internal request taken by the monitor at kT0, of login's session sid when given.
VrdRequest* makeRequest(const std::string& query, ZmUserInfo* user = nullptr,
                        const char* sid = nullptr)
{
    // The caller owns the result until a mailbox keeps it. Without a sid the session is left
    // unset, which the refusal case "no session" depends on.
    auto* request = new VrdRequest("/monitor", query.c_str(), static_cast<double>(kT0), nullptr);
    request->handlingTime = static_cast<double>(kT0);
    request->peerAddrText = "10.1.2.3";
    request->user = user;
    if (sid != nullptr) request->sessionId = sid;
    return request;
}

class MonListerFeeds : public ::testing::Test {
protected:
    // Shared by several tests and kept for the life of the program, so mailboxes of earlier tests
    // are still there. Tests therefore use session names of their own, and job numbers chosen so
    // that an old held request is not answered in their place.
    static MonLister& Monitor()
    {
        static MonLister* monitor = new MonLister("monitor-feeds", nullptr, nullptr);
        return *monitor;
    }
    // Monitors of their own for the tests that reach every mailbox.
    static MonLister& Lister()
    {
        static MonLister* monitor = new MonLister("monitor-listing", nullptr, nullptr);
        return *monitor;
    }
    static MonLister& Notices()
    {
        static MonLister* monitor = new MonLister("monitor-notices", nullptr, nullptr);
        return *monitor;
    }
    // The sinks and the clock are statics, so they are set anew for each test, and replies and
    // progress left by the test before are dropped.
    void SetUp() override
    {
        takeReplies();
        g_progress.clear();
        g_now = kT0;
        MonMailbox::s_replySink = captureReply;
        MonMailbox::s_clock = testClock;
        MonLister::s_progressSink = captureProgress;
    }
    void TearDown() override { MonLister::s_progressSink = savedProgress_; }

    // Subscribes sid of ann with query; returns the code.
    static int Subscribe(const std::string& query, const char* sid, std::string* message,
                         MonLister& monitor = Monitor())
    {
        VrdRequest* request = makeRequest("q=subscribe&" + query, &g_ann, sid);
        std::string text;
        // With code 3 the mailbox has kept the request and will hand it to the reply sink; with
        // any other code it is still ours to delete.
        const int code = monitor.subscribeToMailbox(request, text);
        if (code != 3) delete request;
        if (message != nullptr) *message = text;
        return code;
    }
    static const MonMailbox* Box(const char* key, MonLister& monitor = Monitor())
    {
        // Returns null for a mailbox that does not exist, which is how tests check a removal. The
        // pointer is good only until the mailbox is removed.
        auto it = monitor.Mailboxes().find(key);
        return it != monitor.Mailboxes().end() ? it->second.get() : nullptr;
    }

private:
    // Read when the fixture object is built, thus before SetUp replaces the sink; each test gets a
    // new object.
    MonLister::ProgressSink savedProgress_ = MonLister::s_progressSink;
};

struct SubscribeCase {
    const char* name;
    const char* query;
    bool login;
    const char* sid;
    int code;
    const char* message;  // for 400
    int mode;             // for 3
};

TEST_F(MonListerFeeds, SubscribeRefusalsAndModes)
{
    // The first three rows have a login and a session, so only the missing subject can refuse
    // them: stats=0 and an empty jids count as nothing asked for. The accepted rows show the
    // modes: 0 for jobs alone, 1 for jobs with statistics, 2 for statistics alone.
    const SubscribeCase cases[] = {
        {"no jobs, no statistics", "", true, "s1", 400,
         "incomplete subscribe (mailbox) request, no jids", 0},
        {"statistics off", "stats=0", true, "s1", 400,
         "incomplete subscribe (mailbox) request, no jids", 0},
        {"an empty job list", "jids=", true, "s1", 400,
         "incomplete subscribe (mailbox) request, no jids", 0},
        {"no login", "jids=5", false, "s1", 400, "incomplete subscribe, no mailbox login name",
         0},
        {"no session", "jids=5", true, nullptr, 400,
         "incomplete subscribe, no mailbox session zsid", 0},
        {"statistics only", "stats=1", true, "m2", 3, nullptr, 2},
        {"jobs and statistics, by jid", "jid=5&stats=yes", true, "m1", 3, nullptr, 1},
        {"jobs only", "jids=5,6", true, "m0", 3, nullptr, 0},
    };
    for (const SubscribeCase& k : cases) {
        SCOPED_TRACE(k.name);
        VrdRequest* request =
            makeRequest(std::string("q=subscribe&") + k.query, k.login ? &g_ann : nullptr, k.sid);
        std::string message;
        const int code = Monitor().subscribeToMailbox(request, message);
        EXPECT_EQ(code, k.code);
        // A refused request stays with the caller, and its text is compared here; an accepted one
        // belongs to the mailbox from now on and must not be deleted.
        if (code != 3) {
            delete request;
            EXPECT_EQ(message, k.message);
            continue;
        }
        const MonMailbox* box = Box((std::string("ann:") + k.sid).c_str());
        ASSERT_NE(box, nullptr);
        // The subscription is not answered at once: the mailbox keeps the request until something
        // arrives for it.
        EXPECT_TRUE(box->IsHolding());
        EXPECT_EQ(box->Mode(), k.mode);
    }
    // The refused attempts used session s1, and none of them may leave an empty mailbox behind.
    EXPECT_EQ(Box("ann:s1"), nullptr);
}

struct LineCase {
    const char* name;
    char type;
    const char* text;
    const char* stamp;
    const char* toAll;       // entry appended to the all-jobs mailbox ("" none)
    const char* toJob7;      // entry appended to the mailbox of job 7 ("" none)
    const char* summary;     // the job's summary entry afterwards ("" none)
    const char* progress;    // the progress recorded ("" none)
};

// The part of a journal past its first `from` bytes, without the separator.
std::string appendedSince(const std::string& journal, size_t from)
{
    // The opening is cut only when the journal was empty before, since it is written once, ahead
    // of the first entry.
    std::string added = journal.substr(from);
    if (from == 0 && added.rfind("{\n\"mbox\": [", 0) == 0) added.erase(0, 11);
    if (!added.empty() && added[0] == ',') added.erase(0, 1);
    return added;
}

TEST_F(MonListerFeeds, FeedLinesIntoJournalsSummaryAndProgress)
{
    // jids=0 asks for all jobs. The third mailbox wants statistics only and must stay untouched by
    // the job lines below.
    ASSERT_EQ(Subscribe("jids=0", "all", nullptr), 3);
    ASSERT_EQ(Subscribe("jids=7", "job7", nullptr), 3);
    ASSERT_EQ(Subscribe("stats=1", "statsonly", nullptr), 3);
    // A forced line answers both held requests; the mailboxes are idle from then on.
    MonLister& monitor = Monitor();
    VrdRequest* setup = makeRequest("q=jactivity");
    monitor.updateMailboxes('j', "\"modified\",7,\"ann\"", 0, "peer", "ann", setup, nullptr);
    delete setup;
    // The third subscriber gets no reply: a job line does not concern it, so its request is still
    // held.
    ASSERT_EQ(takeReplies().size(), 2u);

    // The first line has counts 4,1,2,0 and times 1.500 and 2.250, which follow the job id in the
    // summary: [7,4,1,2,0,1.500,2.250]. The second has no times, so they become 0.000, and it
    // passes the all-jobs mailbox by. The short one is filled up with four zeros. Owner and stamp
    // are added at the end of a task line. The last four rows are refused and leave no trace.
    const LineCase cases[] = {
        {"a job model task line", 'c',
         "7,2,5,\"A\",0,\"b1/10.0.0.5\",9005,4,1,2,0, 1.500,2.250", "1800000000.125",
         "\n  [\"c\", 7,2,5,\"A\",0,\"b1/10.0.0.5\",9005,4,1,2,0, \"ann\", 1800000000.125]",
         "\n  [\"c\", 7,2,5,\"A\",0,\"b1/10.0.0.5\",9005,4,1,2,0, \"ann\", 1800000000.125]",
         "[7,4,1,2,0,1.500,2.250]", "7/2/A"},
        {"a progress line reaches only the job's subscribers", 'c',
         "7,3,6,\"F\",0,\"b1\",9005,4,1,2,0", "1800000000.500", "",
         "\n  [\"c\", 7,3,6,\"F\",0,\"b1\",9005,4,1,2,0, \"ann\", 1800000000.500]",
         "[7,4,1,2,0,0.000,0.000]", "7/3/F"},
        {"a short progress line gets zero counts", 'c', "7,3,0,\"H\",0", "1800000000.500", "",
         "\n  [\"c\", 7,3,0,\"H\",0,0,0,0,0, \"ann\", 1800000000.500]", "", ""},
        {"without a stamp: the request's time", 'c', "  12,1,0,\"A\",0,\"b\",1,0,0,0,0 \n",
         nullptr, "\n  [\"c\", 12,1,0,\"A\",0,\"b\",1,0,0,0,0, \"ann\", 1800000000.000]", "", "",
         ""},
        {"a job change notice", 'j', "\"retired\",9,\"ann\"", nullptr,
         "\n  [\"j\", \"retired\",9,\"ann\", 1800000000.000]", "", "", ""},
        {"an attribute edit", 'e', "7,0,\"ann\",\"attribute\"", nullptr,
         "\n  [\"e\", 7,0,\"ann\",\"attribute\", 1800000000.000]",
         "\n  [\"e\", 7,0,\"ann\",\"attribute\", 1800000000.000]", "", ""},
        {"a job id that is no number", 'c', "x7,2,5,\"A\",0", nullptr, "", "", "", ""},
        {"a letter outside A to Z", 'c', "7,2,5,\"a\",0", nullptr, "", "", "", ""},
        {"an unknown type", 'x', "7,2,5,\"A\",0", nullptr, "", "", "", ""},
        {"white space only", 'j', " \t ", nullptr, "", "", "", ""},
    };
    for (const LineCase& k : cases) {
        SCOPED_TRACE(k.name);
        g_progress.clear();
        // The mailboxes are idle, so their journals grow from case to case; the sizes taken here
        // separate this case's entry from the earlier ones.
        const size_t allBefore = Box("ann:all")->Journal().size();
        const size_t job7Before = Box("ann:job7")->Journal().size();
        const size_t summaryBefore = monitor.Summary().Entries().size();
        VrdRequest* request = makeRequest("q=jactivity");
        monitor.updateMailboxes(k.type, k.text, 0, "peer", "ann", request, k.stamp);
        // updateMailboxes only reads the request for its time, so it is still the test's to
        // delete.
        delete request;
        EXPECT_EQ(appendedSince(Box("ann:all")->Journal(), allBefore), k.toAll);
        EXPECT_EQ(appendedSince(Box("ann:job7")->Journal(), job7Before), k.toJob7);
        EXPECT_EQ(Box("ann:statsonly")->Journal(), "");
        // The entry looked up is that of job 7; a case for another job needs its own lookup. Where
        // no entry is expected, only the number of entries is compared.
        if (*k.summary != '\0') {
            EXPECT_EQ(monitor.Summary().Entries().at(7).text, std::string(k.summary));
        } else {
            EXPECT_EQ(monitor.Summary().Entries().size(), summaryBefore);
        }
        EXPECT_EQ(g_progress, *k.progress != '\0' ? std::vector<std::string>{k.progress}
                                                  : std::vector<std::string>{});
    }
    // The statistics mailbox still holds its request, so a job line reaching it by mistake could
    // show here as a reply.
    EXPECT_TRUE(takeReplies().empty());
}

struct ActivityCase {
    const char* name;
    std::string lines;
    // Goes into pendingActivityLines, which is worked through in the same call as the lines and is
    // empty afterwards.
    const char* pending;
    const char* entries;  // what the journal received ("" none)
};

TEST_F(MonListerFeeds, JobActivitySplitsLines)
{
    // The part before the filler has 10 characters, so the line is 512 long, and 513 with its
    // newline: the shortest length this test expects to be skipped.
    const std::string tooLong = "0,0,\"x\",7," + std::string(502, 'a') + "\n";
    ASSERT_EQ(tooLong.size(), 513u);
    // The start of a line decides its type. "0,0," is cut off and the rest filed as 'j'; "e," is
    // cut off and the rest filed as 'e'. A line in brackets gives its stamp first, then a 0, then
    // the status fields, and its closing "]," is dropped. Text without a final newline is not
    // taken as a line.
    const ActivityCase cases[] = {
        {"a job change notice", "0,0,\"spooled\",8,\"ann\"\n", "",
         "\n  [\"j\", \"spooled\",8,\"ann\", 1800000000.000]"},
        {"the last line without its newline is left out",
         "e,8,0,\"ann\",\"attribute\"\n0,0,\"spooled\",8,\"ann\"", "",
         "\n  [\"e\", 8,0,\"ann\",\"attribute\", 1800000000.000]"},
        {"the extra activity text follows", "", "0,0,\"done\",8,\"ann\"\n",
         "\n  [\"j\", \"done\",8,\"ann\", 1800000000.000]"},
        {"a job model line with its stamp",
         "[1800000000.125,0,8,1,3,\"A\",0,\"b1/10.0.0.5\",9005,2,1,0,0, 1.000,2.000],\n", "",
         "\n  [\"c\", 8,1,3,\"A\",0,\"b1/10.0.0.5\",9005,2,1,0,0, \"ann\", 1800000000.125]"},
        {"one character and 512 characters are skipped", "x\n" + tooLong, "", ""},
        {"a line of one comma is skipped", "0,\"x\"\n", "", ""},
    };
    // One line up front uses the held request, so that in the cases below the entries stay in the
    // journal, where they can be measured.
    ASSERT_EQ(Subscribe("jids=0", "act", nullptr), 3);
    VrdRequest* setup = makeRequest("q=jactivity");
    setup->activityLines = "0,0,\"setup\",1,\"ann\"\n";
    Monitor().handleJobActivity(setup, "peer");
    delete setup;
    ASSERT_EQ(takeReplies().size(), 1u);
    for (const ActivityCase& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = Box("ann:act")->Journal().size();
        VrdRequest* request = makeRequest("q=jactivity");
        request->activityLines = k.lines;
        request->pendingActivityLines = k.pending;
        // The job model line names no owner itself; this is where the "ann" in its entry comes
        // from.
        request->activityUser = "ann";
        EXPECT_EQ(Monitor().handleJobActivity(request, "peer"), 0);
        EXPECT_EQ(request->pendingActivityLines, "");
        delete request;
        EXPECT_EQ(appendedSince(Box("ann:act")->Journal(), before), k.entries);
    }
}

// An unforced line waits for the request's closing flush, which answers the held request
// and gives a summary subscriber its 't' entry; the round then ends.
TEST_F(MonListerFeeds, JobActivityEndsWithTheFlush)
{
    ASSERT_EQ(Subscribe("jids=21", "flush", nullptr), 3);
    // Wants all jobs, but as a summary: with tcs=1 the task line does not reach it as a 'c' entry.
    ASSERT_EQ(Subscribe("jids=0&tcs=1", "tcs", nullptr), 3);
    VrdRequest* request = makeRequest("q=jactivity");
    request->activityLines =
        "[1800000000.125,0,21,1,3,\"A\",0,\"b1\",9005,2,1,0,0, 1.000,2.000],\n";
    request->activityUser = "ann";
    Monitor().handleJobActivity(request, "peer");
    delete request;
    std::vector<std::string> replies = takeReplies();
    // Sorted so that the test does not depend on which mailbox is answered first; 'c' comes before
    // 't' in the expected list too.
    std::sort(replies.begin(), replies.end());
    const std::vector<std::string> expected = {
        "{\n\"mbox\": [\n  [\"c\", 21,1,3,\"A\",0,\"b1\",9005,2,1,0,0, \"ann\", 1800000000.125]\n"
        "],\n\"trigger\": \"updates\"\n}\n",
        "{\n\"mbox\": [\n  [\"t\", [ [21,2,1,0,0,1.000,2.000] ], 1800000000]\n"
        "],\n\"trigger\": \"updates\"\n}\n",
    };
    EXPECT_EQ(replies, expected);
    // The flush has used up the marks of changed jobs, so the next round reports only what changes
    // after it.
    EXPECT_EQ(Monitor().Summary().ChangeCount(), 0u);
}

// Notices go to every mailbox, forced; only blade notes remove the expired mailboxes.
TEST_F(MonListerFeeds, NoticesForEveryMailbox)
{
    struct NoticeCase {
        // Its first letter also selects the handler further down, so a new case needs a letter of
        // its own and a call there.
        const char* q;
        const char* payload;
        const char* entry;
        bool removesExpired;
    };
    const NoticeCase cases[] = {
        {"j_bulk", "\"updates\",[3,4]", "\n  [\"j\", \"updates\",[3,4], 1800000000.000]", false},
        {"a_notice", "{\"type\": \"reconfig\"}",
         "\n  [\"A\", {\"type\": \"reconfig\"}, 1800000000.000]", false},
        {"b_note", "0,0,\"up\",\"b1\"", "\n  [\"b\", 0,0,\"up\",\"b1\", 1800000000.000]", true},
    };
    MonLister& monitor = Notices();
    for (const NoticeCase& k : cases) {
        SCOPED_TRACE(k.q);
        // A fresh idle mailbox, and one whose last reply lies 181 seconds back.
        g_now = kT0;
        ASSERT_EQ(Subscribe("stats=1", "notice", nullptr, monitor), 3);
        // Subscribed with the clock set back, so this mailbox is already 181 seconds old when the
        // first notice comes.
        g_now = kT0 - 181;
        ASSERT_EQ(Subscribe("jids=3", "stale", nullptr, monitor), 3);
        g_now = kT0;
        std::string message;
        VrdRequest* request = makeRequest(std::string("q=") + k.q);
        request->payload = k.payload;
        // Answers the held requests first: both mailboxes idle afterwards.
        takeReplies();
        int code = 0;
        if (k.q[0] == 'j') code = monitor.handleBulkJobUpdates(request, message);
        if (k.q[0] == 'a') code = monitor.handleAdminNotice(request, message);
        if (k.q[0] == 'b') code = monitor.handleBladeNoteWake(request, message);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(message, "{\"rc\": 0}");
        const std::vector<std::string> replies = takeReplies();
        // The old mailbox is answered as well: even the blade note delivers to it in this round,
        // and the reply makes it fresh again.
        ASSERT_EQ(replies.size(), 2u);
        const std::string document =
            std::string("{\n\"mbox\": [") + k.entry + "\n],\n\"trigger\": \"updates\"\n}\n";
        EXPECT_EQ(replies[0], document);
        // Idle now: the stale one's reply was just made, so it expires only 181 s on.
        g_now = kT0 + 181;
        request->handlingTime = static_cast<double>(g_now);
        if (k.q[0] == 'j') monitor.handleBulkJobUpdates(request, message);
        if (k.q[0] == 'a') monitor.handleAdminNotice(request, message);
        if (k.q[0] == 'b') monitor.handleBladeNoteWake(request, message);
        // The handlers borrow the request, which is why one object serves both calls.
        delete request;
        EXPECT_EQ(Box("ann:notice", monitor) == nullptr, k.removesExpired);
        EXPECT_EQ(Box("ann:stale", monitor) == nullptr, k.removesExpired);
        std::string listing;
        // Clears the mailboxes the other two notices leave, so the next case starts with new ones
        // under the same names.
        monitor.handleMailboxListing(nullptr, listing);  // removes what is left
        EXPECT_EQ(Box("ann:notice", monitor), nullptr);
    }
}

// The listing shows each mailbox, then removes those that have expired.
TEST_F(MonListerFeeds, MailboxListingListsThenRemovesExpired)
{
    MonLister& monitor = Lister();
    // This mailbox is answered by the line below at kT0 and then holds nothing. The next one
    // subscribes 100 seconds later and stays held.
    ASSERT_EQ(Subscribe("jids=4", "idle", nullptr, monitor), 3);
    VrdRequest* request = makeRequest("q=jactivity");
    monitor.updateMailboxes('j', "\"x\",4,\"ann\"", 0, "peer", "ann", request, nullptr);
    delete request;
    g_now = kT0 + 100;
    ASSERT_EQ(Subscribe("jids=4", "held", nullptr, monitor), 3);
    takeReplies();
    g_now = kT0 + 181;
    std::string listing;
    EXPECT_EQ(monitor.handleMailboxListing(nullptr, listing), 200);
    // At kT0 + 181 the held mailbox shows 181 - 100 = 81 seconds and attached 1, the idle one 181
    // seconds and attached 0. The idle one is in the text although the same call removes it.
    EXPECT_EQ(listing,
              "{\n \"mailboxes\": [\n  { \"user\": \"ann\",  \"nbq\": 0,\n    \"peer\": "
              "\"10.1.2.3\", \"attached\": 1, \"dt\": 81\n  },\n  { \"user\": \"ann\",  "
              "\"nbq\": 0,\n    \"peer\": \"10.1.2.3\", \"attached\": 0, \"dt\": 181\n  }\n"
              " ]\n}\n");
    EXPECT_EQ(Box("ann:idle", monitor), nullptr);
    ASSERT_NE(Box("ann:held", monitor), nullptr);
}

// The statistics texts: the sampler's members, then the monitor's own two series, oldest
// first; each sample also reaches the statistics subscribers as an 's' entry.
TEST_F(MonListerFeeds, StatisticsTexts)
{
    int parameters[] = {3, 0, 0};
    static VrdStatistics& sampler = *new VrdStatistics(parameters, getpid(), 0);
    static MonLister& monitor = *new MonLister("monitor-stats", nullptr, &sampler);
    std::string text;
    EXPECT_EQ(monitor.handleGetStatsLog(nullptr, text), kZmHttpJson);
    EXPECT_EQ(text.rfind("{ \"dt\": [", 0), 0u) << text;
    // The monitor adds its own two series behind those of the sampler, so only the start and this
    // end are compared. Before the first sample they hold three zeros.
    const std::string ownSeries = "],\n  \"mqn\": [0,0,0],\n  \"nmbox\": [0,0,0]\n}";
    // Keeps the subtraction below from wrapping round if the text is shorter than expected.
    ASSERT_GT(text.size(), ownSeries.size());
    EXPECT_EQ(text.substr(text.size() - ownSeries.size()), ownSeries);

    std::string message;
    VrdRequest* empty = makeRequest("q=newperfstats");
    // An update without payload is refused. Its answer ends in a newline, unlike the one for
    // success.
    EXPECT_EQ(monitor.handlePerfStatsUpdate(empty, message), 404);
    EXPECT_EQ(message, "{\"rc\": -1}\n");
    delete empty;

    ASSERT_EQ(Subscribe("stats=1", "s", nullptr, monitor), 3);
    // Wants no statistics, but is counted: with it the nmbox figure is 2.
    ASSERT_EQ(Subscribe("jids=0", "jobs", nullptr, monitor), 3);
    struct Sample {
        int64_t backlog;
        const char* series;
        const char* last;
    };
    // New values enter on the right and push the oldest out: backlog 7 gives [0,0,7], then 1 gives
    // [0,7,1], then 2 gives [7,1,2]. The second text holds just the newest value of each series.
    const Sample samples[] = {
        {7, "{ \"dt\": [1,2,3],\n  \"mqn\": [0,0,7],\n  \"nmbox\": [0,0,2]\n}",
         "{ \"dt\": 3,\n  \"mqn\": 7,\n  \"nmbox\": 2\n}"},
        {1, "{ \"dt\": [1,2,3],\n  \"mqn\": [0,7,1],\n  \"nmbox\": [0,2,2]\n}",
         "{ \"dt\": 3,\n  \"mqn\": 1,\n  \"nmbox\": 2\n}"},
        {2, "{ \"dt\": [1,2,3],\n  \"mqn\": [7,1,2],\n  \"nmbox\": [2,2,2]\n}",
         "{ \"dt\": 3,\n  \"mqn\": 2,\n  \"nmbox\": 2\n}"},
    };
    for (const Sample& k : samples) {
        SCOPED_TRACE(k.backlog);
        VrdRequest* request = makeRequest("q=newperfstats");
        // The payload is the sampler's part of the full series and requestText its part of the
        // last sample. Both come without braces, since the monitor puts its own figures behind
        // them before closing the object.
        request->payload = "  \"dt\": [1,2,3]";
        request->requestText = "  \"dt\": 3";
        request->inboxBacklog = k.backlog;
        EXPECT_EQ(monitor.handlePerfStatsUpdate(request, message), 200);
        delete request;
        EXPECT_EQ(message, "{\"rc\": 0}");
        monitor.handleGetStatsLog(nullptr, text);
        EXPECT_EQ(text, k.series);
        EXPECT_EQ(monitor.handleLastStatsSample(nullptr, text), kZmHttpJson);
        EXPECT_EQ(text, k.last);
        // Only the statistics subscriber was answered.
        const std::string document = std::string("{\n\"mbox\": [\n  [\"s\", ") + k.series +
                                     "]\n],\n\"trigger\": \"updates\"\n}\n";
        // Exactly one document: the jobs subscriber must still be waiting. The entry holds the
        // full series, not just the newest sample.
        EXPECT_EQ(takeReplies(), std::vector<std::string>{document});
        // The reply used up the held request. Subscribing again under the same session gives the
        // next sample something to answer and leaves the number of mailboxes at 2.
        ASSERT_EQ(Subscribe("stats=1", "s", nullptr, monitor), 3);
    }
}

// ---- where the queries go, on an engine with its two shippers ----

class Recorder : public zmtest::ArrivalLog {
public:
    // Writes down what is needed before the request is deleted: the shipper and the request type,
    // and for a reply also its code and text. A request for /marker is noted by its path alone, so
    // it looks the same from either shipper.
    void Add(const std::string& shipper, VrdRequest* request)
    {
        std::string seen = shipper + " " + std::to_string(int(request->type));
        if (request->path != nullptr && *request->path == "/marker") seen = "/marker";
        if (request->type == VrdRequest::VrdReqReply)
            seen += " " + std::to_string(request->number) + " | " + request->payload;
        delete request;
        Push(seen);
    }
};

// Puts a recorder in place of delivery: a request that gets here is noted and deleted, and nothing
// is sent to its socket.
class NamedShipper : public VrdShipper {
public:
    explicit NamedShipper(const char* name) : VrdShipper(name, nullptr, 1, false, nullptr) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override
    {
        got.Add(Name(), request);
    }
    Recorder got;
};

struct RouteCase {
    const char* query;
    ZmUserInfo* user;
    // A string of its own, not a literal, because some expectations are put together at run time
    // from the refusal text or the engine's tier list.
    std::string arrives;
};

TEST(MonListerRoutes, QueriesReachTheirShippers)
{
    // Handlers are never destroyed while the program runs: their workers stay.
    static NamedShipper& general = *new NamedShipper("generalReply");
    static NamedShipper& list = *new NamedShipper("uiListReply");
    VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
    // Done before the first query, since the monitor is to find both shippers through the engine.
    VrdEventMasterTestPeer::Wire(engine, &general, &list);
    static MonLister& monitor = *new MonLister("monitor", engine, nullptr);
    const std::string denied = "{\"rc\": 403, \"msg\": \"Zembrel permission denied for: ";
    // List queries go on to the list shipper with their type changed; jobdetails and jtree share
    // type 9. The log goes on as type 4 for a wrangler, while a plain login gets a 403 reply
    // instead. This monitor has no sampler, so statslog gives an empty object and statistics an
    // empty text. It has no mailboxes either, so wes sees an empty list.
    const RouteCase cases[] = {
        {"q=jobs", nullptr, "uiListReply 8"},
        {"q=jobdetails", nullptr, "uiListReply 9"},
        {"q=jtree", nullptr, "uiListReply 9"},
        {"q=taskdetails", nullptr, "uiListReply 10"},
        {"q=blades", nullptr, "uiListReply 21"},
        {"q=bdetails", nullptr, "uiListReply 22"},
        {"q=jpkg", nullptr, "uiListReply 11"},
        {"q=enginelog", &g_wes, "generalReply 4"},
        {"q=enginelog", &g_ann, "generalReply 3 403 | " + denied + "enginelog\"}"},
        {"q=mboxes", nullptr, "generalReply 3 403 | " + denied + "mboxes\"}"},
        {"q=mboxes", &g_wes, "generalReply 3 200 | {\n \"mailboxes\": [ ]\n}\n"},
        {"q=enumtierlist", nullptr,
         "generalReply 3 10201 | " + engine->GetLastTierListJSON()},
        {"q=statslog", nullptr, "generalReply 3 10201 | {}\n"},
        {"q=statistics", nullptr, "generalReply 3 10201 | "},
        {"q=subscribe", &g_ann,
         "generalReply 3 400 | incomplete subscribe (mailbox) request, no jids"},
    };
    for (const RouteCase& k : cases) {
        SCOPED_TRACE(k.query);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The request gets one end of the pair as its connection and keeps it; the test closes
        // only the other end.
        auto* request = new VrdRequest(fds[0], kLoopback, engine);
        // The text is set directly rather than sent through the socket, and the user is set by
        // hand after parsing, so no login takes part.
        request->requestText = std::string("GET /monitor?") + k.query + " HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(request->ParseRequest());
        request->user = k.user;
        monitor.HandleRequest(request, nullptr);
        // Both logs are joined before comparing, so a query that reached the wrong shipper, both
        // of them or neither fails the case.
        std::vector<std::string> all = general.got.Take(general);
        for (const std::string& s : list.got.Take(list)) all.push_back(s);
        EXPECT_EQ(all, std::vector<std::string>{k.arrives});
        close(fds[1]);
    }
}

}  // namespace
