# shellcheck shell=bash
# Shell functions shared by the benches that run a real engine from the build tree with a
# scratch site configuration (its own loopback port, data directory and PostgreSQL), the way
# http_bench.sh does. Source it, then:
#
#   zm_bench_init NAME BUILD_DIR      checks the build, makes $zm_tmp, installs the exit trap
#   zm_write_site 'EXTRA JSON LINES'  writes $zm_tmp/site/{zembrel,db}.config
#   zm_engine_start                   starts the engine (log: $zm_log), sets $zm_engine_pid
#   zm_engine_wait_http               waits until it answers HTTP
#   zm_engine_stop                    SIGTERM, waits; its PostgreSQL stops with it
#   zm_db_start / zm_db_stop          the PostgreSQL alone, through zembrel-dbctl
#   zm_psql < SQL                     psql on the engine's database as the server's login
#   zm_rss_kb PID [VmRSS|VmHWM]       a line of /proc/PID/status, in kB
#
# "EngineOwner" is $ZM_BENCH_OWNER when run as root, else zmtest, else nobody.

zm_die() { echo "$zm_name: $*" >&2; exit 1; }

zm_bench_init() {
  zm_name=$1
  zm_build=$2
  zm_engine_bin=$zm_build/bin/zembrel-engine
  zm_dbctl=$zm_build/bin/zembrel-dbctl
  [ -x "$zm_engine_bin" ] || zm_die "no $zm_engine_bin (build first, or pass the build directory)"
  [ -x "$zm_dbctl" ] || zm_die "no $zm_dbctl"
  command -v curl >/dev/null || zm_die "curl is missing"
  command -v python3 >/dev/null || zm_die "python3 is missing"
  zm_psql_bin=
  for v in 17 16 15 14 13; do
    [ -x "/usr/lib/postgresql/$v/bin/psql" ] && { zm_psql_bin=/usr/lib/postgresql/$v/bin/psql; break; }
  done
  [ -n "$zm_psql_bin" ] || zm_psql_bin=$(command -v psql) || zm_die "psql is missing"

  zm_login=$(id -un)
  zm_owner_line=
  if [ "$(id -u)" -eq 0 ]; then
    zm_login=${ZM_BENCH_OWNER:-}
    if [ -z "$zm_login" ]; then
      if id zmtest >/dev/null 2>&1; then zm_login=zmtest; else zm_login=nobody; fi
    fi
    zm_owner_line="  \"EngineOwner\": \"$zm_login\","
  fi

  # A short path: the PostgreSQL socket lives below it.
  zm_tmp=$(mktemp -d "/tmp/zm-$zm_name.XXXXXX")
  chmod 755 "$zm_tmp"
  zm_engine_pid=
  zm_log=$zm_tmp/engine.log
  trap zm_cleanup EXIT
  trap 'exit 130' INT TERM
}

zm_cleanup() {
  set +e
  zm_engine_stop
  # An engine that did not shut down cleanly, or a zm_db_start, may leave its PostgreSQL behind.
  if [ -f "$zm_tmp/spool/psql/data/postmaster.pid" ]; then
    "$zm_dbctl" --config-dir="$zm_tmp/site" --stop >/dev/null 2>&1
  fi
  if [ -n "${ZM_BENCH_KEEP:-}" ]; then
    echo "$zm_name: kept $zm_tmp"
  else
    rm -rf "$zm_tmp"
  fi
}

# A TCP port free on 127.0.0.1 whose UDP twin is free too (the engine binds both).
zm_free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
PY
}

# $1: extra lines for zembrel.config (each ending with a comma).
zm_write_site() {
  zm_port=$(zm_free_port)
  zm_db_port=$(zm_free_port)
  while [ "$zm_db_port" = "$zm_port" ]; do zm_db_port=$(zm_free_port); done
  mkdir -p "$zm_tmp/site" "$zm_tmp/web"
  [ -d "$zm_build/lib/website" ] && cp -r "$zm_build/lib/website/." "$zm_tmp/web/"
  chmod -R a+rX "$zm_tmp/web"
  cat >"$zm_tmp/site/zembrel.config" <<CFG
{
  "ListenerPort": "127.0.0.1:$zm_port",
  "ZembrelDataDirectory": "$zm_tmp/spool",
  "ZembrelDashboardDirectory": "$zm_tmp/web",
  "EngineDiscovery": "",
  "SiteCmdLogServerStartup": "",
$1
$zm_owner_line
}
CFG
  cat >"$zm_tmp/site/db.config" <<CFG
{
  "DBDataDir": "$zm_tmp/spool/psql/data",
  "DBConnection": { "host": "$zm_tmp/spool/psql", "port": $zm_db_port, "dbname": "zembrel" },
}
CFG
}

# Starts the engine with a fresh log; $zm_start_ns is the time just before the exec.
zm_engine_start() {
  : >"$zm_log"
  [ -n "$zm_owner_line" ] && chown "$zm_login" "$zm_log"
  # shellcheck disable=SC2034 # read by the sourcing script
  zm_start_ns=$(date +%s%N)
  "$zm_engine_bin" --configdir="$zm_tmp/site" --log="$zm_log" </dev/null >"$zm_tmp/engine.out" 2>&1 &
  zm_engine_pid=$!
}

zm_engine_alive() { [ -n "$zm_engine_pid" ] && kill -0 "$zm_engine_pid" 2>/dev/null; }

zm_engine_failed() {
  cat "$zm_tmp/engine.out" "$zm_log" >&2
  zm_engine_pid=
  zm_die "engine exited"
}

zm_engine_wait_http() {
  for _ in $(seq 1200); do
    zm_engine_alive || zm_engine_failed
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$zm_port/zembrel" && return 0
    sleep 0.1
  done
  zm_die "engine does not answer on 127.0.0.1:$zm_port"
}

zm_engine_stop() {
  [ -n "$zm_engine_pid" ] || return 0
  if kill -0 "$zm_engine_pid" 2>/dev/null; then
    kill -TERM "$zm_engine_pid"
    for _ in $(seq 1200); do kill -0 "$zm_engine_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$zm_engine_pid" 2>/dev/null || true
  fi
  wait "$zm_engine_pid" 2>/dev/null || true
  zm_engine_pid=
}

zm_db_start() {
  "$zm_dbctl" --config-dir="$zm_tmp/site" --start >"$zm_tmp/dbctl.out" 2>&1 ||
    { cat "$zm_tmp/dbctl.out" >&2; zm_die "zembrel-dbctl --start failed"; }
}

zm_db_stop() {
  "$zm_dbctl" --config-dir="$zm_tmp/site" --stop >"$zm_tmp/dbctl.out" 2>&1 ||
    { cat "$zm_tmp/dbctl.out" >&2; zm_die "zembrel-dbctl --stop failed"; }
}

# The server trusts the login it runs as (peer authentication on its socket).
zm_psql() {
  local cmd=("$zm_psql_bin" -X -q -A -t -v ON_ERROR_STOP=1 -h "$zm_tmp/spool/psql" -p "$zm_db_port"
             -U "$zm_login" -d zembrel "$@")
  if [ "$(id -u)" -eq 0 ] && [ "$zm_login" != root ]; then
    (cd / && runuser -u "$zm_login" -- "${cmd[@]}")
  else
    "${cmd[@]}"
  fi
}

zm_rss_kb() {
  awk -v key="${2:-VmRSS}:" '$1 == key {print $2}' "/proc/$1/status" 2>/dev/null
}

# min / median / max of the numbers on stdin, one a line.
zm_min_med_max() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s / %s / %s\n", v[1], m, v[NR] }'
}
