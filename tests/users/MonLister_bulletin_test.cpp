// Status bulletins: the text written again from its fields, who may send one, which jobs and
// tasks they may name, and the same through a real UDP socket and the status antenna, with a
// sender on 127.0.0.2 that no blade has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/VrdBladeCatalog.h"
#include "dispatch/VrdLoadedJobTable.h"
#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "users/MonAntenna.h"
#include "users/MonLister.h"
#include "users/ZmUserInfo.h"

// Swaps the registry the engine consults for its blades by writing the pointer directly. The
// fixture puts one in at suite set-up and sets it back to null at tear-down, so later tests on the
// shared engine do not see this suite's blade.
class VrdEventMasterTestPeer {
public:
    static void SetBladeTrack(VrdEventMaster* engine, VrdBladeCatalog* catalog)
    {
        engine->bladeTrack = catalog;
    }
};

namespace {

// The one moment at which everything here happens, apart from the drop-log test, which adds
// seconds to it. The expected entries spell it out as 1800000000.000, so a change here means
// changing those strings as well.
constexpr int64_t kT0 = 1800000000;
constexpr uint64_t kJob = 7;  // loaded with task slots 0 to 3
// Not passed to JobLoaded by this suite, so a bulletin naming it has to be dropped and counted.
constexpr uint64_t kOtherJob = 8;

std::vector<std::string> g_progress;
std::vector<std::string> g_replies;

// Notes each call as job/task/letter, so task 2 of job 7 with letter F becomes "7/2/F", the form
// the case tables compare.
void captureProgress(const char* jobId, int taskId, char letter)
{
    g_progress.push_back(std::string(jobId) + "/" + std::to_string(taskId) + "/" + letter);
}

// Takes over the request that was being answered and destroys it on return; only the text of the
// reply is kept.
void captureReply(std::unique_ptr<VrdRequest> /*request*/, const std::string& document)
{
    g_replies.push_back(document);
}

// Stands still on purpose: as the mailbox clock it keeps mailboxes from ageing while a test runs.
int64_t testClock()
{
    return kT0;
}

// What a journal received after `from`, without the document's start or the separator.
std::string appendedSince(const std::string& journal, size_t from)
{
    // The opening is 11 characters long and is cut only when it stands at the front. A later entry
    // arrives as ",\n  [...]" and loses its comma, while commas between two entries added in one
    // step stay. A `from` past the journal's end would make substr throw.
    std::string added = journal.substr(from);
    if (added.rfind("{\n\"mbox\": [", 0) == 0) added.erase(0, 11);
    if (!added.empty() && added[0] == ',') added.erase(0, 1);
    return added;
}

// The two differ in access level alone, which is what the HTTP cases turn on: the same kind of
// bulletin is filed for wes and dropped for ann.
ZmUserInfo g_ann("ann", ZmAccessLogin);
ZmUserInfo g_wes("wes", ZmAccessWrangler);

TEST(MonListerBulletin, StatusTextIsWrittenAgainFromItsFields)
{
    struct Case {
        const char* name;
        const char* text;
        const char* rebuilt;  // nullptr: does not scan
    };
    // Numbers are written anew, so 0042 becomes 42 and 1.5 becomes 1.500, while nan and 1e300 turn
    // into 0.000. An inner quote does not end the blade field: x"y\z comes back with both
    // characters escaped. What follows the last field that scans is left out, as with ]} after the
    // error count. Job ids that are zero, mixed with letters or too large for 64 bits make the
    // whole text fail.
    const Case cases[] = {
        {"a blade's report stays as it is", "1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0",
         "1234,0,7,\"F\",0,\"node7\",9005,10,2,3,0"},
        {"blanks, leading zeros and time figures", "  0042,1,2,\"A\",0,\"b1/10.0.0.5\",9005,4,1,2,0, 1.5,2.25 ",
         "42,1,2,\"A\",0,\"b1/10.0.0.5\",9005,4,1,2,0, 1.500,2.250"},
        {"the four required fields alone", "7,3,0,\"H\"", "7,3,0,\"H\""},
        {"a letter field with more after it", "7,3,0,\"H\"]}, {\"x\": 1", "7,3,0,\"H\""},
        {"quotes and backslashes in the blade", "7,1,1,\"A\",0,\"x\"y\\z\",1,0,0,0,0",
         "7,1,1,\"A\",0,\"x\\\"y\\\\z\",1,0,0,0,0"},
        {"a control byte in the blade", "7,1,1,\"A\",0,\"a\tb\"", "7,1,1,\"A\",0,\"a\\tb\""},
        {"time figures that are no times", "7,1,1,\"A\",0,\"b\",1,2,0,0,0, nan,1e300",
         "7,1,1,\"A\",0,\"b\",1,2,0,0,0, 0.000,0.000"},
        {"text after the error count", "7,1,1,\"A\",0,\"b\",1,2,3,4,5 ]}", "7,1,1,\"A\",0,\"b\",1,2,3,4,5"},
        {"a job id with more than digits", "7x,1,1,\"A\"", nullptr},
        {"a job id past 64 bits", "99999999999999999999999,1,1,\"A\"", nullptr},
        {"job id 0", "0,1,1,\"A\"", nullptr},
        {"three fields", "7,1,1", nullptr},
        {"a lower-case letter", "7,1,1,\"a\"", nullptr},
        {"a job id longer than its field", "1111111111111111111111111111111111111111111111111111111111111111111,1,1,\"A\"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const bool scanned = MonLister::RebuildStatusText(c.text, &out, nullptr, nullptr);
        EXPECT_EQ(scanned, c.rebuilt != nullptr);
        // After a refusal the content of `out` is left open, so it is compared only where a text
        // is expected.
        if (c.rebuilt != nullptr) {
            EXPECT_EQ(out, c.rebuilt);
        }
    }
}

// A monitor on the bare engine, whose blade registry knows one blade at 10.0.3.17.
class MonListerBulletins : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VrdEventMaster* engine = zmtest::BareEngine::Shared().engine();
        catalog_ = new VrdBladeCatalog("bladeTrackBulletins", nullptr, nullptr);
        auto report = std::make_unique<VrdRequest>("/btrack", "sa=2,4", 0.0, nullptr);
        report->SetPeerInfo("b1", "10.0.3.17", 0);
        catalog_->UpdateBladeCatalog(report.get(), kT0, false, false);
        catalog_->generateNewCatalogSnapshot(static_cast<double>(kT0), true);
        VrdEventMasterTestPeer::SetBladeTrack(engine, catalog_);
        monitor_ = new MonLister("monitor-bulletins", engine, nullptr);
        // The 4 is a number of slots, not the highest task id: the cases below have 7,3 filed and
        // 7,4 dropped.
        VrdLoadedJobTable::Shared().JobLoaded(kJob, 4);
    }
    static void TearDownTestSuite()
    {
        // The table is shared by the whole program, so job 7 is taken out again before other
        // suites run.
        VrdLoadedJobTable::Shared().JobRetired(kJob);
        VrdEventMasterTestPeer::SetBladeTrack(zmtest::BareEngine::Shared().engine(), nullptr);
        // Handlers stay listed for the life of the program: kept, not destroyed.
    }
    void SetUp() override
    {
        g_progress.clear();
        g_replies.clear();
        MonMailbox::s_replySink = captureReply;
        MonMailbox::s_clock = testClock;
        // The progress sink is a static of the class; the one found here goes back in TearDown,
        // even when a test fails.
        saved_ = MonLister::s_progressSink;
        MonLister::s_progressSink = captureProgress;
    }
    void TearDown() override { MonLister::s_progressSink = saved_; }

