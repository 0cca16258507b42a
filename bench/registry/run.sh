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
# The verify route runs against a registry of its own that believes X-Forwarded-For from
# 127.0.0.1 (every request names another client, so the public rate limit does not pace it).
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
      [ -d "issue${c}_$name" ] || python3 "$here/make_bodies.py" 40000 "issue${c}_$name" >/dev/null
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
  # shellcheck disable=SC2086
  bench_start registry "$port_" $env_args ADMIN_API_KEY=bench-admin-key-0123456789abcdef0123456789 "$@"
}
i=0
while read -r name bin settings; do
  start_registry "$name" "$bin" "$settings" $((port + i))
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

# One line per measurement: route, connections, what, rate; then the ratios to pgbench.
export WRK_LIB="$here/checked.lua" EVENTS="$events"
wrk_rate() {
  wrk -t2 -c"$1" -d"${secs}s" -s "$here/$2" "$3" | tail -1
}
# pgbench opens its connections at the start (seconds for 64 on a loaded machine) and leaves
# that time out of its rate; it runs 10 s longer so that its rate has a whole run behind it.
pg_rate() {
  pgbench -n -M prepared -c"$1" -j2 -T"$((secs + 10))" -f "$2" "$dsn" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1 tps/p'
}
# verify_rate CONNECTIONS NAME BIN SETTINGS: the verify run against a registry of its own.
verify_rate() {
  vport=$((port + 9))
  start_registry "$2" "$3" "$4" "$vport" TRUSTED_PROXY_HEADERS=true TRUSTED_PROXY_CIDRS=127.0.0.1
  wrk_rate "$1" verify.lua "http://127.0.0.1:$vport" || true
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
      if [ "$route" = verify ]; then
        line=$(verify_rate "$c" "$name" "$bin" "$settings")
      else
        line=$(ISSUE_DIR="issue${c}_$name" wrk_rate "$c" "$route.lua" "http://127.0.0.1:$((port + i))")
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
    while read -r name rate _; do
      awk -v r="$route" -v c="$c" -v n="$name" -v a="$rate" -v b="${tps% tps}" \
        'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%s %s ratio-%s: %.2f\n", r, c, n, a / b }'
    done < rates.txt
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
