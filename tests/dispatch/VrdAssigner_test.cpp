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
#include "support/LogCapture.h"

namespace {

// Keeps what the assigner queues for replying.
class CapturingShipper : public VrdShipper {
public:
    CapturingShipper() : VrdShipper("assignerReply-test", nullptr, 0, true, nullptr) {}
    // Hands over everything queued so far, and the caller then owns the requests. The queue is
    // emptied under the same lock that guards the copying, so no request stays queued while a
    // unique_ptr will delete it.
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
    // Command ids run from 1 to the requested number, which is why the tests look up cmdById(1)
    // first. The commands ask for the "linux" service, which the profile in SetUp provides.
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
    // Each test starts with one profile that matches the jobs' service and their owner "ann", a
    // finished database scan and an empty state recorder. Unless a test changes one of these, a
    // blade request with free slots gets a command.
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
        // The recorder is shared by all tests, so anything left from an earlier one is thrown away
        // before its contents are checked.
        zmtest::StateRecorder().Drain();
    }
    // The set holds plain pointers while the tests own the jobs through unique_ptr. Tests that
    // build a new job per round also call this by hand, because the pointer would otherwise
    // outlive the job.
    void TearDown() override
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.clear();
    }

    // A counter of -1 stands for a finished start-up scan; 0 makes the assigner answer that the
    // job database is still loading.
    void SetScanFinished(bool finished)
    {
        JxScopedLock hold(editor.scanLock);
        editor.startupScanCounter = finished ? -1 : 0;
    }
    // Ownership stays with the caller, who must keep the job alive for as long as it is in the
    // set.
    void Load(VrdJob* job)
    {
        JxScopedLock hold(editor.jobSetLock);
        editor.jobSet.insert(job);
    }

    // The engine keeps its one assigner; each test builds its own (never freed: its worker
    // waits on an empty inbox for the rest of the program).
    VrdAssigner* NewAssigner(int paused = 0, int autoRetryAttempts = 0,
                             std::vector<int> stopCodes = {})
    {
        // The constructor arguments carry the retry limit, the stop codes and the paused state, so
        // a test that needs other values builds another assigner.
        auto* a = new VrdAssigner("assigner-test", &shipper, nullptr, autoRetryAttempts, 0,
                                  stopCodes, paused);
        a->SetQueueEditor(&editor);
        return a;
    }

    // Builds a blade's request for work under the "cpu" profile. The default stamp "*" passes the
    // profile check, while a text such as "beee" is refused as out of date. The request is a plain
    // pointer that whoever handles it, or the test, must take over.
    static VrdRequest* Blade(const std::string& query, const char* stamp = "*")
    {
        auto* req = new VrdRequest("/task", ("q=nextcmd&pnm=cpu&" + query).c_str(), 0.0, nullptr);
        req->SetPeerInfo("bladeB", "10.0.0.2", 0);
        if (stamp != nullptr) req->requestMap["_ZembrelBlade_"] = stamp;
        // The backlog is set explicitly, so that only tests that raise it meet the backlog
        // refusal.
        req->inboxBacklog = 0;
        return req;
    }

    VrdQueueEditor& editor = zmtest::QueueEditor();
    CapturingShipper shipper;
};

// Most refusal rows break several conditions at once, and only the reason of the earliest check
// may come back. The draining row is also paused, still loading, without jobs, without slots and
// over the backlog limit, yet it must report only the draining.
TEST_F(Assigner, RefusalsInOrder)
{
    struct Case {
        const char* name;
        bool draining, paused, scanned, jobs;
        const char* query;
        // The default limit is 500 and is itself allowed: 501 is refused and 500 gets a command.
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
        // The assigner hands the same request back with the outcome written into it, and the
        // unique_ptr takes it over from there.
        std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(req));
        ASSERT_EQ(out.get(), req);
        EXPECT_EQ(out->number, c.code);
        EXPECT_EQ(out->payload, c.reason);
        // A snapshot of the command comes with a successful dispatch only; a refusal must not
        // carry one.
        EXPECT_EQ(out->cmdSnapshot != nullptr, c.code == 0);
        // The job is destroyed at the end of this round, so it has to leave the shared set first.
        TearDown();
        zmtest::StateRecorder().Drain();
    }
}

// The two jobs are alike apart from their ids, so the one that comes first in the order must
// supply the command. A single request takes one command, and the second job stays untouched.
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

