// The "nextcmd" pass: its refusals in order, a dispatch and a probe, on real jobs in memory
// with a capturing reply shipper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdCmdSnapshot.h"
#include "dispatch/VrdJob.h"
#include "engine/VrdRequest.h"
#include "queue/VrdShipper.h"
#include "support/JobModelHarness.h"

namespace {

// Keeps what the assigner queues for replying.
class CapturingShipper : public VrdShipper {
public:
    CapturingShipper() : VrdShipper("assignerReply-test", nullptr, 0, true, nullptr) {}
    std::vector<std::unique_ptr<VrdRequest>> Drain()
    {
        std::vector<std::unique_ptr<VrdRequest>> out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue)
            if (r != nullptr) out.emplace_back(r);
        inbox.queue.clear();
        return out;
    }
};

// Jobs whose every command is Ready and fits the "cpu" profile.
std::unique_ptr<VrdJob> ReadyJob(int jid, int commands)
{
    std::string cmds = "{";
    for (int cid = 1; cid <= commands; ++cid) {
        if (cid > 1) cmds += ",";
        cmds += zmtest::C(cid, "\"service\": \"linux\"");
    }
    cmds += "}";
    return zmtest::BuildJob("{\"jid\": " + std::to_string(jid) + ", \"user\": \"ann\"}", cmds,
                            zmtest::Tasks(commands), static_cast<unsigned long>(commands));
}

class Assigner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "cpu", providing "linux", open to owners whose name begins with "a".
        auto config = zmtest::ParseDict(R"J({"BladeProfiles": [{"ProfileName": "cpu",
            "Provides": ["linux"], "Access": {"Crews": ["a*"]}}]})J");
        std::string message;
        {
            JxScopedLock hold(editor.jobSetLock);
            ASSERT_EQ(editor.CacheBladeProfiles(config.get(), message, 1), 0) << message;
        }
        SetScanFinished(true);
        zmtest::StateRecorder().Drain();
    }
    void TearDown() override
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.clear();
    }

    void SetScanFinished(bool finished)
    {
        JxScopedLock hold(editor.scanLock);
        editor.startupScanCounter = finished ? -1 : 0;
    }
    void Load(VrdJob* job)
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.insert(job);
    }

    // The engine keeps its one assigner; each test builds its own (never freed: its worker
    // waits on an empty inbox for the rest of the program).
    VrdAssigner* NewAssigner(int paused = 0)
    {
        std::vector<int> stopCodes;
        auto* a = new VrdAssigner("assigner-test", &shipper, nullptr, 0, 0, stopCodes, paused);
        a->SetQueueEditor(&editor);
        return a;
    }

    static VrdRequest* Blade(const std::string& query, const char* stamp = "*")
    {
        auto* req = new VrdRequest("/task", ("q=nextcmd&pnm=cpu&" + query).c_str(), 0.0, nullptr);
        req->SetPeerInfo("bladeB", "10.0.0.2", 0);
        if (stamp != nullptr) req->requestMap["_ZembrelBlade_"] = stamp;
        req->inboxBacklog = 0;
        return req;
    }

    VrdQueueEditor& editor = zmtest::QueueEditor();
    CapturingShipper shipper;
};

TEST_F(Assigner, RefusalsInOrder)
{
    struct Case {
        const char* name;
        bool draining, paused, scanned, jobs;
        const char* query;
        int64_t backlog;
        const char* stamp;
        int64_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"stale stamp first", true, true, false, false, "sa=0", 0, "beee", 41201,
         "blade profile out of date: bladeB"},
        {"draining", true, true, false, false, "sa=0", 999, "*", 404, "engine is draining for exit"},
        {"paused", false, true, false, false, "sa=0", 999, "*", 404,
         "start-up has suspended all dispatching"},
        {"loading", false, false, false, false, "sa=0", 999, "*", 404, "still loading job database"},
        {"empty queue before slots", false, false, true, false, "", 999, "*", 404,
         "job queue is empty"},
        {"no sa", false, false, true, true, "", 999, "*", 404,
         "no available slots in blade request(?)"},
        {"no free slot", false, false, true, true, "sa=0,4,4", 999, "*", 404,
         "no available slots in blade request(?)"},
        {"inbox backlog", false, false, true, true, "sa=2,4,2", 501, "*", 404,
         "waiting for event backlog to clear"},
        {"backlog at the limit passes", false, false, true, true, "sa=2,4,2&nimby=0", 500, "*", 0,
         ""},
        {"bare /local/ nimby takes local commands only", false, false, true, true,
         "sa=2,4,2&nimby=/local/", 0, "*", 404,
         "  blade nimby mode accepts local Cmds only, no RemoteCmds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = ReadyJob(7001, 2);
        if (c.jobs) Load(job.get());
        SetScanFinished(c.scanned);
        VrdAssigner* assigner = NewAssigner(c.paused ? 1 : 0);
        if (c.draining) assigner->SetDrainFlag();
        VrdRequest* req = Blade(c.query, c.stamp);
        req->inboxBacklog = c.backlog;
        std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(req));
        ASSERT_EQ(out.get(), req);
        EXPECT_EQ(out->number, c.code);
        EXPECT_EQ(out->payload, c.reason);
        EXPECT_EQ(out->cmdSnapshot != nullptr, c.code == 0);
        TearDown();
        zmtest::StateRecorder().Drain();
    }
}

