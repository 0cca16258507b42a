#!/bin/sh
# ad-hoc profile of the query route: registry perf record during wrk -c64 for 10 s
set -eu
build=/work/main/build/release
here=/work/main/bench/registry
cd /tmp/prof
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed >/dev/null
. "$here/../lib.sh"
PG_OPTS="-c fsync=on" bench_start_pg
port=$(free_port)
bench_start registry "$port" DB_MAX_OPEN_CONNS=25 DB_MAX_IDLE_CONNS=25 DB_CONN_MAX_LIFETIME=1h \
  HTTP_CLIENT_BODY_RATE_MB=0 ${EXTRA_ENV:-}
registry=$started
url=http://127.0.0.1:$port
"$here/seed_ids.sh" "$url" seed >/dev/null
export WRK_LIB="$here/checked.lua"
wrk -t2 -c64 -d5s -s "$here/query.lua" "$url" | tail -1
clk=$(getconf CLK_TCK)
r0=$(proc_ticks "$registry")
if [ -n "${PERF:-}" ]; then
  perf record -F 999 -g -p "$registry" -o perf.data -- sleep 10 >/dev/null 2>&1 &
  perf_pid=$!
fi
line=$(wrk -t2 -c64 -d10s -s "$here/query.lua" "$url" | tail -1)
r1=$(proc_ticks "$registry")
echo "$line"
echo "$line" | sed -n 's/^[^:]*: *\([0-9.]*\).*/\1/p' | awk -v r=$((r1 - r0)) -v clk=$clk '{ printf "registry cpu/request %.0f us\n", r / clk * 1e6 / ($1 * 10) }'
[ -n "${PERF:-}" ] && wait $perf_pid || true
