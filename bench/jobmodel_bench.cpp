// The job model's cost: building live jobs from their three database records and freeing
// them (jobs/s), the memory a loaded command takes, and command state changes through the
// job model's own calls (changes/s) with the state SQL handed to a recorder that discards it.
//
// Every job has 100 tasks of one command each under its root, the shape of a frame-range
// job; all commands are Ready after loading.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/VrdCmd.h"
#include "dispatch/VrdCmdPool.h"
#include "dispatch/VrdJob.h"
#include "dispatch/VrdJobArena.h"
#include "dispatch/VrdTask.h"
#include "engine/VrdHandler.h"
#include "engine/VrdRequest.h"
#include "foundation/ZmJson.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"

namespace {

constexpr int kCmdsPerJob = 100;
constexpr int kJobs = 10000;
constexpr long kStateChanges = 1000000;
constexpr unsigned long long kFirstJid = 1000000;

// The state recorder: one worker that counts and drops each state SQL request, and watches
// its empty inbox a while before it sleeps, as the engine's does.
class DiscardingRecorder : public VrdHandler {
public:
    DiscardingRecorder() : VrdHandler("stateRecorder", 1) { SetInboxSpin(kStateRecorderSpinMicros); }
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override
    {
        received.fetch_add(1, std::memory_order_relaxed);
        delete request;
    }
    std::atomic<uint64_t> received{0};
};

DiscardingRecorder& Recorder()
{
    static DiscardingRecorder* recorder = new DiscardingRecorder();
    return *recorder;
}

// A recorder without a worker: its inbox is emptied between runs, so a state change costs no
// thread wake-up. Shows what the hand-off to the recorder's thread costs.
class ParkingRecorder : public VrdHandler {
public:
    ParkingRecorder() : VrdHandler("stateRecorderParked", 0) {}
    void HandleRequest(VrdRequest* request, HandlerThreadData*) override { delete request; }
    uint64_t Discard()
    {
        uint64_t n = 0;
        JxScopedLock hold(inbox.lock);
        for (VrdRequest* r : inbox.queue) {
            n += r != nullptr;
            delete r;
        }
        inbox.queue.clear();
        return n;
    }
};

ParkingRecorder& Parked()
{
    static ParkingRecorder* recorder = new ParkingRecorder();
    return *recorder;
}

VrdQueueEditor& Editor()
{
    static VrdQueueEditor* editor =
        new VrdQueueEditor("qmanager", nullptr, &Recorder(), nullptr, nullptr, nullptr);
    return *editor;
}

std::string jobRecordText(unsigned long long jid)
{
    return "{\"jid\": " + std::to_string(jid) +
           ", \"user\": \"ann\", \"service\": \"linux,64bit\", \"tags\": [\"prman\"], "
           "\"projects\": [\"shot042\"], \"priority\": 100, \"spoolhost\": \"ws12\", "
           "\"spooladdr\": \"10.0.3.12\", \"cwd\": \"/proj/shot042/render\", "
           "\"spooltime\": \"2026 12 18 09:10:11\", \"title\": \"shot042 beauty\"}";
}

std::string cmdDictText()
{
    std::string out = "{";
    for (int i = 1; i <= kCmdsPerJob; ++i) {
        const std::string n = std::to_string(i);
        if (i > 1) out += ", ";
        out += "\"" + n + "\": {\"cid\": " + n +
               ", \"tags\": [\"prman\"], \"service\": \"linux,64bit\", \"argv\": [\"prman\", "
               "\"-Progress\", \"-t:4\", \"/proj/shot042/rib/beauty." + n + ".rib\"], \"state\": \"B\"}";
    }
    return out + "}";
}

std::string taskTreeText()
{
    std::string out = "[";
    for (int i = 1; i <= kCmdsPerJob; ++i) {
        const std::string n = std::to_string(i);
        if (i > 1) out += ", ";
        out += "{\"data\": {\"tid\": " + n + ", \"title\": \"frame " + n + "\", \"cids\": [" + n +
               "], \"state\": \"-B\"}, \"children\": []}";
    }
    return out + "]";
}

// The parser wants one dictionary; wrapping lets the text be any value.
ZmJsonThing* parseValue(const std::string& text)
{
    std::string error;
    const std::string wrapped = "{\"v\": " + text + "}";
    ZmJsonThing* parsed = ZmJsonParseBuf(wrapped.c_str(), error);
    if (parsed == nullptr) {
        fprintf(stderr, "record does not parse: %s\n", error.c_str());
        abort();
    }
    ZmJsonThing* value = static_cast<ZmJsonDict*>(parsed)->GetThing("v", true);
    delete parsed;
    return value;
}

// The three records of a job, parsed; the job record is parsed per job for its jid.
struct Records {
    std::unique_ptr<ZmJsonThing> cmds;
    std::unique_ptr<ZmJsonThing> tree;
    std::string cmdsText = cmdDictText();
    std::string treeText = taskTreeText();
    Records()
    {
        cmds.reset(parseValue(cmdsText));
        tree.reset(parseValue(treeText));
    }
};

Records& SharedRecords()
{
    static Records* records = new Records();
    return *records;
}

VrdJob* buildJob(unsigned long long jid, ZmJsonThing* cmds, ZmJsonThing* tree)
{
    std::unique_ptr<ZmJsonThing> record(parseValue(jobRecordText(jid)));
    JxScopedLock hold(Editor().jobSetLock);  // the job joins the editor's tiers
    return new VrdJob(static_cast<ZmJsonDict*>(record.get()), static_cast<ZmJsonDict*>(cmds),
                      static_cast<ZmJsonList*>(tree), kCmdsPerJob, Editor().tierList, "default");
}

VrdJob* buildJobFromText(unsigned long long jid)
{
    Records& r = SharedRecords();
    std::unique_ptr<ZmJsonThing> cmds(parseValue(r.cmdsText));
    std::unique_ptr<ZmJsonThing> tree(parseValue(r.treeText));
    return buildJob(jid, cmds.get(), tree.get());
}

// Bytes the allocator has handed out and not taken back (heap and mmap chunks), with the
// chunks the job records take theirs from.
size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd + VrdJobArena::BytesReserved();
}

