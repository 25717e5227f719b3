// The monitor's closing flush of a "jactivity" request, in-process: 2,000 mailboxes, the first
// half holding a long poll on a real socket (a socketpair whose far end the bench reads), and
// 100 job-model lines a request. Each benchmark runs the same work twice, once with the
// parallel flush (MonFlushMailboxes) and once with a plain loop that flushes the mailboxes in
// turn on the calling thread:
//
//   BM_Flush/0|1    the flush alone (the lines are filed first, outside the timing)
//   BM_Request/0|1  the whole request: the 100 lines into the journals, then the flush
//   BM_JobActivity  MonLister::handleJobActivity itself, which always flushes in parallel
//
// (argument 0: the plain loop, 1: the parallel flush). Answers go where the monitor sends
// them in the engine: each request, its document as payload, into a locked queue, as the
// "generalReply" shipper's inbox takes it. Between iterations, outside the timing, the bench
// writes each answer to its socket (VrdRequest::ReplyMbox, as the shipper does), reads it at
// the far end, and re-arms the mailboxes: the idle half is answered once so that its journal
// starts empty, the other half gets a new held request.
//
//   monitor_flush_bench [--benchmark_repetitions=5] [--benchmark_filter=REGEX]
//
// Knobs: ZM_BENCH_MAILBOXES (2000), ZM_BENCH_LINES (100).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/VrdRequest.h"
#include "users/MonLister.h"
#include "users/MonMailbox.h"
#include "users/ZmUserInfo.h"

namespace {

constexpr int64_t kNow = 1800000000;  // one fixed second: nothing times out or expires
constexpr uint32_t kLoopback = 0x0100007f;
constexpr int kJobs = 10;

int envInt(const char* name, int fallback)
{
    const char* text = getenv(name);
    return text != nullptr && atoi(text) > 0 ? atoi(text) : fallback;
}

const int g_mailboxes = envInt("ZM_BENCH_MAILBOXES", 2000);
const int g_lines = envInt("ZM_BENCH_LINES", 100);

ZmUserInfo g_user("bench", ZmAccessLogin);

// The answered requests, as the shipper's inbox would hold them.
std::mutex g_answersLock;
std::vector<std::unique_ptr<VrdRequest>> g_answers;

void queueAnswer(std::unique_ptr<VrdRequest> request, const std::string& document)
{
    request->payload = document;
    std::lock_guard<std::mutex> hold(g_answersLock);
    g_answers.push_back(std::move(request));
}

int64_t fixedClock()
{
    return kNow;
}

// A job-model line as the queue editor sends them: [stamp,0,jid,tid,cid,"letter",flags,
// "blade",pid,total,active,done,error, t1,t2]. Active and done letters: every mailbox that
// watches all jobs takes the line; the totals feed the task-count summary.
std::string activityLines(int count, int round)
{
    std::string lines;
    char line[256];
    for (int i = 0; i < count; ++i) {
        const int job = 1000 + i % kJobs;
        const int task = 1 + i / kJobs;
        snprintf(line, sizeof line,
                 "[%lld.%03d,0,%d,%d,%d,\"%c\",0,\"blade%02d/10.0.%d.%d\",%d,100,%d,%d,0, "
                 "%d.000,%d.500],\n",
                 static_cast<long long>(kNow), (round * 7 + i) % 1000, job, task, task,
                 (i + round) % 2 == 0 ? 'A' : 'D', i % 50, i % 50, i % 200 + 1, 9000 + i,
                 i % 7, task, round, round);
        lines += line;
    }
    return lines;
}

// One parsed job-model line, as handleJobActivity hands it to updateMailboxes.
struct FeedLine {
    std::string stamp;
    std::string text;
};

std::vector<FeedLine> splitLines(const std::string& lines)
{
    std::vector<FeedLine> out;
    size_t start = 0;
    for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = lines.substr(start, end - start);
        const size_t first = line.find(',');
        const size_t second = line.find(',', first + 1);
        FeedLine feed{line.substr(1, first - 1), line.substr(second + 1)};
        if (feed.text.back() == ',') feed.text.pop_back();
        if (feed.text.back() == ']') feed.text.pop_back();
        out.push_back(std::move(feed));
    }
    return out;
}

VrdRequest* internalRequest(const char* query, int session)
{
    auto* request = new VrdRequest("/monitor", query, static_cast<double>(kNow), nullptr);
    request->handlingTime = static_cast<double>(kNow);
    request->peerAddrText = "127.0.0.1";
    request->user = &g_user;
    request->sessionId = "s" + std::to_string(session);
    return request;
}

