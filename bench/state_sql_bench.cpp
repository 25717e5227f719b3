// State-recording throughput against a real PostgreSQL (started through zembrel-dbctl), all
// in one run on the same database so that the figures can be compared:
// - BM_StateSql: the state SQL of command start/stop pairs sent through ZmDatabase::DBUpdate,
//   one statement per call and joined by "; " the way the state recorder batches them.
// - BM_PlainSql: the same row changes made by plain UPDATE/INSERT statements (eight per
//   pair), batched like BM_StateSql's batched run: the floor that the stored functions are
//   measured against.
// - BM_Floor: 100 statements per call that change nothing: "SELECT 1", and a call of an
//   empty function declared like ZembrelCommandStart (same arguments, SECURITY DEFINER, the
//   same settings) with the start's text: what this server charges for a statement, and for
//   a function call, before any row work.
// The direct runs come in two workloads: the 50 pairs of a batch on 50 different jobs (a
// farm, the default), or all on one job (one job's row and counters changed 100 times in
// each transaction).
// - BM_Recorder: the same pairs handed to VrdQueueEditor::QueueDispatchUpdateSQL and run by
//   the real "stateRecorder" shipper, mode 0 (one request per statement) and bulk mode
//   ("BulkDispatchDbUpdates": texts joined into the waiting request), timed from the first
//   queueing until the last statement has run.
// Every benchmark reports "statements/s" in start/stop statements (two per pair), so that
// the plain run's figure is the rate of the same work. Each run starts from freshly seeded,
// vacuumed tables.
//
// Environment: ZM_BENCH_PAIRS (10000) pairs for BM_StateSql and BM_PlainSql,
// ZM_BENCH_RECORDER_STATEMENTS (100000) statements for BM_Recorder, ZM_BENCH_REPS (3)
// repetitions of each (min, median and max are printed).
#include "engine/VrdEventMaster.h"
#include "engine/VrdOptions.h"
#include "queue/VrdShipper.h"
#include "foundation/ZmDatabase.h"
#include "foundation/ZmLog.h"
#include "queue/VrdQueueEditor.h"
#include "support/PgFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A farm's worth of jobs, each with one command per task; the pairs walk them round-robin
// so that no single job row takes every update (or stay on the first job: kOneJob).
constexpr int kJobs = 100;
constexpr int kOneJob = 1;
constexpr int kCommands = 1000;
constexpr unsigned long long kFirstJid = 424000;
// Pairs per DBUpdate call in the batched runs (100 start/stop statements).
constexpr int kPairsPerBatch = 50;

int envInt(const char* name, int fallback) {
    const char* v = getenv(name);
    int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : fallback;
}

int pairCount() { return std::min(envInt("ZM_BENCH_PAIRS", 10000), kJobs * kCommands); }
int recorderPairs() {
    return std::min(envInt("ZM_BENCH_RECORDER_STATEMENTS", 100000) / 2, kJobs * kCommands);
}
int repetitions() { return envInt("ZM_BENCH_REPS", 3); }

// Fresh jobs, tasks and commands (no runs), vacuumed and analysed so that every benchmark
// starts from the same tables whatever ran before it.
bool seed(std::string& error) {
    zmtest::PgServer& pg = zmtest::PgServer::Shared();
    if (!pg.ok()) {
        error = pg.error();
        return false;
    }
    std::string out;
    std::string first = std::to_string(kFirstJid);
    std::string last = std::to_string(kFirstJid + kJobs - 1);
    std::string jobs = "generate_series(" + first + ", " + last + ") j";
    std::string cmds = "generate_series(1, " + std::to_string(kCommands) + ") g";
    std::string sql = "DELETE FROM job WHERE jid BETWEEN " + first + " AND " + last + ";\n"
                      "DELETE FROM blade;\n"
                      "INSERT INTO job (jid) SELECT j FROM " + jobs + ";\n"
                      "INSERT INTO task (jid, tid) SELECT j, g FROM " + jobs + ", " + cmds +
                      ";\n"
                      "INSERT INTO command (jid, cid, tid) SELECT j, g, g FROM " + jobs + ", " +
                      cmds + ";\n"
                      "INSERT INTO blade (name, ipaddr) VALUES ('blade01', '10.0.0.1');\n"
                      "VACUUM ANALYZE job, task, command, invocation, blade;\n"
                      // BM_Floor's empty stand-in for the start function.
                      "CREATE OR REPLACE FUNCTION zembrel_bench_empty(bigint, integer, integer,"
                      " integer, text, text, integer, timestamptz, boolean) RETURNS void"
                      " LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp"
                      " SET enable_seqscan = off AS $$ BEGIN END $$;\n"
                      "GRANT EXECUTE ON FUNCTION zembrel_bench_empty(bigint, integer, integer,"
                      " integer, text, text, integer, timestamptz, boolean) TO dispatcher;\n";
    if (pg.Psql(sql, out) != 0) {
        error = "seeding failed: " + out;
        return false;
    }
    pg.UseForSessions();
    return true;
}

