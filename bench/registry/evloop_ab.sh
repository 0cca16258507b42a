#!/bin/sh
# The query route (GET /v1/certificates/{id}) of two registry builds, interleaved A B B A so
# that drift on a shared machine falls on both: A as it is, B with DB_EVENT_LOOP_QUERIES=on
# (statements on one pipelined connection per I/O thread, no worker hop). Both run against one
# private PostgreSQL (fsync on) in ./pgdata holding 1000 certificates issued through A, with
# the pool settings the top-level README recommends for load (the default idle limit would have
# A reopen connections all the time and measure that instead). Per run:
# the rate, and the registry's CPU time per answered request from /proc/PID/stat (utime + stime).
# Then, per build, the system calls per request under `strace -c -f` (a shorter run, slowed by
# strace: the counts matter, not the rate) and, when perf works here, the top of a profile.
#
# usage: evloop_ab.sh BUILD_A BUILD_B [SECONDS]
#   CONNS (environment, optional): wrk connections, default "64 16"
#   B_SETTINGS (environment, optional): more settings for B, e.g. "DB_EVENT_LOOP_CONNS=1"
#   ROUTE (environment, optional): query (default) or revoke (POST .../revoke with the
#   administrator key on the 1000 certificates of make_db_routes.py, revoked and revoked again)
# Needs wrk, curl, python3 with the cryptography package; strace and perf optional.
set -eu
build_a=$(cd "${1:?usage: evloop_ab.sh BUILD_A BUILD_B [SECONDS]}" && pwd)
build_b=$(cd "${2:?usage: evloop_ab.sh BUILD_A BUILD_B [SECONDS]}" && pwd)
secs=${3:-10}
conns=${CONNS:-64 16}
route=${ROUTE:-query}
here=$(cd "$(dirname "$0")" && pwd)
export WRK_LIB="$here/checked.lua"  # revoke.lua loads it from there
build=$build_a
. "$here/../lib.sh"
tck=$(getconf CLK_TCK)

PG_OPTS="-c fsync=on" bench_start_pg
[ -d seed ] || python3 "$here/make_bodies.py" 1000 seed >/dev/null
port_a=$(free_port)
bench_log=registry_a.log
pool="DB_MAX_OPEN_CONNS=25 DB_MAX_IDLE_CONNS=25 DB_CONN_MAX_LIFETIME=1h ADMIN_API_KEY=bench-admin-key-0123456789abcdef0123456789"
# shellcheck disable=SC2086
bench_start registry "$port_a" HTTP_CLIENT_BODY_RATE_MB=0 $pool
pid_a=$started
"$here/seed_ids.sh" "http://127.0.0.1:$port_a" seed
if [ "$route" = revoke ]; then
  python3 "$here/make_db_routes.py" 10 >/dev/null
  psql "$dsn" -q -v ON_ERROR_STOP=1 -f routes_seed.sql >/dev/null
fi
build=$build_b
port_b=$(free_port)
bench_log=registry_b.log
# shellcheck disable=SC2086
bench_start registry "$port_b" HTTP_CLIENT_BODY_RATE_MB=0 $pool DB_EVENT_LOOP_QUERIES=on ${B_SETTINGS:-}
pid_b=$started

url_of() { if [ "$1" = A ]; then echo "http://127.0.0.1:$port_a"; else echo "http://127.0.0.1:$port_b"; fi; }
pid_of() { if [ "$1" = A ]; then echo "$pid_a"; else echo "$pid_b"; fi; }

# run WHO CONNS: one wrk run; prints "WHO CONNS rate us_per_request load".
run() {
  pid=$(pid_of "$1")
  t0=$(proc_ticks "$pid")
  line=$(wrk -t2 -c"$2" -d"${secs}s" -s "$here/$route.lua" "$(url_of "$1")" | tail -1)
  t1=$(proc_ticks "$pid")
  rate=$(echo "$line" | sed -n 's/^[a-z]*\/s: \([0-9.]*\).*/\1/p')
  bad=$(echo "$line" | sed -n 's/.*unexpected \([0-9]*\).*/\1/p')
  load=$(cut -d' ' -f1 /proc/loadavg)
  awk -v who="$1" -v c="$2" -v r="$rate" -v t=$((t1 - t0)) -v tck="$tck" -v s="$secs" \
    -v bad="$bad" -v load="$load" 'BEGIN {
      printf "%s c=%s: %.0f requests/s, %.1f us CPU per request (unexpected %s, load %s)\n",
        who, c, r, t * 1e6 / tck / (r * s), bad, load }'
}

echo "route: $route; B: DB_EVENT_LOOP_QUERIES=on ${B_SETTINGS:-}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $conns; do
  wrk -t2 -c"$c" -d2s -s "$here/$route.lua" "$(url_of A)" >/dev/null  # warm-up
  wrk -t2 -c"$c" -d2s -s "$here/$route.lua" "$(url_of B)" >/dev/null
  for who in A B B A; do run "$who" "$c"; done | tee "ab_c$c.txt"
  awk -v c="$c" '{ sub(",", "", $3); n[$1]++; rate[$1] += $3; cpu[$1] += $5 }
    END { printf "c=%s B/A: rate %.2f, CPU per request %.2f\n", c,
      (rate["B"] / n["B"]) / (rate["A"] / n["A"]), (cpu["B"] / n["B"]) / (cpu["A"] / n["A"]) }' \
    "ab_c$c.txt"
done

# System calls per request: strace attached to the whole registry for a short run.
if command -v strace >/dev/null; then
  for who in A B; do
    pid=$(pid_of "$who")
    strace -c -f -q -p "$pid" -o "strace_$who.txt" &
    spid=$!
    sleep 1
    line=$(wrk -t2 -c64 -d5s -s "$here/$route.lua" "$(url_of "$who")" | tail -1)
    kill -INT "$spid"
    wait "$spid" 2>/dev/null || true
    rate=$(echo "$line" | sed -n 's/^[a-z]*\/s: \([0-9.]*\).*/\1/p')
    awk -v who="$who" -v n="$(awk -v r="$rate" 'BEGIN { print r * 5 }')" '
      $NF ~ /^(futex|poll|epoll_wait|sendto|recvfrom|sendmsg|recvmsg|writev|write|read)$/ {
        calls = ($4 ~ /^[0-9]+$/) ? $4 : $5; out = out sprintf(" %s %.2f", $NF, calls / n) }
      END { printf "%s system calls per request (strace, c=64):%s\n", who, out }' "strace_$who.txt"
  done
fi

# Where the CPU goes: the top symbols of each registry under load.
if command -v perf >/dev/null && perf record -o /dev/null -- true >/dev/null 2>&1; then
  for who in A B; do
    perf record -q -g -o "perf_$who.data" -p "$(pid_of "$who")" -- sleep 5 >/dev/null 2>&1 &
    ppid_=$!
    wrk -t2 -c64 -d6s -s "$here/$route.lua" "$(url_of "$who")" >/dev/null
    wait "$ppid_" || true
    echo "$who: top symbols (self, c=64)"
    perf report -q -i "perf_$who.data" --no-children -g none --sort sym --percent-limit 2 \
      2>/dev/null | grep -v '^$' | head -15
  done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