// A subscribe on a real connection; *farEnd receives the client's side.
VrdRequest* socketRequest(const char* query, int session, int* farEnd)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    auto* request = new VrdRequest(fds[0], kLoopback, nullptr);
    request->requestText = std::string("GET /monitor?") + query + " HTTP/1.0\r\n\r\n";
    if (!request->ParseRequest()) {
        delete request;
        close(fds[1]);
        return nullptr;
    }
    request->handlingTime = static_cast<double>(kNow);
    request->user = &g_user;
    request->sessionId = "s" + std::to_string(session);
    *farEnd = fds[1];
    return request;
}

// Three in four watch all jobs; the fourth also wants the task-count summaries.
const char* subscription(int i)
{
    return i % 4 == 3 ? "q=subscribe&jids=0&tcs=1" : "q=subscribe&jids=0";
}

class FlushRig {
public:
    FlushRig() : monitor_(new MonLister("monitor-flush-bench", nullptr, nullptr))
    {
        MonMailbox::s_replySink = queueAnswer;
        MonMailbox::s_clock = fixedClock;
        MonMailbox::s_minimumHold = 0;
        MonLister::s_progressSink = [](const char*, int, char) {};
        // Every mailbox once, answered by a forced notice: all idle with empty journals.
        for (int i = 0; i < g_mailboxes; ++i) subscribe(internalRequest(subscription(i), i));
        VrdRequest* notice = internalRequest("q=jactivity", 0);
        monitor_->updateMailboxes('j', "\"bench\",1000,\"bench\"", 0, "127.0.0.1", "bench",
                                  notice, nullptr);
        delete notice;
        deliverAnswers(false);
        // Starts the Threading Building Blocks workers, which the engine has long running.
        Flush(true);
    }

    // Outside the timing: answers out to their sockets, then the next round's mailboxes.
    // False when a far end did not get its answer.
    bool Rearm()
    {
        const size_t answered = deliverAnswers(true);
        if (rounds_ > 0 && flushedByBench_) endRound();
        if (rounds_ > 0 && answered != expectedAnswers_) {
            fprintf(stderr, "monitor_flush_bench: %zu answers, expected %zu\n", answered,
                    expectedAnswers_);
            return false;
        }
        // The idle half is answered at once (its journal holds the last round's lines).
        for (int i = g_mailboxes / 2; i < g_mailboxes && rounds_ > 0; ++i)
            subscribe(internalRequest(subscription(i), i));
        deliverAnswers(false);
        for (int i = 0; i < g_mailboxes / 2; ++i) {
            // An internal subscribe first takes what the closing round left for the mailbox
            // (a summary copy merged again); it is answered at once or by the next one.
            subscribe(internalRequest(subscription(i), i));
            int farEnd = -1;
            VrdRequest* request = socketRequest(subscription(i), i, &farEnd);
            if (request == nullptr) return false;
            farEnds_.push_back(farEnd);
            subscribe(request);
        }
        deliverAnswers(false);
        size_t holding = 0;
        for (auto& entry : monitor_->Mailboxes()) holding += entry.second->IsHolding() ? 1 : 0;
        expectedAnswers_ = static_cast<size_t>(g_mailboxes / 2);
        if (holding != expectedAnswers_) {
            fprintf(stderr, "monitor_flush_bench: %zu mailboxes hold a request, expected %zu\n",
                    holding, expectedAnswers_);
            return false;
        }
        lines_ = activityLines(g_lines, rounds_);
        feed_ = splitLines(lines_);
        ++rounds_;
        return true;
    }

    void FileLines()
    {
        VrdRequest* request = internalRequest("q=jactivity", 0);
        for (const FeedLine& line : feed_)
            monitor_->updateMailboxes('c', line.text.c_str(), line.text.size(), "127.0.0.1",
                                      "bench", request, line.stamp.c_str());
        delete request;
    }

    void Flush(bool parallel)
    {
        flushedByBench_ = true;
        list_.clear();
        for (auto& entry : monitor_->Mailboxes()) list_.push_back(entry.second.get());
        if (parallel) {
            MonFlushMailboxes(list_, kNow, monitor_->Summary());
        } else {
            for (MonMailbox* box : list_)
                box->FlushPendingSubscription(nullptr, kNow, &monitor_->Summary());
        }
    }

