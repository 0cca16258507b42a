#!/bin/sh
# Memory of the three programs (Release build): resident set after start (idle), then the peak
# resident set (VmHWM) after 1,000 keep-alive connections of wrk on a cheap route of each, with
# the number of answers and wrk's socket errors. A private PostgreSQL serves the registry and the
# usage service; everything listens on 127.0.0.1 and is stopped on exit.
#
# usage: bench/memory/run.sh BUILD_DIR [CONNECTIONS] [SECONDS]   (from a scratch directory)
#        default 1000 connections for 10 s
# Needs wrk and curl.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [CONNECTIONS] [SECONDS]}" && pwd)
conns=${2:-1000}
secs=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
ulimit -n $((conns + 4096))
bench_start_pg

regport=$(free_port)
bench_start registry "$regport"
registry=$started
useport=$(free_port)
bench_start usage "$useport"
usage=$started
distport=$(free_port)
"$build/cmd/dist/dist" -port "$distport" -storage-dir "$src/cmd/dist/storage" 2>dist.log &
dist=$!
bench_pids="$bench_pids $dist"
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$distport/api/latest" && break
  sleep 0.1
done
sleep 2  # let start-up work settle

kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
printf '%-9s %10s %12s %10s %10s %s\n' program idle_MiB route answers/s peak_MiB "wrk errors"
for row in "registry $registry $regport /v1/info" "usage $usage $useport /v1/info" \
  "dist $dist $distport /api/latest"; do
  set -- $row
  idle=$(kib "$2" VmRSS)
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$3$4" 2>&1)
  rate=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  errors=$(echo "$out" | sed -n 's/^ *Socket errors: //p')
  printf '%-9s %10.1f %12s %10.0f %10.1f %s\n' "$1" "$(echo "$idle / 1024" | bc -l)" "$4" "$rate" \
    "$(echo "$(kib "$2" VmHWM) / 1024" | bc -l)" "${errors:-none}"
done
