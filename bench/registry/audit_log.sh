#!/bin/sh
# The cost of the audit Merkle log to writers, and whether the log keeps up, end to end in the
# current directory: a private PostgreSQL (fsync on, loopback only) and one registry (the load
# pool settings of the README), all stopped when the script exits.
#
# 1. Writers: after a 5-second warm-up, for each of issue, query and revoke, wrk at 64
#    connections for SECONDS with the log as shipped ("log") and with the default of
#    audit_logs.xact dropped ("no log": rows carry no transaction id, have no entry in its index,
#    and the appender idles), in ROUNDS rounds of one run each, alternating the order (log, no
#    log; no log, log; ...), so that neither variant gains from coming first or last (the trail
#    and the tables grow from run to run). With LOCKED_OUT=1 each round also runs "locked out"
#    first: rows carry their transaction id and enter its index, but another session holds the
#    appender's lock, so the appender takes nothing during the run (it catches up after); this
#    parts the writers' own cost (the column and its index) from the appender's.
#    The default is put back after each "no log" run (rows written meanwhile are simply not in
#    the tree); the backlog is drained and a checkpoint taken before every run. Printed: the
#    rate of each run, the registry's and PostgreSQL's CPU and the write-ahead log written per
#    request over the run and the drain after it (so the appender's work for the run's records
#    is in), each round's ratio log / no log, and the ratio of the rates' sums with the range
#    of the rounds' ratios.
# 2. Keeping up: issue at 64 connections for LOG_SECS with the log on, sampling once a second the
#    backlog (audit_merkle_backlog(): committed rows not yet in the tree), the leaves and the
#    audit rows. Printed: audit rows added per second, leaves absorbed per second, the backlog at
#    start, its maximum and at the end, its trend over the run (least-squares slope, rows/s) and
#    whether it grew, and how long after the load stops the backlog is empty.
#
# usage: audit_log.sh BUILD_DIR
#   SECONDS (environment, default 10), ROUNDS (default 2), LOCKED_OUT (default 0), LOG_SECS
#   (default 60), CONNS (default 64), PER_SEC (issue bodies per second of run, default 12000),
#   ROUTES (default "issue query revoke")
# Needs wrk, psql, curl and python3 with the cryptography package.
set -eu
# shellcheck disable=SC2034 # read by lib.sh
build=$(cd "${1:?usage: audit_log.sh BUILD_DIR}" && pwd)
# shellcheck disable=SC3028 # an ordinary variable in sh
secs=${SECONDS:-10}
log_secs=${LOG_SECS:-60}
conns=${CONNS:-64}
here=$(cd "$(dirname "$0")" && pwd)
# Issue bodies written per second of run (each request a new certificate): above the route's
# rate, or the run repeats bodies (refreshes) once they are used up.
per_sec=${PER_SEC:-12000}
rounds=${ROUNDS:-2}
routes=${ROUTES:-issue query revoke}
# The runs of one route in order, named variant + round: log1 nolog1 nolog2 log2 ...
runs=""
i=1
while [ "$i" -le "$rounds" ]; do
  [ "${LOCKED_OUT:-0}" = 1 ] && runs="$runs locked$i"
  if [ $((i % 2)) = 1 ]; then runs="$runs log$i nolog$i"; else runs="$runs nolog$i log$i"; fi
  i=$((i + 1))
done

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ if ($1 >= 1.5) print "WARNING: load average " $1 " >= 1.5, the figures are not from a quiet machine" }' /proc/loadavg

# Inputs, before anything runs, so that writing them does not overlap a measurement.
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed >/dev/null
case " $routes " in
  *" issue "*)
    for d in $runs; do
      rm -rf "issue_$d"
      python3 "$here/make_bodies.py" $((per_sec * secs)) "issue_$d" >/dev/null
    done ;;
esac
rm -rf issue_run
python3 "$here/make_bodies.py" $((per_sec * log_secs)) issue_run >/dev/null
python3 "$here/make_db_routes.py" 10 >/dev/null
# Gigabytes of bodies may still be on their way to disk: let them land before anything is
# measured, or the writeback competes with PostgreSQL's commits.
sync

