#!/bin/sh
# Slow clients: a private PostgreSQL and the registry (Release build); plain clients (wrk, 8
# connections) on GET /v1/info and GET /v1/certificates/{id} measured alone (the anchor), then
# again while slowhttptest holds CONNS connections (default 4000) in slow-headers mode and then
# in slow-body mode (POST /v1/certificates, which reads its body). Prints each rate and its ratio
# to the rate alone.
#
# usage: bench/slow/run.sh BUILD_DIR [CONNS] [SECONDS]     (run from a scratch directory)
# Needs slowhttptest and wrk (Debian packages), curl, python3 with the cryptography package.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [CONNS] [SECONDS]}" && pwd)
conns=${2:-4000}
secs=${3:-15}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
ulimit -n 20000
bench_start_pg
port=$(free_port)
url=http://127.0.0.1:$port
bench_start registry "$port"
registry=$started
slow=""
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 100 seed >/dev/null
"$src/bench/registry/seed_ids.sh" "$url" seed >/dev/null

rate() {  # requests per second of wrk's run on $1
  if [ "$1" = info ]; then
    wrk -t1 -c8 -d${secs}s "$url/v1/info"
  else
    IDS=ids.txt wrk -t1 -c8 -d${secs}s -s "$src/bench/outage/query.lua" "$url"
  fi | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
info0=$(rate info)
query0=$(rate query)
echo "alone: GET /v1/info $info0/s, GET /v1/certificates/{id} $query0/s"

for mode in headers body; do
  if [ $mode = headers ]; then
    set -- -H -u "$url/v1/info"
  else
    set -- -B -u "$url/v1/certificates" -t POST -s 65536
  fi
  # -i: seconds between follow-up bytes, -x: their most length, -r: new connections per second.
  slowhttptest "$@" -c "$conns" -r 1000 -i 5 -x 24 -p 5 -l $((4 * secs + 20)) > slow_$mode.log 2>&1 &
  slow=$!
  bench_pids="$bench_pids $slow"
  sleep 8  # let the connections build up
  open=$(ss -Htn state established "( dport = :$port )" | wc -l)
  info=$(rate info)
  query=$(rate query)
  kill "$slow" 2>/dev/null || true
  wait "$slow" 2>/dev/null || true
  slow=""
  echo "slow $mode ($open connections open at the start): GET /v1/info $info/s" \
    "(ratio $(echo "$info / $info0" | bc -l | cut -c1-4)), GET /v1/certificates/{id} $query/s" \
    "(ratio $(echo "$query / $query0" | bc -l | cut -c1-4))"
  sleep 12  # the registry's read time-out closes what is left
done
kill -0 "$registry" && echo "registry still running"
