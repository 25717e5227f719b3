#!/usr/bin/env bash
# Start-up load of the engine: how long a restart takes to load a big queue of unfinished
# jobs from the database, and what the loaded jobs cost in memory.
#
#   bench/startup_load_bench.sh [BUILD_DIR [OTHER_BUILD_DIR ...]]
#                                 (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# With a scratch site configuration (its own port, data directory and PostgreSQL through
# zembrel-dbctl, as http_bench.sh), in order:
#  1. starts the engine on the empty database and reads its VmRSS once the start-up scan
#     has closed (the baseline), then stops it;
#  2. fills the database by set-based SQL with BENCH_JOBS jobs of BENCH_COMMANDS tasks, one
#     command each, every task 'ready' and every command 'blocked', as staging leaves a new
#     job (the task table's trigger sets each job's numtasks and numready), and checks that
#     the start-up scan's enumeration finds every job;
#  3. BENCH_RUNS times: starts the engine, times it from the exec to the log line
#     "job queue load:  runnable subset=N", reads VmRSS and VmHWM from /proc/<pid>/status
#     after BENCH_SETTLE seconds, checks that the jobs are still unfinished, stops it.
# Prints each run, then min / median / max of the time, the RSS and the memory per loaded
# command ((RSS - baseline RSS) / (jobs x commands)). Everything it starts is stopped and
# its temp directory removed on exit.
#
# With more than one build directory the builds take turns on the same filled database
# (BENCH_RUNS runs each, in the order given, the first build filling it), each with its own
# engine, zembrel-dbctl and schema files: before each run the database's record of applied
# schema files is dropped and the run's zembrel-dbctl applies all of its own files again
# (outside the timed part), so that every build loads through its own stored functions.
# The figures are then printed per build.
#
# Knobs: BENCH_JOBS (10000), BENCH_COMMANDS (100), BENCH_RUNS (3), BENCH_WAIT (120 s for
# the load line), BENCH_SETTLE (1 s), ZM_BENCH_OWNER (the login the engine drops to as
# root), ZM_BENCH_KEEP (keep the temp dir).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
builds=("$build" "${@:2}")
jobs=${BENCH_JOBS:-10000}
commands=${BENCH_COMMANDS:-100}
runs=${BENCH_RUNS:-3}
wait_secs=${BENCH_WAIT:-120}
settle=${BENCH_SETTLE:-1}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init startupbench "$build"
# INFO: the scan's closing line is logged at INFO.
zm_write_site '  "EngineLogVerbosity": "INFO",'

load_line='job queue load:  runnable subset='
unfinished_sql="SELECT count(*) FROM (SELECT jid FROM ONLY job WHERE deletetime IS NULL
                 AND (numactive > 0 OR numready > 0) ORDER BY jid) s"

# Waits up to $1 seconds for the load line; sets $elapsed_ms (exec to line) or returns 1.
wait_load_line() {
  local deadline=$(( $(date +%s) + $1 ))
  while ! grep -q -m1 "$load_line" "$zm_log" 2>/dev/null; do
    zm_engine_alive || zm_engine_failed
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
  elapsed_ms=$(( ($(date +%s%N) - zm_start_ns) / 1000000 ))
}

# "subset=N (Xs)" of the load line, "nvis=N (Xs)" of the scan's line; $1 the subset expected.
load_figures() {
  local load rescan
  load=$(grep -m1 "$load_line" "$zm_log" | sed 's/.*runnable subset=//')
  rescan=$(grep -m1 'job queue rescan:  nvis=' "$zm_log" | sed 's/.*rescan:  //')
  echo -n "subset=${load:-?} rescan ${rescan:-?}"
  [ "${load%% *}" = "$1" ] || echo -n "  (expected subset=$1)"
  echo
}

echo "== baseline: empty queue (engine on 127.0.0.1:$zm_port, PostgreSQL on $zm_db_port)"
zm_engine_start
zm_engine_wait_http
if wait_load_line 30; then
  echo "   load line after ${elapsed_ms} ms: $(load_figures 0)"
else
  echo "   no \"$load_line\" line within 30 s: baseline taken without it"
fi
sleep "$settle"
base_rss=$(zm_rss_kb "$zm_engine_pid")
echo "   VmRSS $base_rss kB"
zm_engine_stop

echo "== filling: $jobs jobs x $commands commands"
zm_db_start
fill_start=$(date +%s%N)
zm_psql -v jobs="$jobs" -v cmds="$commands" <<'SQL'
BEGIN;
INSERT INTO job (jid, owner, title, spoolhost, spooladdr, spoolfile)
SELECT j, 'bench', 'bench ' || j, 'localhost', '127.0.0.1', '/bench/job.' || j
  FROM generate_series(1, :jobs) j;
