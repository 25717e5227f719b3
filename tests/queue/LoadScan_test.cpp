// The start-up job scan in process: the enumeration answer (from a stand-in "job" table in a
// scratch database, which can also give what the real one cannot: a word among the ids)
// becomes loads in job-id order and the closing request; a failed enumeration is tried
// again until it succeeds, and gives up promptly when the engine stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/VrdEventMaster.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmSystem.h"
#include "queue/VrdQueueEditor.h"
#include "queue/VrdShipper.h"
#include "support/BareEngine.h"
#include "support/LogCapture.h"
#include "support/PgFixture.h"

class VrdEventMasterTestPeer {
public:
    static void Set(VrdEventMaster* engine, ZmDatabase* bootstrap, VrdQueueEditor* editor)
    {
        engine->dbBootstrap = bootstrap;
        engine->qmanager = editor;
    }
};

class VrdShipperTestPeer {
public:
    // Runs the scan on the calling thread and returns only once it has closed the list or given
    // up, so a test that needs to act during a scan must use ScanThread.
    static void Scan(VrdShipper& shipper) { shipper.handleLoadOldJobsFromDB(nullptr); }
};

namespace {

using zmtest::PgServer;

constexpr char kScratchDb[] = "zmscanstub";

// Keeps "q ldtype jid nviz" of each request it is given (and the closing request's times).
class ArrivingEditor : public VrdQueueEditor {
public:
    ArrivingEditor() : VrdQueueEditor("qmanager", nullptr, nullptr, nullptr, nullptr, nullptr) {}
    // Owns the request and deletes it, so everything needed is copied out first. The closing times
    // are written before the lock is taken; the locked push then makes them visible to a thread
    // that sees the entry through Take.
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override
    {
        std::string seen;
        // The fixed key order makes the text comparable, and absent keys are skipped: a load reads
        // "q=load ldtype=c jid=10" with no nviz, the closing request "q=startupLoadComplete
        // nviz=0" with no jid.
        for (const char* key : {"q", "ldtype", "jid", "nviz"}) {
            const char* value = request->DictFind(key, static_cast<const char*>(nullptr));
            if (value != nullptr) seen += std::string(seen.empty() ? "" : " ") + key + "=" + value;
        }
        if (const char* t = request->DictFind("t", static_cast<const char*>(nullptr))) {
            closingTime = strtod(t, nullptr);
            closingRequestTime = request->creationTime;
        }
        delete request;
        std::lock_guard<std::mutex> hold(mutex);
        seenList.push_back(seen);
        changed.notify_all();
    }
    // Returns what has arrived since the last call and empties the list. The marker is queued
    // behind the scan's requests, so once it is the last entry they have been handled too. After
    // 20 seconds it returns whatever is there instead of hanging.
    std::vector<std::string> Take()
    {
        QueueRequest(new VrdRequest("/marker", "q=marker", 0.0, nullptr), true);
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::seconds(20),
                         [&] { return !seenList.empty() && seenList.back() == "q=marker"; });
        std::vector<std::string> out;
        out.swap(seenList);
        if (!out.empty() && out.back() == "q=marker") out.pop_back();
        return out;
    }
    double closingTime = 0;
    double closingRequestTime = 0;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seenList;
};

// Without a server the constructor returns early and leaves the pointers null, which SetUp checks
// before a test uses them.
struct Fixture {
    Fixture()
    {
        PgServer& server = PgServer::Shared();
        if (!server.ok()) return;
        std::string out;
        server.Psql(std::string("CREATE DATABASE ") + kScratchDb + ";", out, "postgres");
        std::string params = std::string(" dbname='") + kScratchDb + "' host='" +
                             server.socketDir() + "' port='" + std::to_string(server.port()) + "'";
        // Must come before Connect, so that the connection goes to the scratch database.
        ZmDatabase::ResetConnDetails(params);
        bootstrap = new ZmDatabase();
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(bootstrap->Connect("bootstrap"), 0) << bootstrap->LastError().text;
        editor = new ArrivingEditor();
        VrdEventMasterTestPeer::Set(zmtest::BareEngine::Shared().engine(), bootstrap, editor);
        shipper = new VrdShipper("asyncAction", zmtest::BareEngine::Shared().engine(), 0, false,
                                 nullptr);
    }
    ZmDatabase* bootstrap = nullptr;
    ArrivingEditor* editor = nullptr;
    VrdShipper* shipper = nullptr;
};

// One for the program; its handlers live until the program ends.
Fixture& F()
{
    static Fixture* f = new Fixture;
    return *f;
}

// A failed ASSERT here marks the test as failed but returns only from this helper; the calling
// test carries on.
void Psql(const std::string& sql)
{
    std::string out;
    ASSERT_EQ(PgServer::Shared().Psql(sql, out, kScratchDb), 0) << out;
}

// A stand-in job table holding the given rows ("jid, deletetime, numactive, numready").
void JobTable(const std::string& rows)
{
    // Dropping the table also drops its privileges, so SELECT is granted again each time. The jid
    // column is text so that a word can be stored, and INSERT is left out for no rows because an
    // empty VALUES list is a syntax error.
    Psql("DROP TABLE IF EXISTS job; CREATE TABLE job (jid text, deletetime timestamptz,"
         " numactive integer, numready integer); GRANT SELECT ON job TO bootstrap;" +
         (rows.empty() ? std::string() : "INSERT INTO job VALUES " + rows + ";"));
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class StartupScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PgServer::Shared().ok()) << PgServer::Shared().error();
        ASSERT_NE(F().bootstrap, nullptr);
        // Throws away requests left over from an earlier test, so each comparison starts from an
        // empty list.
        F().editor->Take();
    }
};

