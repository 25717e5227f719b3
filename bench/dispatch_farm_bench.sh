#!/usr/bin/env bash
# Dispatch throughput of the engine: a farm of simulated blades (one process) polling real
# engines over HTTP on loopback, with "BulkDispatchDbUpdates" 0 and 1
# side by side in one run.
#
#   bench/dispatch_farm_bench.sh [BUILD_DIR]   (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# In order:
#  1. fills one scratch database by set-based SQL with BENCH_JOBS jobs of BENCH_COMMANDS
#     tasks, one command each (tasks 'ready', commands 'blocked', as staging leaves a new
#     job; the same fill as startup_load_bench.sh), then copies its data directory once per
#     mode, so every engine starts from the same rows;
#  2. starts one engine per mode of BENCH_MODES, each with its own port, data directory and
#     PostgreSQL, and waits until every start-up scan has loaded all jobs (the log line
#     "job queue load:  runnable subset=N");
#  3. BENCH_RUNS rounds, each running the modes in turn: <build>/bench/dispatch_farm_driver
#     (the test blade's farm of BENCH_BLADES simulated blades in one process, names
#     "rRmM-<i>", new in every run, so that the commands a stopped farm left running never
#     meet a new blade) serves one engine; commands run a drawn time in BENCH_RUNTIME. The
#     driver warms up at least BENCH_WARMUP seconds and until the blade registry has caught
#     up with the new blades (at most BENCH_WARMUP_MAX), then measures BENCH_SECS seconds.
#     After the farm has stopped and the state recorder has caught up, the engine's own rows
#     give the window's invocations started (assignments) and stopped (exits acknowledged)
#     per second; the farm's event log gives the starts the blades received in it; the
#     driver gives the p50 and p99 of the window's answered "nextcmd" requests (request start
#     to whole reply; dispatches and refusals alike) and the largest inbox lengths it read.
#     The CPU used in the window by the engine's threads and its server's processes is read
#     from /proc.
# Prints each run and a table of min / median / max per mode. Everything it starts is
# stopped and its temp directory removed on exit.
#
# Knobs: BENCH_JOBS (10000), BENCH_COMMANDS (100), BENCH_BLADES (5000), BENCH_RUNTIME
# ("0.5,1.5"), BENCH_SECS (20), BENCH_WARMUP (10), BENCH_WARMUP_MAX (60), BENCH_RUNS (3),
# BENCH_MODES ("0 1"), BENCH_WAIT (1200 s for the loads), BENCH_PERF (a directory: a perf
# profile of each engine during its first window, with a text report, is written there),
# ZM_BENCH_OWNER (the login the engines drop to as root), ZM_BENCH_KEEP (keep the temp dir,
# with the engines' logs).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
jobs=${BENCH_JOBS:-10000}
commands=${BENCH_COMMANDS:-100}
blades=${BENCH_BLADES:-5000}
runtime=${BENCH_RUNTIME:-0.5,1.5}
secs=${BENCH_SECS:-20}
warmup=${BENCH_WARMUP:-10}
warmup_max=${BENCH_WARMUP_MAX:-60}
runs=${BENCH_RUNS:-3}
modes=${BENCH_MODES:-0 1}
wait_secs=${BENCH_WAIT:-1200}
perf_dir=${BENCH_PERF:-}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init dispatchbench "$build"
driver=$build/bench/dispatch_farm_driver
[ -x "$driver" ] || zm_die "no $driver (build the target dispatch_farm_driver)"
if [ -n "$perf_dir" ]; then
  command -v perf >/dev/null || zm_die "BENCH_PERF given but perf is missing"
  mkdir -p "$perf_dir"
fi
# The farm opens two connections per blade at most.
ulimit -n "$(( blades * 2 + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

load_line='job queue load:  runnable subset='
base=$zm_tmp

# One engine per mode, each in its own directory below $base; the library's globals are
# switched to the one in use.
declare -A e_port e_dbport e_pid
use_engine() {
  zm_tmp=$base/m$1
  zm_log=$zm_tmp/engine.log
  zm_port=${e_port[$1]:-}
  zm_db_port=${e_dbport[$1]:-}
  zm_engine_pid=${e_pid[$1]:-}
}
keep_engine() {
  e_port[$1]=$zm_port
  e_dbport[$1]=$zm_db_port
  e_pid[$1]=$zm_engine_pid
}

cleanup_all() {
  set +e
  [ -n "${farm_pid:-}" ] && kill -TERM "$farm_pid" 2>/dev/null && wait "$farm_pid" 2>/dev/null
  for m in $modes; do
    use_engine "$m"
    zm_engine_stop
    if [ -f "$zm_tmp/spool/psql/data/postmaster.pid" ]; then
      "$zm_dbctl" --config-dir="$zm_tmp/site" --stop >/dev/null 2>&1
    fi
  done
  if [ -n "${ZM_BENCH_KEEP:-}" ]; then
    echo "$zm_name: kept $base"
  else
    rm -rf "$base"
  fi
}
trap cleanup_all EXIT

