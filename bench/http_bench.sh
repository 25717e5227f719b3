#!/usr/bin/env bash
# HTTP throughput of the engine beside nginx, on loopback, one request per connection.
#
#   bench/http_bench.sh [BUILD_DIR]      (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# Starts bin/zembrel-engine from the build tree with a scratch site configuration (its own
# port, data directory and PostgreSQL through zembrel-dbctl; "EngineOwner" when run as root)
# and nginx as a non-daemon child on another free loopback port, both serving one dashboard
# directory that holds a 100 KB file. wrk (64 connections, "Connection: close") then measures
# requests per second and latency percentiles for:
#   engine  /Zembrel/ctrl?q=status    (a small control request; whatever it answers today)
#   engine  /Zembrel/queue?q=limits   (the queue editor's limits listing)
#   engine  /Zembrel/queue?q=jdelete&jid=999999999 (one owner look-up on the database)
#   engine  /zembrel/bench100k.html   (the 100 KB dashboard file)
#   nginx   /bench100k.html           (the same file)
# Everything it starts is stopped and its temp directory removed on exit.
#
# Knobs: BENCH_SECS (10), BENCH_CONNS (64), BENCH_THREADS (4), NGINX_WORKERS (auto),
# ZM_BENCH_OWNER (the login the engine drops to as root; default zmtest, else nobody).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
secs=${BENCH_SECS:-10}
conns=${BENCH_CONNS:-64}
threads=${BENCH_THREADS:-4}
nginx_workers=${NGINX_WORKERS:-auto}

die() { echo "http_bench: $*" >&2; exit 1; }

engine_bin=$build/bin/zembrel-engine
[ -x "$engine_bin" ] || die "no $engine_bin (build first, or pass the build directory)"
[ -x "$build/bin/zembrel-dbctl" ] || die "no $build/bin/zembrel-dbctl"
command -v wrk >/dev/null || die "wrk is missing (Debian package wrk)"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx is missing (Debian package nginx)"
command -v curl >/dev/null || die "curl is missing"
command -v python3 >/dev/null || die "python3 is missing"

tmp=$(mktemp -d /tmp/zm-httpbench.XXXXXX)
chmod 755 "$tmp"
engine_pid=
nginx_pid=

