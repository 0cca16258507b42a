#!/bin/sh
# Hostile uploads: a private PostgreSQL and the registry (Release build). Plain clients (wrk on
# GET /v1/info and GET /v1/certificates/{id}) run SECONDS alone (the anchor), then again while
# bodies.py keeps CLIENTS connections (default 200) without credentials each declaring a
# BODY_MIB body (default 60) to POST /v1/analytics/sync; the registry's peak memory is sampled.
#
# usage: bench/hostile/run.sh BUILD_DIR [CLIENTS] [BODY_MIB] [SECONDS]   (from a scratch directory)
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [CLIENTS] [BODY_MIB]}" && pwd)
clients=${2:-200}
body_mib=${3:-60}
secs=${4:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
ulimit -n 4096 2>/dev/null || true
bench_start_pg
port=$(free_port)
bench_start registry "$port"
registry=$started
echo "registry body budget: ${HTTP_BODY_BUDGET_MB:-256} MiB"
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 100 seed >/dev/null
"$src/bench/registry/seed_ids.sh" "http://127.0.0.1:$port" seed >/dev/null

plain() {  # wrk on GET /v1/info and on GET /v1/certificates/{id} at once, 4 connections each
  wrk -t1 -c4 -d${secs}s "http://127.0.0.1:$port/v1/info" > plain_info.txt &
  IDS=ids.txt wrk -t1 -c4 -d${secs}s -s "$src/bench/outage/query.lua" \
    "http://127.0.0.1:$port" > plain_query.txt
  wait
  printf 'GET /v1/info %s/s, GET /v1/certificates/{id} %s/s\n' \
    "$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' plain_info.txt)" \
    "$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' plain_query.txt)"
}
echo "plain clients alone: $(plain)"
python3 "$here/bodies.py" "$port" "$registry" "$clients" "$body_mib" "$secs" > hostile.txt &
hostile=$!
sleep 0.5
echo "plain clients during the attack: $(plain)"
wait $hostile
cat hostile.txt
kill -0 "$registry" && echo "registry still running"
