#!/usr/bin/env bash
# Long polls at scale: monitor_poll_bench's subscribers against a real engine on loopback.
#
#   bench/monitor_poll_bench.sh [BUILD_DIR]   (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# Starts bin/zembrel-engine from the build tree with a scratch site configuration (its own
# port, data directory and PostgreSQL through zembrel-dbctl), a descriptor limit and a
# "MaxConnectionsPerPeer" that allow every subscriber from 127.0.0.1, and a "crews.config"
# whose site validator program checks the bench's two logins (no PAM). Then runs
# <build>/bench/monitor_poll_bench BENCH_RUNS times against it: each run logs in
# BENCH_SUBSCRIBERS sessions, spools one small job, holds one subscribe connection per
# session and times BENCH_ROUNDS pause/resume actions on that job, then logs every session
# out. Prints each run and min / median / max of the runs' p50, p99 and maximum.
# Everything it starts is stopped and its temp directory removed on exit.
#
# Knobs: BENCH_SUBSCRIBERS (2000), BENCH_ROUNDS (20), BENCH_RUNS (3), BENCH_CLIENT_THREADS
# (4 reader threads in the client), ZM_BENCH_OWNER (the login the engine drops to as root),
# ZM_BENCH_KEEP (keep the temp dir, with the log).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
subscribers=${BENCH_SUBSCRIBERS:-2000}
rounds=${BENCH_ROUNDS:-20}
runs=${BENCH_RUNS:-3}
readers=${BENCH_CLIENT_THREADS:-4}

. "$top/bench/engine_bench_lib.sh"
zm_bench_init pollbench "$build"
client=$build/bench/monitor_poll_bench
[ -x "$client" ] || zm_die "no $client (build the target monitor_poll_bench)"

# Both the engine and the client hold one descriptor per subscriber, plus their own.
nofile=$((2 * subscribers + 1024))
[ "$nofile" -lt 8192 ] && nofile=8192
ulimit -n "$nofile" 2>/dev/null || ulimit -Sn "$nofile" 2>/dev/null ||
  zm_die "cannot raise the descriptor limit to $nofile (ulimit -n; hard limit $(ulimit -Hn))"

viewer=pollview
admin=pollwrangler
viewer_pw=poll-view-pw
admin_pw=poll-wrangler-pw

zm_write_site "  \"EngineLogVerbosity\": \"NOTICE\",
  \"MaxConnectionsPerPeer\": $((subscribers + 1000)),"

# The validator restores the password from the credential (a marker, then hex pairs XOR the
# challenge) and accepts only the bench's two logins.
validator=$zm_tmp/site/check-password
cat >"$validator" <<PY
#!/usr/bin/python3
import sys
login, challenge, response = (sys.stdin.readline().rstrip("\n") for _ in range(3))
digits = response[1:]
password = bytes(int(digits[i:i + 2], 16) ^ ord(challenge[i // 2])
                 for i in range(0, len(digits) - 1, 2))
known = {"$viewer": b"$viewer_pw", "$admin": b"$admin_pw"}
sys.exit(0 if known.get(login) == password else 1)
PY
chmod 755 "$validator"
cat >"$zm_tmp/site/crews.config" <<CFG
{ "SitePasswordValidator": "$validator",
  "Crews": { "ValidLogins": ["$viewer", "$admin"], "Administrators": ["$admin"] } }
CFG

echo "starting zembrel-engine on 127.0.0.1:$zm_port (PostgreSQL on $zm_db_port," \
     "descriptor limit $(ulimit -n), MaxConnectionsPerPeer $((subscribers + 1000)))"
zm_engine_start
zm_engine_wait_http

p50s=() p99s=() maxes=() rows=()
failed=0
for run in $(seq "$runs"); do
  echo "monitor_poll_bench: run $run"
  rc=0
  out=$("$client" --port="$zm_port" --login="$viewer" --password="$viewer_pw" \
          --admin="$admin" --admin-password="$admin_pw" --subscribers="$subscribers" \
          --rounds="$rounds" --client-threads="$readers" 2>&1) || rc=$?
  echo "$out" | sed 's/^/    /'
  zm_engine_alive || zm_engine_failed
  line=$(grep '^RESULT ' <<<"$out" || true)
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    failed=1
    continue
  fi
  field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
  p50s+=("$(field p50_ms)") p99s+=("$(field p99_ms)") maxes+=("$(field max_ms)")
  rows+=("$(printf '%3s %8s %10s %10s %10s %10s' "$run" "$(field complete_rounds)" \
             "$(field min_reached)" "$(field p50_ms)" "$(field p99_ms)" "$(field max_ms)")")
done

echo
echo "$subscribers subscribers, $rounds rounds a run (goal: p99 <= 250 ms, every subscriber" \
     "reached in every round)"
printf '%3s %8s %10s %10s %10s %10s\n' run complete "reached" "p50 ms" "p99 ms" "max ms"
[ "${#rows[@]}" -gt 0 ] && printf '%s\n' "${rows[@]}"
if [ "${#rows[@]}" -gt 0 ]; then
  echo "min / median / max over ${#rows[@]} runs:"
  echo "  p50 ms  $(printf '%s\n' "${p50s[@]}" | zm_min_med_max)"
  echo "  p99 ms  $(printf '%s\n' "${p99s[@]}" | zm_min_med_max)"
  echo "  max ms  $(printf '%s\n' "${maxes[@]}" | zm_min_med_max)"
fi
zm_engine_stop
exit "$failed"