cleanup() {
  set +e
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid"
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    kill -TERM "$engine_pid"
    for _ in $(seq 600); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$engine_pid" 2>/dev/null
    wait "$engine_pid" 2>/dev/null
  fi
  # An engine that did not shut down cleanly may leave its PostgreSQL behind.
  if [ -f "$tmp/spool/psql/data/postmaster.pid" ]; then
    "$build/bin/zembrel-dbctl" --config-dir="$tmp/site" --stop-for-engine >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/engine_bench_lib.sh
. "$top/bench/engine_bench_lib.sh"
free_port() { zm_free_port; }

engine_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$engine_port" ]; do nginx_port=$(free_port); done
db_port=$(( 20000 + ($$ * 7) % 20000 ))

# The dashboard directory both servers serve: the stand-in pages plus a 100 KB file (no gzip
# twin, and wrk sends no Accept-Encoding, so both send the plain bytes).
web=$tmp/web
mkdir -p "$web"
[ -d "$build/lib/website" ] && cp -r "$build/lib/website/." "$web/"
python3 -c 'import sys
line = "<p>zembrel-engine benchmark file: " + "x" * 90 + "</p>\n"
body = (line * (102400 // len(line) + 1))[:102400]
sys.stdout.write(body)' >"$web/bench100k.html"
chmod -R a+rX "$web"

# The engine's site configuration, as the test fixture writes it.
owner_line=
if [ "$(id -u)" -eq 0 ]; then
  owner=${ZM_BENCH_OWNER:-}
  if [ -z "$owner" ]; then
    if id zmtest >/dev/null 2>&1; then owner=zmtest; else owner=nobody; fi
  fi
  owner_line="  \"EngineOwner\": \"$owner\","
fi
mkdir -p "$tmp/site"
cat >"$tmp/site/zembrel.config" <<CFG
{
  "ListenerPort": "127.0.0.1:$engine_port",
  "ZembrelDataDirectory": "$tmp/spool",
  "ZembrelDashboardDirectory": "$web",
  "EngineDiscovery": "",
  "SiteCmdLogServerStartup": "",
  "EngineLogVerbosity": "NOTICE",
$owner_line
}
CFG
cat >"$tmp/site/db.config" <<CFG
{
  "DBDataDir": "$tmp/spool/psql/data",
  "DBConnection": { "host": "$tmp/spool/psql", "port": $db_port, "dbname": "zembrel" },
}
CFG
: >"$tmp/engine.log"
[ -n "$owner_line" ] && chown "$owner" "$tmp/engine.log"

echo "starting zembrel-engine on 127.0.0.1:$engine_port (PostgreSQL on $db_port)"
"$engine_bin" --configdir="$tmp/site" --log="$tmp/engine.log" </dev/null >"$tmp/engine.out" 2>&1 &
engine_pid=$!
for _ in $(seq 1200); do
  kill -0 "$engine_pid" 2>/dev/null || { cat "$tmp/engine.out" "$tmp/engine.log" >&2; die "engine exited"; }
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$engine_port/zembrel" && break
  sleep 0.1
done
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$engine_port/zembrel" || die "engine does not answer"

mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CFG
daemon off;
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  types { text/html html; text/css css; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $web;
  }
}
CFG
echo "starting nginx on 127.0.0.1:$nginx_port ($nginx_workers workers)"
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" \
  </dev/null >"$tmp/nginx/out" 2>&1 &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$nginx_port/bench100k.html" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/nginx/out" "$tmp/nginx/error.log" >&2; die "nginx exited"; }
  sleep 0.1
done

# What each URL answers, so that the figures say what was measured.
queue="http://127.0.0.1:$engine_port/Zembrel/queue"
for url in "http://127.0.0.1:$engine_port/Zembrel/ctrl?q=status" \
           "$queue?q=limits" "$queue?q=jdelete&jid=999999999" \
           "http://127.0.0.1:$engine_port/zembrel/bench100k.html" \
           "http://127.0.0.1:$nginx_port/bench100k.html"; do
  curl -s -o /dev/null --max-time 5 -H 'Connection: close' \
       -w "  %{http_code} %{size_download} bytes  $url\n" "$url" || echo "  no answer  $url"
done

results=()
run() {
  local name=$1 url=$2 out
  echo "wrk: $name ($url, ${secs}s, $conns connections)"
  out=$(timeout $((secs + 20)) wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 5s --latency \
          -H 'Connection: close' "$url" 2>&1) || true
  echo "$out" | sed 's/^/    /'
  local rps p50 p90 p99 bad err
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  err=$(awk '/Socket errors:/ {sub(/.*Socket errors: /, ""); print}' <<<"$out")
  results+=("$(printf '%-22s %12s %9s %9s %9s  non-2xx:%s  %s' "$name" "${rps:-?}" "${p50:-?}" \
                "${p90:-?}" "${p99:-?}" "${bad:-0}" "${err:+socket errors: $err}")")
}

run "engine ctrl status" "http://127.0.0.1:$engine_port/Zembrel/ctrl?q=status"
# The queue editor's one thread: the limits listing (cached for 2 s), and an action on an
# unknown job, which costs one owner look-up on the database per request (answered 403).
run "engine queue limits" "$queue?q=limits"
run "engine queue jdelete" "$queue?q=jdelete&jid=999999999"
run "engine 100 KB file" "http://127.0.0.1:$engine_port/zembrel/bench100k.html"
run "nginx 100 KB file" "http://127.0.0.1:$nginx_port/bench100k.html"

echo
printf '%-22s %12s %9s %9s %9s\n' "run" "requests/s" "p50" "p90" "p99"
printf '%s\n' "${results[@]}"