// A probe asks how much work would fit without taking it. It is answered like a refusal, with 404
// and no snapshot, and the count is returned in dispositionLevel: 3 here, since all three commands
// are ready and four slots are free.
TEST_F(Assigner, ProbeCountsAndLeavesCommandsReady)
{
    auto job = ReadyJob(7201, 3);
    Load(job.get());
    VrdAssigner* assigner = NewAssigner();
    VrdRequest* req = Blade("sa=4,4,0&onlyprobe=1");
    std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(req));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->number, 404);
    EXPECT_EQ(out->payload, "backlog probe complete");
    EXPECT_EQ(out->dispositionLevel, 3);
    EXPECT_EQ(out->cmdSnapshot, nullptr);
    // Nothing may move to the assigned list, or the counted commands would be lost to the blades
    // that do ask for work.
    EXPECT_TRUE(job->assignedCmds.empty());
    EXPECT_EQ(job->readyCmdCount(), 3u);
}

// Values that are empty, not a number, zero or negative give the default of 500. Larger values are
// cut at 65535, so 65536 and 1000000 both end there.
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
        // The variable is set before the assigner is built, and each round builds a new one, so no
        // earlier limit can carry over.
        EXPECT_EQ(NewAssigner()->GetBacklogLimit(), c.limit);
    }
    // Left set, the variable would change the limit for assigners built by later tests in the same
    // process.
    unsetenv("ZM_MAX_ASSIGN_BACKLOG");
}

TEST_F(Assigner, UnknownQueriesAreLoggedAndDropped)
{
    zmtest::LogCapture log(kZmLogInfo);
    VrdAssigner* assigner = NewAssigner();
    const std::pair<const char*, const char*> cases[] = {
        {"q=bogus", "SEVERE unknown assigner query: bogus"},
        {"x=1", "SEVERE unknown assigner query: (null)"},
    };
    for (const auto& [query, line] : cases) {
        SCOPED_TRACE(query);
        // The request is handed over for good: the test keeps no pointer and does not delete it.
        assigner->HandleRequest(new VrdRequest("/task", query, 0.0, nullptr), nullptr);
        // An unknown query gets no reply at all; the log line is the only trace of it. A missing q
        // is logged as "(null)".
        EXPECT_TRUE(shipper.Drain().empty());
        EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
    }
}

