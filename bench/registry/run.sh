#!/bin/sh
# The registry load runs and their database ceiling, end to end, in the current directory:
# a fresh database, the registry (Release build) once with the default pool settings and once
# with the settings the README recommends for load, wrk at 16 and 64 connections for each
# database-bound route (issue, query, batch refresh of 100, revoke, verify, analytics sync,
# analytics stats), each followed at once by pgbench running the same statement sequence
# against the same database at the same concurrency (prepared statements, pgbench's fastest
# mode), so every Orva figure has its ceiling measured next to it, and the ratio is printed.
#
# usage: run.sh BUILD_DIR 'ADMIN_DSN' [SECONDS]
#   ADMIN_DSN: libpq connection string of a role that may create databases (dbname=postgres)
#   ROUTES (environment, optional): the routes to run, default
#   "issue query batch revoke verify sync stats"
#   EVENTS (environment, optional): events per analytics sync request, default 10
#   BASE_BUILD (environment, optional): a second build measured with the default settings too,
#   e.g. the code before a change.
# The verify, sync and stats routes run against a registry of its own that believes
# X-Forwarded-For from 127.0.0.1 (every request names another client, so the per-client rate
# limits do not pace them).
# Needs wrk, pgbench, psql, curl and python3 with the cryptography package.
set -eu
build=${1:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
admin=${2:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
secs=${3:-10}
routes=${ROUTES:-issue query batch revoke verify sync stats}
events=${EVENTS:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
db=orva_regbench
dsn=$(echo "$admin" | sed "s/dbname=[^ ]*/dbname=$db/")
has() { case " $routes " in *" $1 "*) return 0 ;; esac; return 1; }

# name, build, pool settings ("-" for the defaults)
variants="default $build -
load $build DB_MAX_OPEN_CONNS=25,DB_MAX_IDLE_CONNS=25,DB_CONN_MAX_LIFETIME=1h"
[ -n "${BASE_BUILD:-}" ] && variants="$variants
before $BASE_BUILD -"

psql "$admin" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
ln -sfn "$src/migrations" migrations
if has query || has batch; then
  [ -d seed ] || python3 "$here/make_bodies.py" 1000 seed
fi
if has issue; then
  echo "$variants" | while read -r name bin settings; do
    for c in 16 64; do
      [ -d "issue${c}_$name" ] || python3 "$here/make_bodies.py" $((secs * 30000)) "issue${c}_$name" >/dev/null
    done
  done
fi
echo "$variants" > variants.txt

. "$here/../lib.sh"
trap 'for p in $bench_pids; do kill $p 2>/dev/null; done' EXIT
port=18280
# start_registry NAME BIN SETTINGS PORT [ENV=VALUE...]: one registry on 127.0.0.1:PORT, its pid
# in $started, its log registry_NAME.log.
start_registry() {
  name=$1 build=$2 settings=$3 port_=$4
  shift 4
  env_args=""
  [ "$settings" != "-" ] && env_args=$(echo "$settings" | tr ',' ' ')
  bench_log="registry_$name.log"
  # wrk is one client address standing for many: the per-client body rate is off.
  # shellcheck disable=SC2086
  bench_start registry "$port_" $env_args HTTP_CLIENT_BODY_RATE_MB=0 ADMIN_API_KEY=bench-admin-key-0123456789abcdef0123456789 "$@"
}
i=0
: > pids.txt
while read -r name bin settings; do
  start_registry "$name" "$bin" "$settings" $((port + i))
  echo "$started" >> pids.txt
  i=$((i + 1))
done < variants.txt
if has query || has batch; then
  "$here/seed_ids.sh" "http://127.0.0.1:$port" seed
  psql "$dsn" -qf "$here/pg_seed.sql"
  "$here/make_pg_batch.sh" pg_batch.sql
fi
if has revoke || has verify || has sync || has stats; then
  python3 "$here/make_db_routes.py" "$events"
  psql "$dsn" -q -v ON_ERROR_STOP=1 -f routes_seed.sql
fi

# CPU time, from /proc in clock ticks: of one process, and of the PostgreSQL server (the
# postmaster, the children it has reaped, and those alive). The server's data directory must be
# readable here (a local server run as root or as this user); otherwise its figures are "n/a".
clk=$(getconf CLK_TCK)
pg_pid=$(head -1 "$(psql "$admin" -XAtc 'SHOW data_directory')/postmaster.pid" 2>/dev/null || true)
# Ed25519 work per request (signatures made, signatures checked) by route, from the code: a
# certificate refresh or change signs once; issue checks the creator's signature, verify the
# container's, sync each event's proof; verify refreshes twice (its own read and the
# verification's certificate query); a batch refreshes 100 certificates, a sync refreshes one per
# event. And the unit a route's figures are also given per (batch: certificate; sync: event).
sig_work() {
  case $1 in
    issue) echo "1 1 1" ;; query | revoke) echo "1 0 1" ;; batch) echo "100 0 100" ;;
    verify) echo "2 1 1" ;; sync) echo "$events $events $events" ;; *) echo "0 0 1" ;;
  esac
}
# One core's Ed25519 cost (µs per signature made and checked), from openssl speed.
eval "$(openssl speed -seconds 2 ed25519 2>/dev/null |
  awk '/EdDSA \(Ed25519\)/ && $NF + 0 > 0 { printf "sign_us=%.2f verify_us=%.2f\n", 1e6 / $(NF - 1), 1e6 / $NF }')"
