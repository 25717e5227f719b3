// One dispatch pass: a blade's "nextcmd" request, parsed from its HTTP text with the blade
// headers, handed to the assigner's pass (VrdAssigner::handleTaskRequest) over 10,000 loaded
// jobs of 20 ready categories each, with limits, shares and a blade-tagged limit configured.
//
//   no_fit_keys:    no command's service key matches the blade (every job refused).
//   no_fit_limit:   the keys match, but a limit every command carries is full.
//   last_fits:      only the last job in dispatch order has a command that fits; it is
//                   assigned, and taken back between passes (its exit report, not timed).
//
// Each scenario runs five ways: the same blade asking again, a different blade of the same
// profile asking each pass (both may use the refusals remembered from earlier passes), with
// the refusal memo off, so that every job's ready categories are walked, the same blade
// again while, between passes, another holder of "prman" (a limit the commands pass) finishes,
// as in a busy farm, and the same blade after every job has changed (each job's first test
// since its change: a walk that is then remembered).
//
// The remembered passes run over 1,000, 10,000 and 100,000 jobs too: their cost per job
// should not grow with the queue.
//
// Reports microseconds per pass and nanoseconds per job tested.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdAssigner.h"
#include "dispatch/VrdCmd.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdLimitDict.h"
#include "dispatch/VrdRefusalMemo.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "foundation/ZmTokens.h"
#include "queue/VrdQueueEditor.h"

namespace {

constexpr int kJobs = 10000;  // the pass of record; 1,000 shows the cost when the jobs fit in cache
constexpr int kCategories = 20;
// The fitting job's last category holds this many commands, so that passes can each take one.
constexpr int kFittingCmds = 4000;
constexpr unsigned long long kFirstJid = 2000000;

class DiscardingHandler : public VrdHandler {
public:
    explicit DiscardingHandler(const char* name) : VrdHandler(name, 1) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
};

VrdQueueEditor& Editor()
{
    static VrdQueueEditor* editor = new VrdQueueEditor(
        "qmanager", nullptr, new DiscardingHandler("stateRecorder"), nullptr, nullptr, nullptr);
    return *editor;
}

// The engine's assigner, without an engine or a reply shipper: a pass leaves its answer on
// the request.
VrdAssigner& Assigner()
{
    static VrdAssigner* assigner = [] {
        std::vector<int> stopCodes;
        auto* a = new VrdAssigner("assigner", nullptr, nullptr, 0, 0, stopCodes, 0);
        a->SetQueueEditor(&Editor());
        return a;
    }();
    return *assigner;
}

ZmJsonThing* parseValue(const std::string& text)
{
    std::string error;
    const std::string wrapped = "{\"v\": " + text + "}";
    ZmJsonThing* parsed = ZmJsonParseBuf(wrapped.c_str(), error);
    if (parsed == nullptr) {
        fprintf(stderr, "does not parse: %s\n", error.c_str());
        abort();
    }
    ZmJsonThing* value = static_cast<ZmJsonDict*>(parsed)->GetThing("v", true);
    delete parsed;
    return value;
}

const char kProfiles[] =
    R"J({"BladeProfiles": [{"ProfileName": "cpu", "Provides": ["linux", "64bit", "prman", "nuke"],
                            "Access": {"Crews": ["*"]}}]})J";

// Site limits with project shares, a limit that is full, per-pass tags and a blade tag.
const char kLimits[] =
    R"J({"prman": {"SiteMax": 100000, "OwnerMax": 50000,
                   "Shares": {"shot042": {"nominal": 0.6}, "shot043": {"nominal": 0.3}}},
         "full_license": {"SiteMax": 0},
         "blade_slots": {"TaggedBlades": "blade*", "BladeMax": 64}})J";

const char kPasses[kCategories][12] = {"beauty", "shadow", "spec", "diffuse", "refl", "refr", "sss",
                                       "ao", "depth", "normal", "motion", "id", "emit", "fog",
                                       "hair", "fur", "fx", "matte", "crypto", "final"};

enum Scenario { NoFitKeys = 0, NoFitLimit = 1, LastFits = 2 };
enum Asker { SameBlade = 0, NewBladeEachPass = 1, MemoOff = 2, OtherHolderFinishes = 3, JobsChanged = 4 };

// The three records of one job: 20 tasks of one command, one per render pass (so one ready
// category each); with `fitting`, the last category holds kFittingCmds commands that fit.
struct JobRecords {
    std::unique_ptr<ZmJsonThing> cmds;
    std::unique_ptr<ZmJsonThing> tree;
    unsigned long taskCount = 0;
};