// After a dispatch the job takes its new place in the order: under active-count levelling
// the other job comes first, under first-in-first-out the same job again.
TEST_F(Assigner, DispatchResortsPerSchedulingMode)
{
    struct Case {
        const char* mode;
        unsigned long long second;  // the job of the second dispatch
    };
    // After the first dispatch job 8001 has one active command and 8002 has none. Levelling by
    // active count and round robin therefore put 8002 in front, while first-in-first-out keeps
    // 8001 there.
    const Case cases[] = {{"P+FIFO", 8001}, {"P+ATCL", 8002}, {"P+RR", 8002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto first = ReadyJob(8001, 2);
        auto other = ReadyJob(8002, 2);
        Load(first.get());
        Load(other.get());
        std::string tiers = "{\"default\": {}}", mode = c.mode;
        // The mode is changed with both jobs already in the set, so the set has to be put into the
        // new order before the first dispatch.
        editor.ApplyNewJobSortingMode(tiers, mode);
        VrdAssigner* assigner = NewAssigner();
        std::unique_ptr<VrdRequest> one(assigner->handleTaskRequest(Blade("sa=4,4,0")));
        ASSERT_NE(one->cmdSnapshot, nullptr);
        // Both jobs start without active commands, so in each of the three modes the first
        // dispatch goes to 8001.
        EXPECT_EQ(one->cmdSnapshot->jid, 8001u);
        std::unique_ptr<VrdRequest> two(assigner->handleTaskRequest(Blade("sa=4,4,0")));
        ASSERT_NE(two->cmdSnapshot, nullptr);
        EXPECT_EQ(two->cmdSnapshot->jid, c.second);
        {
            JxScopedLock hold(editor.jobSetLock);
            EXPECT_EQ(editor.jobSet.size(), 2u);
        }
        TearDown();
        zmtest::StateRecorder().Drain();
    }
    // The editor is shared with the other tests, which count on the first-in-first-out order.
    std::string tiers = "{\"default\": {}}", mode = "P+FIFO";
    editor.ApplyNewJobSortingMode(tiers, mode);
}

// A dispatch is queued with the state recorder behind its own SQL records and does not go straight
// to the reply shipper. That keeps a blade from starting a command before the database knows about
// it.
TEST_F(Assigner, DispatchWaitsBehindItsStateSql)
{
    auto job = ReadyJob(7301, 1);
    Load(job.get());
    VrdAssigner* assigner = NewAssigner();
    assigner->HandleRequest(Blade("sa=1,1,0"), nullptr);
    EXPECT_TRUE(shipper.Drain().empty());  // not sent before its SQL has run
    std::vector<VrdRequest::VrdRequestType> types;
    const std::vector<std::string> queued = zmtest::StateRecorder().Drain(&types);
    // At least one state record and the dispatch itself are needed for the checks on the first and
    // last entry to mean anything.
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), VrdRequest::VrdReqStateRecord);
    EXPECT_NE(types.back(), VrdRequest::VrdReqStateRecord);  // the dispatch, last

    // A refusal does not wait.
    assigner->HandleRequest(Blade("sa=0"), nullptr);
    // A refusal changes no job state, so there is no SQL to wait for and it goes to the shipper
    // directly.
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
    // The hold row expects "rev": 2 although the snapshot is taken at revision 1, so the reply for
    // a hold carries the revision after the dispatched one.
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
        // Without this, the read loop would block for ever on a row where nothing is sent and the
        // socket stays open, such as the one that only passes the request on.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        req->sock = fds[0];
        // Changing the type after the dispatch keeps the snapshot, and the shipper then writes the
        // built-in hold command in place of the job's own.
        if (c.hold) req->type = VrdRequest::VrdReqHoldCmd;

        VrdShipper replies("assignerReply-bytes", nullptr, 0, true, nullptr);
        CapturingShipper passedOn;
        if (c.viaStateRecorder) {
            replies.SetDispatchReplyShipper(&passedOn);
            // The flag marks the request as having waited behind its SQL. Together with the reply
            // shipper set above, it makes this shipper forward the request and not answer it.
            req->flags |= kVrdReqAfterStateSQL;
        }
        // The shipper takes the request over, so req must not be used after this call.
        replies.HandleRequest(req, nullptr);

        std::string got;
        char buf[8192];
        // The loop ends at end of file or when no more bytes are waiting, since both make read
        // return zero or less.
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        size_t at = 0;
        for (const std::string& part : c.parts) {
            // Each search starts where the previous part was found, which enforces the order of
            // the parts and not only their presence.
            at = got.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in " << got;
        }
        if (c.parts.empty()) {
            EXPECT_EQ(got, "");
        }
        std::vector<std::unique_ptr<VrdRequest>> forwarded = passedOn.Drain();
        // A forwarded request is still held by the capturing shipper and its socket has received
        // nothing; in the other rows nothing may be forwarded.
        EXPECT_EQ(forwarded.size(), c.viaStateRecorder ? 1u : 0u);
        close(fds[1]);
        TearDown();
        zmtest::StateRecorder().Drain();
    }
}

// ---- reports: exits, status, requeue ----

