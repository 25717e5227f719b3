/*
 * Drives VrdHandler's inbox, worker threads, log lines and status listings through
 * RecordingHandler, which notes what a worker saw and then deletes the request. A handler made
 * with 0 threads keeps its queue still for inspection; one with workers can be held at a gate to
 * freeze a request in hand. Tests wait on the recorder's condition variable, and poll for what a
 * worker does after HandleRequest has returned. The handler list, the running flag and the log
 * thresholds are static, so the fixture stops the workers and resets these after each test.
 */
#include "engine/VrdHandler.h"

#include "engine/VrdRequest.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmSystem.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zmtest::LogCapture;
using zmtest::ScratchDir;

// What a worker saw when it handled one request.
struct Handled {
    int type = 0;
    uint64_t serial = 0;
    std::string q;
    std::string payload;
    // How many requests were still queued once this one had been taken out.
    int64_t backlog = 0;
    double handlingTime = 0;
    // The worker's own status line as it read during the handling, not afterwards.
    std::string status;
    std::string trace;
};

// A handler that records every request it handles (then deletes it). A closed gate holds
// each worker inside HandleRequest until it is opened.
class RecordingHandler : public VrdHandler {
public:
    RecordingHandler(const char* name, int threads) : VrdHandler(name, threads) {}

    // Copies all it needs while the request is alive, waits at the gate, sleeps if told to,
    // deletes the request and only then records it. A test that sees the record therefore knows
    // that the request is gone.
    void HandleRequest(VrdRequest* request, HandlerThreadData* thread) override
    {
        Handled seen;
        seen.type = request->type;
        seen.serial = request->serialNumber;
        seen.q = request->DictFind("q", "");
        seen.payload = request->payload;
        seen.backlog = request->inboxBacklog;
        seen.handlingTime = request->handlingTime;
        thread->GetStatus(seen.status);
        seen.trace = request->traceText;
        {
            // The lock lives in its own block because the mutex is taken again below. Locking it
            // twice in one thread would hang the worker.
            std::unique_lock<std::mutex> lock(mutex);
            // Announced before waiting, so WaitInside can tell that a worker has arrived at a
            // closed gate.
            ++inside;
            changed.notify_all();
            // Waiting releases the mutex, so the test can call Seen or OpenGate while workers are
            // held here.
            changed.wait(lock, [this] { return !gateClosed; });
            --inside;
        }
        // Sleeps without the mutex, so that slow handling blocks neither the test nor other
        // workers.
        if (sleepFor.count() > 0) std::this_thread::sleep_for(sleepFor);
        delete request;
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back(seen);
        changed.notify_all();
    }

    // Holds workers that reach the gate from now on, so call it before queueing the request to be
    // held. No notify is needed, as nobody waits for the gate to close.
    void CloseGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = true;
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = false;
        changed.notify_all();
    }
    // Runs the condition with the mutex held, so it may read handled and inside directly but must
    // not call Seen, which locks the same mutex. After 5 seconds it returns false, and the test
    // fails instead of hanging.
    bool WaitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, done);
    }
    // Counts all requests handled since the handler was made, so a second wait needs the running
    // total.
    bool WaitHandled(size_t n)
    {
        return WaitUntil([&] { return handled.size() >= n; });
    }
    // Reliable while the gate is closed; with an open gate a worker may be gone again before the
    // count is looked at.
    bool WaitInside(int n)
    {
        return WaitUntil([&] { return inside >= n; });
    }
    // Returns a copy, in the order in which handling finished. With several workers that may
    // differ from the order of take-out.
    std::vector<Handled> Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return handled;
    }

    // The queue as (type, payload) pairs; -1 stands for a null wake-up.
    std::vector<std::pair<int, std::string>> Queued()
    {
        // Takes the inbox's own lock, not the recorder's mutex, because workers change the queue
        // under that one.
        JxScopedLock guard(inbox.lock);
        std::vector<std::pair<int, std::string>> out;
        for (VrdRequest* request : inbox.queue) {
            if (request == nullptr)
                out.emplace_back(-1, "");
            else
                out.emplace_back(request->type, request->payload);
        }
        return out;
    }
    const std::vector<std::unique_ptr<HandlerThreadData>>& Records() const { return threadRecords; }

    // Read by workers without the mutex, so set it before queueing the request that it is to slow
    // down.
    std::chrono::milliseconds sleepFor{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Handled> handled;
    bool gateClosed = false;
    int inside = 0;
};