    void JobActivity()
    {
        flushedByBench_ = false;
        VrdRequest* request = internalRequest("q=jactivity", 0);
        request->activityLines = lines_;
        request->activityUser = "bench";
        monitor_->handleJobActivity(request, "127.0.0.1");
        delete request;
    }

    size_t Mailboxes() const { return monitor_->Mailboxes().size(); }
    // The mean size of an answer as its client read it (HTTP head and document).
    double ReplyBytes() const
    {
        return repliesRead_ > 0 ? double(bytesRead_) / double(repliesRead_) : 0.0;
    }

private:
    void subscribe(VrdRequest* request)
    {
        std::string message;
        if (monitor_->subscribeToMailbox(request, message) != 3) delete request;
    }

    // Ends the summary's round, as handleJobActivity does after its flush (the summary is
    // the monitor's own): a request whose only line is skipped flushes (nothing is new for
    // the mailboxes, all of them answered or idle) and ends the round.
    void endRound()
    {
        VrdRequest* request = internalRequest("q=jactivity", 0);
        request->activityLines = "x\n";
        monitor_->handleJobActivity(request, "127.0.0.1");
        delete request;
    }

    // Writes every queued answer to its socket (the internal ones are freed) and, with
    // readFarEnds, reads each held connection at its far end to its close; returns how many
    // went out on a socket.
    size_t deliverAnswers(bool readFarEnds)
    {
        std::vector<std::unique_ptr<VrdRequest>> answers;
        {
            std::lock_guard<std::mutex> hold(g_answersLock);
            answers.swap(g_answers);
        }
        size_t sent = 0;
        for (auto& request : answers) {
            if (request->sock < 0) continue;
            if (request->ReplyMbox() == 0) ++sent;
        }
        answers.clear();  // closes the connections
        if (!readFarEnds) return sent;
        char buffer[65536];
        for (int fd : farEnds_) {
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytesRead_ += size_t(n);
            close(fd);
        }
        repliesRead_ += farEnds_.size();
        farEnds_.clear();
        return sent;
    }

    MonLister* monitor_;  // handlers live as long as the process
    std::vector<MonMailbox*> list_;
    std::vector<int> farEnds_;
    std::string lines_;
    std::vector<FeedLine> feed_;
    size_t expectedAnswers_ = 0;
    size_t bytesRead_ = 0;
    size_t repliesRead_ = 0;
    int rounds_ = 0;
    bool flushedByBench_ = false;  // the round is still open
};

FlushRig& Rig()
{
    static FlushRig* rig = new FlushRig();
    return *rig;
}

void report(benchmark::State& state)
{
    state.counters["mailboxes"] = static_cast<double>(Rig().Mailboxes());
    state.counters["lines"] = g_lines;
    state.counters["reply_bytes"] = Rig().ReplyBytes();
    state.SetLabel(state.range(0) != 0 ? "parallel" : "plain loop");
}

// Runs the rounds of one benchmark: the mailboxes re-armed and `untimed` done outside the
// clock, then `timed`.
template <class Untimed, class Timed>
void runRounds(benchmark::State& state, Untimed untimed, Timed timed)
{
    for (auto _ : state) {
        state.PauseTiming();
        if (!Rig().Rearm()) {
            state.SkipWithError("re-arming failed");
            break;
        }
        untimed();
        state.ResumeTiming();
        timed();
    }
}

void BM_Flush(benchmark::State& state)
{
    FlushRig& rig = Rig();
    const bool parallel = state.range(0) != 0;
    runRounds(state, [&] { rig.FileLines(); }, [&] { rig.Flush(parallel); });
    report(state);
}

void BM_Request(benchmark::State& state)
{
    FlushRig& rig = Rig();
    const bool parallel = state.range(0) != 0;
    runRounds(state, [] {}, [&] {
        rig.FileLines();
        rig.Flush(parallel);
    });
    report(state);
}

void BM_JobActivity(benchmark::State& state)
{
    FlushRig& rig = Rig();
    runRounds(state, [] {}, [&] { rig.JobActivity(); });
    state.counters["mailboxes"] = static_cast<double>(rig.Mailboxes());
    state.counters["lines"] = g_lines;
}

// Fixed iteration counts: re-arming 1,000 connections between iterations costs more than
// the timed part, so a count chosen by time would make a run take minutes.
BENCHMARK(BM_Flush)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Request)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobActivity)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