first_mode=${modes%% *}
for m in $modes; do
  use_engine "$m"
  mkdir -p "$zm_tmp"
  chmod 755 "$zm_tmp"
  zm_write_site "  \"EngineLogVerbosity\": \"INFO\",
  \"BulkDispatchDbUpdates\": $m,"
  [ -n "$zm_owner_line" ] && chown -R "$zm_login" "$zm_tmp"
  keep_engine "$m"
done

echo "== filling: $jobs jobs x $commands commands"
use_engine "$first_mode"
zm_db_start
fill_start=$(date +%s%N)
zm_psql -v jobs="$jobs" -v cmds="$commands" <<'SQL'
BEGIN;
INSERT INTO job (jid, owner, title, spoolhost, spooladdr, spoolfile)
SELECT j, 'bench', 'bench ' || j, 'localhost', '127.0.0.1', '/bench/job.' || j
  FROM generate_series(1, :jobs) j;
INSERT INTO task (jid, tid, ptid, ptids, cids, title, state, readytime)
SELECT j, t, 0, '{0}', ARRAY[t], 'frame ' || t, 'ready', now()
  FROM generate_series(1, :jobs) j, generate_series(1, :cmds) t;
INSERT INTO command (jid, cid, tid, state, service, tags, argv)
SELECT j, t, t, 'blocked', 'linux', '{render}', ARRAY['render', '-f', t::text]
  FROM generate_series(1, :jobs) j, generate_series(1, :cmds) t;
SELECT setval('job_jid_seq', GREATEST(:jobs, (SELECT last_value FROM job_jid_seq))) \g /dev/null
COMMIT;
VACUUM ANALYZE job, task, command;
SQL
echo "   $(( ($(date +%s%N) - fill_start) / 1000000 )) ms"
zm_db_stop
for m in $modes; do
  [ "$m" = "$first_mode" ] && continue
  mkdir -p "$base/m$m/spool"
  cp -a "$base/m$first_mode/spool/psql" "$base/m$m/spool/psql"
done

echo "== loading: one engine per mode of \"$modes\""
for m in $modes; do
  use_engine "$m"
  zm_engine_start
  keep_engine "$m"
done
for m in $modes; do
  use_engine "$m"
  deadline=$(( $(date +%s) + wait_secs ))
  while ! grep -q -m1 "$load_line" "$zm_log" 2>/dev/null; do
    zm_engine_alive || zm_engine_failed
    [ "$(date +%s)" -lt "$deadline" ] || zm_die "mode $m: no load line within $wait_secs s"
    sleep 1
  done
  echo "   mode $m (127.0.0.1:$zm_port): $(grep -m1 "$load_line" "$zm_log" | sed 's/.*job queue load:  //')" \
       "after $(( ($(date +%s%N) - zm_start_ns) / 1000000000 )) s"
done

# "name id ticks" for each engine thread and each process of its PostgreSQL (utime + stime,
# clock ticks), for the CPU each used during the measured window.
cpu_ticks() {
  local pm f
  for f in /proc/"$zm_engine_pid"/task/*/stat; do
    awk -v id="${f#/proc/}" '{sub(/.*\) /, ""); print "engine", id, $12 + $13}' "$f" 2>/dev/null || true
  done
  pm=$(head -1 "$zm_tmp/spool/psql/data/postmaster.pid" 2>/dev/null || true)
  [ -n "$pm" ] || return 0
  for f in /proc/[0-9]*/stat; do
    awk -v pm="$pm" -v id="${f#/proc/}" '{sub(/.*\) /, ""); if ($2 == pm) print "postgres", id, $12 + $13}' \
        "$f" 2>/dev/null || true
  done
}

# The busiest threads and server processes between two cpu_ticks outputs, as % of a core.
cpu_busiest() {
  awk -v hz="$(getconf CLK_TCK)" -v secs="$3" 'FNR == NR {t[$1 " " $2] = $3; next}
      ($1 " " $2) in t {d = ($3 - t[$1 " " $2]) * 100 / hz / secs; if (d >= 5) printf "%s %.0f%%\n", $1, d}' \
      "$1" "$2" | sort -k2 -rn -t' ' | head -6 | tr '\n' ' '
}

# Invocations started and stopped in [from, to) (epoch seconds).
count_rows() {
  zm_psql -F ' ' -c "SELECT
      (SELECT count(*) FROM ONLY invocation WHERE starttime >= to_timestamp($1) AND starttime < to_timestamp($2)),
      (SELECT count(*) FROM ONLY invocation WHERE stoptime >= to_timestamp($1) AND stoptime < to_timestamp($2))"
}

# Waits until the row counts stop moving: the state recorder has caught up.
settle_rows() {
  local last=x now
  for _ in $(seq 120); do
    now=$(zm_psql -c "SELECT count(*) FROM ONLY invocation WHERE stoptime IS NOT NULL")
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 1
  done
}

