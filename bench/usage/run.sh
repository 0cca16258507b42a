#!/bin/sh
# The usage sync load runs and their anchor, in the current directory: the usage service
# (Release build) with the in-memory store and with the PostgreSQL store (default pool settings
# and the README's settings for load), wrk at 16 connections posting batches of 100 signed
# records over 100 assets, and `openssl speed -multi 2 ed25519`, the Ed25519 verification rate of
# both cores, measured right after each wrk run.
#
# usage: run.sh BUILD_DIR 'ADMIN_DSN' [SECONDS]
#   ADMIN_DSN: libpq connection string of a role that may create databases (dbname=postgres)
# Needs wrk, psql, openssl.
set -eu
build=${1:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
admin=${2:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS]}
secs=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
db=orva_usagebench
dsn=$(echo "$admin" | sed "s/dbname=[^ ]*/dbname=$db/")
port=18281

psql "$admin" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
ln -sfn "$src/migrations" migrations
[ -f batch.json ] || "$here/make_batch.sh" "$build" >/dev/null

pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null' EXIT
# name, connection string, pool settings ("-" for the defaults)
for variant in "memory host=127.0.0.1 port=1 dbname=none -" "postgres-default $dsn -" \
  "postgres-load $dsn DB_MAX_OPEN_CONNS=25,DB_MAX_IDLE_CONNS=25,DB_CONN_MAX_LIFETIME=1h"; do
  name=${variant%% *}
  settings=${variant##* }
  conn=${variant#* }
  conn=${conn% *}
  env_args=""
  [ "$settings" != "-" ] && env_args=$(echo "$settings" | tr ',' ' ')
  env $env_args DB_CONN_STRING="$conn" CURSOR_SECRET_KEY=0123456789abcdef0123456789abcdef \
    USAGE_SERVICE_PORT=$port USAGE_VERIFY_PUBLIC_KEY_HEX="$(cat verify_key.hex)" \
    "$build/cmd/usage/usage" 2> "usage_$name.log" &
  pid=$!
  sleep 3
  printf '%s: ' "$name"
  wrk -t2 -c16 -d"${secs}s" -s "$here/sync_batch.lua" "http://127.0.0.1:$port" | tail -1
  printf 'anchor: '
  openssl speed -seconds "$secs" -multi 2 ed25519 2>/dev/null |
    awk '/^ *253 bits EdDSA/ || /Ed25519/ {v=$NF} END {print v " verify/s (openssl, 2 processes)"}'
  kill $pid
  wait $pid 2>/dev/null || true
  pid=""
done