JobRecords makeRecords(Scenario scenario, bool fitting)
{
    const bool keysFit = scenario == NoFitLimit;
    const char* extraTag = scenario == NoFitLimit ? ", \"full_license\"" : "";
    std::string cmds = "{";
    std::string tree = "[";
    int id = 0;
    auto add = [&](int pass, const char* service, const char* tags) {
        ++id;
        const std::string n = std::to_string(id);
        if (id > 1) {
            cmds += ", ";
            tree += ", ";
        }
        cmds += "\"" + n + "\": {\"cid\": " + n + ", \"service\": \"" + service + "\", \"tags\": [\"prman\", \"" +
                kPasses[pass] + "\"" + tags + "], \"argv\": [\"prman\", \"/proj/rib/" + kPasses[pass] + "." + n +
                ".rib\"]}";
        tree += "{\"data\": {\"tid\": " + n + ", \"cids\": [" + n + "]}, \"children\": []}";
    };
    for (int pass = 0; pass < kCategories; ++pass) {
        if (fitting && pass == kCategories - 1) {
            for (int i = 0; i < kFittingCmds; ++i) add(pass, "linux,64bit", "");
        } else {
            add(pass, keysFit ? "linux,64bit" : "windows,64bit", extraTag);
        }
    }
    JobRecords r;
    r.cmds.reset(parseValue(cmds + "}"));
    r.tree.reset(parseValue(tree + "]"));
    r.taskCount = static_cast<unsigned long>(id);
    return r;
}

// The caller holds the job-set lock that guards `tiers`.
VrdJob* buildJob(unsigned long long jid, double priority, JobRecords& r, ZmDispatchTierList& tiers)
{
    char record[512];
    snprintf(record, sizeof record,
             R"J({"jid": %llu, "user": "ann", "priority": %.1f, "projects": ["shot042"], "spoolhost": "ws12",
                 "crews": ["lighting"]})J",
             jid, priority);
    std::unique_ptr<ZmJsonThing> job(parseValue(record));
    return new VrdJob(static_cast<ZmJsonDict*>(job.get()), static_cast<ZmJsonDict*>(r.cmds.get()),
                      static_cast<ZmJsonList*>(r.tree.get()), r.taskCount, tiers, "default");
}

void setUp()
{
    static bool done = [] {
        zmLogSetLogLevel(kZmLogNotice);
        VrdQueueEditor& editor = Editor();
        std::unique_ptr<ZmJsonThing> profiles(parseValue(kProfiles));
        std::unique_ptr<ZmJsonThing> limits(parseValue(kLimits));
        std::string message;
        {
            JxScopedLock scan(editor.scanLock);
            editor.startupScanCounter = -1;
        }
        JxScopedLock hold(editor.jobSetLock);
        if (editor.CacheBladeProfiles(static_cast<ZmJsonDict*>(profiles.get()), message, 0x5eed) != 0) {
            fprintf(stderr, "blade profiles refused: %s\n", message.c_str());
            abort();
        }
        if (editor.limitDict->ConfigureLimitsFromDict(static_cast<ZmJsonDict*>(limits.get())) != 0) {
            fprintf(stderr, "limits refused\n");
            abort();
        }
        return true;
    }();
    (void)done;
}

// Loads the jobs into the queue editor's job set; the fitting job has the lowest
// priority, so it is the last in dispatch order.
void loadJobs(Scenario scenario, int jobCount)
{
    VrdQueueEditor& editor = Editor();
    JobRecords plain = makeRecords(scenario, false);
    JobRecords fitting = makeRecords(scenario, true);
    JxScopedLock hold(editor.jobSetLock);
    for (int j = 0; j < jobCount; ++j) {
        const bool last = scenario == LastFits && j == jobCount - 1;
        editor.jobSet.insert(buildJob(kFirstJid + j, last ? 1.0 : 100.0, last ? fitting : plain, editor.tierList));
    }
}

void unloadJobs()
{
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    for (VrdJob* job : editor.jobSet) delete job;
    editor.jobSet.clear();
}

// A blade's work request as it arrives: HTTP text on a connection, parsed by the request
// layer, its profile fetched.
struct BladeRequest {
    VrdRequest* req = nullptr;
    int peerFd = -1;
    BladeRequest(const std::string& stamp, const std::string& bladeName)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        peerFd = fds[1];
        req = new VrdRequest(fds[0], 0x0703000a, nullptr);  // 10.0.3.7
        req->requestText =
            "GET /Zembrel/task?q=nextcmd&hnm=" + bladeName +
            "&pnm=cpu&nslots=8&sa=8,8,0&lp=9005&udi=1&svckeys= HTTP/1.1\r\n"
            "Host: engine:80\r\nUser-Agent: Zembrel-blade/2.4\r\nX-Zembrel-Blade: " +
            stamp + "\r\n\r\n";
        if (!req->ParseRequest()) abort();
        req->inboxBacklog = 0;
    }
    ~BladeRequest()
    {
        delete req;
        if (peerFd >= 0) close(peerFd);
    }
};

struct PassResult {
    int jobsTested = 0;
    int result = 0;
};