declare -A assign_rates exit_rates p50s p99s
results=()
for run in $(seq "$runs"); do
  for m in $modes; do
    use_engine "$m"
    zm_engine_alive || zm_engine_failed
    events=$zm_tmp/farm-r$run.events
    farm_out=$zm_tmp/farm-r$run.out
    "$driver" --engine="127.0.0.1:$zm_port" --simulated="$blades" --runtime="$runtime" \
        --name="r${run}m$m" --logdir="$zm_tmp" --eventlog="$events" --warmup="$warmup" \
        --warmup-max="$warmup_max" --measure="$secs" >"$farm_out" 2>&1 &
    farm_pid=$!
    # The window starts when the driver says so: wait for its line, with CPU figures and an
    # optional profile taken over the same seconds.
    while ! grep -q '^WINDOW ' "$farm_out" 2>/dev/null; do
      kill -0 "$farm_pid" 2>/dev/null || break
      sleep 0.2
    done
    cpu_ticks >"$zm_tmp/cpu-before"
    if [ -n "$perf_dir" ] && [ "$run" = 1 ]; then
      perf record -g -o "$perf_dir/engine-m$m.data" -p "$zm_engine_pid" -- sleep "$secs" \
          >"$perf_dir/engine-m$m.record.txt" 2>&1 || true
    else
      sleep "$secs"
    fi
    cpu_ticks >"$zm_tmp/cpu-after"
    wait "$farm_pid" || true
    farm_pid=
    settle_rows
    line=$(grep '^RESULT ' "$farm_out" || true)
    [ -n "$line" ] || { cat "$farm_out" >&2; zm_die "run $run mode $m: no RESULT from the driver"; }
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    from=$(field from)
    to=$(field to)
    measured=$(awk -v f="$from" -v t="$to" 'BEGIN {printf "%.3f", t - f}')
    read -r nstart nstop <<<"$(count_rows "$from" "$to")"
    received=$(awk -v f="$from" -v t="$to" '$3 == "start" && $1 >= f && $1 < t {n++} END {print n + 0}' "$events")
    p50=$(field p50_ms)
    p99=$(field p99_ms)
    ar=$(awk -v n="$nstart" -v s="$measured" 'BEGIN {printf "%.0f", n / s}')
    er=$(awk -v n="$nstop" -v s="$measured" 'BEGIN {printf "%.0f", n / s}')
    rr=$(awk -v n="$received" -v s="$measured" 'BEGIN {printf "%.0f", n / s}')
    refused=$(awk -v p="$(field polls)" -v r="$received" 'BEGIN {print p - r}')
    poll_line="polls $(field polls) (refused about $refused) p50 $p50 ms p99 $p99 ms; warm-up $(field warmup) s;"
    poll_line+=" largest inboxes: assigner $(field max_assigner), stateRecorder $(field max_stateRecorder),"
    poll_line+=" bladeTrack $(field max_bladeTrack), assignerReply $(field max_assignerReply)"
    echo "== run $run, BulkDispatchDbUpdates $m: assignments/s $ar (blades received $rr/s)," \
         "exits/s $er; $poll_line"
    echo "   busiest (of a core): $(cpu_busiest "$zm_tmp/cpu-before" "$zm_tmp/cpu-after" "$secs")"
    grep -v '^RESULT \|^WINDOW ' "$farm_out" | sort | uniq -c | sort -rn | head -3 | sed 's/^/   farm: /' || true
    assign_rates[$m]+="$ar "
    exit_rates[$m]+="$er "
    p50s[$m]+="$p50 "
    p99s[$m]+="$p99 "
    results+=("$(printf '%3s %5s %14s %12s %14s %10s %10s' "$run" "$m" "$ar" "$rr" "$er" "$p50" "$p99")")
  done
done

if [ -n "$perf_dir" ]; then
  for m in $modes; do
    [ -f "$perf_dir/engine-m$m.data" ] || continue
    perf report -i "$perf_dir/engine-m$m.data" --no-children --stdio --percent-limit 0.5 \
        -g none >"$perf_dir/engine-m$m.report.txt" 2>/dev/null || true
    echo "perf: $perf_dir/engine-m$m.report.txt"
  done
fi

echo
echo "$blades simulated blades, commands ${runtime} s, $jobs jobs x $commands commands" \
     "(start-up scan), ${secs} s measured after ${warmup} s"
printf '%3s %5s %14s %12s %14s %10s %10s\n' run bulk "assignments/s" "received/s" "exits/s" \
       "p50 ms" "p99 ms"
printf '%s\n' "${results[@]}"
echo "min / median / max per mode:"
for m in $modes; do
  echo "  BulkDispatchDbUpdates $m: assignments/s $(tr ' ' '\n' <<<"${assign_rates[$m]}" | grep . | zm_min_med_max)," \
       "exits/s $(tr ' ' '\n' <<<"${exit_rates[$m]}" | grep . | zm_min_med_max)," \
       "p50 ms $(tr ' ' '\n' <<<"${p50s[$m]}" | grep . | zm_min_med_max)," \
       "p99 ms $(tr ' ' '\n' <<<"${p99s[$m]}" | grep . | zm_min_med_max)"
done