echo "openssl speed ed25519, one core: sign ${sign_us:-?} µs, verify ${verify_us:-?} µs"
ncores=$(nproc)

# One line per measurement: route, connections, what, rate, and CPU per request; then the
# ratios to pgbench.
export WRK_LIB="$here/checked.lua" EVENTS="$events"
# wrk_rate CONNECTIONS SCRIPT URL [PID]: wrk's rate line; with PID (the registry's), followed by
# the registry's and PostgreSQL's CPU per answered request over the run, and the registry's own
# share (its CPU less the route's Ed25519 work).
wrk_rate() {
  r0=$( [ -n "${4:-}" ] && proc_ticks "$4" || echo 0); p0=$(pg_ticks "$pg_pid")
  line=$(wrk -t2 -c"$1" -d"${secs}s" -s "$here/$2" "$3" | tail -1)
  r1=$( [ -n "${4:-}" ] && proc_ticks "$4" || echo 0); p1=$(pg_ticks "$pg_pid")
  if [ -z "${4:-}" ]; then echo "$line"; return; fi
  set -- $(sig_work "$route") "$(echo "$line" | sed -n 's/^[^:]*: *\([0-9.]*\).*/\1/p')"
  echo "$line" | awk -v rt="$((r1 - r0))" -v pt="$((p1 - p0))" -v clk="$clk" -v secs="$secs" \
    -v signs="$1" -v checks="$2" -v unit="$3" -v rate="${4:-0}" -v su="${sign_us:-0}" \
    -v vu="${verify_us:-0}" -v pg="$pg_pid" '{
      n = rate * secs
      if (n <= 0) { print; next }
      reg = rt / clk * 1e6 / n; own = reg - signs * su - checks * vu
      pgs = pg == "" ? "n/a" : sprintf("%.0f µs", pt / clk * 1e6 / n)
      extra = unit > 1 ? sprintf(" (per unit of %d: registry %.1f µs, own %.1f µs)", unit, reg / unit, own / unit) : ""
      printf "%s  cpu/request: registry %.0f µs, own %.0f µs, postgres %s%s\n", $0, reg, own, pgs, extra
    }'
}
# pgbench opens its connections at the start (seconds for 64 on a loaded machine) and leaves
# that time out of its rate; it runs 10 s longer so that its rate has a whole run behind it.
# Printed: "N tps", PostgreSQL's CPU per transaction over the whole run (connections included)
# and the ceiling of the route on this machine: the rate at which the cores would be full with
# PostgreSQL's work per transaction plus the route's Ed25519 work and nothing else.
pg_rate() {
  # One pgbench thread per core (at most one per connection), so that pgbench itself is not
  # what limits the anchor on a machine of many cores.
  pg_threads=$(( $1 < ncores ? $1 : ncores ))
  p0=$(pg_ticks "$pg_pid")
  pgbench -n -M prepared -c"$1" -j"$pg_threads" -T"$((secs + 10))" -f "$2" "$dsn" 2>/dev/null > pgbench.out
  p1=$(pg_ticks "$pg_pid")
  set -- $(sig_work "$route")
  awk -v pt="$((p1 - p0))" -v clk="$clk" -v signs="$1" -v checks="$2" -v su="${sign_us:-0}" \
    -v vu="${verify_us:-0}" -v cores="$ncores" -v pg="$pg_pid" '
    /^tps = / { tps = $3 }
    /^number of transactions actually processed: / { split($NF, a, "/"); n = a[1] }
    END {
      if (tps == "") exit
      if (pg == "" || n <= 0) { printf "%s tps\n", tps; exit }
      per = pt / clk * 1e6 / n; sig = signs * su + checks * vu
      printf "%s tps  postgres cpu/transaction %.0f µs, ceiling %.0f/s (postgres + Ed25519 %.0f µs)\n",
        tps, per, cores * 1e6 / (per + sig), sig
    }' pgbench.out
}
# proxied_rate CONNECTIONS NAME BIN SETTINGS SCRIPT: a run against a registry of its own that
# believes X-Forwarded-For from 127.0.0.1, for the routes whose per-client limits (the public
# tier of verify, the address tier in front of the bearer-token layer of sync and stats) would
# otherwise pace wrk's one address; their scripts name another client in each request.
proxied_rate() {
  vport=$((port + 9))
  start_registry "$2" "$3" "$4" "$vport" TRUSTED_PROXY_HEADERS=true TRUSTED_PROXY_CIDRS=127.0.0.1
  wrk_rate "$1" "$5" "http://127.0.0.1:$vport" "$started" || true
  kill "$started"
  wait "$started" 2>/dev/null || true
}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 16 64; do
  for route in $routes; do
    i=0
    : > rates.txt
    while read -r name bin settings; do
      printf '%s %s orva-%s: ' "$route" "$c" "$name"
      if [ "$route" = verify ] || [ "$route" = sync ] || [ "$route" = stats ]; then
        line=$(proxied_rate "$c" "$name" "$bin" "$settings" "$route.lua")
      else
        line=$(ISSUE_DIR="issue${c}_$name" wrk_rate "$c" "$route.lua" \
          "http://127.0.0.1:$((port + i))" "$(sed -n "$((i + 1))p" pids.txt)")
      fi
      echo "$line"
      echo "$name ${line#*: }" >> rates.txt
      i=$((i + 1))
    done < variants.txt
    case $route in
      issue | query | revoke) script="$here/pg_$route.sql" ;;
      *) script=pg_$route.sql ;;
    esac
    printf '%s %s pgbench: ' "$route" "$c"
    tps=$(pg_rate "$c" "$script")
    echo "$tps"
    ceiling=$(echo "$tps" | sed -n 's/.*ceiling \([0-9.]*\)\/s.*/\1/p')
    while read -r name rate _; do
      awk -v r="$route" -v c="$c" -v n="$name" -v a="$rate" -v b="${tps%% tps*}" -v ce="$ceiling" \
        'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%s %s ratio-%s: %.2f%s\n", r, c, n, a / b,
                   (ce + 0 > 0 ? sprintf(" (of the ceiling: %.2f)", a / ce) : "") }'
    done < rates.txt
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
