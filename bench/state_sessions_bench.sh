#!/usr/bin/env bash
# How the engine's state SQL scales with database sessions: command start/stop pairs
# (ZembrelCommandStart, then ZembrelCommandStop, each its own transaction, as the state
# recorder runs them one request at a time) from 1, 2, 4 and 8 pgbench clients, each client
# on its own share of the jobs (as a recorder split by job id would be). The engine's one
# "stateRecorder" session is the first row.
#
#   bench/state_sessions_bench.sh [BUILD_DIR]  (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# Fills a scratch database (zembrel-dbctl, its own PostgreSQL) like startup_load_bench.sh,
# then runs pgbench BENCH_SECS seconds per client count, with synchronous_commit on (the
# server's setting) and off (what the commit's WAL flush costs). Prints pairs/s and
# statements/s per row.
#
# Knobs: BENCH_JOBS (1000), BENCH_COMMANDS (100), BENCH_SECS (10), BENCH_CLIENTS ("1 2 4 8"),
# ZM_BENCH_OWNER, ZM_BENCH_KEEP.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
jobs=${BENCH_JOBS:-1000}
commands=${BENCH_COMMANDS:-100}
secs=${BENCH_SECS:-10}
clients=${BENCH_CLIENTS:-1 2 4 8}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init statesessions "$build"
pgbench_bin=$(dirname "$zm_psql_bin")/pgbench
[ -x "$pgbench_bin" ] || pgbench_bin=$(command -v pgbench) || zm_die "pgbench is missing"
zm_write_site '  "EngineLogVerbosity": "NOTICE",'
[ -n "$zm_owner_line" ] && chown -R "$zm_login" "$zm_tmp"

zm_db_start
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
COMMIT;
VACUUM ANALYZE job, task, command;
-- The fill's dirty pages are written now, not during the first row.
CHECKPOINT;
SQL

# Client k (from 0) takes the jobs j with j % n == k, so that no two clients change one
# job's rows.
cat >"$zm_tmp/pair.sql" <<'SQL'
\set cid random(1, :cmds)
\set jid 1 + :client_id + :nclients * random(0, :jobs / :nclients - 1)
SELECT ZembrelCommandStart(:jid, :cid, :cid, 1, 'bench-blade', '', 1, now(), false);
SELECT ZembrelCommandStop(:jid, :cid, :cid, 0, 'done', now(), false, false, 0, 0, 0, 0, 1, 0);
SQL
chmod 644 "$zm_tmp/pair.sql"

run_pgbench() {  # $1 clients, $2 synchronous_commit
  local cmd=("$pgbench_bin" -n -h "$zm_tmp/spool/psql" -p "$zm_db_port" -U "$zm_login" -f "$zm_tmp/pair.sql"
             -c "$1" -j "$1" -T "$secs" -D jobs="$jobs" -D cmds="$commands" -D nclients="$1" zembrel)
  if [ "$(id -u)" -eq 0 ] && [ "$zm_login" != root ]; then
    (cd / && PGOPTIONS="-c synchronous_commit=$2" runuser -u "$zm_login" -- "${cmd[@]}")
  else
    PGOPTIONS="-c synchronous_commit=$2" "${cmd[@]}"
  fi
}

rows=()
for sync in on off; do
  for c in $clients; do
    out=$(run_pgbench "$c" "$sync" 2>&1) || { echo "$out" >&2; zm_die "pgbench failed"; }
    tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)
    lat=$(sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' <<<"$out")
    rows+=("$(printf '%18s %8s %10.0f %13.0f %10s' "$sync" "$c" "$tps" "$(awk -v t="$tps" 'BEGIN {print 2 * t}')" "$lat")")
    echo "synchronous_commit $sync, $c clients: $tps pairs/s"
  done
done
zm_db_stop

echo
echo "start/stop pairs on $jobs jobs x $commands commands, ${secs} s a row"
printf '%18s %8s %10s %13s %10s\n' synchronous_commit clients "pairs/s" "statements/s" "ms a pair"
printf '%s\n' "${rows[@]}"