long procStatusKb(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = atol(line + n + 1);
            break;
        }
    }
    fclose(f);
    return kb;
}

size_t poolFreeRecords()
{
    VrdCmdPool* pool = VrdCmdPool::theCmdPool;
    JxScopedLock hold(pool->poolLock);
    return pool->freeList.size();
}

// True when some command of the jobs is not Done.
bool notAllDone(const std::vector<VrdJob*>& jobs)
{
    for (VrdJob* job : jobs) {
        for (int cid = 1; cid <= kCmdsPerJob; ++cid) {
            if (job->cmds[cid]->state != Done) return true;
        }
    }
    return false;
}

void setUp()
{
    static bool done = [] {
        zmLogSetLogLevel(kZmLogNotice);
        Editor();
        SharedRecords();
        return true;
    }();
    (void)done;
}

// 10,000 jobs of 100 commands held at once: the memory per loaded command. Runs once, first,
// in a process whose command pool is still empty, so every record it takes is new memory.
void BM_LoadedMemoryPerCmd(benchmark::State& state)
{
    setUp();
    Records& r = SharedRecords();
    for (auto _ : state) {
        malloc_trim(0);
        const size_t heapBefore = heapInUse();
        const long rssBefore = procStatusKb("VmRSS");
        const size_t freeBefore = poolFreeRecords();
        std::vector<VrdJob*> jobs;
        jobs.reserve(kJobs);
        for (int j = 0; j < kJobs; ++j) jobs.push_back(buildJob(kFirstJid + j, r.cmds.get(), r.tree.get()));
        const size_t heapAfter = heapInUse();
        const long rssAfter = procStatusKb("VmRSS");
        const size_t freeAfter = poolFreeRecords();
        // Records that came off the free list were paid for before this build started.
        const double reused = freeBefore > freeAfter ? double(freeBefore - freeAfter) : 0.0;
        const double cmdCount = double(kJobs) * kCmdsPerJob;
        const double heapBytes = double(heapAfter - heapBefore) + reused * sizeof(VrdCmd);
        state.counters["heap_B_per_cmd"] = heapBytes / cmdCount;
        state.counters["rss_B_per_cmd"] = double(rssAfter - rssBefore) * 1024.0 / cmdCount;
        state.counters["GB_per_1M_cmds"] = heapBytes / cmdCount * 1e6 / 1e9;
        state.counters["sizeof_VrdCmd"] = sizeof(VrdCmd);
        // Made only for commands that set one of the rarely set fields; none of the bench's do.
        state.counters["sizeof_VrdCmdRareFields"] = sizeof(VrdCmdRareFields);
        state.counters["sizeof_VrdTask"] = sizeof(VrdTask);
        state.counters["sizeof_VrdJob"] = sizeof(VrdJob);
        state.counters["VmHWM_MB"] = double(procStatusKb("VmHWM")) / 1024.0;
        for (VrdJob* job : jobs) delete job;
    }
}
BENCHMARK(BM_LoadedMemoryPerCmd)->Iterations(1)->Unit(benchmark::kMillisecond);

