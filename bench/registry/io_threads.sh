#!/bin/sh
# The registry's database routes by number of I/O threads (HTTP_IO_THREADS), in the current
# directory: a private PostgreSQL (fsync on, loopback only) and, for each count in THREADS in
# turn, a registry with the README's load pool settings, warmed up for 3 s per route and then
# loaded with wrk for SECS; all stopped when the script exits. Printed per route and count: the
# rate and the registry's CPU per request (from /proc). Give THREADS in an order that repeats
# each count forwards and backwards ("15 4 2 2 4 15") so drift falls on all of them.
#
# usage: io_threads.sh BUILD_DIR
#   THREADS (default "15 4 2 2 4 15"), ROUTES (query and/or revoke, default query),
#   CONNS (default 64), SECS (default 8), EXTRA (more registry settings, e.g.
#   "DB_EVENT_LOOP_QUERIES=on")
# Needs wrk, psql, curl and python3 with the cryptography package.
set -eu
# shellcheck disable=SC2034 # read by lib.sh
build=$(cd "${1:?usage: io_threads.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed >/dev/null
python3 "$here/make_db_routes.py" 10 >/dev/null
. "$here/../lib.sh"
PG_OPTS="-c fsync=on" bench_start_pg
clk=$(getconf CLK_TCK)
export WRK_LIB="$here/checked.lua" EVENTS=10
first=1
for n in ${THREADS:-15 4 2 15 4 2}; do
  port=$(free_port)
  bench_start registry "$port" DB_MAX_OPEN_CONNS=25 DB_MAX_IDLE_CONNS=25 DB_CONN_MAX_LIFETIME=1h \
    HTTP_CLIENT_BODY_RATE_MB=0 ADMIN_API_KEY=bench-admin-key-0123456789abcdef0123456789 \
    HTTP_IO_THREADS="$n" ${EXTRA:-}
  reg=$started
  if [ $first = 1 ]; then
    "$here/seed_ids.sh" "http://127.0.0.1:$port" seed >/dev/null
    psql "$dsn" -q -v ON_ERROR_STOP=1 -f routes_seed.sql >/dev/null
    first=0
  fi
  for route in ${ROUTES:-query}; do
    wrk -t2 -c${CONNS:-64} -d3s -s "$here/$route.lua" "http://127.0.0.1:$port" >/dev/null
    t0=$(proc_ticks "$reg")
    line=$(wrk -t2 -c${CONNS:-64} -d${SECS:-8}s -s "$here/$route.lua" "http://127.0.0.1:$port" | tail -1)
    t1=$(proc_ticks "$reg")
    r=$(echo "$line" | sed -n 's/^[^:]*: *\([0-9.]*\).*/\1/p')
    echo "$route io_threads $n: $r/s  registry cpu/req $(awk -v a=$t0 -v b=$t1 -v r=$r -v c=$clk -v s=${SECS:-8} 'BEGIN{printf "%.0f us", (b-a)/c*1e6/(r*s)}')"
  done
  kill "$reg"; wait "$reg" 2>/dev/null || true
done
