#!/bin/sh
# Load run under attack: a private PostgreSQL, the registry and the usage service (Release
# build) on free loopback ports. Plain clients (wrk on GET /v1/info and GET /v1/certificates/{id}
# of the registry) run PLAIN_SECS alone, then during the whole attack of attack.py: hostile
# bodies of every shape just under each JSON route's bound, and connections holding headers of
# tiny fields that never end. rss.py samples both programs' memory throughout; verdict.py
# prints the goals and what the run gave, as the closing lines.
#
# usage: bench/abuse/run.sh BUILD_DIR          (from a scratch directory; see README.md)
# The parameters below can be set in the environment, e.g. ATTACK_SECS=10 BODY_CLIENTS=2.
# Needs wrk, curl and python3 with the cryptography package.
set -eu

: "${ATTACK_SECS:=60}"      # attack time, cut into one phase per body shape
: "${PLAIN_SECS:=20}"       # the plain clients' run alone (during: the whole attack)
: "${PLAIN_CONNS:=4}"       # wrk connections on each of the two plain routes
: "${BODY_CLIENTS:=8}"      # concurrent hostile body clients per route
: "${HEADER_CONNS:=200}"    # connections holding unfinished headers, per program
: "${HEADER_KIB:=64}"       # the header limit: those headers stop just under it ...
: "${HEADER_BEYOND:=50}"    # ... except this many per program, which go on to
: "${BEYOND_KIB:=1088}"     #     this many KiB
: "${JSON_DEPTH:=1000}"     # the JSON reader's nesting limit (the nesting shape reaches it)
: "${READ_TIMEOUT:=10}"     # the programs' read time-out (set in their mains)
: "${RSS_GOAL_MIB:=512}"    # goal: each program's peak resident set at most this
: "${RATE_GOAL:=0.80}"      # goal: plain clients' rate during the attack ÷ alone at least this
: "${LOAD_MAX:=1.5}"        # the run counts only when the load average is below this

build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

load=$(cut -d' ' -f1 /proc/loadavg)
echo "load average at the start: $load (the run counts only below $LOAD_MAX)"

# The private database and the two programs; the exit trap of lib.sh stops them all.
bench_start_pg
regport=$(free_port)
useport=$(free_port)
bench_start registry "$regport"
registry=$started
verify_key=$(python3 -c '
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
key = Ed25519PrivateKey.generate().public_key()
print(key.public_bytes(Encoding.Raw, PublicFormat.Raw).hex())')
bench_start usage "$useport" USAGE_VERIFY_PUBLIC_KEY_HEX="$verify_key"
usage=$started
python3 "$here/rss.py" rss.tsv 0.05 registry="$registry" usage="$usage" &
sampler=$!
bench_pids="$sampler $bench_pids"
echo "registry (pid $registry) on 127.0.0.1:$regport, usage service (pid $usage) on" \
  "127.0.0.1:$useport; logs in registry.log and usage.log"

# Certificates for GET /v1/certificates/{id}, as the other runs seed them.
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 100 seed >/dev/null
"$src/bench/registry/seed_ids.sh" "http://127.0.0.1:$regport" seed

# plain PHASE SECONDS: wrk on both plain routes at once; outputs in wrk_{info,query}_PHASE.txt.
plain() {
  wrk -t1 -c"$PLAIN_CONNS" -d"$2"s --timeout 5s "http://127.0.0.1:$regport/v1/info" \
    > "wrk_info_$1.txt" &
  info=$!
  IDS=ids.txt wrk -t1 -c"$PLAIN_CONNS" -d"$2"s --timeout 5s -s "$src/bench/outage/query.lua" \
    "http://127.0.0.1:$regport" > "wrk_query_$1.txt"
  wait "$info"
  printf 'plain clients %s: GET /v1/info %s/s, GET /v1/certificates/{id} %s/s\n' "$1" \
    "$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "wrk_info_$1.txt")" \
    "$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "wrk_query_$1.txt")"
}
plain alone "$PLAIN_SECS"

echo "attack: $ATTACK_SECS s; $BODY_CLIENTS body clients per route; $HEADER_CONNS unended" \
  "headers per program ($HEADER_BEYOND of them beyond the limit, to $BEYOND_KIB KiB)"
rm -f attack.started
# The attacker needs a descriptor per connection; the programs keep the limit they were given.
(ulimit -n 4096 2>/dev/null || true
  exec python3 "$here/attack.py" --registry "$regport" --usage "$useport" \
    --seconds "$ATTACK_SECS" --clients "$BODY_CLIENTS" --depth "$JSON_DEPTH" \
    --header-conns "$HEADER_CONNS" --header-kib "$HEADER_KIB" \
    --header-beyond "$HEADER_BEYOND" --beyond-kib "$BEYOND_KIB" \
    --grace $((READ_TIMEOUT + 5)) --out attack.json --started attack.started) > attack.txt &
attacker=$!
bench_pids="$attacker $bench_pids"
# The bodies are built before the attack begins; wait for it (bounded).
for _ in $(seq 600); do
  [ -s attack.started ] && break
  kill -0 "$attacker" 2>/dev/null || break
  sleep 0.1
done
[ -s attack.started ] || { echo "the attack did not start" >&2; exit 1; }
# CPU seconds (from /proc) of the attacker, the two programs and PostgreSQL (the postmaster, its
# reaped and live children) while the plain clients run during the attack: the attacker shares
# the two cores with what it attacks, and its share is not the programs' cost.
clk=$(getconf CLK_TCK)
pg_pid=$(head -1 pgdata/postmaster.pid)
cpu_all() {
  echo "$(proc_ticks "$attacker") $(proc_ticks "$registry") $(proc_ticks "$usage")" \
    "$(pg_ticks "$pg_pid")"
}
before=$(cpu_all)
started_at=$(date +%s.%N)
plain during "$ATTACK_SECS"
after=$(cpu_all)
echo "$before $after $started_at $(date +%s.%N)" | awk -v clk="$clk" -v cores="$(nproc)" '{
  secs = $10 - $9; split("attacker registry usage postgres", who, " ")
  line = sprintf("CPU during the attack (%.0f s, %d cores = %.0f core-seconds):", secs, cores, secs * cores)
  for (i = 1; i <= 4; i++) {
    used = ($(i + 4) - $i) / clk
    line = line sprintf(" %s %.1f s (%.0f%%)", who[i], used, 100 * used / (secs * cores))
  }
  print line
}' | tee cpu_during.txt
echo "waiting for the attack's last answers (at most $((READ_TIMEOUT + 5)) s)"
wait "$attacker" || { cat attack.txt; echo "attack.py failed" >&2; exit 1; }
cat attack.txt

# Alive at the end: the process runs and answers.
alive() {
  kill -0 "$1" 2>/dev/null &&
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$2/v1/info" && echo yes || echo no
}
kill "$sampler"
wait "$sampler" 2>/dev/null || true
{
  echo "load $load"
  echo "rss_goal_mib $RSS_GOAL_MIB"
  echo "rate_goal $RATE_GOAL"
  echo "load_max $LOAD_MAX"
  echo "read_timeout $READ_TIMEOUT"
  echo "alive_registry $(alive "$registry" "$regport")"
  echo "alive_usage $(alive "$usage" "$useport")"
} > figures.txt
python3 "$here/verdict.py"