// Build 10,000 jobs from parsed records, then free them; rate in jobs.
void BM_BuildAndFreeJobs(benchmark::State& state)
{
    setUp();
    Records& r = SharedRecords();
    std::vector<VrdJob*> jobs;
    jobs.reserve(kJobs);
    for (auto _ : state) {
        for (int j = 0; j < kJobs; ++j) jobs.push_back(buildJob(kFirstJid + j, r.cmds.get(), r.tree.get()));
        for (VrdJob* job : jobs) delete job;
        jobs.clear();
    }
    state.counters["jobs_per_s"] = benchmark::Counter(double(state.iterations()) * kJobs, benchmark::Counter::kIsRate);
    state.counters["cmds_per_s"] =
        benchmark::Counter(double(state.iterations()) * kJobs * kCmdsPerJob, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildAndFreeJobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same with the records parsed from their JSON texts each time, as a load reads them.
void BM_BuildFromTextAndFreeJobs(benchmark::State& state)
{
    setUp();
    std::vector<VrdJob*> jobs;
    jobs.reserve(kJobs);
    for (auto _ : state) {
        for (int j = 0; j < kJobs; ++j) jobs.push_back(buildJobFromText(kFirstJid + j));
        for (VrdJob* job : jobs) delete job;
        jobs.clear();
    }
    state.counters["jobs_per_s"] = benchmark::Counter(double(state.iterations()) * kJobs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildFromTextAndFreeJobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One million state changes: every command goes Ready -> Active (dispatched to a blade by the
// assigner's VrdJob::AssignOneCmd) and Active -> Done (the blade's exit report, as the exit
// handler applies it), so 5,000 jobs of 100 commands give a million. Loading is not timed.
// The two requests are reused; a real one is parsed per dispatch and per report.
void BM_CmdStateChanges(benchmark::State& state)
{
    setUp();
    Records& r = SharedRecords();
    constexpr int jobsNeeded = static_cast<int>(kStateChanges / (2 * kCmdsPerJob));
    VrdRequest dispatchReq("/Zembrel/task", "q=nextcmd&hnm=blade7&lp=9100&nslots=4", 1700000000.5, nullptr);
    dispatchReq.SetPeerInfo("blade7", "10.0.0.7", 9100);
    VrdRequest exitReq("/Zembrel/task", "q=exit&hnm=blade7&rc=0&secs=12.5&maxrss=2048&tuser=11.5&tsys=0.5",
                       1700000013.0, nullptr);
    exitReq.SetPeerInfo("blade7", "10.0.0.7", 9100);
    // Argument 1: the recorder has its worker thread; 0: requests wait in its inbox.
    const bool threaded = state.range(0) != 0;
    Editor().stateRecorder = threaded ? static_cast<VrdHandler*>(&Recorder()) : &Parked();
    const uint64_t recordedBefore = Recorder().received.load();
    uint64_t parkedCount = 0;
    long changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VrdJob*> jobs;
        jobs.reserve(jobsNeeded);
        for (int j = 0; j < jobsNeeded; ++j) jobs.push_back(buildJob(kFirstJid + j, r.cmds.get(), r.tree.get()));
        state.ResumeTiming();

        JxScopedLock hold(Editor().jobSetLock);
        for (VrdJob* job : jobs) {
            for (int cid = 1; cid <= kCmdsPerJob; ++cid) {
                VrdCmd* c = job->cmds[cid];
                // What the blade match leaves on the command, then the assigner's own call.
                c->slotsInUse = 1;
                if (job->AssignOneCmd(c, CmdMatchRemote, &dispatchReq, 1, nullptr) != 1) {
                    state.SkipWithError("command not dispatched");
                    return;
                }

                // The exit handler: find the command, take it off the job's assigned list,
                // apply the code, then the per-report flush and unload test.
                VrdCmd* done = job->FindAssignedCmd(cid, c->rev, false);
                job->FindAssignedCmd(cid, c->rev, true);
                done->ApplyExitCode(0, 0, &exitReq, 0, 0, nullptr);
                job->FlushNewReadyStateToDB(false);
                job->CheckUnloadable(true);
                changes += 2;
            }
        }
        state.PauseTiming();
        if (notAllDone(jobs)) state.SkipWithError("commands did not all reach Done");
        for (VrdJob* job : jobs) delete job;
        if (!threaded) parkedCount += Parked().Discard();
        state.ResumeTiming();
    }
    state.counters["changes_per_s"] = benchmark::Counter(double(changes), benchmark::Counter::kIsRate);
    state.counters["ns_per_change"] =
        benchmark::Counter(double(changes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["state_sql_reqs"] = double(Recorder().received.load() - recordedBefore + parkedCount);
    Editor().stateRecorder = &Recorder();
}
BENCHMARK(BM_CmdStateChanges)->ArgName("recorder_thread")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