-- One leaf task per frame, ready to run: one statement, so the counter trigger updates
-- each job row once.
INSERT INTO task (jid, tid, ptid, ptids, cids, title, state, readytime)
SELECT j, t, 0, '{0}', ARRAY[t], 'frame ' || t, 'ready', now()
  FROM generate_series(1, :jobs) j, generate_series(1, :cmds) t;
INSERT INTO command (jid, cid, tid, state, service, tags, argv)
SELECT j, t, t, 'blocked', 'linux', '{render}', ARRAY['render', '-f', t::text]
  FROM generate_series(1, :jobs) j, generate_series(1, :cmds) t;
-- Job ids handed out later must not meet the filled ones.
SELECT setval('job_jid_seq', GREATEST(:jobs, (SELECT last_value FROM job_jid_seq))) \g /dev/null
COMMIT;
VACUUM ANALYZE job, task, command;
SQL
fill_ms=$(( ($(date +%s%N) - fill_start) / 1000000 ))
read -r njob ntask ncmd nready <<<"$(zm_psql -F ' ' -c "SELECT
    (SELECT count(*) FROM ONLY job), (SELECT count(*) FROM ONLY task),
    (SELECT count(*) FROM ONLY command), (SELECT sum(numready) FROM ONLY job)")"
nunfinished=$(zm_psql -c "$unfinished_sql")
echo "   ${fill_ms} ms: jobs $njob, tasks $ntask, commands $ncmd, sum(numready) $nready," \
     "found by the start-up enumeration $nunfinished"
if [ "$nunfinished" -ne "$jobs" ] || [ "$ncmd" -ne $((jobs * commands)) ] ||
   [ "$nready" -ne $((jobs * commands)) ]; then
  zm_die "the fill does not give what the scan should load"
fi
zm_db_stop

for b in "${builds[@]}"; do
  [ -x "$b/bin/zembrel-engine" ] && [ -x "$b/bin/zembrel-dbctl" ] || zm_die "no engine or dbctl in $b"
done

# Makes build $1 the one that runs: its engine, and its own schema files applied afresh.
use_build() {
  zm_engine_bin=$1/bin/zembrel-engine
  [ "${#builds[@]}" -gt 1 ] || return 0
  zm_db_start
  zm_psql -c "DELETE FROM zembrel_dbctl.schema_files"
  zm_db_stop
  zm_dbctl=$1/bin/zembrel-dbctl
  zm_db_start
  zm_db_stop
}

declare -A times rsss per_cmd
missed=0
for run in $(seq "$runs"); do
 for b in "${builds[@]}"; do
  use_build "$b"
  echo "== run $run: restart with $jobs jobs${builds[1]:+ ($b)}"
  zm_engine_start
  if wait_load_line "$wait_secs"; then
    sleep "$settle"
    rss=$(zm_rss_kb "$zm_engine_pid")
    hwm=$(zm_rss_kb "$zm_engine_pid" VmHWM)
    bytes=$(awk -v r="$rss" -v b="$base_rss" -v n=$((jobs * commands)) \
              'BEGIN {printf "%.0f", (r - b) * 1024 / n}')
    left=$(zm_psql -c "$unfinished_sql" 2>/dev/null || echo "?")
    echo "   load line after ${elapsed_ms} ms: $(load_figures "$jobs")"
    echo "   VmRSS $rss kB (VmHWM $hwm kB): $bytes bytes per loaded command;" \
         "unfinished jobs afterwards $left"
    times[$b]+="$(awk -v m="$elapsed_ms" 'BEGIN {printf "%.3f", m / 1000}') "
    rsss[$b]+="$rss "
    per_cmd[$b]+="$bytes "
  else
    missed=$((missed + 1))
    echo "   no \"$load_line\" line within ${wait_secs} s (VmRSS $(zm_rss_kb "$zm_engine_pid") kB)"
    grep -E 'job queue|job load|checkpoint|SEVERE' "$zm_log" | tail -5 | sed 's/^/   log: /' || true
  fi
  zm_engine_stop
 done
done

for b in "${builds[@]}"; do
  echo
  echo "start-up load of $jobs jobs x $commands commands, $runs runs (min / median / max)${builds[1]:+, $b}"
  # shellcheck disable=SC2086 # one figure a word
  echo "  engine start to load line (s):  $(printf '%s\n' ${times[$b]:-} | grep . | zm_min_med_max)"
  # shellcheck disable=SC2086
  echo "  VmRSS after the load (kB):      $(printf '%s\n' ${rsss[$b]:-} | grep . | zm_min_med_max)" \
       "(baseline $base_rss kB)"
  # shellcheck disable=SC2086
  echo "  memory per loaded command (B):  $(printf '%s\n' ${per_cmd[$b]:-} | grep . | zm_min_med_max)"
done
[ "$missed" -eq 0 ] || zm_die "$missed of $((runs * ${#builds[@]})) runs gave no load line"