// The request gets one end of a socket pair; Read() returns what was sent to it.
class PeerSocket {
public:
    // If no socket pair can be made, the request keeps the socket it had and the far end stays -1,
    // so Read returns an empty text and the test's check on the bytes fails.
    explicit PeerSocket(VrdRequest* req)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        req->sock = fds[0];  // the request closes it
        far = fds[1];
    }
    ~PeerSocket()
    {
        if (far >= 0) close(far);
    }
    // Returns the bytes that have arrived since the last call without waiting for more, so it has
    // to be called after the reply was written.
    std::string Read()
    {
        std::string got;
        char buf[8192];
        for (ssize_t n; (n = read(far, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    }

private:
    int far = -1;
};

class AssignerReports : public Assigner {
protected:
    // A job of `commands` one-command tasks, each dispatched to bladeB (10.0.0.2) at rev 1.
    std::unique_ptr<VrdJob> RunningJob(int jid, int commands)
    {
        auto job = ReadyJob(jid, commands);
        Load(job.get());
        VrdAssigner* assigner = NewAssigner();
        for (int i = 0; i < commands; ++i) {
            // Each request takes one command, so the loop runs once per command until all of them
            // are active.
            std::unique_ptr<VrdRequest> out(assigner->handleTaskRequest(Blade("sa=4,4,0")));
            EXPECT_EQ(out->number, 0) << out->payload;
        }
        EXPECT_EQ(job->assignedCmds.size(), size_t(commands));
        // The SQL and other entries from these dispatches are dropped, so that QueuedReply sees
        // only what the report under test produces.
        zmtest::StateRecorder().Drain();
        return job;
    }
    // The report starts without a client socket and so counts as made inside the engine. Giving it
    // a PeerSocket turns it into a report from a connection, whose peer address is then compared
    // with the blade that runs the command.
    static VrdRequest* Report(const std::string& query, const char* peer = "10.0.0.2")
    {
        auto* req = new VrdRequest("/task", query.c_str(), 0.0, nullptr);
        req->SetPeerInfo("bladeB", peer, 0);
        return req;
    }
    // What the exit report left for replying: "" for the plain acknowledgement, else the
    // prepared reply's text; "(none)" when nothing was queued.
    static std::string QueuedReply()
    {
        std::vector<VrdRequest::VrdRequestType> types;
        const std::vector<std::string> queued = zmtest::StateRecorder().Drain(&types);
        // Searches from the end, because the reply is queued after the state records of the same
        // report. The index is tested before it is lowered, so an empty queue ends the loop at
        // once.
        for (size_t i = queued.size(); i-- > 0;) {
            if (types[i] == VrdRequest::VrdReqStateRecord) continue;
            return types[i] == VrdRequest::VrdReqReply ? queued[i] : std::string();
        }
        return "(none)";
    }
};

constexpr char kNotApplied[] = "{ \"rc\": -91, \"note\": \"status received, but cannot be applied\" }";
constexpr char kStillLoading[] =
    "{ \"rc\": -90, \"note\": \"status refused, job database still loading\" }";

// An entry "2.1" means command 2 at revision 1, and rev=1 supplies the revision for entries
// without one. Entries are applied one by one: with "1.1,2.7" the first command ends while the
// second, named with a revision it is not at, stays active, and the reply says the report cannot
// be applied.
TEST_F(AssignerReports, ExitReports)
{
    struct Case {
        const char* name;
        const char* query;  // after "q=exitcode&jid=7501&"
        bool socket;        // from a client connection (else made inside the engine)
        const char* peer;
        std::string reply;
        VrdCmdState cmd1, cmd2;
    };
    const Case cases[] = {
        {"two entries with revisions", "cid=1.1,2.1&rc=0", false, "10.0.0.2", "", Done, Done},
        {"no rc applies -1", "cid=1,2&rev=1", false, "10.0.0.2", "", Error, Error},
        {"one found, one not", "cid=1.1,2.7&rc=0", false, "10.0.0.2", kNotApplied, Done, Active},
        {"revision of its own entry only", "cid=1,2.1&rc=0&rev=1", false, "10.0.0.2", "", Done,
         Done},
        {"the blade itself", "cid=1&rev=1&rc=0", true, "10.0.0.2", "", Done, Active},
        {"another host", "cid=1&rev=1&rc=0", true, "10.0.0.9", kNotApplied, Active, Active},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = RunningJob(7501, 2);
        VrdRequest* req = Report(std::string("q=exitcode&jid=7501&") + c.query, c.peer);
        std::unique_ptr<PeerSocket> peer;
        if (c.socket) peer = std::make_unique<PeerSocket>(req);
        // Null means that the request has been passed on and now belongs to the queue, so the test
        // must not delete it.
        EXPECT_EQ(NewAssigner()->handleExitReport(req), nullptr);
        EXPECT_TRUE(shipper.Drain().empty());  // only after its state SQL
        EXPECT_EQ(QueuedReply(), c.reply);
        EXPECT_EQ(job->cmdById(1)->state, c.cmd1);
        EXPECT_EQ(job->cmdById(2)->state, c.cmd2);
        {
            JxScopedLock hold(editor.jobSetLock);
            // The job has to be findable in the set once the report is handled, because its new
            // state can change its place in the order.
            EXPECT_EQ(editor.FindLiveJobByJid(7501, false, false), job.get());  // put back
        }
        TearDown();
    }
}

// Malformed ids are answered with 400 at once, while a well-formed report for an unknown job gets
// a normal reply with a negative code. That code is -90 while the database is loading, since the
// job may still turn up, and -91 afterwards.
TEST_F(AssignerReports, ExitReportsThatApplyNothing)
{
    struct Case {
        const char* query;
        bool scanned;
        const char* reply;  // null: answered 400 at once
    };
    const Case cases[] = {
        {"jid=0&cid=1", true, nullptr},   {"jid=x1&cid=1", true, nullptr},
        {"cid=1", true, nullptr},         {"jid=7601&cid=a", true, nullptr},
        {"jid=7601", true, nullptr},      {"jid=999&cid=1&rc=0", true, kNotApplied},
        {"jid=999&cid=1&rc=0", false, kStillLoading},
    };
    // One job serves all rows, which works only because none of the reports may change it; the
    // last check in the loop confirms that it is still active.
    auto job = RunningJob(7601, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.scanned ? "" : " while loading"));
        SetScanFinished(c.scanned);
        VrdRequest* req = Report(std::string("q=exitcode&") + c.query);
        PeerSocket peer(req);
        VrdRequest* back = NewAssigner()->handleExitReport(req);
        if (c.reply == nullptr) {
            EXPECT_EQ(back, req);
            // A request that comes back has already been answered and belongs to the caller again.
            // Deleting it closes its end of the socket pair, and the bytes already sent can still
            // be read.
            delete back;
            const std::string got = peer.Read();
            EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got;
            EXPECT_NE(got.find("\r\n\r\n{\"rc\": 400, \"msg\": \"bad task-exit report\"}"),
                      std::string::npos)
                << got;
        } else {
            EXPECT_EQ(back, nullptr);
            EXPECT_EQ(QueuedReply(), c.reply);
        }
        EXPECT_EQ(job->cmdById(1)->state, Active);
    }
}

