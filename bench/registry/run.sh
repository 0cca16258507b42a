#!/bin/sh
# The registry load runs and their database ceiling, end to end, in the current directory:
# a fresh database, the registry (Release build), wrk at 16 and 64 connections for issue,
# query and batch refresh of 100, then pgbench running the same statement sequences against
# the same database at the same concurrency.
#
# usage: run.sh BUILD_DIR 'ADMIN_DSN' [SECONDS]
#   ADMIN_DSN: libpq connection string of a role that may create databases (dbname=postgres)
# Needs wrk, pgbench, psql, curl and python3 with the cryptography package.
set -eu
build=${1:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
admin=${2:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
secs=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
db=orva_regbench
dsn=$(echo "$admin" | sed "s/dbname=[^ ]*/dbname=$db/")
port=18280
url=http://127.0.0.1:$port

psql "$admin" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
ln -sfn "$src/migrations" migrations
[ -d issue16 ] || python3 "$here/make_bodies.py" 40000 issue16
[ -d issue64 ] || python3 "$here/make_bodies.py" 40000 issue64
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed

DB_CONN_STRING="$dsn" SERVER_PORT=127.0.0.1:$port ADMIN_API_KEY=bench \
CURSOR_SECRET_KEY=0123456789abcdef0123456789abcdef "$build/cmd/registry/registry" \
  2> registry.log &
registry=$!
trap 'kill $registry 2>/dev/null' EXIT
sleep 2
"$here/seed_ids.sh" "$url" seed
psql "$dsn" -qf "$here/pg_seed.sql"
"$here/make_pg_batch.sh" pg_batch.sql

for c in 16 64; do
  echo "== HTTP, $c connections"
  ISSUE_DIR=issue$c wrk -t2 -c$c -d${secs}s -s "$here/issue.lua" "$url" | tail -1
  wrk -t2 -c$c -d${secs}s -s "$here/query.lua" "$url" | tail -1
  wrk -t2 -c$c -d${secs}s -s "$here/batch.lua" "$url" | tail -1
done
kill $registry
wait $registry 2>/dev/null || true
trap - EXIT

for c in 16 64; do
  echo "== pgbench, $c clients"
  for s in "$here/pg_issue.sql" "$here/pg_query.sql" pg_batch.sql; do
    printf '%s: ' "$(basename "$s")"
    pgbench -n -M extended -c$c -j2 -T$secs -f "$s" "$dsn" 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\).*/\1 tps/p'
  done
done
