#!/usr/bin/env bash
# Dashboard job list: how fast the engine answers "/Zembrel/monitor?q=jobs&trunc=100" over a
# database of many jobs, for a guest without a filter, for a logged-in user's "My Jobs" and
# for a saved free-style filter, and what the database spends on each listing statement.
#
#   bench/joblist_bench.sh [BUILD_DIR]   (default: $ZM_BUILD_DIR, else <checkout>/build)
#
# With a scratch site configuration (its own port, data directory and PostgreSQL through
# zembrel-dbctl, as http_bench.sh), in order:
#  1. fills the database by COPY through psql: BENCH_JOBS jobs of 1 to 5 tasks (one command
#     each, with their runs) spread over 40 owners, most of them done history, some with an
#     error, BENCH_ARCHIVED of them deleted (in the archive tables), the newest BENCH_WAITING
#     unfinished (ready to run: what the start-up scan loads);
#  2. writes crews.config (the bench login and an administrator) and the bench login's saved
#     free-style filter (users/<login>/filters/Recent.joblist, rule "Freestyle match" with
#     BENCH_FREESTYLE);
#  3. builds the three listing statements the engine sends for these requests and, on a
#     "dashboard" session, prints each one's plan (auto_explain of the statement inside the
#     listing function) and its p50/p99 from BENCH_RUNS pgbench runs of BENCH_SQL_CALLS calls;
#  4. starts the engine on that database ("--testsession" for the login and the
#     administrator) and times the start to the start-up scan's load line;
#  5. if the engine answers the job list: captures the statements it sends (the
#     administrator turns the database log level to NOTICE for one request of each case) and
#     compares them with step 3's, then runs bench/joblist_bench_client BENCH_RUNS times,
#     BENCH_ROUNDS rounds of the three cases in turn, and prints p50/p99 min / median / max.
# Everything it starts is stopped and its temp directory removed on exit.
#
# Knobs: BENCH_JOBS (100000), BENCH_ARCHIVED (10000), BENCH_WAITING (200), BENCH_LOGIN (ann),
# BENCH_FREESTYLE ("mine and spooltime > 1w"), BENCH_RUNS (3), BENCH_ROUNDS (300),
# BENCH_WARMUP (20), BENCH_CONNS (1), BENCH_SQL_CALLS (300), BENCH_WAIT (300 s for the load
# line), BENCH_DROP_INDEXES (index names dropped after the fill, to measure without them),
# ZM_BENCH_OWNER (the login the engine drops to as root), ZM_BENCH_KEEP (keep the temp dir).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZM_BUILD_DIR:-$top/build}}
jobs=${BENCH_JOBS:-100000}
archived=${BENCH_ARCHIVED:-10000}
waiting=${BENCH_WAITING:-200}
login=${BENCH_LOGIN:-ann}
freestyle=${BENCH_FREESTYLE:-mine and spooltime > 1w}
runs=${BENCH_RUNS:-3}
rounds=${BENCH_ROUNDS:-300}
warmup=${BENCH_WARMUP:-20}
conns=${BENCH_CONNS:-1}
sql_calls=${BENCH_SQL_CALLS:-300}
wait_secs=${BENCH_WAIT:-300}
admin=zmbenchadmin
login_sid=5f00-100007f-1
admin_sid=5f00-100007f-2
client=$build/bench/joblist_bench_client

. "$top/bench/engine_bench_lib.sh"
zm_bench_init joblist "$build"
[ -x "$client" ] || zm_die "no $client (build first)"
pgbench_bin=$(dirname "$zm_psql_bin")/pgbench
[ -x "$pgbench_bin" ] || pgbench_bin=$(command -v pgbench) || zm_die "pgbench is missing"
[ "$archived" -lt $((jobs - waiting)) ] || zm_die "BENCH_ARCHIVED must leave live jobs"
# INFO: the start-up scan's closing line is logged at INFO.
zm_write_site '  "EngineLogVerbosity": "INFO",'
cat >"$zm_tmp/site/crews.config" <<CFG
{ "Crews": { "ValidLogins": ["$login", "$admin"], "BannedLogins": [], "PwExemptLogins": [],
             "Administrators": ["$admin"], "Wranglers": [] } }
CFG

# Runs as the server's login, like zm_psql; $@ the command.
as_login() {
  if [ "$(id -u)" -eq 0 ] && [ "$zm_login" != root ]; then
    (cd / && runuser -u "$zm_login" -- "$@")
  else
    "$@"
  fi
}

