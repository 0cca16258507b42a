#!/bin/sh
# The usage sync load runs and their anchor, in the current directory: the usage service
# (Release build) with the in-memory store and with the PostgreSQL store (default pool settings
# and the README's settings for load), wrk at 16 connections posting batches of 100 signed
# records, and `openssl speed -multi PROCESSES ed25519`, the Ed25519 verification rate of
# PROCESSES processes (default: one per core, `nproc`), measured right after each store's runs.
# Each store takes two runs: every batch on the same 100 assets (concurrent batches contend for
# the same rows), and batches over distinct assets (each request in flight has assets of its
# own). One table row per store and batch shape.
#
# usage: run.sh BUILD_DIR 'ADMIN_DSN' [SECONDS] [PROCESSES]
#   ADMIN_DSN: libpq connection string of a role that may create databases (dbname=postgres)
#   USAGE_BENCH_PORT: the service's port (default: a free one)
# Needs wrk, psql, openssl, python3.
set -eu
build=${1:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS] [PROCESSES]}
admin=${2:?usage: run.sh BUILD_DIR ADMIN_DSN [SECONDS] [PROCESSES]}
secs=${3:-10}
procs=${4:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
db=orva_usagebench
dsn=$(echo "$admin" | sed "s/dbname=[^ ]*/dbname=$db/")
# A free loopback port unless USAGE_BENCH_PORT names one.
port=${USAGE_BENCH_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
wrk_threads=2
connections=16
per_thread=$((connections / wrk_threads * 2))  # distinct batches per wrk thread, > its connections

psql "$admin" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
ln -sfn "$src/migrations" migrations
[ -f "$(printf 'batch_%03d.json' $((wrk_threads * per_thread - 1)))" ] ||
  "$here/make_batch.sh" "$build" 100 $((wrk_threads * per_thread)) >/dev/null

# wrk_run NAME [ENV...]: one wrk run; prints the records/s figure.
wrk_run() {
  run_log="wrk_$1.log"
  shift
  env "$@" wrk -t$wrk_threads -c$connections -d"${secs}s" -s "$here/sync_batch.lua" \
    "http://127.0.0.1:$port" > "$run_log"
  sed -n 's/^records\/s: \([0-9]*\).*/\1/p' "$run_log"
}

echo "anchor: openssl speed -multi $procs ed25519, $secs s; wrk -t$wrk_threads -c$connections -d${secs}s"
printf '%-18s %-22s %10s %12s %6s\n' store batches records/s anchor/s ratio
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
  # The per-client body rate off: wrk is one address standing for many clients.
  env $env_args HTTP_CLIENT_BODY_RATE_MB=0 DB_CONN_STRING="$conn" CURSOR_SECRET_KEY=0123456789abcdef0123456789abcdef \
    USAGE_SERVICE_PORT=$port USAGE_VERIFY_PUBLIC_KEY_HEX="$(cat verify_key.hex)" \
    "$build/cmd/usage/usage" 2> "usage_$name.log" &
  pid=$!
  sleep 3
  kill -0 $pid 2>/dev/null || { echo "$name: the service did not start:" >&2; tail -3 "usage_$name.log" >&2; exit 1; }
  same=$(wrk_run "${name}_same" USAGE_BATCH=batch.json)
  distinct=$(wrk_run "${name}_distinct" USAGE_BATCHES_PER_THREAD=$per_thread)
  anchor=$(openssl speed -seconds "$secs" -multi "$procs" ed25519 2>/dev/null |
    awk '/^ *253 bits EdDSA/ || /Ed25519/ {v=$NF} END {print v}')
  for row in "same 100 assets:$same" "distinct assets:$distinct"; do
    shape=${row%%:*}
    rate=${row#*:}
    printf '%-18s %-22s %10s %12s %6s\n' "$name" "$shape" "${rate:--}" "${anchor:--}" \
      "$(awk -v r="${rate:-0}" -v a="${anchor:-0}" 'BEGIN {if (a > 0) printf "%.2f", r / a; else print "-"}')"
  done
  kill $pid
  wait $pid 2>/dev/null || true
  pid=""
done