TEST_F(StartupScan, AnswersBecomeLoadsAndTheClosingRequest)
{
    struct Case {
        const char* name;
        const char* rows;
        std::vector<std::string> requests;
        const char* trace;   // the TRACE line's answer
        bool incomplete;     // NOTICE "incomplete job checkpoint enumeration"
    };
    // In the second case 30, 10 and 20 have an active or ready count above zero and come back
    // sorted; 15 has a deletetime and 25 has both counts at zero, so nviz is 3. In the last two
    // the list ends at the bad id: x8 leaves the two loads before it, while 0 comes first, so even
    // 4 is not loaded.
    const Case cases[] = {
        {"no unfinished jobs", "", {"q=startupLoadComplete nviz=0"}, "(none)", false},
        {"unfinished jobs in id order, others left out",
         "('30', NULL, 0, 2), ('10', NULL, 1, 0), ('20', NULL, 0, 1), ('15', now(), 1, 1),"
         " ('25', NULL, 0, 0)",
         {"q=load ldtype=c jid=10", "q=load ldtype=c jid=20", "q=load ldtype=c jid=30",
          "q=startupLoadComplete nviz=3"},
         "10 20 30", false},
        {"a word after two ids", "('5', NULL, 1, 0), ('7', NULL, 1, 0), ('x8', NULL, 1, 0)",
         {"q=load ldtype=c jid=5", "q=load ldtype=c jid=7", "q=startupLoadComplete nviz=2"},
         "5 7 x8", true},
        {"a job id 0 ends the list", "('0', NULL, 1, 0), ('4', NULL, 1, 0)",
         {"q=startupLoadComplete nviz=0"}, "0 4", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobTable(c.rows);
        // Captures at trace level because the enumeration answer is logged on a TRACE line.
        zmtest::LogCapture log(kZmLogTrace);
        const double before = ZmGetTimeValAsDoubleSecs(nullptr);
        VrdShipperTestPeer::Scan(*F().shipper);
        // Take has to run before the closing times are read below, since it waits until the
        // closing request has been handled.
        EXPECT_EQ(F().editor->Take(), c.requests);
        const std::string text = log.Text();
        EXPECT_TRUE(Contains(text, std::string("restore jid checkpoints: ") + c.trace)) << text;
        EXPECT_EQ(Contains(text, "incomplete job checkpoint enumeration"), c.incomplete) << text;
        // One is subtracted for the closing request: four expected requests give "nvis=3 (". The
        // trailing bracket keeps 3 from matching 30.
        const std::string nvis = "job queue rescan:  nvis=" +
                                 std::to_string(c.requests.size() - 1) + " (";
        EXPECT_TRUE(Contains(text, nvis)) << text;
        // The closing request carries the scan's end as its "t" and as its own time.
        EXPECT_GE(F().editor->closingTime, before);
        // The "t" value is parsed back from text and may have lost digits, hence the tolerance.
        EXPECT_NEAR(F().editor->closingRequestTime, F().editor->closingTime, 1e-5);
    }
}

// Runs the scan on a thread of its own (the shipper's worker in the engine).
struct ScanThread {
    ScanThread() : thread([] { VrdShipperTestPeer::Scan(*F().shipper); }) {}
    // Joining here means the scan has returned by the end of the enclosing block, and also covers
    // an early return from a failed ASSERT, where destroying a joinable std::thread would end the
    // program.
    ~ScanThread()
    {
        if (thread.joinable()) thread.join();
    }
    std::thread thread;
};

constexpr char kFailed[] = "SEVERE job checkpoint enumeration failed: ";

// Looks every 50 ms, 20 times per second asked for, so 10 seconds means 200 looks.
bool WaitForLog(const zmtest::LogCapture& log, const std::string& part, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (Contains(log.Text(), part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(StartupScan, FailedEnumerationIsTriedAgainUntilItSucceeds)
{
    Psql("DROP TABLE IF EXISTS job;");
    zmtest::LogCapture log(kZmLogInfo);
    {
        ScanThread scan;
        // The table is created only after a failure is logged; otherwise the first try could
        // succeed and no retry would be exercised.
        ASSERT_TRUE(WaitForLog(log, kFailed, 10)) << log.Text();
        JobTable("('42', NULL, 1, 0)");
    }
    // A single load and a single closing request show that the failed tries queued nothing.
    EXPECT_EQ(F().editor->Take(), (std::vector<std::string>{"q=load ldtype=c jid=42",
                                                            "q=startupLoadComplete nviz=1"}));
}

TEST_F(StartupScan, FailedEnumerationGivesUpWhenTheEngineStops)
{
    Psql("DROP TABLE IF EXISTS job;");
    zmtest::LogCapture log(kZmLogInfo);
    // Declared outside the block because it is read after the scan thread has been joined.
    double stopped = 0;
    {
        ScanThread scan;
        ASSERT_TRUE(WaitForLog(log, kFailed, 10)) << log.Text();
        stopped = ZmGetTimeValAsDoubleSecs(nullptr);
        // A non-null reason is what tells the scan that the engine is stopping.
        g_exitReason.store("test stop");
    }
    EXPECT_LT(ZmGetTimeValAsDoubleSecs(nullptr) - stopped, 1.0) << "the retry pause ends at once";
    // The reason is global to the process, so it is cleared before anything else runs a scan.
    g_exitReason.store(nullptr);
    EXPECT_TRUE(Contains(log.Text(), "job checkpoint enumeration given up: engine stopping"));
    EXPECT_EQ(F().editor->Take(), std::vector<std::string>{}) << "no loads, no closing request";
}

}  // namespace
