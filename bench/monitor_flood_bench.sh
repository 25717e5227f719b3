#!/usr/bin/env bash
# A flood of status datagrams against the engine while dashboard sessions hold long polls:
# monitor_flood_bench against a real engine on loopback.
#
#   bench/monitor_flood_bench.sh [BUILD_DIR]   (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# Starts bin/zembrel-engine from the build tree with a scratch site configuration (its own
# port, data directory and PostgreSQL; "EngineLogVerbosity" INFO for the antenna's drop
# line) and BENCH_SUBSCRIBERS test sessions of the login "bench" (a crews.config lets it
# in), spools one small job as "bench", then runs <build>/bench/monitor_flood_bench
# BENCH_RUNS times on that engine: each run holds one long poll per session, makes a queue
# action on the job every BENCH_ACTION_MS (quiet first, then during the flood), sends
# BENCH_COUNT datagrams to the engine's port and reads VmRSS before, at its peak and after
# the monitor's inbox has drained. After each run the script wakes the antenna until its
# drop line, logged at most once a minute, covers the run. Prints each run and a table with
# min / median / max; everything it started is stopped and its temp directory removed.
#
# Knobs: BENCH_COUNT (1000000), BENCH_SIZE (4095), BENCH_RUNS (3), BENCH_SUBSCRIBERS (4),
# BENCH_ACTION_MS (250), BENCH_RATE (0: unpaced), BENCH_SOURCES ("127.0.0.1,127.0.0.2"),
# BENCH_ENGINE_ENV (environment for the engine only, e.g. "MALLOC_ARENA_MAX=2"),
# BENCH_MALLOC_PROBE=1 (after the runs, gdb prints the engine's malloc_stats() and calls
# malloc_trim(0), with VmRSS before and after: whether the memory kept is free memory the
# allocator holds), ZM_BENCH_OWNER (the login the engine drops to as root), ZM_BENCH_KEEP
# (keep the temp dir).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
count=${BENCH_COUNT:-1000000}
size=${BENCH_SIZE:-4095}
runs=${BENCH_RUNS:-3}
subscribers=${BENCH_SUBSCRIBERS:-4}
action_ms=${BENCH_ACTION_MS:-250}
rate=${BENCH_RATE:-0}
sources=${BENCH_SOURCES:-127.0.0.1,127.0.0.2}
engine_env=${BENCH_ENGINE_ENV:-}
malloc_probe=${BENCH_MALLOC_PROBE:-}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init monflood "$build"
client=$build/bench/monitor_flood_bench
[ -x "$client" ] || zm_die "no $client (build the target monitor_flood_bench)"

sessions=
session_args=
for k in $(seq "$subscribers"); do
  sid=$(printf '5f%02x-100007f-1' "$k")
  sessions=${sessions:+$sessions,}$sid
  session_args="$session_args --testsession=bench@$sid"
done

zm_write_site "  \"EngineLogVerbosity\": \"INFO\","
echo '{ "Crews": { "ValidLogins": ["bench"] } }' >"$zm_tmp/site/crews.config"

# The library starts $zm_engine_bin; this one execs the engine with the test sessions (and
# BENCH_ENGINE_ENV), so the pid stays the engine's.
real_engine=$zm_engine_bin
zm_engine_bin=$zm_tmp/engine-with-sessions
cat >"$zm_engine_bin" <<SH
#!/bin/sh
exec env $engine_env "$real_engine" "\$@" $session_args
SH
chmod 755 "$zm_engine_bin"

echo "starting zembrel-engine on 127.0.0.1:$zm_port (PostgreSQL on $zm_db_port," \
     "$subscribers test sessions${engine_env:+, $engine_env})"
zm_engine_start
zm_engine_wait_http

job='{"title": "flood", "subtasks": [{"title": "frame 1", "cmds": [{"argv": ["render", "-f", "1"]}]}]}'
reply=$(curl -s --max-time 30 -H 'Content-Type: application/json' --data-binary "$job" \
          "http://127.0.0.1:$zm_port/Zembrel/spool?jobOwner=bench&blocking=1")
jid=$(sed -n 's/.*"jid": *\([0-9]*\).*/\1/p' <<<"$reply")
[ -n "$jid" ] || zm_die "spool failed: $reply"
for _ in $(seq 300); do
  grep -q "job Loaded J$jid for bench" "$zm_log" && break
  sleep 0.1
done
grep -q "job Loaded J$jid for bench" "$zm_log" || zm_die "job $jid not loaded"
echo "spooled job $jid"

# The antenna's cumulative drop count from its newest log line ("(N in all)"), 0 before one.
drops_in_all() {
  grep -o 'datagrams dropped ([0-9]* in all)' "$zm_log" | tail -n 1 | grep -o '[0-9][0-9]*' || echo 0
}

