#!/usr/bin/env bash
# Job intake throughput of the engine: spool_bench against a real engine on loopback.
#
#   bench/spool_bench.sh [BUILD_DIR]      (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# Starts bin/zembrel-engine from the build tree with a scratch site configuration (its own
# port, data directory and PostgreSQL through zembrel-dbctl) and the given
# "SpoolHandlerCount", then runs <build>/bench/spool_bench for each form in turn: 100-command
# job scripts posted with "blocking=1" from 16 connections, so a script counts once its
# rows are committed. Prints each run, a table of the figures and the jobs the database then
# holds. Everything it starts is stopped and its temp directory removed on exit.
#
# Knobs: SPOOL_HANDLERS (2, the engine's default), BENCH_SECS (10), BENCH_CONNS (16),
# BENCH_COMMANDS (100), BENCH_FORMS ("json text"), BENCH_RUNS (1 per form),
# ZM_BENCH_OWNER (the login the engine drops to as root), ZM_BENCH_KEEP (keep the temp dir).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
handlers=${SPOOL_HANDLERS:-2}
secs=${BENCH_SECS:-10}
conns=${BENCH_CONNS:-16}
commands=${BENCH_COMMANDS:-100}
forms=${BENCH_FORMS:-json text}
runs=${BENCH_RUNS:-1}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init spoolbench "$build"
client=$build/bench/spool_bench
[ -x "$client" ] || zm_die "no $client (build the target spool_bench)"

zm_write_site "  \"EngineLogVerbosity\": \"NOTICE\",
  \"SpoolHandlerCount\": $handlers,"
echo "starting zembrel-engine on 127.0.0.1:$zm_port (PostgreSQL on $zm_db_port," \
     "SpoolHandlerCount $handlers)"
zm_engine_start
zm_engine_wait_http

spool="http://127.0.0.1:$zm_port/Zembrel/spool"
curl -s --max-time 5 -w "  (%{http_code})  $spool?q=spvers\n" "$spool?q=spvers" ||
  echo "  no answer  $spool?q=spvers"

jobs_in_db() { zm_psql -c "SELECT count(*) FROM ONLY job" 2>/dev/null || echo "?"; }
before=$(jobs_in_db)

results=()
acked_total=0
for form in $forms; do
  for run in $(seq "$runs"); do
    echo "spool_bench: $form, run $run"
    out=$("$client" --port="$zm_port" --form="$form" --conns="$conns" --seconds="$secs" \
            --commands="$commands" 2>&1) || true
    echo "$out" | sed 's/^/    /'
    line=$(grep '^RESULT ' <<<"$out" || true)
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    acked_total=$((acked_total + ${line:+$(field acked)}+0))
    results+=("$(printf '%-6s %3s %10s %12s %10s %10s %8s' "$form" "$run" "$(field acked)" \
                 "$(field rate)" "$(field p50_ms)" "$(field p99_ms)" "$(field errors)")")
  done
done

after=$(jobs_in_db)
zm_engine_alive || zm_engine_failed

echo
echo "SpoolHandlerCount $handlers, $conns connections, $commands commands a script, ${secs}s a run"
printf '%-6s %3s %10s %12s %10s %10s %8s\n' form run acked "scripts/s" "p50 ms" "p99 ms" errors
printf '%s\n' "${results[@]}"
echo "jobs in the database: $before before, $after after ($acked_total acknowledged)"
