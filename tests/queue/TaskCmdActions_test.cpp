// Task skips, command retries, expand grafting, the queue editor's half of the command
// validation and the limit-client replies, in process: live jobs built from JSON records,
// a capturing "asyncAction" shipper for the sweeps and validation halves, a scratch
// "incoming" directory for expand results.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "engine/VrdDataDirectory.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "support/JobModelHarness.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

using zmtest::C;
using zmtest::T;
using zmtest::letter;

// Keeps what is queued to it, whole, until Take.
class KeepingHandler : public VrdHandler {
public:
    explicit KeepingHandler(const char* name) : VrdHandler(name, 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
    std::vector<std::unique_ptr<VrdRequest>> Take()
    {
        std::vector<std::unique_ptr<VrdRequest>> out;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) out.emplace_back(r);
        inbox.queue.clear();
        return out;
    }
};

KeepingHandler& AsyncShipper()
{
    static auto* shipper = new KeepingHandler("asyncAction");
    return *shipper;
}

KeepingHandler& BladeCatalog()
{
    static auto* catalog = new KeepingHandler("bladeTrack");
    return *catalog;
}

VrdQueueEditor& Editor()
{
    VrdQueueEditor& editor = zmtest::QueueEditor();
    editor.asyncShipper = &AsyncShipper();
    editor.bladeCatalogWithoutEngine = &BladeCatalog();
    return editor;
}

// A handling time past the wake cache's interval for the same host since the last one.
long NextTime()
{
    static long t = 1000;
    return t += 100;
}

// The wakes of the job's spooling host since the last call.
int HostWakes()
{
    int n = 0;
    for (auto& r : BladeCatalog().Take())
        if (r->type == VrdRequest::VrdReqWakeUDI && r->payload == "ws1/10.0.0.9") ++n;
    return n;
}

// The sweeps queued since the last call (their request texts); wakes are dropped.
std::vector<std::string> Sweeps()
{
    std::vector<std::string> out;
    for (auto& r : AsyncShipper().Take())
        if (r->type == VrdRequest::VrdReqJobSweep) out.push_back(r->requestText);
    return out;
}

// Job 41 of olga: task 1 runs command 1 (revision 3) on b1, tasks 2 and 3 failed
// (commands 2 and 3), task 4 is waiting with command 4 ready.
std::unique_ptr<VrdJob> BuildJob41(const std::string& owner = "olga", int jid = 41)
{
    auto job = zmtest::BuildJob(
        "{\"jid\": " + std::to_string(jid) + ", \"user\": \"" + owner +
            "\", \"spoolhost\": \"ws1\", \"spooladdr\": \"10.0.0.9\"}",
        "{" + C(1, "\"state\": \"A\"") + "," + C(2, "\"state\": \"E\"") + "," +
            C(3, "\"state\": \"E\"") + "," + C(4) + "}",
        "[" + T("\"tid\": 1, \"cids\": [1], \"state\": \"-A\"") + "," +
            T("\"tid\": 2, \"cids\": [2], \"state\": \"-E\"") + "," +
            T("\"tid\": 3, \"cids\": [3], \"state\": \"-E\"") + "," +
            T("\"tid\": 4, \"cids\": [4]") + "]",
        4);
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    VrdCmd* running = job->cmdById(1);
    running->rev = 3;
    running->SetAssignedBlade("b1", "10.0.0.5", 9005);
    return job;
}

// Files the job in the job set (or parks it) for the life of the object.
class LiveJob {
public:
    LiveJob(std::unique_ptr<VrdJob> job, bool parked) : job_(std::move(job))
    {
        VrdQueueEditor& editor = Editor();
        JxScopedLock hold(editor.jobSetLock);
        if (parked)
            editor.parkedJobs.push_back(job_.get());
        else
            EXPECT_TRUE(editor.insertIntoJobSet(job_.get()));
    }
    ~LiveJob()
    {
        VrdQueueEditor& editor = Editor();
        JxScopedLock hold(editor.jobSetLock);
        while (editor.FindLiveJobByJid(job_->jid, true, true) != nullptr) {
        }
    }
    VrdJob* operator->() { return job_.get(); }
    VrdJob* get() { return job_.get(); }

private:
    std::unique_ptr<VrdJob> job_;
};