// With one retry allowed, exit code 3 sends the command back to Ready, while -9 is in the stop
// list and ends in Error without using the retry. Code 0 is a success, so neither rule comes into
// play.
TEST_F(AssignerReports, AutoRetryAndStopCodes)
{
    struct Case {
        const char* rc;
        VrdCmdState reached;
    };
    // One auto-retry; -9 is a stop code.
    const Case cases[] = {{"3", Ready}, {"-9", Error}, {"0", Done}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        auto job = RunningJob(7701, 1);
        // The job was started through another assigner without retries. The rules applied are
        // those of the assigner that handles the exit.
        VrdAssigner* assigner = NewAssigner(0, 1, {-9});
        EXPECT_EQ(assigner->handleExitReport(
                      Report(std::string("q=exitcode&jid=7701&cid=1.1&rc=") + c.rc)),
                  nullptr);
        EXPECT_EQ(QueuedReply(), "");
        EXPECT_EQ(job->cmdById(1)->state, c.reached);
        TearDown();
    }
}

// A status report never ends a command; at most it marks the task as having logs, when flg=1. A
// revision that does not match is accepted here, unlike in an exit report, because the logs belong
// to the command whatever the run.
TEST_F(AssignerReports, StatusReports)
{
    // Texts get the line end every reply has; a 400 text goes as the JSON error body.
    static constexpr char kGone[] = "jid/cid not found or no longer active";
    static constexpr char kIncomplete[] = "{\"rc\": 400, \"msg\": \"incomplete task-status report\"}\n";
    struct Case {
        const char* query;  // after "q=cstatus&"
        const char* status;
        const char* body;
        bool logsMarked;
    };
    const Case cases[] = {
        {"jid=7801&cid=1&rev=1&flg=1", "200", "OK", true},
        {"jid=7801&cid=1&flg=0", "200", "OK", false},
        {"jid=7801&cid=1&rev=9&flg=1", "200", "OK", true},  // not that run, still the command
        {"jid=7801&cid=5&flg=1", "404", kGone, false},
        {"jid=7899&cid=1&flg=1", "404", kGone, false},
        {"jid=7801&cid=0", "400", kIncomplete, false},
        {"jid=0&cid=1", "400", kIncomplete, false},
        {"jid=7801", "400", kIncomplete, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto job = RunningJob(7801, 1);
        VrdRequest* req = Report(std::string("q=cstatus&") + c.query);
        PeerSocket peer(req);
        NewAssigner()->handleStatusReport(req);
        // The handler answers on the socket itself and leaves the request with the caller.
        delete req;
        const std::string got = peer.Read();
        // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
        EXPECT_EQ(got.compare(0, 12, std::string("HTTP/1.1 ") + c.status), 0) << got;
        std::string body = c.body;
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body + "\r\n");
        EXPECT_EQ(job->cmdById(1)->task->hasLogs != 0, c.logsMarked);
        EXPECT_EQ(job->cmdById(1)->state, Active);
        TearDown();
    }
}