// The assigner's pass for one request. The request stays the caller's: a refusal or a
// dispatch is left on it. The jobs tested are those before the assigned one, with it.
PassResult dispatchPass(VrdRequest*& req)
{
    VrdQueueEditor& editor = Editor();
    PassResult pass;
    VrdRequest* answered = Assigner().handleTaskRequest(req);
    if (answered != req) abort();  // no held blades in these queues
    JxScopedLock hold(editor.jobSetLock);
    pass.jobsTested = static_cast<int>(editor.jobSet.size());
    if (req->number == 0) pass.result = 1;
    return pass;
}

// The exit report of the command just assigned, so that the next pass finds the same queue.
void finishAssigned(const PassResult& pass)
{
    VrdQueueEditor& editor = Editor();
    JxScopedLock hold(editor.jobSetLock);
    if (pass.result != 1) return;
    VrdJob* job = nullptr;
    for (VrdJob* loaded : editor.jobSet) {
        if (!loaded->assignedCmds.empty()) job = loaded;
    }
    if (job == nullptr) return;
    const int cid = job->assignedCmds.begin()->first;
    VrdCmd* cmd = job->FindAssignedCmd(cid, job->cmdById(cid)->rev, true);
    if (cmd == nullptr) return;
    VrdRequest exitReport("/Zembrel/task", "q=exit&hnm=blade7&rc=0&secs=10", 0, nullptr);
    exitReport.SetPeerInfo("blade7", "10.0.3.7", 9005);
    cmd->ApplyExitCode(0, 0, &exitReport, 0, 0, nullptr);
    job->FlushNewReadyStateToDB(false);
}

void BM_DispatchPass(benchmark::State& state)
{
    setUp();
    const Scenario scenario = static_cast<Scenario>(state.range(0));
    const Asker asker = static_cast<Asker>(state.range(2));
    Editor().refusalMemo->Clear();
    Editor().refusalMemo->enabled = asker != MemoOff;
    Assigner();
    loadJobs(scenario, static_cast<int>(state.range(1)));
    std::string stamp;
    {
        JxScopedLock hold(Editor().jobSetLock);
        stamp = Editor().profileStamp;
    }
    // A first pass fills each job's profile-permission cache and ready representatives, as
    // the passes of a running engine have.
    {
        BladeRequest warm(stamp, "blade7");
        finishAssigned(dispatchPass(warm.req));
    }
    long jobsTested = 0;
    long passes = 0;
    int lastResult = 0;
    std::string lastNote;
    for (auto _ : state) {
        state.PauseTiming();
        if (asker == OtherHolderFinishes) {
            VrdLimitDict* limits = Editor().limitDict.get();
            VrdLimitDict::ScopedLock hold(limits);
            VrdLimit* prman = limits->findOrCreateLimitEntry("prman");
            const char* share = nullptr;
            if (prman->TestAndIncr("bob", "blade3", ",shot043,", 77, LmtIncrBorrow, 1, 8, 0, &share, nullptr) != 0)
                prman->DecrOneLimit("bob", "blade3", share, 1, 77);
        }
        if (asker == JobsChanged) {
            JxScopedLock hold(Editor().jobSetLock);
            for (VrdJob* job : Editor().jobSet) job->NoteDispatchChange();
        }
        auto blade = std::make_unique<BladeRequest>(
            stamp, asker == NewBladeEachPass ? "blade" + std::to_string(1000 + passes) : std::string("blade7"));
        state.ResumeTiming();
        PassResult pass = dispatchPass(blade->req);
        state.PauseTiming();
        jobsTested += pass.jobsTested;
        ++passes;
        lastResult = pass.result;
        lastNote = blade->req->payload;
        if (scenario == LastFits && pass.result != 1) {
            state.SkipWithError(("the last job did not get the blade: " + lastNote).c_str());
        }
        if (scenario != LastFits && pass.result != 0) state.SkipWithError("a job was assigned");
        finishAssigned(pass);
        blade.reset();
        state.ResumeTiming();
    }
    state.counters["us_per_pass"] =
        benchmark::Counter(double(passes) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_job"] =
        benchmark::Counter(double(jobsTested) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["jobs_per_pass"] = double(jobsTested) / double(passes > 0 ? passes : 1);
    state.SetLabel(lastResult == 1 ? "assigned" : "refused: " + lastNote);
    unloadJobs();
}
BENCHMARK(BM_DispatchPass)
    ->ArgNames({"scenario", "jobs", "asker"})
    ->ArgsProduct({{NoFitKeys, NoFitLimit, LastFits}, {kJobs}, {SameBlade, NewBladeEachPass, MemoOff, OtherHolderFinishes}})
    ->Args({NoFitKeys, 1000, SameBlade})
    ->Args({NoFitKeys, 100000, SameBlade})
    ->Args({NoFitLimit, 1000, SameBlade})
    ->Args({NoFitLimit, 100000, SameBlade})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
// A walk per job: fewer passes.
BENCHMARK(BM_DispatchPass)
    ->ArgNames({"scenario", "jobs", "asker"})
    ->ArgsProduct({{NoFitKeys, NoFitLimit}, {kJobs}, {JobsChanged}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