// The command states of job 41, "1A 2E 3E 4R".
std::string States(VrdJob* job)
{
    JxScopedLock hold(Editor().jobSetLock);
    std::string out;
    for (int cid = 1; cid <= 4; ++cid) {
        if (!out.empty()) out += ' ';
        out += std::to_string(cid) + letter(job->cmdById(cid)->state);
    }
    return out;
}

enum Place { kInSet, kDeleting, kRestarting, kNotLoaded };

void Mark(VrdJob* job, Place place)
{
    JxScopedLock hold(Editor().jobSetLock);
    job->deleting = place == kDeleting;
    job->restarting = place == kRestarting;
}

TEST(TaskSkip, ByPlaceAndTaskSelection)
{
    ZmUserInfo ann("ann", ZmAccessGuest | ZmAccessLogin);
    struct Case {
        const char* name;
        Place place;
        const char* spec;
        int status;
        const char* message;
        const char* states;  // after the skip
        const char* sweep;   // the one sweep queued, or null
        bool woke;           // the job's spooling host was woken
    } cases[] = {
        {"not loaded", kNotLoaded, "2", 404,
         "{\"rc\": 404, \"msg\": \"job not found for task skip\", \"jid\": 41}\n", "1A 2E 3E 4R",
         nullptr, false},
        {"being deleted", kDeleting, "2", 404, "skip ignored for job in delete/restart state",
         "1A 2E 3E 4R", nullptr, false},
        {"being restarted", kRestarting, "2", 404, "skip ignored for job in delete/restart state",
         "1A 2E 3E 4R", nullptr, false},
        {"two listed tasks", kInSet, "2,3", 200,
         "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": 41}\n", "1A 2D 3D 4R", nullptr, true},
        // Without the framing commas "3" would not name task 3 alone.
        {"one listed task", kInSet, "3", 200,
         "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": 41}\n", "1A 2E 3D 4R", nullptr, true},
        {"the running task", kInSet, "1", 200,
         "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": 41}\n", "1A 2E 3E 4R",
         "reqby=ann%40internal&owner=olga&jid=41/1.3,10.0.0.5:9005", true},
        {"a task not in the job", kInSet, "9", 200,
         "{\"rc\": 0, \"msg\": \"task skipped\", \"jid\": 41}\n", "1A 2E 3E 4R", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sweeps();
        auto built = BuildJob41();
        VrdJob* job = built.get();
        Mark(job, c.place);
        std::unique_ptr<LiveJob> live;
        if (c.place != kNotLoaded)
            live = std::make_unique<LiveJob>(std::move(built), c.place == kDeleting);
        VrdRequest request("/queue", "q=tskip", 0, nullptr);
        request.user = &ann;
        std::string message;
        // Without a database a job that is not live cannot be loaded.
        HostWakes();
        EXPECT_EQ(Editor().skipTask(&request, "olga", "41", c.spec, NextTime(), message),
                  c.status);
        EXPECT_EQ(HostWakes(), c.woke ? 1 : 0);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(States(job), c.states);
        const std::vector<std::string> sweeps = Sweeps();
        if (c.sweep == nullptr) {
            EXPECT_TRUE(sweeps.empty()) << sweeps[0];
        } else {
            ASSERT_EQ(sweeps.size(), 1u);
            EXPECT_EQ(sweeps[0], c.sweep);
        }
    }
}

