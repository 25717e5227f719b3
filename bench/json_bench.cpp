// JSON reader and writer throughput on a generated ~10 MB text of job, task and command
// records, side by side with nlohmann::json on the same bytes when it is installed, and with
// RapidJSON's DOM reader and Writer, printed as the ceiling.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/ZmJson.h"

#ifdef ZM_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#ifdef ZM_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// Strict JSON (so both readers take it): {"jobs":[job, ...]} with tasks and commands nested.
std::string makeJobRecords(size_t targetBytes)
{
    // The moduli below must match these array lengths: owners are picked with jid % 4 and states
    // with (jid + tid) % 5, so dropping a name without changing its modulus would read past the
    // end.
    static const char* kOwners[] = {"alice", "bob", "render-wrangler", "zembrel"};
    static const char* kStates[] = {"active", "done", "error", "ready", "blocked"};
    std::string out = "{\"jobs\":[";
    // Each snprintf below must fit in 512 bytes with its terminator. A longer record would be cut
    // without notice and leave the text unparseable.
    char buf[512];
    // The size is tested only before a job starts, so each job is written whole and the text ends
    // somewhat past targetBytes.
    for (unsigned jid = 1000; out.size() < targetBytes; ++jid) {
        if (jid > 1000) out += ',';
        // For jid 1000 this gives title shot_003_lighting v6, owner alice, priority 100.5,
        // spooltime 1700001000.000 and paused true. The title's escaped quotes and the comment's
        // \t make the readers decode escapes and the writers produce them again.
        snprintf(buf, sizeof buf,
                 "{\"jid\":%u,\"title\":\"shot_%03u_lighting v%u \\\"final\\\"\",\"owner\":\"%s\","
                 "\"priority\":%u.5,\"spooltime\":%u.%03u,\"crews\":[\"lighting\",\"fx\"],"
                 "\"envkey\":[\"prod=show%u\",\"PATH=/usr/local/bin:/usr/bin\"],\"paused\":%s,"
                 "\"comment\":\"spooled from host%02u.farm\\tqueue\",\"tasks\":[",
                 jid, jid % 997, jid % 7, kOwners[jid % 4], 100 + jid % 50, 1700000000 + jid,
                 jid % 1000, jid % 13, jid % 5 ? "false" : "true", jid % 100);
        out += buf;
        for (unsigned tid = 1; tid <= 8; ++tid) {
            if (tid > 1) out += ',';
            // For jid 1000 and tid 1: title "Frame 10001", state done, progress 13, elapsed 37.07.
            // The %02u keeps the zero, without which 7 hundredths would read as 37.7.
            snprintf(buf, sizeof buf,
                     "{\"tid\":%u,\"title\":\"Frame %u\",\"state\":\"%s\",\"progress\":%u,"
                     "\"elapsed\":%u.%02u,\"haslog\":%s,\"cmds\":[",
                     tid, jid * 10 + tid, kStates[(jid + tid) % 5], (tid * 13) % 101, tid * 37,
                     tid * 7 % 100, tid % 2 ? "true" : "false");
            out += buf;
            for (unsigned cid = 1; cid <= 2; ++cid) {
                if (cid > 1) out += ',';
                // For jid 1000, tid 1, cid 1: retries 1, maxslots 4, rev 2, memory 1025.25,
                // starttime 1700001101. The null exitcode puts that literal in the mix too.
                snprintf(buf, sizeof buf,
                         "{\"cid\":%u,\"argv\":[\"prman\",\"-t:4\",\"-Progress\",\"/shows/s%u/rib/f%04u.rib\"],"
                         "\"service\":\"PixarRender&&linux64\",\"tags\":[\"prman\"],\"retries\":%u,"
                         "\"minslots\":1,\"maxslots\":%u,\"rev\":%u,\"exitcode\":null,"
                         "\"memory\":%u.25,\"starttime\":%u}",
                         cid, jid % 13, tid, cid % 3, cid * 4, tid + cid, 1024 * cid + tid,
                         1700000100 + jid + tid);
                out += buf;
            }
            // Closes the task's cmds array, then the task; the same pair below closes the job's
            // tasks, and then the whole text.
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

const std::string& jobRecords()
{
    // Built on the first call and shared by all the benchmarks, so they work on the same bytes.
    // Callers fetch it before their timing loop, which keeps the generation out of the figures.
    static const std::string text = makeJobRecords(10u << 20);
    return text;
}

void BM_ZmJsonParse(benchmark::State& state)
{
    const std::string& text = jobRecords();
    for (auto _ : state) {
        // The error string and the tree live for one pass, so freeing the tree is timed along with
        // parsing it.
        std::string error;
        std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(text.c_str(), error));
        if (!root) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(root.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ZmJsonParse)->Unit(benchmark::kMillisecond);

#ifdef ZM_HAVE_NLOHMANN
void BM_NlohmannParse(benchmark::State& state)
{
    const std::string& text = jobRecords();
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so this also times parse plus free.
        nlohmann::json root = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

#ifdef ZM_HAVE_RAPIDJSON
void BM_RapidJsonParse(benchmark::State& state)
{
    const std::string& text = jobRecords();
    for (auto _ : state) {
        // A new Document each pass starts with no memory kept from the last one, so allocation and
        // release count here as well.
        rapidjson::Document root;
        root.Parse(text.c_str(), text.size());
        if (root.HasParseError()) state.SkipWithError("RapidJSON parse error");
        benchmark::DoNotOptimize(&root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
#endif

// Parses once before the loop, so only the formatting is timed.
void BM_ZmJsonFormat(benchmark::State& state)
{
    std::string error;
    std::unique_ptr<ZmJsonThing> root(ZmJsonParseBuf(jobRecords().c_str(), error));
    size_t bytes = 0;
    for (auto _ : state) {
        // Starts empty each pass, so growing the string is part of the cost.
        std::string out;
        root->FormatAsJSON(out, nullptr);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts bytes written, not the bytes of the source text, since a writer may space its output
    // differently. Every pass formats the same tree, so the last size stands for them all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ZmJsonFormat)->Unit(benchmark::kMillisecond);

#ifdef ZM_HAVE_NLOHMANN
void BM_NlohmannDump(benchmark::State& state)
{
    nlohmann::json root = nlohmann::json::parse(jobRecords());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = root.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
#endif

#ifdef ZM_HAVE_RAPIDJSON
void BM_RapidJsonWrite(benchmark::State& state)
{
    rapidjson::Document root;
    root.Parse(jobRecords().c_str(), jobRecords().size());
    size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer each pass, so its growth is timed as in the other writers.
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        root.Accept(writer);
        bytes = out.GetSize();
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Runs the benchmarks registered above; those for a library whose macro is not defined are not
// compiled in and so do not appear.
BENCHMARK_MAIN();