// Pair i on `jobs` jobs: round-robin over the jobs, then over each job's commands.
void pairIds(int i, int jobs, unsigned long long& jid, unsigned& cid, double& t) {
    jid = kFirstJid + unsigned(i % jobs);
    cid = unsigned(i / jobs % kCommands) + 1;
    t = 1700000000.0 + i;
}

// The start and the stop of pair i, as the job model writes them.
void functionPair(std::vector<std::string>& out, int i, int jobs) {
    unsigned long long jid;
    unsigned cid;
    double t;
    pairIds(i, jobs, jid, cid, t);
    char buf[512];
    snprintf(buf, sizeof buf,
             "SELECT ZembrelCommandStart(%llu, %u, %u, %u,'blade01',''"
             ", %u, TO_TIMESTAMP(%.3lf), '%c')",
             jid, cid, cid, 1u, 1u, t, i < jobs ? 't' : 'f');
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "SELECT ZembrelCommandStop(%llu,%u,%u,%d,'%s',TO_TIMESTAMP(%.3lf),'%c','%c',%.5lf,"
             "%.5lf, %.4lf,%.4lf,%.4lf, %.4lf)",
             jid, cid, cid, 0, "done", t + 0.5, 'f', 'f', 12.0, 40.0, 0.4, 0.1, 0.5, 1.0);
    out.emplace_back(buf);
}

// The same row changes as functionPair's two calls, in plain statements.
void plainPair(std::vector<std::string>& out, int i, int jobs) {
    unsigned long long jid;
    unsigned cid;
    double t;
    pairIds(i, jobs, jid, cid, t);
    char key[96], start[64], stop[64], buf[640];
    snprintf(key, sizeof key, "jid = %llu AND cid = %u", jid, cid);
    snprintf(start, sizeof start, "TO_TIMESTAMP(%.3lf)", t);
    snprintf(stop, sizeof stop, "TO_TIMESTAMP(%.3lf)", t + 0.5);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY command SET iid = iid + 1, state = 'active', starttime = %s, "
             "stoptime = NULL, exitcode = 0, checkpointed = false WHERE %s", start, key);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf, "UPDATE ONLY invocation SET current = false WHERE %s AND current",
             key);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "INSERT INTO invocation (jid, cid, iid, tid, bladeid, numslots, numhosts, limits, "
             "current, starttime) VALUES (%llu, %u, (SELECT iid FROM ONLY command WHERE %s), %u, "
             "(SELECT bladeid FROM ONLY blade WHERE name = 'blade01'), 1, 1, '{}', true, %s)",
             jid, cid, key, cid, start);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY task SET state = 'active', starttime = COALESCE(starttime, %s) "
             "WHERE jid = %llu AND tid = %u AND state <> 'active'", start, jid, cid);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY job SET starttime = COALESCE(starttime, %s), stoptime = NULL "
             "WHERE jid = %llu AND (starttime IS NULL OR stoptime IS NOT NULL)", start, jid);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY invocation SET stoptime = %s, exitcode = 0, endstate = 'done', "
             "checkpointed = false, maxrss = 12, maxvsz = 40, tuser = 0.4, tsys = 0.1, "
             "elapsed = 0.5, maxcpu = 1 WHERE %s AND current AND stoptime IS NULL", stop, key);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY command SET state = 'done', stoptime = %s, exitcode = 0, "
             "checkpointed = false WHERE %s", stop, key);
    out.emplace_back(buf);
    snprintf(buf, sizeof buf,
             "UPDATE ONLY task SET state = 'done', stoptime = %s WHERE jid = %llu AND tid = %u "
             "AND state <> 'done'", stop, jid, cid);
    out.emplace_back(buf);
}