TEST(CmdRetry, ByPlaceAndTaskSelection)
{
    struct Case {
        const char* name;
        Place place;
        const char* requester;
        const char* owner;
        const char* spec;
        int status;
        const char* message;
        const char* states;
        const char* sweep;
        bool woke;
    } cases[] = {
        {"not loaded", kNotLoaded, "ann", "olga", "error", 404,
         "{\"rc\": 404, \"msg\": \"job not found for retry\", \"jid\": 41}\n", "1A 2E 3E 4R",
         nullptr, false},
        {"being deleted", kDeleting, "ann", "olga", "error", 404,
         "retry ignored for job in delete/restart state", "1A 2E 3E 4R", nullptr, false},
        {"being restarted", kRestarting, "ann", "olga", "error", 404,
         "retry ignored for job in delete/restart state", "1A 2E 3E 4R", nullptr, false},
        {"no task selection: the errors", kInSet, "ann", "olga", nullptr, 200,
         "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 41}\n", "1A 2R 3R 4R", nullptr, true},
        {"one listed task", kInSet, "ann", "olga", "3", 200,
         "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 41}\n", "1A 2E 3R 4R", nullptr, true},
        {"a task not in the job", kInSet, "ann", "olga", "9", 200,
         "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 41}\n", "1A 2E 3E 4R", nullptr, false},
        {"retract the running", kInSet, "ann", "olga", "active", 200,
         "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 41}\n", "1A 2E 3E 4R",
         "reqby=ann&owner=olga&jid=41/1.3,10.0.0.5:9005", false},
        // A blank or "&jid=" in the head would break the blade's request or re-target the
        // lost-command report.
        {"texts that need encoding", kInSet, "a b", "x&jid=7", "1", 200,
         "{\"rc\": 0, \"msg\": \"retry cmds\", \"jid\": 41}\n", "1A 2E 3E 4R",
         "reqby=a+b&owner=x%26jid%3D7&jid=41/1.3,10.0.0.5:9005", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sweeps();
        auto built = BuildJob41(c.owner);
        VrdJob* job = built.get();
        Mark(job, c.place);
        std::unique_ptr<LiveJob> live;
        if (c.place != kNotLoaded)
            live = std::make_unique<LiveJob>(std::move(built), c.place == kDeleting);
        std::string message;
        HostWakes();
        EXPECT_EQ(Editor().retryCmds(c.requester, c.owner, "41", c.spec, nullptr, NextTime(),
                                     message),
                  c.status);
        EXPECT_EQ(HostWakes(), c.woke ? 1 : 0);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(States(job), c.states);
        const std::vector<std::string> sweeps = Sweeps();
        if (c.sweep == nullptr) {
            EXPECT_TRUE(sweeps.empty()) << sweeps[0];
        } else {
            ASSERT_EQ(sweeps.size(), 1u);
            EXPECT_EQ(sweeps[0], c.sweep);
        }
    }
}

// Job 51 of olga: task 1 runs the expanding command 7 (revision 2) on b1.
std::unique_ptr<VrdJob> BuildExpandJob()
{
    auto job = zmtest::BuildJob("{\"jid\": 51, \"user\": \"olga\"}",
                                "{" + C(7, "\"state\": \"A\", \"type\": \"RRX\"") + "}",
                                "[" + T("\"tid\": 1, \"cids\": [7], \"state\": \"-A\"") + "]", 1);
    JxScopedLock hold(Editor().jobSetLock);
    VrdCmd* cmd = job->cmdById(7);
    cmd->rev = 2;
    cmd->SetAssignedBlade("b1", "10.0.0.5", 9005);
    return job;
}

constexpr char kResult[] =
    "{\"xtasks\": [{\"data\": {\"tid\": 2, \"cids\": [8]}, \"children\": []}],"
    " \"xcmds\": {\"8\": {\"cid\": 8, \"tags\": [\"t\"], \"argv\": [\"r\", 8]}}}";

TEST(ExpandResult, ReadParsedGraftedOrRefused)
{
    zmtest::ScratchDir data("zmexpand");
    Editor().incomingDirWithoutEngine = data.path();
    struct Case {
        const char* name;
        bool live;
        const char* tid;
        const char* cid;
        const char* rev;
        const char* file;     // written first under this name; null: none
        const char* content;
        int status;
        const char* message;
        bool fileLeft;
        const char* logged;   // a line the log must hold
        bool grafted;         // task 2 with command 8 joined the job
    } cases[] = {
        {"cid.rev with rev 0", true, "1", "7.2", "0", "_xj.51.1.7.2.0.0", kResult, 200,
         "OK expanded olga 51.1.7.2.0.0", false, nullptr, true},
        {"cid and rev apart", true, "1", "7", "2", "_xj.51.1.7.2.0", kResult, 200,
         "OK expanded olga 51.1.7.2.0", false, nullptr, true},
        {"no such file", true, "1", "7", "2", nullptr, nullptr, 500, "", false,
         "expand integrate _xj read failed: ", false},
        {"not JSON", true, "1", "7", "2", "_xj.51.1.7.2.0", "{\"xtasks\": [", 500, "", false,
         "expand integrate parse failed: ", false},
        {"no xtasks", true, "1", "7", "2", "_xj.51.1.7.2.0", "{\"xcmds\": {\"8\": {}}}", 500, "",
         false, "expand integrate no 'xtasks' found", false},
        {"empty xtasks", true, "1", "7", "2", "_xj.51.1.7.2.0",
         "{\"xtasks\": [], \"xcmds\": {\"8\": {}}}",
         500, "", false, "expand integrate no 'xtasks' found", false},
        {"xcmds a list", true, "1", "7", "2", "_xj.51.1.7.2.0",
         "{\"xtasks\": [{\"data\": {}}], \"xcmds\": [1]}", 500, "", false,
         "expand integrate no 'xcmds' found", false},
        {"job not live", false, "1", "7", "2", "_xj.51.1.7.2.0", kResult, 500,
         "expand Job look-up failed!", false, nullptr, false},
        // Names that are not numbers never reach the file system.
        {"tid not a number", true, "..", "7", "2", "_xj.51.....7.2.0", kResult, 500, "", true,
         "expand integrate bad result name", false},
        {"cid with two dots", true, "1", "7.2.1", "0", "_xj.51.1.7.2.1.0.0", kResult, 500, "",
         true, "expand integrate bad result name", false},
        {"rev not a number", true, "1", "7", "2/x", nullptr, nullptr, 500, "", false,
         "expand integrate bad result name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmtest::LogCapture log(kZmLogInfo);
        auto built = BuildExpandJob();
        std::unique_ptr<LiveJob> job;
        VrdJob* raw = built.get();
        if (c.live) job = std::make_unique<LiveJob>(std::move(built), false);
        if (c.file != nullptr) data.write(c.file, c.content);
        VrdRequest request("/queue", "q=expanded&maxcid=8", 0, nullptr);
        std::string message;
        EXPECT_EQ(Editor().handleExpandEdit("olga", "51", c.tid, c.cid, c.rev, 0, message,
                                            &request),
                  c.status);
        EXPECT_EQ(message, c.message);
        if (c.file != nullptr) {
            struct stat st;
            EXPECT_EQ(stat(data.file(c.file).c_str(), &st) == 0, c.fileLeft);
            unlink(data.file(c.file).c_str());
        }
        if (c.logged != nullptr) {
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        }
        JxScopedLock hold(Editor().jobSetLock);
        EXPECT_EQ(raw->registeredTask(2) != nullptr && raw->cmdById(8) != nullptr, c.grafted);
        // The job is back in the job set whatever happened.
        if (c.live) {
            EXPECT_EQ(Editor().FindLiveJobByJid(51, false, false), raw);
        }
    }
}

// A started-at time for command `cid` of a job, relative to the pass at 10000.
void StartAt(VrdJob* job, int cid, double secsBefore)
{
    JxScopedLock hold(Editor().jobSetLock);
    VrdCmd* cmd = job->cmdById(cid);
    cmd->startTime = 10000 - secsBefore;
    job->assignedCmds[cid] = cmd;
}

void SetScan(int64_t counter, long closedAt)
{
    JxScopedLock hold(Editor().scanLock);
    Editor().startupScanCounter = counter;
    Editor().startupScanClosedAt = closedAt;
}

TEST(CmdValidation, QueueHalfListsCommandsOlderThanTheInterval)
{
    // Job 41: command 1 started 901 s before the pass, command 4 exactly 900 s before; job
    // 42 (owner "a,b|c") command 2 started 2000 s before, command 3 10 s before.
    LiveJob first(BuildJob41(), false);
    LiveJob second(BuildJob41("a,b|c", 42), false);
    StartAt(first.get(), 1, 901);
    StartAt(first.get(), 4, 900);
    StartAt(second.get(), 2, 2000);
    StartAt(second.get(), 3, 10);
    {
        JxScopedLock hold(Editor().jobSetLock);
        second->assignedCmds.erase(1);
        second->cmdById(1)->startTime = 0;  // not assigned in job 42
    }
    const std::string both = "|olga,41,1.3|a%2Cb%7Cc,42,2.0";
    struct Case {
        const char* name;
        int64_t scanCounter;  // -1 closed
        long closedAt;
        const char* payload;
        const char* logged;
    } cases[] = {
        {"scan still open", 3, 0, "", "TRACE  blade pulse check, long cmds: 0"},
        {"closed less than an interval ago", -1, 10000 - 899, "",
         "TRACE  blade pulse check, long cmds: 0"},
        {"closed an interval ago", -1, 10000 - 900, both.c_str(),
         "DEBUG  blade pulse check, long cmds: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetScan(c.scanCounter, c.closedAt);
        zmtest::LogCapture log(kZmLogTrace);
        auto* request = new VrdRequest(VrdRequest::VrdReqCmdValidate, nullptr, nullptr, 10000.25);
        request->number = 1234;
        request->handlingTime = 10000.25;
        Editor().handleCmdValidateJQ(request);
        auto queued = AsyncShipper().Take();
        ASSERT_EQ(queued.size(), 1u);
        VrdRequest* half = queued[0].get();
        EXPECT_EQ(half->payload, c.payload);
        EXPECT_NE(half->flags & kVrdReqJobQueueHalf, 0);
        EXPECT_EQ(half->number, 1234);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    SetScan(0, 0);
    JxScopedLock hold(Editor().jobSetLock);
    first->assignedCmds.clear();
    second->assignedCmds.clear();
}

// One limit-client exchange: the request is answered on one end of a socket pair; the body
// read from the other end.
std::string LimitClient(const std::string& query, ZmUserInfo* user)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto* request = new VrdRequest(pair[0], 0, nullptr);
    request->requestMap["0"] = "/queue";
    for (size_t from = 0; from < query.size();) {
        size_t amp = query.find('&', from);
        if (amp == std::string::npos) amp = query.size();
        const std::string item = query.substr(from, amp - from);
        const size_t eq = item.find('=');
        std::string value;
        for (size_t i = eq == std::string::npos ? item.size() : eq + 1; i < item.size(); ++i) {
            if (item[i] == '%' && i + 2 < item.size()) {
                value += char(std::stoi(item.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += item[i];
            }
        }
        request->requestMap[item.substr(0, eq)] = value;
        from = amp + 1;
    }
    request->SetPeerInfo("ws7", "10.0.0.9", 0);
    request->user = user;
    Editor().handleLimitClient(request);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, size_t(n));
    close(pair[1]);
    const size_t body = reply.find("\r\n\r\n");
    if (body != std::string::npos) reply.erase(0, body + 4);
    if (reply.ends_with("\r\n")) reply.resize(reply.size() - 2);  // the HTTP layer's
    return reply;
}

std::string SessionOf(const std::string& reply)
{
    const std::string key = "\"session\": \"";
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    const size_t end = reply.find('"', at + key.size());
    return reply.substr(at + key.size(), end - at - key.size());
}

TEST(LimitClient, HoldAndReleaseReplies)
{
    zmtest::ScratchDir data("zmlimits");
    mkdir(data.file("caches").c_str(), 0700);
    g_spoolRoot.Set(data.path());
    ZmUserInfo ann("ann", ZmAccessGuest | ZmAccessLogin);
    ZmUserInfo bob("bob", ZmAccessGuest | ZmAccessLogin);
    ZmUserInfo root("root", ZmAccessGuest | ZmAccessLogin | ZmAccessWrangler | ZmAccessAdmin);
    {
        auto config =
            zmtest::ParseDict(R"({"solo": {"SiteMax": 2}, "q\"t": {"SiteMax": 1}})");
        ASSERT_EQ(Editor().limitDict->ConfigureLimitsFromDict(config.get()), 0);
    }

    const std::string held = LimitClient("q=limitclient&hold=lic%20solo", &ann);
    const std::string session = SessionOf(held);
    ASSERT_FALSE(session.empty()) << held;
    EXPECT_EQ(held, "{\"rc\": 0, \"msg\": \"OK\", \"session\": \"" + session + "\"}");
    const std::string second = LimitClient("q=limitclient&hold=lic2%20solo", &root);
    const std::string another = SessionOf(second);

    struct Case {
        const char* name;
        std::string query;
        ZmUserInfo* user;
        std::string reply;
    } cases[] = {
        {"hold without a login", "q=limitclient&hold=lic", nullptr,
         "{\"rc\": -1, \"msg\": \"incomplete limitclient request\"}"},
        {"release without a login", "q=limitclient&release=" + session, nullptr,
         "{\"rc\": -1, \"msg\": \"incomplete limitclient request\"}"},
        {"neither", "q=limitclient", &ann,
         "{\"rc\": -1, \"msg\": \"incomplete limitclient request\"}"},
        // The limit name is client text: the reply stays JSON.
        {"limit full", "q=limitclient&hold=solo", &bob,
         "{\"rc\": 1, \"msg\": \"limit exceeded: solo\"}"},
        {"another login's session", "q=limitclient&release=" + session, &bob,
         "{\"rc\": 2, \"msg\": \"extlimit release denied\"}"},
        {"own session", "q=limitclient&release=" + session, &ann,
         "{\"rc\": 0, \"msg\": \"extlimit released\"}"},
        {"released again", "q=limitclient&release=" + session, &ann,
         "{\"rc\": 1, \"msg\": \"extlimit session not found\"}"},
        {"an administrator releases any", "q=limitclient&release=" + another, &root,
         "{\"rc\": 0, \"msg\": \"extlimit released\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LimitClient(c.query, c.user), c.reply);
    }

    // A limit name is client text: escaped in "msg".
    const std::string quoted = SessionOf(LimitClient("q=limitclient&hold=q%5C%22t", &ann));
    EXPECT_FALSE(quoted.empty());
    EXPECT_EQ(LimitClient("q=limitclient&hold=q%5C%22t", &bob),
              "{\"rc\": 1, \"msg\": \"limit exceeded: q\\\"t\"}");
    LimitClient("q=limitclient&release=" + quoted, &ann);

    // Released, but the checkpoint cannot be replaced: said so, not "not found".
    const std::string last = SessionOf(LimitClient("q=limitclient&hold=solo", &ann));
    ASSERT_FALSE(last.empty());
    ASSERT_EQ(mkdir(data.file("caches/extlimits.txt.new").c_str(), 0700), 0);
    EXPECT_EQ(LimitClient("q=limitclient&release=" + last, &ann),
              "{\"rc\": 3, \"msg\": \"extlimit released, checkpoint not saved\"}");
    rmdir(data.file("caches/extlimits.txt.new").c_str());
}

}  // namespace