# The COPY script of the whole fill on stdout: $1 jobs, $2 archived, $3 waiting, $4 login.
fill_script() {
  python3 - "$@" <<'PY'
import random, sys, time

jobs, archived, waiting, login = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(21)
out = sys.stdout
now = int(time.time())
span = 60 * 86400  # the history covers the last 60 days, oldest job first

# Forty owners, the busiest first (weights 1/rank): a farm account and artists; the bench
# login ranks twentieth, with about 1 % of the jobs.
names = ["farm"] + ["artist%02d" % k for k in range(1, 40)]
names[19] = login
cum, total = [], 0.0
for k in range(len(names)):
    total += 1.0 / (k + 1)
    cum.append(total)
kinds = ["comp", "light", "fx", "anim", "sim"]
tagsets = ["{render}", "{render}", "{render,gpu}", "{comp}", "{sim}"]
projects = ["{alpha}", "{beta}", "{gamma}", "{default}"]
nblades = 40

days = {}
def ts(sec):
    day, rest = divmod(sec, 86400)
    if day not in days:
        days[day] = time.strftime("%Y-%m-%d ", time.gmtime(day * 86400))
    return "%s%02d:%02d:%02d+00" % (days[day], rest // 3600, rest // 60 % 60, rest % 60)

first_waiting = jobs - waiting + 1
archive = set(rng.sample(range(1, first_waiting), archived))

live_jobs, arch_jobs = [], []
rows = {"task": ([], []), "command": ([], []), "invocation": ([], [])}
locks = []
for jid in range(1, jobs + 1):
    owner = rng.choices(names, cum_weights=cum)[0]
    spool = now - span + (jid * span) // (jobs + 1) + rng.randrange(60)
    ntasks = rng.randint(1, 5)
    kind = rng.choice(kinds)
    title = "shot_%04d %s v%d" % (rng.randrange(2000), kind, rng.randint(1, 9))
    tags = rng.choice(tagsets)
    wait = jid >= first_waiting
    error_tid = rng.randint(1, ntasks) if not wait and rng.random() < 0.015 else 0
    inarch = jid in archive
    t = rows["task"][1 if inarch else 0]
    c = rows["command"][1 if inarch else 0]
    inv = rows["invocation"][1 if inarch else 0]
    start = spool + rng.randint(5, 600)
    clock, elapsed = start, 0
    for tid in range(1, ntasks + 1):
        argv = "{render,-f,%d}" % tid
        if wait:
            t.append("%d\t%d\t0\t{0}\t{%d}\tframe %d\tready\t%s\t\\N\t\\N\t0" %
                     (jid, tid, tid, tid, ts(spool)))
            c.append("%d\t%d\t%d\t0\tblocked\tlinux\t%s\t%s\t\t0\t\\N\t\\N" %
                     (jid, tid, tid, tags, argv))
            continue
        secs = rng.randint(60, 3600)
        state = "error" if tid == error_tid else "done"
        code = 1 if state == "error" else 0
        blade = rng.randint(1, nblades)
        t0, t1 = clock, clock + secs
        clock, elapsed = t1 + rng.randint(1, 30), elapsed + secs
        t.append("%d\t%d\t0\t{0}\t{%d}\tframe %d\t%s\t%s\t%s\t%s\t100" %
                 (jid, tid, tid, tid, state, ts(spool), ts(t0), ts(t1)))
        c.append("%d\t%d\t%d\t1\t%s\tlinux\t%s\t%s\tblade%02d\t%d\t%s\t%s" %
                 (jid, tid, tid, state, tags, argv, blade, code, ts(t0), ts(t1)))
        inv.append("%d\t%d\t1\t%d\t%d\tt\t%s\t%s\t%d\t%s\t%d\t%d" %
                   (jid, tid, tid, blade, ts(t0), ts(t1), code, state, secs, secs - 1))
    common = "%d\t%s\t%s\t\t{\"shot\": %d}\tws%02d\t10.1.0.%d\t/spool/job.%d.json\t/show/%s\t" \
             "\t%d\tlinux\t%s\t%s\t{}\t{}\t%s\t%s\t%s\t%d\t%d" % (
                 jid, owner, title, jid % 2000, jid % 50, jid % 50 + 1, jid, kind,
                 rng.randint(1, 500), tags, rng.choice(projects), ts(spool),
                 "\\N" if wait else ts(start), "\\N" if wait else ts(clock), elapsed, elapsed)
    if inarch:
        deleted = min(now - 60, clock + rng.randint(3600, 5 * 86400))
        done = ntasks - (1 if error_tid else 0)
        arch_jobs.append("%s\t%s\towner\t%d\t0\t0\t0\t%d\t%d" %
                         (common, ts(deleted), ntasks, 1 if error_tid else 0, done))
    else:
        live_jobs.append(common)
        if not wait and rng.random() < 0.0005:
            locks.append("%d\t%s\tbench lock" % (jid, owner))

job_cols = ("jid, owner, title, comment, metadata, spoolhost, spooladdr, spoolfile, cwd, tier, "
            "priority, service, tags, projects, crews, afterjids, spooltime, starttime, "
            "stoptime, elapsedsecs, esttotalsecs")
cols = {
    "task": "jid, tid, ptid, ptids, cids, title, state, readytime, starttime, stoptime, progress",
    "command": "jid, cid, tid, iid, state, service, tags, argv, blade, exitcode, starttime, "
               "stoptime",
    "invocation": "jid, cid, iid, tid, bladeid, current, starttime, stoptime, exitcode, "
                  "endstate, elapsed, tuser",
}

def copy(table, columns, lines):
    out.write("COPY %s (%s) FROM STDIN;\n" % (table, columns))
    for line in lines:
        out.write(line)
        out.write("\n")
    out.write("\\.\n")

out.write("BEGIN;\n")
copy("blade", "bladeid, name, ipaddr, numcpu, numslots, status",
     ["%d\tblade%02d\t10.2.0.%d\t32\t4\t" % (b, b, b) for b in range(1, nblades + 1)])
# The task table's counter trigger fills the live jobs' task counters.
copy("job", job_cols, live_jobs)
copy("joblock", "jid, lockowner, locknote", locks)
for table in ("task", "command", "invocation"):
    copy(table, cols[table], rows[table][0])
copy("job_archive", job_cols + ", deletetime, deleteblame, numtasks, numblocked, numready, "
     "numactive, numerror, numdone", arch_jobs)
for table in ("task", "command", "invocation"):
    copy(table + "_archive", cols[table], rows[table][1])
out.write("SELECT setval('job_jid_seq', GREATEST(%d, (SELECT last_value FROM job_jid_seq))) "
          "\\g /dev/null\n" % jobs)
out.write("SELECT setval('blade_bladeid_seq', %d) \\g /dev/null\n" % nblades)
out.write("COMMIT;\n")
out.write("VACUUM ANALYZE;\n")
PY
}

echo "== filling: $jobs jobs ($archived archived, $waiting waiting), login $login"
zm_db_start
fill_start=$(date +%s%N)
fill_script "$jobs" "$archived" "$waiting" "$login" | zm_psql
fill_ms=$(( ($(date +%s%N) - fill_start) / 1000000 ))
zm_psql -F ' ' -c "SELECT 'live jobs', (SELECT count(*) FROM ONLY job), 'archived',
    (SELECT count(*) FROM ONLY job_archive), 'tasks', (SELECT count(*) FROM task),
    'commands', (SELECT count(*) FROM command), 'runs', (SELECT count(*) FROM invocation),
    'of $login', (SELECT count(*) FROM ONLY job WHERE owner = '$login'),
    'unfinished', (SELECT count(*) FROM ONLY job WHERE deletetime IS NULL
                   AND (numactive > 0 OR numready > 0))" | sed "s/^/   ${fill_ms} ms: /"

for index in ${BENCH_DROP_INDEXES:-}; do
  zm_psql -v index="$index" <<<"DROP INDEX :\"index\"" && echo "   dropped index $index"
done

# The saved free-style filter of the login, as the dashboard writes one.
filters=$zm_tmp/spool/users/$login/filters
mkdir -p "$filters"
python3 - "$freestyle" >"$filters/Recent.joblist" <<'PY'
import json, sys
print(json.dumps({"Filtername": "Recent", "Mode": "All", "Rules": [
    {"title": "Freestyle match", "calls": "jobMatchWqSelect", "polarity": None, "mode": None,
     "data": sys.argv[1]}]}, indent=1))
PY
[ -n "$zm_owner_line" ] && chown -R "$zm_login" "$zm_tmp/spool/users"

# The statements the engine sends (VrdRequest::ResolveListFilter): the filter's condition
# inside the call's quoted text; the free-style condition is the translator's.
cond_freestyle=$(zm_psql -v q="$freestyle" -v a="{'mine': 'owner=$login'}" \
                   <<<"SELECT zembrelsqlforsearchclause('job', :'q', :'a')")
declare -A stmt
stmt[guest]="SELECT ZembrelJSONJobsForSQL('', 100, false, true)"
stmt[myjobs]="SELECT ZembrelJSONJobsForSQL('(owner=''$login'')', 100, false, true)"
stmt[freestyle]=$(zm_psql -v c="($cond_freestyle)" \
                    <<<"SELECT format('SELECT ZembrelJSONJobsForSQL(%L, 100, false, true)', :'c')")
cases="guest myjobs freestyle"

echo "== listing statements on a \"dashboard\" session"
for c in $cases; do
  echo "-- $c: ${stmt[$c]}"
  rows=$(zm_psql -c "SET ROLE dashboard" -c "${stmt[$c]}" | grep -o '{"jid":' | wc -l)
  echo "   rows: $rows"
  # The plan of the statement the listing runs inside the function.
  zm_psql -c "LOAD 'auto_explain'" -c "SET auto_explain.log_min_duration = 0" \
      -c "SET auto_explain.log_analyze = on" -c "SET auto_explain.log_buffers = on" \
      -c "SET auto_explain.log_nested_statements = on" -c "SET auto_explain.log_level = notice" \
      -c "SET client_min_messages = notice" -c "SET ROLE dashboard" \
      -c "SELECT length((${stmt[$c]#SELECT }))" 2>&1 >/dev/null |
    awk '/Query Text: SELECT json_build_object/ {on = 1} on && /Query Text: SELECT length/ {on = 0}
         on' | sed -e 's/^NOTICE:  //' -e 's/^/   /' | grep -v 'Query Text' | head -40
done

# pgbench per-transaction logs: "client xact latency_us ..."; prints "p50 p99" in ms.
pgbench_percentiles() {
  sort -n -k3 "$@" | awk '{v[NR] = $3} END {
    if (NR == 0) { print "- -"; exit }
    i50 = int(NR * 0.50 + 0.999999); i99 = int(NR * 0.99 + 0.999999)
    printf "%.2f %.2f\n", v[i50] / 1000, v[i99] / 1000 }'
}