    // A mailbox of ann's watching job 7 (progress lines reach only a job's own watchers),
    // past its first reply, so entries stay in its journal.
    static const MonMailbox& Watcher()
    {
        // Subscribes on the first call only. Later calls, from whichever test, return the same
        // mailbox with its journal as it has grown so far, which is why the tests measure a
        // journal from its size beforehand.
        static bool subscribed = false;
        if (!subscribed) {
            subscribed = true;
            auto* request = new VrdRequest("/monitor", "q=subscribe&jids=7", kT0, nullptr);
            request->handlingTime = kT0;
            request->user = &g_ann;
            request->sessionId = "watch";
            std::string message;
            // Code 3 means that the mailbox has kept the request to answer it later, so it is not
            // deleted here.
            EXPECT_EQ(monitor_->subscribeToMailbox(request, message), 3);
            monitor_->updateMailboxes('j', "\"modified\",7,\"ann\"", 0, "setup", "ann", request,
                                      nullptr);
        }
        // Mailboxes are keyed by login and session, "ann:watch" here; at() throws if the
        // subscription was refused.
        return *monitor_->Mailboxes().at("ann:watch");
    }

    static VrdBladeCatalog* catalog_;
    static MonLister* monitor_;

private:
    MonLister::ProgressSink saved_ = nullptr;
};

VrdBladeCatalog* MonListerBulletins::catalog_ = nullptr;
MonLister* MonListerBulletins::monitor_ = nullptr;