// Makes a request of type VrdReqIpc with handling time 0. The worker that handles it deletes it,
// so a test must not touch it once it is queued to a live handler.
VrdRequest* ipc(const char* path, const char* query)
{
    return new VrdRequest(path, query, 0.0, nullptr);
}

// Every handler a test makes is stopped and freed after it (which unlists it), so that the
// next test starts with an empty handler list and a running application flag.
class HandlerTest : public ::testing::Test {
protected:
    // The fixture owns the handler, and the returned pointer is good until TearDown. With 0
    // threads nothing is taken from the queue until StartThreads is called.
    RecordingHandler* Make(const char* name, int threads)
    {
        auto* handler = new RecordingHandler(name, threads);
        made.emplace_back(handler);
        return handler;
    }

    void TearDown() override
    {
        // Gates are opened first, since a worker held inside HandleRequest could not notice that
        // it is to stop.
        for (auto& handler : made) handler->OpenGate();
        VrdHandler::ClearThreads();
        for (auto& handler : made) {
            // Waits up to 5 seconds for each handler (500 times 10 ms). Workers use the handler's
            // members, so they must be gone before it is freed.
            for (int i = 0; i < 500 && handler->LiveThreadCount() > 0; ++i)
                std::this_thread::sleep_for(10ms);
        }
        made.clear();
        // ClearThreads leaves this flag false, and it holds for all handlers, including those of
        // the next test.
        VrdHandler::s_AppRunning = true;
        VrdHandler::s_dtLogLongLag = 0.0;
        VrdHandler::s_dtLogLongRun = 5.0;
    }

    std::vector<std::unique_ptr<RecordingHandler>> made;
};

TEST_F(HandlerTest, QueueOrderBackAndFrontWaitsForStartThreads)
{
    // The requests go in as a, then b at the back, then c at the front, which gives c, a, b. A
    // single worker started later makes the order of handling equal to the order of the queue.
    RecordingHandler* handler = Make("ordering", 0);
    EXPECT_EQ(handler->QueueRequest(ipc("/a", "q=a"), true), 1u);
    EXPECT_EQ(handler->QueueRequest(ipc("/b", "q=b"), true), 2u);
    EXPECT_EQ(handler->QueueRequest(ipc("/c", "q=c"), false), 3u);
    // Gives a worker that should not exist the time to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(handler->Seen().empty()) << "no worker yet";

    double before = ZmGetTimeValAsDoubleSecs(nullptr);
    handler->StartThreads(1, nullptr);
    ASSERT_TRUE(handler->WaitHandled(3));
    std::vector<Handled> seen = handler->Seen();
    const char* order[] = {"c", "a", "b"};
    // Three are waiting when c is taken, which leaves 2, then 1, then 0.
    const int64_t backlog[] = {2, 1, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].q, order[i]) << i;
        EXPECT_EQ(seen[i].backlog, backlog[i]) << i;
        // The requests were made with time 0, so a value this late can only have been set when the
        // worker took them.
        EXPECT_GE(seen[i].handlingTime, before) << "reset at take-out";
    }
}

TEST_F(HandlerTest, DestroyedHandlerLeavesTheList)
{
    // Compares addresses without following them, so it can still be asked about a handler that has
    // been freed.
    auto listed = [](const VrdHandler* h) {
        const auto& all = VrdHandler::s_AllHandlers;
        return std::find(all.begin(), all.end(), h) != all.end();
    };
    RecordingHandler* stays = Make("stays", 1);
    auto leaving = std::make_unique<RecordingHandler>("leaving", 1);
    const VrdHandler* gone = leaving.get();
    ASSERT_TRUE(listed(gone));
    VrdHandler::ClearThreads();
    leaving.reset();
    EXPECT_FALSE(listed(gone));
    EXPECT_TRUE(listed(stays));
    std::string out;
    // The listing walks the same handler list, so the name has to be gone from there as well.
    VrdHandler::EnumerateQueues(out, 1, 0, true, true, false, false);
    EXPECT_EQ(out.find("leaving"), std::string::npos) << out;
    EXPECT_NE(out.find("stays"), std::string::npos) << out;
}