// A requeue takes back a dispatch as if the command had never run: it leaves the assigned list and
// keeps no exit code and no retry mode, so it does not look like a failure.
TEST_F(AssignerReports, RequeueSendsTheCommandBackToWaiting)
{
    auto job = ReadyJob(7901, 1);
    Load(job.get());
    VrdAssigner* assigner = NewAssigner();
    std::unique_ptr<VrdRequest> sent(assigner->handleTaskRequest(Blade("sa=1,1,0")));
    ASSERT_NE(sent->cmdSnapshot, nullptr);
    ASSERT_EQ(job->cmdById(1)->state, Active);
    // Only the query is replaced. The request keeps its snapshot, which tells the handler which
    // command and which run to take back.
    sent->ModifyRequest("q=requeue", false);
    assigner->handleRequeue(sent.get());
    VrdCmd* cmd = job->cmdById(1);
    EXPECT_TRUE(job->assignedCmds.empty());
    EXPECT_NE(cmd->state, Active);
    EXPECT_NE(cmd->state, Error);
    EXPECT_EQ(cmd->task->retryMode, 0u);
    EXPECT_EQ(cmd->exitCode, 0);
    {
        JxScopedLock hold(editor.jobSetLock);
        EXPECT_EQ(editor.FindLiveJobByJid(7901, false, false), job.get());
    }
    // Waiting again: the next blade gets it.
    std::unique_ptr<VrdRequest> again(assigner->handleTaskRequest(Blade("sa=1,1,0")));
    EXPECT_EQ(again->number, 0) << again->payload;
    // A second requeue of the old snapshot finds the command under a new run: nothing.
    assigner->handleRequeue(sent.get());
    EXPECT_EQ(cmd->state, Active);
}

// The acknowledgement ends at the closing brace with no line end, unlike the status and refusal
// replies, so the size check would catch one being added.
TEST_F(AssignerReports, AcknowledgementIsThirtyFiveBytes)
{
    VrdShipper replies("assignerReply-ack", nullptr, 0, true, nullptr);
    VrdRequest* req = Report("q=exitcode&jid=1&cid=1");
    PeerSocket peer(req);
    replies.HandleRequest(req, nullptr);
    const std::string got = peer.Read();
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got;
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "{ \"rc\": 0, \"note\": \"status recvd\" }");
    EXPECT_EQ(body.size(), 35u);
}

// The full code stays in the JSON body while the HTTP status has three digits, so 41201 goes out
// as 412 with a request to refresh the profile. Probe replies use 404 whatever the code and leave
// the reason out; their rc is 1 when the backlog is above zero and 0 otherwise.
TEST_F(AssignerReports, RefusalBytes)
{
    struct Case {
        const char* name;
        int64_t code;
        const char* reason;
        bool probe;
        int backlog;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"stale profile", 41201, "blade profile out of date: b", false, 0, "412",
         "{ \"rc\": 41201, \"msg\": \"blade profile out of date: b\",\n\"refreshprofile\": 1 }\n"},
        {"reason escaped", 404, "tier \"x\" paused", false, 0, "404",
         "{ \"rc\": 404, \"msg\": \"tier \\\"x\\\" paused\" }\n"},
        {"empty reason", 404, "", false, 0, "404", "{ \"rc\": 404, \"msg\": \"unknown refusal\" }\n"},
        {"probe before any test", 404, "still loading job database", true, 0, "404",
         "{ \"rc\": 0, \"msg\": \"backlog probe\", \"backlog\": 0 }\n"},
        {"probe with a backlog", 41201, "backlog probe complete", true, 7, "404",
         "{ \"rc\": 1, \"msg\": \"backlog probe\", \"backlog\": 7 }\n"},
    };
    VrdShipper replies("assignerReply-refusals", nullptr, 0, true, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrdRequest* req = Report("q=nextcmd&sa=1,1,0");
        req->number = c.code;
        req->payload = c.reason;
        // The probe flag alone selects the other reply form, so a probe refused before anything
        // was counted still gets a valid answer with a backlog of 0.
        if (c.probe) req->moreFlags |= kVrdReqProbeOnly;
        req->dispositionLevel = c.backlog;
        PeerSocket peer(req);
        replies.HandleRequest(req, nullptr);
        const std::string got = peer.Read();
        EXPECT_EQ(got.compare(0, 12, std::string("HTTP/1.1 ") + c.status), 0) << got;
        // The whole body is compared, including the "\r\n" that follows the body's own line feed.
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(c.body) + "\r\n");
    }
}

}  // namespace