// Each case sends one bulletin straight to the handler and looks at three traces of it: the
// journal of job 7's watcher, the progress sink and the two drop counters.
TEST_F(MonListerBulletins, SenderJobAndTaskDecideWhatIsFiled)
{
    struct Case {
        const char* name;
        const char* from;
        bool http;
        ZmUserInfo* user;
        const char* tstate;
        const char* owner;
        const char* entry;  // appended to the journal ("" none)
        const char* progress;
        // At most one of the two is 1 in a case. The text that does not scan raises neither,
        // because it fails before sender or job is counted.
        int droppedSender, droppedNotLoaded;
    };
    // A progress letter without counts is filled out, so 7,3,5,"F" is filed as 7,3,5,"F",0,0,0,0,
    // while 7,0,6,"A" stays as it is. An empty owner leaves no field in the entry. The owner case
    // has 0 as its third number and reports no progress, although its entry is filed.
    const Case cases[] = {
        {"from this host", "127.0.0.1", false, nullptr, "7,2,5,\"F\",0,\"b1\",9005,4,1,2,0", "ann",
         "\n  [\"c\", 7,2,5,\"F\",0,\"b1\",9005,4,1,2,0, \"ann\", 1800000000.000]", "7/2/F", 0, 0},
        {"from a registered blade, task 0", "10.0.3.17", false, nullptr, "7,0,6,\"A\"", "",
         "\n  [\"c\", 7,0,6,\"A\", 1800000000.000]", "7/0/A", 0, 0},
        {"from another loopback address", "127.0.0.2", false, nullptr, "7,2,5,\"F\"", "", "", "", 1, 0},
        {"from a host no blade has", "10.0.3.18", false, nullptr, "7,2,5,\"F\"", "", "", "", 1, 0},
        {"over HTTP from a wrangler", "10.9.9.9", true, &g_wes, "7,3,5,\"F\"", "",
         "\n  [\"c\", 7,3,5,\"F\",0,0,0,0, 1800000000.000]", "7/3/F", 0, 0},
        {"over HTTP from a plain login", "10.9.9.9", true, &g_ann, "7,3,5,\"F\"", "", "", "", 1, 0},
        {"a job not loaded", "127.0.0.1", false, nullptr, "8,1,5,\"F\"", "", "", "", 0, 1},
        {"a task past the job's last", "127.0.0.1", false, nullptr, "7,4,5,\"F\"", "", "", "", 0, 1},
        {"a negative task id", "127.0.0.1", false, nullptr, "7,-1,5,\"F\"", "", "", "", 0, 1},
        {"an owner with quotes", "127.0.0.1", false, nullptr, "7,1,0,\"A\"", "a\"b\\",
         "\n  [\"c\", 7,1,0,\"A\", \"a\\\"b\\\\\", 1800000000.000]", "", 0, 0},
        {"a text that does not scan", "127.0.0.1", false, nullptr, "7,1,0", "", "", "", 0, 0},
    };
    // Fetched before the loop: the first call writes a set-up entry, which would otherwise count
    // as part of the first case.
    const MonMailbox& box = Watcher();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_progress.clear();
        const MonLister::BulletinDrops before = monitor_->BulletinDropCounts();
        const size_t journalBefore = box.Journal().size();
        const std::string query = std::string("q=bulletin&tstate=") + c.tstate;
        auto request = std::make_unique<VrdRequest>("/monitor", query.c_str(), kT0, nullptr);
        request->handlingTime = kT0;
        request->SetPeerInfo(nullptr, c.from, 0);
        request->activityUser = c.owner;
        request->user = c.user;
        int pair[2] = {-1, -1};
        if (c.http) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            request->sock = pair[0];
        }
        // The result is 0 for a filed bulletin and for a dropped one alike, so the checks after it
        // carry the test.
        EXPECT_EQ(monitor_->handleUdpStatusBulletin(request.get(), c.from), 0);
        if (c.http) {
            // Taken back before the descriptor is closed, so that the request does not refer to it
            // when it is destroyed.
            request->sock = -1;
            close(pair[0]);
            close(pair[1]);
        }
        EXPECT_EQ(appendedSince(box.Journal(), journalBefore), c.entry);
        EXPECT_EQ(g_progress, *c.progress != '\0' ? std::vector<std::string>{c.progress}
                                                  : std::vector<std::string>{});
        const MonLister::BulletinDrops after = monitor_->BulletinDropCounts();
        // The counters belong to the suite's one monitor and keep growing, so only the difference
        // made by this case is compared.
        EXPECT_EQ(after.unknownSender - before.unknownSender, uint64_t(c.droppedSender));
        EXPECT_EQ(after.notLoaded - before.notLoaded, uint64_t(c.droppedNotLoaded));
    }
    // A job that is not loaded leaves no summary entry behind.
    EXPECT_EQ(monitor_->Summary().Entries().count(kOtherJob), 0u);
}