// Two statements that change nothing, standing for pair i's two calls: "SELECT 1"
// (jobs 0), or the empty function called with the start's text.
void floorPair(std::vector<std::string>& out, int i, int jobs) {
    if (jobs == 0) {
        out.emplace_back("SELECT 1");
        out.emplace_back("SELECT 1");
        return;
    }
    functionPair(out, i, jobs);
    out.pop_back();
    std::string call = out.back();
    call.replace(call.find("ZembrelCommandStart"), strlen("ZembrelCommandStart"),
                 "zembrel_bench_empty");
    out.back() = call;
    out.push_back(call);
}

void addStatistics(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Repetitions(repetitions())->Unit(benchmark::kMillisecond)->UseRealTime();
    b->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
    b->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });
}

void reportRate(benchmark::State& state, int pairs) {
    state.counters["statements/s"] =
        benchmark::Counter(double(2 * pairs) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Sends the statements of `pairs` pairs on `jobs` jobs, made by makePair, through DBUpdate:
// one statement per call (batched false) or kPairsPerBatch pairs joined by "; " per call.
void runDirect(benchmark::State& state, void (*makePair)(std::vector<std::string>&, int, int),
               bool batched, int jobs) {
    std::string error;
    if (!seed(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ZmDatabase db;
    if (db.Connect("dispatcher") != 0) {
        state.SkipWithError(db.LastError().text.c_str());
        return;
    }
    const int pairs = pairCount();
    int failures = 0;
    std::vector<std::string> statements;
    std::string sql;
    for (auto _ : state) {
        for (int i = 0; i < pairs && failures == 0;) {
            statements.clear();
            for (int k = 0; k < (batched ? kPairsPerBatch : 1) && i < pairs; ++k, ++i)
                makePair(statements, i, jobs);
            if (!batched) {
                for (const std::string& s : statements)
                    failures += db.DBUpdate("jStateRecorder", s.c_str(), nullptr) != 0;
                continue;
            }
            sql.clear();
            for (const std::string& s : statements) {
                if (!sql.empty()) sql += "; ";
                sql += s;
            }
            failures += db.DBUpdate("jStateRecorder", sql.c_str(), nullptr) != 0;
        }
    }
    if (failures) state.SkipWithError(("statements failed: " + db.LastError().text).c_str());
    reportRate(state, pairs);
}

// range(0): statements per DBUpdate call (1, or 100 joined by "; "); range(1): jobs the
// pairs are spread over (100, or 1).
void BM_StateSql(benchmark::State& state) {
    runDirect(state, functionPair, state.range(0) > 1, int(state.range(1)));
}
BENCHMARK(BM_StateSql)
    ->Args({1, kJobs})
    ->Args({100, kJobs})
    ->Args({100, kOneJob})
    ->Apply(addStatistics);

// range(0): 100 statements per call; range(1): 0 for "SELECT 1", else the empty function
// on that many jobs.
void BM_Floor(benchmark::State& state) { runDirect(state, floorPair, true, int(state.range(1))); }
BENCHMARK(BM_Floor)->Args({100, 0})->Args({100, kJobs})->Apply(addStatistics);

// range(0): 100, the batch of BM_StateSql/100 in plain statements (400 per call); range(1):
// jobs, as for BM_StateSql. The
// "dispatcher" role may write these tables only through the functions, so it is given the
// right for this run (on the benchmark's own database) and loses it again afterwards.
void BM_PlainSql(benchmark::State& state) {
    const char kTables[] = " ON job, task, command, invocation ";
    std::string out;
    zmtest::PgServer& pg = zmtest::PgServer::Shared();
    if (pg.ok() && pg.Psql(std::string("GRANT INSERT, UPDATE") + kTables + "TO dispatcher", out) != 0) {
        state.SkipWithError(("grant failed: " + out).c_str());
        return;
    }
    runDirect(state, plainPair, true, int(state.range(1)));
    if (pg.ok()) pg.Psql(std::string("REVOKE INSERT, UPDATE") + kTables + "FROM dispatcher", out);
}
BENCHMARK(BM_PlainSql)->Args({100, kJobs})->Args({100, kOneJob})->Apply(addStatistics);

// The engine object the editor asks for the bulk setting; no handler of its own is built.
struct EngineForBench {
    EngineForBench() {
        char arg0[] = "zembrel-engine";
        char* argv[] = {arg0, nullptr};
        options = std::make_unique<VrdOptions>(1, argv);
        options->ownFatalSignalHandlers = false;
        engine = std::make_unique<VrdEventMaster>(options.get(), int(getpid()));
    }
    std::unique_ptr<VrdOptions> options;
    std::unique_ptr<VrdEventMaster> engine;  // dies first: it uses the options
};

EngineForBench& benchEngine() {
    static EngineForBench* e = new EngineForBench;  // lives until the process ends
    return *e;
}

// range(0): "BulkDispatchDbUpdates" off (0) or on (1).
void BM_Recorder(benchmark::State& state) {
    std::string error;
    if (!seed(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    EngineForBench& e = benchEngine();
    e.options->bulkDispatchDbUpdates = state.range(0) != 0;
    // None of these is deleted: a handler lives as long as the process (its worker ends only
    // with the engine-wide shutdown), and so does the session its worker uses.
    auto* session = new ZmDatabase;
    ZmDatabase check;
    if (session->Connect("dispatcher") != 0 || check.Connect("dispatcher") != 0) {
        state.SkipWithError(session->LastError().text.c_str());
        return;
    }
    auto* recorder = new VrdShipper("stateRecorder", e.engine.get(), 1, false, session);
    auto* editor = new VrdQueueEditor("qmanager", nullptr, recorder, nullptr, session,
                                      e.engine.get());
    const int pairs = recorderPairs();
    std::vector<std::string> statements;
    statements.reserve(size_t(2 * pairs));
    for (int i = 0; i < pairs; ++i) functionPair(statements, i, kJobs);
    // The last request carries a job id, so it is never joined to the others; it marks the
    // end: the job's stop time is set to a time no pair uses.
    char marker[128];
    snprintf(marker, sizeof marker, "SELECT ZembrelJobStopped(%llu, TO_TIMESTAMP(1.000))",
             kFirstJid);
    const std::string done = "SELECT EXTRACT(EPOCH FROM stoptime)::int FROM ONLY job "
                             "WHERE jid = " + std::to_string(kFirstJid);
    const unsigned long before = recorder->StatementsRun();
    for (auto _ : state) {
        for (const std::string& s : statements)
            editor->QueueDispatchUpdateSQL(s.c_str(), 0, nullptr);
        editor->QueueDispatchUpdateSQL(marker, kFirstJid, nullptr);
        while (recorder->InboxLength() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::string out; out != "1";) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            check.DBFetchText("benchdone", done.c_str(), out, nullptr, nullptr);
        }
    }
    state.counters["requests"] = double(recorder->StatementsRun() - before);
    std::string failures;
    check.DBFetchText("benchcheck",
                      "SELECT count(*) FROM ONLY invocation WHERE stoptime IS NULL", failures,
                      nullptr, nullptr);
    if (failures != "0") state.SkipWithError(("runs left unstopped: " + failures).c_str());
    reportRate(state, pairs);
}
BENCHMARK(BM_Recorder)->Arg(0)->Arg(1)->Apply(addStatistics);

}  // namespace

BENCHMARK_MAIN();