declare -A sql_p50 sql_p99
for run in $(seq "$runs"); do
  for c in $cases; do
    printf '%s;\n' "${stmt[$c]}" >"$zm_tmp/$c.sql"
    rm -rf "$zm_tmp/pgb"; mkdir -p "$zm_tmp/pgb"
    chmod 755 "$zm_tmp/pgb"; chmod 644 "$zm_tmp/$c.sql"
    [ -n "$zm_owner_line" ] && chown "$zm_login" "$zm_tmp/pgb"
    as_login "$pgbench_bin" -n -h "$zm_tmp/spool/psql" -p "$zm_db_port" -U dashboard \
        -f "$zm_tmp/$c.sql" -t "$sql_calls" -l --log-prefix="$zm_tmp/pgb/log" zembrel \
        >"$zm_tmp/pgbench.out" 2>&1 || { cat "$zm_tmp/pgbench.out" >&2; zm_die "pgbench failed"; }
    read -r p50 p99 <<<"$(pgbench_percentiles "$zm_tmp"/pgb/log*)"
    sql_p50[$c]+="$p50 " sql_p99[$c]+="$p99 "
  done
done
zm_db_stop

echo "== engine start on $jobs jobs"
load_line='job queue load:  runnable subset='
zm_engine_start_sessions() {
  : >"$zm_log"
  [ -n "$zm_owner_line" ] && chown "$zm_login" "$zm_log"
  zm_start_ns=$(date +%s%N)
  "$zm_engine_bin" --configdir="$zm_tmp/site" --log="$zm_log" \
      "--testsession=$login@$login_sid" "--testsession=$admin@$admin_sid" \
      </dev/null >"$zm_tmp/engine.out" 2>&1 &
  zm_engine_pid=$!
}
zm_engine_start_sessions
zm_engine_wait_http
http_ms=$(( ($(date +%s%N) - zm_start_ns) / 1000000 ))
deadline=$(( $(date +%s) + wait_secs ))
while ! grep -q -m1 "$load_line" "$zm_log"; do
  zm_engine_alive || zm_engine_failed
  [ "$(date +%s)" -lt "$deadline" ] || zm_die "no \"$load_line\" line within $wait_secs s"
  sleep 0.05