TEST_F(MonListerBulletins, DropsAreLoggedAtMostOnceAMinuteAndMissingStatusIsNoticed)
{
    zmtest::LogCapture log(kZmLogInfo);
    // Counts how often the text occurs in the log so far, which shows a line logged twice as well
    // as one that is missing.
    auto count = [&log](const std::string& line) {
        const std::string text = log.Text();
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // A monitor of its own, without an engine (so without blades): counters from zero.
    static MonLister* fresh = new MonLister("monitor-droplog", nullptr, nullptr);
    auto send = [](const char* query, const char* from, double at) {
        auto request = std::make_unique<VrdRequest>("/monitor", query, at, nullptr);
        request->handlingTime = at;
        request->SetPeerInfo(nullptr, from, 0);
        fresh->handleUdpStatusBulletin(request.get(), from);
    };
    const double t = kT0 + 1000.0;
    // The first drop is logged at once as "1, 0". The one at t+30 and the one at t+59 are only
    // counted. At t+61 a minute has passed, and the line reports what came since the last one: one
    // unknown sender and two jobs not loaded, "1, 2". The bulletin without a status has a line of
    // its own, logged a second later in spite of the limit.
    send("q=bulletin&tstate=7,1,0,\"A\"", "127.0.0.9", t);
    send("q=bulletin&tstate=7,1,0,\"A\"", "127.0.0.9", t + 30);
    send("q=bulletin&tstate=9,1,0,\"A\"", "127.0.0.1", t + 59);
    send("q=bulletin&tstate=9,1,0,\"A\"", "127.0.0.1", t + 61);
    send("q=bulletin", "127.0.0.1", t + 62);
    EXPECT_EQ(count("status bulletins dropped: 1 from senders that are neither this host "
                        "nor a blade, 0 for jobs or tasks not loaded"),
              1);
    EXPECT_EQ(count("status bulletins dropped: 1 from senders that are neither this host "
                        "nor a blade, 2 for jobs or tasks not loaded"),
              1);
    EXPECT_EQ(count("malformed bulletin, no status, from 127.0.0.1"), 1);
}

// A UDP receiver on 127.0.0.1 with an antenna whose requests the test hands to the monitor.
class Inbox : public VrdHandler {
public:
    Inbox() : VrdHandler("bulletin-inbox", 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
    // The front request, or null.
    VrdRequest* Take()
    {
        JxScopedLock lock(inbox.lock);
        if (inbox.queue.empty()) return nullptr;
        VrdRequest* front = inbox.queue.front();
        inbox.queue.pop_front();
        return front;
    }
};

TEST_F(MonListerBulletins, DatagramsFromTwoLoopbackAddresses)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    // Port 0 lets the system choose a free port; getsockname then writes it into `at`, which the
    // senders use as their destination.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length), 0);
    Inbox* inbox = new Inbox;  // kept: handlers stay listed for the life of the program
    MonAntenna antenna("status-antenna", receiver, inbox, nullptr);

    // Binding the socket before sending is what sets the source address the antenna sees. One
    // datagram is sent and one is read per call, so the order in the inbox is the order of the
    // calls.
    auto sendFrom = [&](const char* source, const std::string& datagram) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(sendto(s, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&at), sizeof at),
                  static_cast<ssize_t>(datagram.size()));
        close(s);
        antenna.recvOneUDPmsg(receiver);
    };
    // The blade's bytes are kept as sent (its backslash too); the owner is escaped.
    const MonMailbox& box = Watcher();
    const size_t journalBefore = box.Journal().size();
    const MonLister::BulletinDrops before = monitor_->BulletinDropCounts();
    // Only this one is dropped, for its sender. The second carries the owner ahead of the status
    // fields. The third is filed as a bulletin despite the q=logout behind its status.
    sendFrom("127.0.0.2", "tstate=7,1,3,\"F\"");
    sendFrom("127.0.0.1", "{\"ts-0.3\": [\"o\\p\",7,2,3,\"G\",0,\"b\\\"1\",9005,4,1,2,0]}");
    sendFrom("127.0.0.1", "tstate=7,3,3,\"H\"&q=logout");
    while (VrdRequest* request = inbox->Take()) {
        // The entries carry no stamp of their own, so this time is the one written at their end.
        request->handlingTime = kT0;
        monitor_->HandleRequest(request, nullptr);
    }
    EXPECT_EQ(monitor_->BulletinDropCounts().unknownSender - before.unknownSender, 1u);
    EXPECT_EQ(appendedSince(box.Journal(), journalBefore),
              "\n  [\"c\", 7,2,3,\"G\",0,\"b\\\\\\\"1\",9005,4,1,2,0, \"o\\\\p\", 1800000000.000]"
              ",\n  [\"c\", 7,3,3,\"H\",0,0,0,0, 1800000000.000]");
    EXPECT_EQ(g_progress, (std::vector<std::string>{"7/2/G", "7/3/H"}));
    close(receiver);
}

}  // namespace