TEST_F(HandlerTest, StartThreadsGivesEachWorkerItsSessionAndIndex)
{
    ZmDatabase first, second;
    // Just the addresses matter here: worker 0 must hold the first and worker 1 the second. No
    // request is queued that would use a session.
    std::vector<ZmDatabase*> sessions = {&first, &second};
    RecordingHandler* handler = Make("sessions", 0);
    EXPECT_EQ(handler->StartThreads(2, &sessions), 1);
    ASSERT_EQ(handler->Records().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(handler->Records()[i]->session, sessions[i]);
        EXPECT_EQ(handler->Records()[i]->index, i);
        EXPECT_EQ(handler->Records()[i]->handler, handler);
    }

    RecordingHandler* tooShort = Make("short", 0);
    std::vector<ZmDatabase*> one = {&first};
    // One session for two workers: the first worker starts, and the second stops the call with
    // -ERANGE. The first is not taken back, so one record and one live thread remain.
    EXPECT_EQ(tooShort->StartThreads(2, &one), -ERANGE);
    EXPECT_EQ(tooShort->Records().size(), 1u);
    EXPECT_EQ(tooShort->LiveThreadCount(), 1);
}

TEST_F(HandlerTest, ExtendOrCreatePayloadBatchesOnlyMatchingRequests)
{
    const int kState = VrdRequest::VrdReqStateRecord;
    // One payload is exactly at the limit and the next a byte below it. The size is tested before
    // the text is added, so the shorter one still takes the 6 bytes of "; SQL2" and ends 5 bytes
    // above the limit.
    const std::string full(VrdHandler::kMaxMergedPayloadBytes, 'x');
    const std::string almost(VrdHandler::kMaxMergedPayloadBytes - 1, 'x');
    const int kRetire = VrdRequest::VrdReqJobRetire;
    const int kHttp = VrdRequest::VrdReqHttp;
    constexpr int kClient = -2;  // a client request with its connection, as a waiting reply
    // What is queued before the call: a type (-1 for a null wake-up), payload, job-id mark.
    struct Pre {
        int type;
        const char* payload;
        bool jobId;
    };
    struct Case {
        const char* name;
        std::vector<Pre> queued;
        const char* separator;
        // The whole queue as it must look after the call, so an entry that was lost, moved or
        // added by mistake shows up too.
        std::vector<std::pair<int, std::string>> expect;
    };
    // The search goes back from the end of the queue, passes over client requests and stops at the
    // first null or internal entry. That entry is extended if it has the wanted type, carries no
    // job id and is below the size limit; otherwise a new request goes to the back.
    const Case cases[] = {
        {"empty inbox creates", {}, "; ", {{kState, "SQL2"}}},
        {"same type extends", {{kState, "SQL1", false}}, "; ", {{kState, "SQL1; SQL2"}}},
        {"empty payload gets no separator", {{kState, "", false}}, "; ", {{kState, "SQL2"}}},
        {"null separator appends bare", {{kState, "SQL1", false}}, nullptr, {{kState, "SQL1SQL2"}}},
        {"other type creates",
         {{kRetire, "", false}},
         "; ",
         {{kRetire, ""}, {kState, "SQL2"}}},
        {"job id creates",
         {{kState, "SQL1", true}},
         "; ",
         {{kState, "SQL1"}, {kState, "SQL2"}}},
        {"null wake-up last creates",
         {{kState, "SQL1", false}, {-1, "", false}},
         "; ",
         {{kState, "SQL1"}, {-1, ""}, {kState, "SQL2"}}},
        {"only the last entry counts",
         {{kState, "SQL1", false}, {kRetire, "", false}},
         "; ",
         {{kState, "SQL1"}, {kRetire, ""}, {kState, "SQL2"}}},
        {"a full payload creates",
         {{kState, full.c_str(), false}},
         "; ",
         {{kState, full}, {kState, "SQL2"}}},
        {"one below full still extends",
         {{kState, almost.c_str(), false}},
         "; ",
         {{kState, almost + "; SQL2"}}},
        {"client requests behind the batch are passed over",
         {{kState, "SQL1", false}, {kClient, "", false}, {kClient, "", false}},
         "; ",
         {{kState, "SQL1; SQL2"}, {kHttp, ""}, {kHttp, ""}}},
        {"past client requests a job id still creates",
         {{kState, "SQL1", true}, {kClient, "", false}},
         "; ",
         {{kState, "SQL1"}, {kHttp, ""}, {kState, "SQL2"}}},
        {"past client requests a full payload still creates",
         {{kState, full.c_str(), false}, {kClient, "", false}},
         "; ",
         {{kState, full}, {kHttp, ""}, {kState, "SQL2"}}},
        {"a null wake-up ends the look back",
         {{kState, "SQL1", false}, {-1, "", false}, {kClient, "", false}},
         "; ",
         {{kState, "SQL1"}, {-1, ""}, {kHttp, ""}, {kState, "SQL2"}}},
        {"an internal request ends the look back",
         {{kState, "SQL1", false}, {kRetire, "", false}, {kClient, "", false}},
         "; ",
         {{kState, "SQL1"}, {kRetire, ""}, {kHttp, ""}, {kState, "SQL2"}}},
        {"only client requests creates",
         {{kClient, "", false}},
         "; ",
         {{kHttp, ""}, {kState, "SQL2"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "batch" + std::to_string(n++);
        // Each case has its own handler without workers, so the queue stays as it was built. They
        // remain listed together until TearDown, hence the numbered names.
        RecordingHandler* handler = Make(name.c_str(), 0);
        for (const Pre& pre : c.queued) {
            // Must come before the test for null wake-ups: kClient is -2 and therefore negative
            // too, and would otherwise be queued as a null pointer.
            if (pre.type == kClient) {
                // An open descriptor plays the client's connection. In the queue the request shows
                // up as VrdReqHttp with an empty payload.
                handler->QueueRequest(new VrdRequest(open("/dev/null", O_RDONLY | O_CLOEXEC), 0,
                                                     nullptr),
                                      true);
                continue;
            }
            if (pre.type < 0) {
                handler->QueueRequest(nullptr, true);
                continue;
            }
            auto* request = new VrdRequest(static_cast<VrdRequest::VrdRequestType>(pre.type),
                                           nullptr, nullptr, 0.0);
            request->payload = pre.payload;
            if (pre.jobId) {
                // The flag is what makes the number count as a job id, and it keeps text for other
                // jobs from being joined to this request.
                request->number = 4711;
                request->flags |= kVrdReqNumberIsJobId;
            }
            handler->QueueRequest(request, true);
        }
        handler->ExtendOrCreatePayload(kState, "SQL2", c.separator);
        EXPECT_EQ(handler->Queued(), c.expect) << c.name;
    }
}

TEST_F(HandlerTest, ExtendOrCreatePayloadWithLiveWorker)
{
    const int kState = VrdRequest::VrdReqStateRecord;
    RecordingHandler* handler = Make("stateRecorder", 1);
    handler->CloseGate();
    handler->ExtendOrCreatePayload(kState, "A", "; ");
    // Makes sure that A has left the inbox before B is queued. Otherwise B could join A, and one
    // request would arrive instead of two.
    ASSERT_TRUE(handler->WaitInside(1));
    handler->ExtendOrCreatePayload(kState, "B", "; ");
    handler->ExtendOrCreatePayload(kState, "C", "; ");
    handler->OpenGate();
    ASSERT_TRUE(handler->WaitHandled(2));
    std::vector<Handled> seen = handler->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, "A");
    // A is in the worker's hands and can no longer grow, so B starts a new request and C joins
    // that one.
    EXPECT_EQ(seen[1].payload, "B; C");
    EXPECT_EQ(seen[1].type, kState);
}

// A worker that watches its empty inbox before it sleeps still gets every request, queued
// while it watches (no pause) or after it has gone to sleep (a pause past the watch), by
// QueueRequest and by ExtendOrCreatePayload, with one and with two workers.
TEST_F(HandlerTest, SpinningWorkersMissNoRequest)
{
    const int kState = VrdRequest::VrdReqStateRecord;
    struct Case {
        int threads;
        std::chrono::milliseconds pause;  // before each queueing
    } cases[] = {{1, 0ms}, {1, 20ms}, {2, 0ms}, {2, 20ms}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, pause " << c.pause.count());
        RecordingHandler* handler = Make(("spinner" + std::to_string(n++)).c_str(), c.threads);
        // Turns on the watching of the empty inbox before sleep; the tests above do without this
        // call.
        handler->SetInboxSpin(VrdHandler::kStateRecorderSpinMicros);
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(c.pause);
            if (i % 2 == 0)
                handler->QueueRequest(ipc("/x", "q=take"), true);
            else
                handler->ExtendOrCreatePayload(kState, "T", "; ");
        }
        // Alternating kinds never join, so six requests arrive.
        ASSERT_TRUE(handler->WaitHandled(6));
        // Two workers may finish in either order, so the kinds are counted and no sequence is
        // checked. Payloads that had been joined would read "T; T" and not be counted.
        int texts = 0, takes = 0;
        for (const Handled& h : handler->Seen()) {
            texts += h.type == kState && h.payload == "T";
            takes += h.q == "take";
        }
        EXPECT_EQ(texts, 3);
        EXPECT_EQ(takes, 3);
        EXPECT_EQ(handler->InboxLength(), 0u);
    }
}

TEST_F(HandlerTest, WorkerStatusShowsMaskedUrlWhileBusy)
{
    // Two workers are needed, because both requests must be in hand at the same moment for the
    // listing.
    RecordingHandler* handler = Make("usher", 2);
    handler->CloseGate();
    VrdRequest* secret = ipc("/Zembrel/jobs", "c=topsecret&zsid=s-1234-1&q=list");
    // Read before queueing. The worker may take the request in the following second, so that
    // second is accepted below as well.
    double taken = std::trunc(ZmGetTimeValAsDoubleSecs(nullptr));
    handler->QueueRequest(secret, true);
    // This request has neither path nor query, and its worker reports "{none}" in place of a URL.
    handler->QueueRequest(new VrdRequest(VrdRequest::VrdReqLoadJobs, nullptr, nullptr, 0.0), true);
    ASSERT_TRUE(handler->WaitInside(2));

    std::string active;
    handler->EnumerateActiveRequests(active);
    EXPECT_EQ(active.find("topsecret"), std::string::npos) << active;
    EXPECT_EQ(active.find("s-1234-1"), std::string::npos) << active;
    // Path and query are joined by an ampersand. The values of c and zsid are masked, while q
    // stays readable.
    EXPECT_NE(active.find("\"a\": \"/Zembrel/jobs&c=********&zsid=********&q=list\""),
              std::string::npos)
        << active;
    EXPECT_NE(active.find("{ \"a\": \"{none}\""), std::string::npos) << active;
    EXPECT_NE(active.find(",\n"), std::string::npos) << "two entries";
    EXPECT_EQ(active.back(), '\n');
    // The status time is the whole take-out second.
    char stamp[64];
    snprintf(stamp, sizeof stamp, "\"t\": %.3lf }", taken);
    char next[64];
    snprintf(next, sizeof next, "\"t\": %.3lf }", taken + 1);
    EXPECT_TRUE(active.find(stamp) != std::string::npos || active.find(next) != std::string::npos)
        << active;

    handler->OpenGate();
    ASSERT_TRUE(handler->WaitHandled(2));
    for (const Handled& seen : handler->Seen()) {
        // The two may finish in either order, so each record is recognised by its type.
        if (seen.type == VrdRequest::VrdReqIpc)
            EXPECT_EQ(seen.status, "/Zembrel/jobs&c=********&zsid=********&q=list");
        else
            EXPECT_EQ(seen.status, "{none}");
    }
    // Idle again: nothing listed.
    for (int i = 0; i < 100; ++i) {
        active.clear();
        handler->EnumerateActiveRequests(active);
        if (active.empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(active, "");
}

TEST_F(HandlerTest, LongLagLinesUseMaskedUrlAndDropTheFraction)
{
    LogCapture log(kZmLogInfo);
    RecordingHandler* handler = Make("lagging", 0);
    double now = ZmGetTimeValAsDoubleSecs(nullptr);
    struct Case {
        const char* name;
        double handlingTime;
        // In the third row, take now as 100.3: the request's time is 99.9 and is cut to 99, so at
        // second 100 the lag is 1 and exceeds 0.99. With the fractions kept it would be 0.4 and go
        // unreported.
        double threshold;
        bool logged;
    };
    // The rows run one after another on the same worker, each with its own threshold.
    const Case cases[] = {
        {"stale request logged", now - 3.0, 1.0, true},
        {"fresh request quiet", now + 0.5, 2.0, false},
        {"fraction dropped before subtracting", std::floor(now) - 0.1, 0.99, true},
        {"threshold 0 is off", now - 10.0, 0.0, false},
    };
    for (const Case& c : cases) {
        VrdHandler::s_dtLogLongLag = c.threshold;
        VrdRequest* request = ipc("/lag", "zsid=hidden-77-1&q=x");
        request->handlingTime = c.handlingTime;
        // Read before queueing, because the worker deletes the request.
        uint64_t serial = request->serialNumber;
        size_t before = handler->Seen().size();
        handler->QueueRequest(request, true);
        // Starts the worker in the first row, after the threshold is set and the request queued.
        // Later rows find it alive.
        if (handler->LiveThreadCount() == 0) handler->StartThreads(1, nullptr);
        ASSERT_TRUE(handler->WaitHandled(before + 1)) << c.name;
        char prefix[64];
        // The log grows from row to row, so the serial number is needed to find the line of this
        // very request.
        snprintf(prefix, sizeof prefix, "LONG_LAG r1#%llu ", static_cast<unsigned long long>(serial));
        // Can be read at once: the lag is reported at take-out, before HandleRequest runs, so the
        // line is there when the request counts as handled.
        std::string text = log.Text();
        size_t at = text.find(prefix);
        EXPECT_EQ(at != std::string::npos, c.logged) << c.name << "\n" << text;
        if (at == std::string::npos) continue;
        std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find("s lagging /lag&zsid=********&q=x"), std::string::npos) << line;
    }
    EXPECT_EQ(log.Text().find("hidden-77-1"), std::string::npos);
}

TEST_F(HandlerTest, LongRunLineAfterSlowHandling)
{
    LogCapture log(kZmLogInfo);
    // Set before the worker exists. The quick request stays far below 0.1 seconds, and the slow
    // one sleeps 250 ms.
    VrdHandler::s_dtLogLongRun = 0.1;
    RecordingHandler* handler = Make("slowpoke", 1);
    VrdRequest* quick = ipc("/quick", "q=1");
    uint64_t quickSerial = quick->serialNumber;
    handler->QueueRequest(quick, true);
    ASSERT_TRUE(handler->WaitHandled(1));
    // The worker has finished with the quick request by now, so the pause applies to the slow one
    // alone.
    handler->sleepFor = 250ms;
    VrdRequest* slow = ipc("/slow", "c=pw123&q=2");
    uint64_t slowSerial = slow->serialNumber;
    handler->QueueRequest(slow, true);
    ASSERT_TRUE(handler->WaitHandled(2));
    // The line is written after HandleRequest returns; give the worker a moment.
    std::string text;
    char slowPrefix[64];
    snprintf(slowPrefix, sizeof slowPrefix, "LONG_RUN r1#%llu ",
             static_cast<unsigned long long>(slowSerial));
    // Waits up to 2 seconds for the line.
    for (int i = 0; i < 200 && text.find(slowPrefix) == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        text = log.Text();
    }
    size_t at = text.find(slowPrefix);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("s slowpoke /slow&c=********&q=2"), std::string::npos) << line;
    EXPECT_EQ(text.find("pw123"), std::string::npos);
    char quickPrefix[64];
    snprintf(quickPrefix, sizeof quickPrefix, "LONG_RUN r1#%llu ",
             static_cast<unsigned long long>(quickSerial));
    // Conclusive without more waiting: the same worker handled the quick request first, so its
    // line would stand before the slow one's, which has been found.
    EXPECT_EQ(text.find(quickPrefix), std::string::npos);
}

TEST_F(HandlerTest, QueueListingMembers)
{
    // alpha has no worker and keeps its three entries for the listing, while beta handles its
    // request and shows an empty queue.
    RecordingHandler* alpha = Make("alpha", 0);
    RecordingHandler* beta = Make("beta", 1);
    // The query is decoded and then escaped for JSON: fo%22o becomes fo"o and is printed with a
    // backslash before the quote.
    VrdRequest* listed = new VrdRequest("/x", "q=fo%22o", 1234.5, nullptr);
    listed->peerAddrText = "10.0.0.1";
    alpha->QueueRequest(listed, true);
    // A null wake-up counts in the queue length, giving 3 for alpha, but gets no line among the
    // enumerated requests.
    alpha->QueueRequest(nullptr, true);
    alpha->QueueRequest(new VrdRequest(VrdRequest::VrdReqStateRecord, nullptr, nullptr, 99.25),
                        true);
    beta->QueueRequest(ipc("/y", "q=z"), true);
    ASSERT_TRUE(beta->WaitHandled(1));

    std::string out;
    // The 77 and the 3 are passed in for the "connecting" entry and come back as its cum and qlen.
    // For the handlers, cum counts what was handled and not what was queued: alpha stays at 0 with
    // three waiting.
    VrdHandler::EnumerateQueues(out, 77, 3, true, true, true, true);
    const std::string expect =
        ",\n \"qthreads\": {\n    \"connecting\": 1,\n"
        "    \"alpha\": 0,\n"
        "    \"beta\": 1\n }"
        ",\n \"queues\": {\n    \"connecting\":     {\"qlen\": 3, \"cum\": 77},\n"
        "    \"alpha\":          {\"qlen\": 3, \"cum\": 0},\n"
        "    \"beta\":           {\"qlen\": 0, \"cum\": 1}\n }"
        ",\n \"enumeratedQueues\": {\n"
        "  \"alpha\": [\n"
        "   { \"t\": 1234.500, \"dest\": \"10.0.0.1\", \"ilk\": 1, \"q\": \"fo\\\"o\" },\n"
        "   { \"t\": 99.250, \"dest\": \"\", \"ilk\": 24, \"q\": \"\" }\n  ],\n"
        "  \"beta\": []\n }"
        ",\n \"enumeratedActiveRequests\": {\n"
        "  \"alpha\": [],\n"
        "  \"beta\": []\n }";
    // The worker counts a request as handled just before it clears its status line.
    for (int i = 0; i < 200 && out != expect; ++i) {
        std::this_thread::sleep_for(10ms);
        // The listing is appended to the string, so it must be emptied before the next attempt.
        out.clear();
        VrdHandler::EnumerateQueues(out, 77, 3, true, true, true, true);
    }
    EXPECT_EQ(out, expect);

    std::string some;
    // With the second flag alone set, just the thread counts are written. The text starts with a
    // comma, so that it can follow other members of an object.
    VrdHandler::EnumerateQueues(some, 0, 0, false, true, false, false);
    EXPECT_EQ(some, ",\n \"qthreads\": {\n    \"connecting\": 1,\n    \"alpha\": 0,\n"
                    "    \"beta\": 1\n }");
}

TEST_F(HandlerTest, BusyWorkerListedUnderActiveRequests)
{
    RecordingHandler* busy = Make("busy", 1);
    busy->CloseGate();
    busy->QueueRequest(ipc("/busy", "q=1"), true);
    ASSERT_TRUE(busy->WaitInside(1));
    std::string out;
    VrdHandler::EnumerateQueues(out, 0, 0, false, false, false, true);
    // Checks the start of the text up to the time, which differs from run to run; the next check
    // covers the ten characters after it that close the listing.
    EXPECT_EQ(out.rfind(",\n \"enumeratedActiveRequests\": {\n  \"busy\": [   { \"a\": \"/busy&q=1\", "
                        "\"t\": ",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.substr(out.size() - 10), " }\n\n  ]\n }") << out;
}

TEST_F(HandlerTest, TracedRequestGetsQueueLines)
{
    RecordingHandler* handler = Make("traced", 0);
    VrdRequest* request = ipc("/t", "q=t");
    // The tracer must be attached before queueing, as the first expected line is written when the
    // request enters the inbox.
    request->StartTracer(new VrdRequest(VrdRequest::VrdReqTraceHttp, nullptr, nullptr, 0.0));
    handler->QueueRequest(request, false);
    handler->StartThreads(1, nullptr);
    ASSERT_TRUE(handler->WaitHandled(1));
    // The trace was copied inside HandleRequest, so the line for leaving the queue must already
    // have been written by then.
    const std::string trace = handler->Seen()[0].trace;
    EXPECT_NE(trace.find("on queue: traced, t"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" (on front)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("off queue:"), std::string::npos) << trace;
}

TEST_F(HandlerTest, DrainQueuesWaitsForWorkersThenClearThreadsStopsThem)
{
    LogCapture log(kZmLogDebug);
    RecordingHandler* first = Make("first", 2);
    RecordingHandler* second = Make("second", 1);

    auto start = std::chrono::steady_clock::now();
    VrdHandler::DrainQueues();
    // With empty inboxes the call must return without a pause and, as checked next, without a log
    // line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "nothing queued";
    EXPECT_EQ(log.Text().find("draining events"), std::string::npos);

    // Five requests of 30 ms on a single worker take about 150 ms, so the drain really has to
    // wait.
    second->sleepFor = 30ms;
    for (int i = 0; i < 5; ++i) {
        first->QueueRequest(ipc("/f", nullptr), true);
        second->QueueRequest(ipc("/s", nullptr), true);
    }
    VrdHandler::DrainQueues();
    // Empty inboxes are all that is checked here; a last request may still be in a worker's hands.
    EXPECT_EQ(first->InboxLength() + second->InboxLength(), 0u);
    EXPECT_NE(log.Text().find("draining events: "), std::string::npos);

    VrdHandler::ClearThreads();
    EXPECT_FALSE(VrdHandler::s_AppRunning);
    for (RecordingHandler* handler : {first, second}) {
        // Lets the workers finish what they hold and end. The total of 10 is taken after that, so
        // it includes requests that had left the inbox but were not yet recorded.
        for (int i = 0; i < 500 && handler->LiveThreadCount() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(handler->LiveThreadCount(), 0) << handler->Name();
    }
    EXPECT_EQ(first->Seen().size() + second->Seen().size(), 10u);
}

TEST_F(HandlerTest, ClearThreadsLeavesQueuedRequestsUnhandled)
{
    RecordingHandler* handler = Make("stuck", 1);
    handler->CloseGate();
    handler->QueueRequest(ipc("/inhand", nullptr), true);
    ASSERT_TRUE(handler->WaitInside(1));
    handler->QueueRequest(ipc("/left1", nullptr), true);
    handler->QueueRequest(ipc("/left2", nullptr), true);

    // Called while the worker is held at the gate, so it must return without waiting for workers
    // to end; the gate is opened only afterwards.
    VrdHandler::ClearThreads();
    handler->OpenGate();
    for (int i = 0; i < 500 && handler->LiveThreadCount() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handler->LiveThreadCount(), 0);
    // The request in hand is finished, but the worker ends without taking another.
    EXPECT_EQ(handler->Seen().size(), 1u);
    int left = 0;
    // Null wake-ups appear with type -1 and are left out, so just the two real requests count.
    for (const auto& entry : handler->Queued()) left += entry.first >= 0;
    EXPECT_EQ(left, 2);
}

TEST_F(HandlerTest, DrainQueuesGivesUpOnAStuckInbox)
{
    LogCapture log(kZmLogDebug);
    // Without workers the inbox can never empty, so the drain has to run into its own time limit.
    RecordingHandler* handler = Make("noworkers", 0);
    handler->QueueRequest(ipc("/never", nullptr), true);
    auto start = std::chrono::steady_clock::now();
    VrdHandler::DrainQueues();
    auto took = std::chrono::steady_clock::now() - start;
    // The limit lies near 10 seconds, which this test really spends. The upper bound leaves room
    // for a busy machine.
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 15s);
    EXPECT_NE(log.Text().find("draining events: 1"), std::string::npos);
    // Giving up discards nothing: the request is still queued.
    EXPECT_EQ(handler->InboxLength(), 1u);
}

}  // namespace