TEST_F(Assigner, DispatchTakesTheFirstJobsCommand)
{
    auto first = ReadyJob(7101, 2);
    auto second = ReadyJob(7102, 2);
    Load(first.get());
    Load(second.get());
    VrdAssigner* assigner = NewAssigner();
    std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(Blade("sa=1,4,3")));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->number, 0);
    EXPECT_EQ(out->payload, "");
    ASSERT_NE(out->cmdSnapshot, nullptr);
    EXPECT_EQ(first->cmdById(1)->state, Active);
    EXPECT_EQ(second->cmdById(1)->state, Ready);
    EXPECT_FALSE(zmtest::StateRecorder().Drain().empty());  // the dispatch's state SQL
    // Both jobs still in the set after the re-sort.
    JxScopedLock hold(editor.jobSetLock);
    EXPECT_EQ(editor.jobSet.size(), 2u);
}

TEST_F(Assigner, ProbeCountsAndLeavesCommandsReady)
{
    auto job = ReadyJob(7201, 3);
    Load(job.get());
    VrdAssigner* assigner = NewAssigner();
    VrdRequest* req = Blade("sa=4,4,0&onlyprobe=1");
    req->dispositionLevel = 0;
    std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(req));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->number, 404);
    EXPECT_EQ(out->payload, "backlog probe complete");
    EXPECT_EQ(out->dispositionLevel, 3);
    EXPECT_EQ(out->cmdSnapshot, nullptr);
    EXPECT_TRUE(job->assignedCmds.empty());
    EXPECT_EQ(job->readyCmdCount(), 3u);
}

TEST_F(Assigner, BacklogLimitFromEnvironment)
{
    struct Case {
        const char* value;  // null: unset
        unsigned limit;
    };
    const Case cases[] = {
        {nullptr, 500}, {"", 500}, {"0", 500}, {"-3", 500}, {"many", 500},
        {"7", 7},       {"65535", 65535}, {"65536", 65535}, {"1000000", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            setenv("ZM_MAX_ASSIGN_BACKLOG", c.value, 1);
        else
            unsetenv("ZM_MAX_ASSIGN_BACKLOG");
        EXPECT_EQ(NewAssigner()->GetBacklogLimit(), c.limit);
    }
    unsetenv("ZM_MAX_ASSIGN_BACKLOG");
}

TEST_F(Assigner, OtherQueriesNeverReachTheReplyShipper)
{
    VrdAssigner* assigner = NewAssigner();
    for (const char* query : {"q=exitcode", "q=bogus", "x=1"}) {
        SCOPED_TRACE(query);
        assigner->HandleRequest(new VrdRequest("/task", query, 0.0, nullptr), nullptr);
        EXPECT_TRUE(shipper.Drain().empty());
    }
}

TEST_F(Assigner, DispatchWaitsBehindItsStateSql)
{
    auto job = ReadyJob(7301, 1);
    Load(job.get());
    VrdAssigner* assigner = NewAssigner();
    assigner->HandleRequest(Blade("sa=1,1,0"), nullptr);
    EXPECT_TRUE(shipper.Drain().empty());  // not sent before its SQL has run
    std::vector<VrdRequest::VrdRequestType> types;
    const std::vector<std::string> queued = zmtest::StateRecorder().Drain(&types);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), VrdRequest::VrdReqStateRecord);
    EXPECT_NE(types.back(), VrdRequest::VrdReqStateRecord);  // the dispatch, last

    // A refusal does not wait.
    assigner->HandleRequest(Blade("sa=0"), nullptr);
    EXPECT_EQ(shipper.Drain().size(), 1u);
}

// The replies on a socket pair: the state recorder passes a dispatch on untouched, the
// reply shipper sends the dispatch JSON or the hold.
TEST_F(Assigner, ReplyBytes)
{
    struct Case {
        const char* name;
        bool hold;
        bool viaStateRecorder;
        std::vector<std::string> parts;  // expected in the bytes, in order; empty: nothing sent
    };
    const Case cases[] = {
        {"dispatch", false, false, {"HTTP/1.1 200", "\"jid\": 7401", "\"cid\": 1"}},
        {"state recorder passes it on", false, true, {}},
        {"hold", true, false,
         {"HTTP/1.1 200", "{\n\"argv\": [\"ZembrelBuiltIn\", \"Hold\"],\n\"jid\": 7401, "
                          "\"tid\": 1, \"cid\": 1, \"rev\": 2, \"uid\": \"ann\", \"envkey\": ",
          ", \"dirmaps\": [", "\n}\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = ReadyJob(7401, 1);
        Load(job.get());
        VrdRequest* req = NewAssigner()->handleTaskRequest(Blade("sa=1,1,0"));
        ASSERT_NE(req, nullptr);
        ASSERT_NE(req->cmdSnapshot, nullptr);
        ASSERT_EQ(req->cmdSnapshot->rev, 1);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        req->sock = fds[0];
        if (c.hold) req->type = VrdRequest::VrdReqHoldCmd;

        VrdShipper replies("assignerReply-bytes", nullptr, 0, true, nullptr);
        CapturingShipper passedOn;
        if (c.viaStateRecorder) replies.SetDispatchReplyShipper(&passedOn);
        replies.HandleRequest(req, nullptr);

        std::string got;
        char buf[8192];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        size_t at = 0;
        for (const std::string& part : c.parts) {
            at = got.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in " << got;
        }
        if (c.parts.empty()) {
            EXPECT_EQ(got, "");
        }
        std::vector<std::unique_ptr<VrdRequest>> forwarded = passedOn.Drain();
        EXPECT_EQ(forwarded.size(), c.viaStateRecorder ? 1u : 0u);
        close(fds[1]);
        TearDown();
        zmtest::StateRecorder().Drain();
    }
}

}  // namespace