. "$here/../lib.sh"
PG_OPTS="-c fsync=on" bench_start_pg
port=$(free_port)
# wrk is one client address standing for many: the per-client body rate is off.
bench_start registry "$port" DB_MAX_OPEN_CONNS=25 DB_MAX_IDLE_CONNS=25 DB_CONN_MAX_LIFETIME=1h \
  HTTP_CLIENT_BODY_RATE_MB=0 ADMIN_API_KEY=bench-admin-key-0123456789abcdef0123456789
registry=$started
pg_pid=$(head -1 pgdata/postmaster.pid)
clk=$(getconf CLK_TCK)
url=http://127.0.0.1:$port
"$here/seed_ids.sh" "$url" seed >/dev/null
psql "$dsn" -q -v ON_ERROR_STOP=1 -f routes_seed.sql >/dev/null
q() { psql "$dsn" -XAtqc "$1"; }

# drain [LIMIT_SECONDS]: waits until the backlog is empty; prints the seconds it took, or
# "not empty after LIMIT s (N waiting)".
drain() {
  limit=${1:-120}
  start=$(date +%s.%N)
  while :; do
    n=$(q "SELECT count(*) FROM audit_merkle_backlog()")
    now=$(date +%s.%N)
    if [ "$n" = 0 ]; then awk -v a="$start" -v b="$now" 'BEGIN { printf "%.1f s\n", b - a }'; return 0; fi
    if awk -v a="$start" -v b="$now" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then
      echo "not empty after $limit s ($n waiting)"
      return 0
    fi
    sleep 0.1
  done
}

export WRK_LIB="$here/checked.lua" EVENTS=10
wrk_rate() {  # CONNECTIONS SECONDS SCRIPT: the rate line of wrk's script
  wrk -t2 -c"$1" -d"$2s" -s "$here/$3" "$url" | tail -1
}
rate_of() { sed -n 's/^[^:]*: *\([0-9.]*\).*/\1/p'; }

echo "== writers: $conns connections, $secs s per run"
# Warm-up (pool connections, prepared statements, caches), so that the first measured run does
# not pay for it.
wrk_rate "$conns" 5 query.lua >/dev/null
for route in $routes; do
  : > rates
  for run in $runs; do
    variant=$(echo "$run" | tr -d '[:digit:]')
    round=$(echo "$run" | tr -d '[:lower:]')
    if [ "$variant" = nolog ]; then
      q "ALTER TABLE audit_logs ALTER COLUMN xact DROP DEFAULT"
    fi
    drain >/dev/null
    if [ "$variant" = locked ]; then
      # An idle session (no transaction, no snapshot) holding the appender's lock, for the run.
      (echo "SELECT pg_advisory_lock(5131170421);"; sleep $((secs + 30))) |
        PGAPPNAME=audit_lock_holder psql "$dsn" -XAtq >/dev/null 2>&1 &
      bench_pids="$bench_pids $!"
      until [ "$(q "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted")" != 0 ]; do
        sleep 0.1
      done
    fi
    # Every run starts just after a checkpoint, so that none pays more than another for the
    # pages written first after one (full-page images) or for a checkpoint falling inside it.
    q "CHECKPOINT"
    r0=$(proc_ticks "$registry") p0=$(pg_ticks "$pg_pid") w0=$(q "SELECT pg_current_wal_lsn()")
    line=$(ISSUE_DIR="issue_$run" wrk_rate "$conns" "$secs" "$route.lua")
    if [ "$variant" = locked ]; then
      q "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'audit_lock_holder'" >/dev/null
    fi
    drain >/dev/null  # the appender's work for this run's records counts too
    r1=$(proc_ticks "$registry") p1=$(pg_ticks "$pg_pid") w1=$(q "SELECT pg_current_wal_lsn()")
    wal=$(q "SELECT pg_wal_lsn_diff('$w1', '$w0')")
    case $variant in log) name="log" ;; nolog) name="no log" ;; *) name="locked out" ;; esac
    cpu=$(echo "$line" | rate_of | awk -v r="$((r1 - r0))" -v p="$((p1 - p0))" -v clk="$clk" \
      -v s="$secs" -v w="$wal" '{ n = $1 * s; if (n > 0) printf "  cpu/request: registry %.0f µs, postgres %.0f µs  wal/request: %.0f B",
                      r / clk * 1e6 / n, p / clk * 1e6 / n, w / n }')
    echo "$route $conns $name (round $round): $line$cpu"
    echo "$variant $round $(echo "$line" | rate_of)" >> rates
    if [ "$variant" = nolog ]; then
      q "ALTER TABLE audit_logs ALTER COLUMN xact SET DEFAULT pg_current_xact_id()"
    fi
  done
  awk -v r="$route" -v c="$conns" '
    { rate[$1, $2] = $3; sum[$1] += $3; if ($2 > n) n = $2 }
    function ratios(a, b, label,   i, x, lo, hi, list) {
      if (!(sum[a] > 0 && sum[b] > 0)) return
      lo = 1e9; hi = 0; list = ""
      for (i = 1; i <= n; i++) {
        if (!(rate[b, i] > 0)) continue
        x = rate[a, i] / rate[b, i]
        if (x < lo) lo = x
        if (x > hi) hi = x
        list = list sprintf(" %.2f", x)
      }
      printf "%s %s ratio %s: %.2f (rounds:%s; range %.2f-%.2f)\n", r, c, label, sum[a] / sum[b], list, lo, hi
    }
    END {
      ratios("log", "nolog", "log/no log")
      ratios("locked", "nolog", "locked out/no log")
      ratios("log", "locked", "log/locked out")
    }' rates