done
load_ms=$(( ($(date +%s%N) - zm_start_ns) / 1000000 ))
echo "   answers HTTP after $http_ms ms; \"$(grep -m1 "$load_line" "$zm_log" |
     sed 's/.*\(job queue load\)/\1/')\" after $load_ms ms"

base="/Zembrel/monitor?q=jobs&trunc=100"
declare -A path
path[guest]="$base"
# The filter's name is its file name, "My%20Jobs.joblist", encoded once more in the URL.
path[myjobs]="$base&filter=My%2520Jobs.joblist&zsid=$login_sid"
path[freestyle]="$base&filter=Recent.joblist&zsid=$login_sid"
url="http://127.0.0.1:$zm_port"

status=$(curl -s -o "$zm_tmp/probe.out" -w '%{http_code}' "$url${path[guest]}")
if [ "$status" != 200 ]; then
  echo "== the engine answers the job list with HTTP $status: $(head -c 200 "$zm_tmp/probe.out")"
  echo "   no HTTP figures; the statements' figures follow"
  http=0
else
  http=1
  echo "== the statements the engine sends"
  curl -s -o /dev/null "$url/Zembrel/ctrl?q=loglevel&dbq=NOTICE&zsid=$admin_sid"
  for c in $cases; do curl -s -o /dev/null "$url${path[$c]}"; done
  curl -s -o /dev/null "$url/Zembrel/ctrl?q=loglevel&dbq=TRACE&zsid=$admin_sid"
  for c in $cases; do
    sent=$(grep -o 'SELECT ZembrelJSONJobsForSQL(.*)' "$zm_log" | grep -F -x -c "${stmt[$c]}" || true)
    echo "   $c: sent as built above: $([ "$sent" -gt 0 ] && echo yes || echo NO)"
  done
  [ "$(grep -c 'ZembrelJSONJobsForSQL' "$zm_log")" -ge 3 ] ||
    echo "   (fewer than 3 listing statements in the log)"
  grep -o 'SELECT ZembrelJSONJobsForSQL(.*)' "$zm_log" | sort -u | sed 's/^/   logged: /'

  declare -A http_p50 http_p99
  for run in $(seq "$runs"); do
    echo "== HTTP run $run: $rounds rounds, $conns connection(s)"
    "$client" --port="$zm_port" --rounds="$rounds" --warmup="$warmup" --conns="$conns" \
        "guest=${path[guest]}" "myjobs=${path[myjobs]}" "freestyle=${path[freestyle]}" \
        | tee "$zm_tmp/client.out" | sed 's/^/   /'
    for c in myjobs freestyle; do
      grep -q -E "^$c +ok .* owners $login\$" "$zm_tmp/client.out" ||
        echo "   check: the $c replies list other owners than $login, or none"
    done
    for c in $cases; do
      line=$(grep "^RESULT case=$c " "$zm_tmp/client.out")
      http_p50[$c]+="$(sed 's/.* p50_ms=\([^ ]*\).*/\1/' <<<"$line") "
      http_p99[$c]+="$(sed 's/.* p99_ms=\([^ ]*\).*/\1/' <<<"$line") "
    done
  done
fi
zm_engine_stop

echo
echo "job list of 100 rows, $jobs jobs; $runs runs, p50 and p99 in ms (min / median / max)"
printf '%-10s  %-26s %-26s' case "SQL p50" "SQL p99"
[ "$http" = 1 ] && printf ' %-26s %-26s' "HTTP p50" "HTTP p99"
echo
for c in $cases; do
  printf '%-10s  %-26s %-26s' "$c" "$(tr ' ' '\n' <<<"${sql_p50[$c]}" | grep . | zm_min_med_max)" \
         "$(tr ' ' '\n' <<<"${sql_p99[$c]}" | grep . | zm_min_med_max)"
  [ "$http" = 1 ] &&
    printf ' %-26s %-26s' "$(tr ' ' '\n' <<<"${http_p50[$c]}" | grep . | zm_min_med_max)" \
           "$(tr ' ' '\n' <<<"${http_p99[$c]}" | grep . | zm_min_med_max)"
  echo
done
echo "SQL: $sql_calls calls a run on one \"dashboard\" session (pgbench); HTTP: $rounds requests" \
     "a case a run, $conns connection(s), a new connection each"