# Waits until the antenna has logged its drops up to now: its line comes at most once a
# minute, after a wake-up of its reader, so the script sends a datagram of no known form (the
# engine drops it silently) every 2 s until 61 s have passed since the newest line appeared.
# The first drop is logged at once: without any line nothing was dropped.
wait_for_drop_line() {
  local last seen=$SECONDS current
  last=$(grep -c 'datagrams dropped' "$zm_log" || true)
  [ "$last" -gt 0 ] || return 0
  while :; do
    current=$(grep -c 'datagrams dropped' "$zm_log" || true)
    if [ "$current" != "$last" ]; then last=$current; seen=$SECONDS; fi
    [ $((SECONDS - seen)) -ge 61 ] && break
    echo wake >"/dev/udp/127.0.0.1/$zm_port" || true
    sleep 2
  done
  echo wake >"/dev/udp/127.0.0.1/$zm_port" || true
  sleep 1
}

rows=()
prev_drops=0
for run in $(seq "$runs"); do
  echo "monitor_flood_bench: run $run"
  out=$("$client" --port="$zm_port" --pid="$zm_engine_pid" --sessions="$sessions" --jid="$jid" \
          --count="$count" --size="$size" --rate="$rate" --sources="$sources" \
          --action-ms="$action_ms" 2>&1) || true
  echo "$out" | sed 's/^/    /'
  zm_engine_alive || zm_engine_failed
  wait_for_drop_line
  total=$(drops_in_all)
  dropped=$((total - prev_drops))
  prev_drops=$total
  echo "    inbox drops logged by the antenna: $dropped (in all $total)"
  line=$(grep '^RESULT ' <<<"$out" || true)
  [ -n "$line" ] || zm_die "run $run gave no RESULT line"
  rows+=("$line inbox_drops=$dropped")
done

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
col() { printf '%s\n' "${rows[@]}" | sed 's/^RESULT/ RESULT/' | field "$1"; }
mmm() { col "$1" | zm_min_med_max; }

echo
echo "$runs runs of $count datagrams of $size bytes from $sources, $subscribers subscribers," \
     "an action every $action_ms ms${engine_env:+, $engine_env} (min / median / max)"
printf '  %-34s %s\n' "send rate (datagrams/s)" "$(mmm rate)" \
  "kernel drops (UDP receive buffer)" "$(mmm kernel_drops)" \
  "inbox drops (antenna's log line)" "$(mmm inbox_drops)" \
  "requests the monitor took" "$(mmm taken)" \
  "largest monitor inbox seen" "$(mmm max_qlen)" \
  "drain after the flood (s)" "$(mmm drain_secs)" \
  "VmRSS before (kB)" "$(mmm rss_before)" \
  "VmRSS peak (kB)" "$(mmm rss_peak)" \
  "VmRSS after the drain (kB)" "$(mmm rss_after)"
printf '  %-34s %s\n' "VmRSS after - before (kB)" "$(printf '%s\n' "${rows[@]}" |
  sed 's/^RESULT/ RESULT/' | awk '{for (i = 1; i <= NF; i++) {split($i, kv, "=");
  v[kv[1]] = kv[2]} print v["rss_after"] - v["rss_before"]}' | zm_min_med_max)"
printf '  %-34s %s\n' "answers quiet / expected" "$(col quiet_answers | paste -sd' ') / $(col quiet_expected | paste -sd' ')" \
  "quiet p50 / p99 / max (ms)" "$(mmm quiet_p50_ms) | $(mmm quiet_p99_ms) | $(mmm quiet_max_ms)" \
  "answers in the flood / expected" "$(col flood_answers | paste -sd' ') / $(col flood_expected | paste -sd' ')" \
  "flood p50 (ms)" "$(mmm flood_p50_ms)" \
  "flood p99 (ms)" "$(mmm flood_p99_ms)" \
  "flood max (ms)" "$(mmm flood_max_ms)" \
  "failed actions, subscriber errors" "$(col failed_actions | paste -sd' '), $(col errors | paste -sd' ')"
echo "engine VmRSS now $(zm_rss_kb "$zm_engine_pid") kB, VmHWM $(zm_rss_kb "$zm_engine_pid" VmHWM) kB"
echo "monitor and antenna log lines (INFO and above, last 5):"
grep -E 'status antenna|bulletin' "$zm_log" | tail -n 5 | sed 's/^/    /' || true

if [ -n "$malloc_probe" ]; then
  command -v gdb >/dev/null || zm_die "BENCH_MALLOC_PROBE needs gdb"
  echo
  echo "malloc probe: VmRSS $(zm_rss_kb "$zm_engine_pid") kB before malloc_trim(0)"
  : >"$zm_tmp/engine.out"
  gdb -p "$zm_engine_pid" -batch -ex 'call (void) malloc_stats()' \
      -ex 'call (int) malloc_trim(0)' >"$zm_tmp/gdb.out" 2>&1 || true
  grep -E '^\$1' "$zm_tmp/gdb.out" | sed 's/^/  malloc_trim returned /' || true
  echo "malloc probe: VmRSS $(zm_rss_kb "$zm_engine_pid") kB after malloc_trim(0)"
  echo "malloc_stats() before the trim (arenas, then the totals):"
  sed 's/^/    /' "$zm_tmp/engine.out"
fi