done

echo "== keeping up: issue at $conns connections for $log_secs s with the log on"
drain >/dev/null
# One session samples once a second (\watch), so that a new connection per sample does not
# stretch the interval on a loaded machine: epoch seconds, backlog, leaves, audit rows.
cat > sample.sql <<'EOF'
SELECT extract(epoch FROM clock_timestamp()),
       (SELECT count(*) FROM audit_merkle_backlog()),
       (SELECT coalesce((SELECT chunk_index * 64 + cardinality(audit_log_ids)
                         FROM audit_merkle_leaf_chunks ORDER BY chunk_index DESC LIMIT 1), 0)),
       (SELECT count(*) FROM audit_logs)
\watch 1
EOF
ISSUE_DIR=issue_run wrk -t2 -c"$conns" -d"${log_secs}s" -s "$here/issue.lua" "$url" > wrk_run.txt &
wrk_pid=$!
bench_pids="$bench_pids $wrk_pid"
psql "$dsn" -XAtq -F ' ' -f sample.sql > samples_raw.txt &
psql_pid=$!
bench_pids="$bench_pids $psql_pid"
wait "$wrk_pid"
stopped=$(date +%s.%N)
kill "$psql_pid"
wait "$psql_pid" 2>/dev/null || true
# The samples taken while the load ran.
awk -v s="$stopped" 'NF == 4 && $1 <= s' samples_raw.txt > samples.txt
echo "issue $conns log: $(tail -1 wrk_run.txt)"
awk '
  { t[NR] = $1; p[NR] = $2; l[NR] = $3; a[NR] = $4; if ($2 > max) max = $2 }
  END {
    n = NR; d = t[n] - t[1]
    if (n < 2 || d <= 0) { print "too few samples"; exit }
    rows = (a[n] - a[1]) / d; leaves = (l[n] - l[1]) / d
    for (i = 1; i <= n; i++) { mt += t[i]; mp += p[i] }
    mt /= n; mp /= n
    for (i = 1; i <= n; i++) { sxy += (t[i] - mt) * (p[i] - mp); sxx += (t[i] - mt) ^ 2 }
    slope = sxx > 0 ? sxy / sxx : 0
    printf "samples: %d over %.1f s\n", n, d
    printf "audit rows added/s: %.1f\n", rows
    printf "leaves absorbed/s: %.1f  (%.1f%% of the rows added)\n", leaves,
      (rows > 0 ? 100 * leaves / rows : 0)
    printf "backlog: at start %d, max %d, at end %d, trend %+.1f rows/s\n", p[1], max, p[n], slope
    # Growing: the trend exceeds 2% of the rate of changes and the backlog ends above what one
    # second of changes leaves behind (the appender takes it about five times a second).
    grew = slope > 0.02 * rows && p[n] > rows
    printf "backlog grew over the run: %s\n", grew ? "YES (the log falls behind)" : "no (the log keeps up)"
  }' samples.txt
echo "backlog empty after the load stopped: $(drain 300)"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
