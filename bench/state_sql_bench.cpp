// State-recording throughput against a real PostgreSQL (started through zembrel-dbctl): the
// state SQL of command start/stop pairs sent through ZmDatabase::DBUpdate, one statement per
// call and joined by "; " the way the state recorder batches them. Reports statements/s.
#include "foundation/ZmDatabase.h"
#include "support/PgFixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kPairs = 10000;
// A farm's worth of jobs, each with one command per task; the pairs walk them round-robin
// so that no single job row takes every update.
constexpr int kJobs = 100;
constexpr int kCommands = 1000;
constexpr unsigned long long kFirstJid = 424000;

bool seed(std::string& error) {
    zmtest::PgServer& pg = zmtest::PgServer::Shared();
    if (!pg.ok()) {
        error = pg.error();
        return false;
    }
    std::string out;
    std::string first = std::to_string(kFirstJid);
    std::string last = std::to_string(kFirstJid + kJobs - 1);
    std::string cmds = "generate_series(1, " + std::to_string(kCommands) + ") g";
    // One statement per job, as the spooler writes them.
    std::string sql = "DELETE FROM job WHERE jid BETWEEN " + first + " AND " + last + ";\n";
    for (int j = 0; j < kJobs; ++j) {
        std::string jid = std::to_string(kFirstJid + unsigned(j));
        sql += "INSERT INTO job (jid) VALUES (" + jid + ");\n"
               "INSERT INTO task (jid, tid) SELECT " + jid + ", g FROM " + cmds + ";\n"
               "INSERT INTO command (jid, cid, tid) SELECT " + jid + ", g, g FROM " + cmds +
               ";\n";
    }
    if (pg.Psql(sql, out) != 0) {
        error = "seeding failed: " + out;
        return false;
    }
    pg.UseForSessions();
    return true;
}

void appendPair(std::string& out, int i, const char* sep) {
    unsigned long long jid = kFirstJid + unsigned(i % kJobs);
    unsigned cid = unsigned(i / kJobs % kCommands) + 1;
    double t = 1700000000.0 + i;
    char buf[512];
    snprintf(buf, sizeof buf,
             "SELECT ZembrelCommandStart(%llu, %u, %u, %u,'blade01',''"
             ", %u, TO_TIMESTAMP(%.3lf), '%c')",
             jid, cid, cid, 1u, 1u, t, i < kJobs ? 't' : 'f');
    out += buf;
    out += sep;
    snprintf(buf, sizeof buf,
             "SELECT ZembrelCommandStop(%llu,%u,%u,%d,'%s',TO_TIMESTAMP(%.3lf),'%c','%c',%.5lf,"
             "%.5lf, %.4lf,%.4lf,%.4lf, %.4lf)",
             jid, cid, cid, 0, "done", t + 0.5, 'f', 'f', 12.0, 40.0, 0.4, 0.1, 0.5, 1.0);
    out += buf;
}

// range(0): statements per DBUpdate call (1, or a batch joined by "; ").
void BM_StateSql(benchmark::State& state) {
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
    const int perCall = int(state.range(0));
    const int pairsPerCall = perCall > 1 ? perCall / 2 : 1;
    int failures = 0;
    for (auto _ : state) {
        std::string sql;
        for (int i = 0; i < kPairs && failures == 0;) {
            if (perCall == 1) {
                sql.clear();
                appendPair(sql, i, "");
                size_t split = sql.find("SELECT ZembrelCommandStop");
                std::string start = sql.substr(0, split), stop = sql.substr(split);
                failures += db.DBUpdate("jStateRecorder", start.c_str(), nullptr) != 0;
                failures += db.DBUpdate("jStateRecorder", stop.c_str(), nullptr) != 0;
                ++i;
                continue;
            }
            sql.clear();
            for (int k = 0; k < pairsPerCall && i < kPairs; ++k, ++i) {
                if (!sql.empty()) sql += "; ";
                appendPair(sql, i, "; ");
            }
            failures += db.DBUpdate("jStateRecorder", sql.c_str(), nullptr) != 0;
        }
    }
    if (failures) state.SkipWithError(("statements failed: " + db.LastError().text).c_str());
    state.counters["statements/s"] =
        benchmark::Counter(double(2 * kPairs) * double(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateSql)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
