#!/bin/sh
# The registry load runs and their database ceiling, end to end, in the current directory:
# a fresh database, the registry (Release build) once with the default pool settings and once
# with the settings the README recommends for load, wrk at 16 and 64 connections for issue,
# query and batch refresh of 100, each followed at once by pgbench running the same statement
# sequence against the same database at the same concurrency (prepared statements, pgbench's
# fastest mode), so every Orva figure has its ceiling measured next to it.
#
# usage: run.sh BUILD_DIR 'ADMIN_DSN' [SECONDS]
#   ADMIN_DSN: libpq connection string of a role that may create databases (dbname=postgres)
#   BASE_BUILD (environment, optional): a second build measured with the default settings too,
#   e.g. the code before a change.
# Needs wrk, pgbench, psql, curl and python3 with the cryptography package.
set -eu
build=${1:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
admin=${2:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
secs=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
db=orva_regbench
dsn=$(echo "$admin" | sed "s/dbname=[^ ]*/dbname=$db/")

# name, build, pool settings ("-" for the defaults)
variants="default $build -
load $build DB_MAX_OPEN_CONNS=25,DB_MAX_IDLE_CONNS=25,DB_CONN_MAX_LIFETIME=1h"
[ -n "${BASE_BUILD:-}" ] && variants="$variants
before $BASE_BUILD -"

psql "$admin" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
ln -sfn "$src/migrations" migrations
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed

pids=""
trap 'for p in $pids; do kill $p 2>/dev/null; done' EXIT
port=18280
echo "$variants" | while read -r name bin settings; do
  for c in 16 64; do
    [ -d "issue${c}_$name" ] || python3 "$here/make_bodies.py" 40000 "issue${c}_$name" >/dev/null
  done
done
echo "$variants" > variants.txt
i=0
while read -r name bin settings; do
  env_args=""
  [ "$settings" != "-" ] && env_args=$(echo "$settings" | tr ',' ' ')
  env $env_args DB_CONN_STRING="$dsn" SERVER_PORT=127.0.0.1:$((port + i)) ADMIN_API_KEY=bench \
    CURSOR_SECRET_KEY=0123456789abcdef0123456789abcdef "$bin/cmd/registry/registry" \
    2> "registry_$name.log" &
  pids="$pids $!"
  i=$((i + 1))
done < variants.txt
sleep 3
"$here/seed_ids.sh" "http://127.0.0.1:$port" seed
psql "$dsn" -qf "$here/pg_seed.sql"
"$here/make_pg_batch.sh" pg_batch.sql

# One line per measurement: route, connections, what, rate.
wrk_rate() {
  wrk -t2 -c"$1" -d"${secs}s" -s "$here/$2" "$3" | tail -1
}
pg_rate() {
  pgbench -n -M prepared -c"$1" -j2 -T"$secs" -f "$2" "$dsn" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1 tps/p'
}
for c in 16 64; do
  for route in issue query batch; do
    i=0
    while read -r name bin settings; do
      printf '%s %s orva-%s: ' "$route" "$c" "$name"
      ISSUE_DIR="issue${c}_$name" wrk_rate "$c" "$route.lua" "http://127.0.0.1:$((port + i))"
      i=$((i + 1))
    done < variants.txt
    case $route in
      issue) script="$here/pg_issue.sql" ;;
      query) script="$here/pg_query.sql" ;;
      batch) script=pg_batch.sql ;;
    esac
    printf '%s %s pgbench: ' "$route" "$c"
    pg_rate "$c" "$script"
  done
done
