#!/bin/sh
# Soak: a private PostgreSQL, the registry and the usage service (Release build) under a steady
# mix of their routes for SECONDS (default 1800), with each program's resident memory sampled
# every INTERVAL seconds (default 60).
#
#   1. peak: the mix unthrottled for PEAK_SECONDS (default 15), every route at once, each on its
#      own wrk process with a fixed number of connections (table below);
#   2. soak: the same mix for SECONDS, each route paced (paced.lua, wrk's delay() hook) at SHARE
#      (default 0.8) of the rate it reached in step 1;
#   3. every INTERVAL seconds: VmRSS, threads and open descriptors of both programs, the load
#      average, the registry's requests per second (its request-log lines) and its resident set
#      split into malloc heap, thread stacks and the rest (rss_parts.py) go to rss.txt;
#   4. at the end: the answers of both phases by route (statuses outside the route's expected
#      ones, the route script's own body checks, socket errors and time-outs of 10 s), "[ERROR]"
#      and "[FATAL]" lines in the programs' logs, and the rule on memory: every sample from
#      WARMUP seconds on (default 300) lies within 10 % of the sample taken at WARMUP.
#
# usage: bench/soak/run.sh BUILD_DIR [SECONDS] [WARMUP] [INTERVAL] [PEAK_SECONDS]
#        (from a scratch directory). Environment: SOAK_SHARE=0.8 sets SHARE; SOAK_ENV="K=V ..."
#        adds settings to both programs' environment; SOAK_HEAP=1 adds to each row the
#        registry's heap as glibc's malloc_stats() reports it (gdb calls it in the process, which
#        pauses it for a moment: for diagnosis, not for the figures).
# Needs wrk, curl, psql and python3 with the cryptography package; BUILD_DIR holds registry,
# usage and orvactl. Everything listens on 127.0.0.1 and is stopped on exit, Ctrl-C included.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS] [WARMUP] [INTERVAL] [PEAK_SECONDS]}" && pwd)
secs=${2:-1800}
warmup=${3:-300}
interval=${4:-60}
peak_secs=${5:-15}
share=${SOAK_SHARE:-0.8}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
orvactl=$build/cmd/orvactl/orvactl
admin_key=soak-admin-key-0123456789abcdef0123456789
orgs=32  # bearer tokens of as many organizations, used in turn: 50 requests/s each is the limit

bench_start_pg
trap 'exit 130' INT TERM  # exit runs the clean-up of lib.sh (programs, wrk, PostgreSQL)
export DB_CONN_STRING="$dsn"  # for orvactl's operator commands

echo "== inputs"
[ -d issue ] || python3 "$src/bench/registry/make_bodies.py" 20000 issue
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 1000 seed
[ -d revoke_seed ] || python3 "$src/bench/registry/make_bodies.py" 1000 revoke_seed
[ -f batch.json ] || "$src/bench/usage/make_batch.sh" "$build"

# Idle limit as the README recommends for load; the connection lifetime stays at its default
# (5 minutes), so the pools replace their connections several times during the run. The
# registry believes X-Forwarded-For from 127.0.0.1, so the public tier limits each simulated
# client (get.lua's XFF=1) rather than the one load generator.
regport=$(free_port)
# shellcheck disable=SC2086  # SOAK_ENV: words KEY=VALUE
bench_start registry "$regport" DB_MAX_IDLE_CONNS=25 ADMIN_API_KEY="$admin_key" \
  TRUSTED_PROXY_HEADERS=true TRUSTED_PROXY_CIDRS=127.0.0.1 ${SOAK_ENV:-}
registry=$started
useport=$(free_port)
# shellcheck disable=SC2086
bench_start usage "$useport" DB_MAX_IDLE_CONNS=25 \
  USAGE_VERIFY_PUBLIC_KEY_HEX="$(cat verify_key.hex)" ${SOAK_ENV:-}
usage=$started
reg=http://127.0.0.1:$regport
use=http://127.0.0.1:$useport

echo "== provisioning"
"$src/bench/registry/seed_ids.sh" "$reg" seed
mkdir -p revoke && (cd revoke && "$src/bench/registry/seed_ids.sh" "$reg" ../revoke_seed)
# Opted-in certificates with stored containers (verify, container metadata, analytics); the
# creator's key is also the publisher key of their issuer.
"$orvactl" keygen > creator.key
sed -n 's/^seed=//p' creator.key > creator.seed
chmod 600 creator.seed
"$orvactl" publisher-key set orva-local "$(sed -n 's/^public_key=//p' creator.key)" >/dev/null
: > containers.txt
for i in 1 2 3 4 5 6 7 8; do
  head -c 4096 /dev/urandom > payload-$i.bin
  printf '{"asset_name":"soak-%d.bin","creator":"soak","issuer":"orva-local","usage_opt_in":true}\n' \
    $i > manifest-$i.json
  "$orvactl" pack --key-file creator.seed --manifest manifest-$i.json --payload payload-$i.bin \
    -o container-$i.orva > body-$i.json
  id=$(curl -s -H 'Content-Type: application/json' --data-binary @body-$i.json \
    "$reg/v1/certificates" | sed -n 's/.*"certificate_id":"\([0-9a-f]\{64\}\)".*/\1/p')
  "$orvactl" attach-container "$id" container-$i.orva >/dev/null
  echo "$id" >> containers.txt
done
python3 - creator.seed containers.txt > assets.txt <<'PY'
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(open(sys.argv[1]).read().strip()))
ts = "2026-01-01T00:00:00Z"
for asset in open(sys.argv[2]).read().split():
    proof = key.sign(f"{asset}:{ts}:PLAYBACK_START".encode())
    print(asset, ts, base64.b64encode(proof).decode())
PY
: > tokens.txt
for i in $(seq $orgs); do
  org=urn:orva:id:$(printf '%064x' "$i")
  "$orvactl" org create "$org" >/dev/null
  for scope in SCOPE_API_ANALYTICS_WRITE SCOPE_API_ANALYTICS_READ SCOPE_API_REGISTRY_READ; do
    "$orvactl" grant add "$org" "$scope" >/dev/null
  done
  "$orvactl" token issue "$org" 2>/dev/null | sed -n 's/^token=//p' >> tokens.txt
done
curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @batch.json \
  "$use/v1/usage/sync"  # the statistics of the 100 assets exist from now on

# Targets of get.lua: "PATH [TEXT THE ANSWER MUST HOLD]".
printf '%s\n' '/v1/info "api_version":"v1"' '/v1/identity "public_key"' \
  '/v1/identity/revocations' '/ <html' '/favicon.ico' > static.txt
: > ecosystem.txt
while read -r id; do
  echo "/v1/verify?cert_id=$id \"trust_state\":\"VERIFIED\"" >> ecosystem.txt
  echo "/v1/metadata/container?cert_id=$id \"manifest_jcs\"" >> ecosystem.txt
done < containers.txt
head -16 ids.txt | sed 's|.*|/v1/certificates/status?cert_id=& "status":"ACTIVE"|' >> ecosystem.txt
printf '%s\n' '/v1/analytics/stats "records"' '/v1/registry/nodes' > protected.txt
seq 0 99 | awk '{printf "/v1/usage/stats/bench-asset-%03d \"total_usage_count\"\n", $1}' \
  > usage_stats.txt

# The mix: name, wrk threads and connections, program, route script, expected statuses and the
# script's settings. get.lua runs one connection per thread (see the script).
cat > routes.txt <<EOF
issue 1 4 reg $src/bench/registry/issue.lua 200,201 ISSUE_DIR=issue WRK_THREADS=1
query 1 4 reg $src/bench/registry/query.lua 200 IDS=ids.txt
batch 1 2 reg $src/bench/registry/batch.lua 200 IDS=ids.txt
revoke 1 2 reg $here/revoke.lua 200 IDS=revoke/ids.txt ADMIN_KEY=$admin_key
ecosystem 4 4 reg $here/get.lua 200 PATHS=ecosystem.txt XFF=1
analytics_sync 1 2 reg $here/analytics_sync.lua 200 ASSETS=assets.txt TOKENS=tokens.txt XFF=1
protected 2 2 reg $here/get.lua 200 PATHS=protected.txt TOKENS=tokens.txt XFF=1
static 1 1 reg $here/get.lua 200 PATHS=static.txt
usage_sync 1 2 use $src/bench/usage/sync_batch.lua 200 USAGE_BATCH=batch.json
usage_stats 1 1 use $here/get.lua 200 PATHS=usage_stats.txt
EOF

# run_mix PHASE SECONDS [RATES_FILE]: starts one wrk per route, output in PHASE_NAME.txt, their
# pids in $mix. Without RATES_FILE unthrottled; with it paced at the rate the file gives the
# route, on four times the connections (and threads), so that slow answers now and then do not
# leave the route short of connections to keep its rate.
run_mix() {
  mix=""
  while read -r name threads conns program script expect settings; do
    rate=0
    if [ -n "${3:-}" ]; then
      rate=$(awk -v n="$name" '$1 == n {print $3}' "$3")
      [ "$threads" = "$conns" ] && threads=$((threads * 4))  # get.lua: a thread per connection
      conns=$((conns * 4))
    fi
    if [ "$program" = reg ]; then url=$reg; else url=$use; fi
    # shellcheck disable=SC2086  # settings: words KEY=VALUE
    env $settings SOAK_SCRIPT="$script" SOAK_NAME="$name" SOAK_RATE="$rate" \
      SOAK_THREADS="$threads" SOAK_EXPECT="$expect" \
      timeout $(($2 + 60)) wrk -t"$threads" -c"$conns" -d"$2"s --timeout 10s \
      -s "$here/paced.lua" "$url" > "$1_$name.txt" 2> "$1_$name.err" &
    mix="$mix $!"
  done < routes.txt
  bench_pids="$bench_pids $mix"
}

rss_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# heap: "IN_USE/HELD" MiB of the registry's malloc heap (all arenas and mmapped chunks).
heap() {
  gdb -p "$registry" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
  sleep 0.2
  tail -c 200000 registry.log | grep -A2 'Total (incl. mmap)' | tail -2 |
    awk '{v[NR] = $NF} END {printf "%.1f/%.1f", v[2] / 1048576, v[1] / 1048576}'
}
log_off=0
# sample T [INTERVAL]: one row of the table at T seconds into the soak (requests per second over
# the INTERVAL before it).
sample() {
  size=$(stat -c %s registry.log)
  reqs=$(tail -c +$((log_off + 1)) registry.log | head -c $((size - log_off)) |
    grep -c ' {"duration_ms":' || true)
  log_off=$size
  heap_now=""
  [ -n "${SOAK_HEAP:-}" ] && heap_now=$(heap)
  printf '%6d %9.1f %9.1f %8d %8d %8d %8d %6s %9.0f %16s %s\n' "$1" \
    "$(echo "$(rss_kib "$registry" VmRSS) / 1024" | bc -l)" \
    "$(echo "$(rss_kib "$usage" VmRSS) / 1024" | bc -l)" \
    "$(rss_kib "$registry" Threads)" "$(ls "/proc/$registry/fd" | wc -l)" \
    "$(rss_kib "$usage" Threads)" "$(ls "/proc/$usage/fd" | wc -l)" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$(echo "$reqs / ${2:-1}" | bc -l)" \
    "$(python3 "$here/rss_parts.py" "$registry" 2>/dev/null || echo -)" "$heap_now"
}

echo "== peak: the mix unthrottled for ${peak_secs} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
run_mix peak "$peak_secs"
# shellcheck disable=SC2086
wait $mix
cat peak_*.err >&2 || true
: > rates.txt
while read -r name rest; do
  line=$(grep -h '^soak ' "peak_$name.txt") ||
    { echo "route $name: no summary from the peak run (peak_$name.err)"; exit 1; }
  echo "$line" | awk -v s="$share" -v n="$name" '{
    for (i = 3; i < NF; i++) if ($i == "rate") r = $(i + 1)
    printf "%s %.1f %.1f\n", n, r, r * s }' >> rates.txt
done < routes.txt
awk '{t += $2} END {printf "peak total %.0f requests/s; soak target %.0f/s\n", t, t * '"$share"'}' rates.txt

echo "== soak: ${secs} s at ${share} of the peak; a row every ${interval} s"
sample 0 > /dev/null  # moves the log offset past the set-up and peak requests
printf '%6s %9s %9s %8s %8s %8s %8s %6s %9s %16s %s\n' t_s reg_MiB use_MiB reg_thr reg_fds use_thr \
  use_fds load1 reg_req/s reg_heap/stk/oth "${SOAK_HEAP:+reg_heap_MiB_in_use/held}" | tee rss.txt
start=$(date +%s)
sample 0 >> rss.txt
tail -1 rss.txt
run_mix soak "$secs" rates.txt
wrk_pids=$mix
t=$interval
while [ "$t" -le "$secs" ]; do
  left=$((start + t - $(date +%s)))
  if [ "$left" -gt 0 ]; then sleep "$left" & wait $!; fi  # a signal is taken at once
  sample "$t" "$interval" >> rss.txt
  tail -1 rss.txt
  t=$((t + interval))
done
# shellcheck disable=SC2086
wait $wrk_pids
cat soak_*.err >&2 || true

echo "== routes: peak rate, soak target, achieved (wrk's count over its run)"
printf '%-15s %9s %9s %9s %6s %s\n' route peak/s target/s soak/s ratio "errors (unexpected status, bad body, socket)"
errors=0
while read -r name peak target; do
  line=$(grep -h '^soak ' "soak_$name.txt" || echo "soak $name: requests 0 secs 1 rate 0")
  pline=$(grep -h '^soak ' "peak_$name.txt")
  achieved=$(echo "$line" | sed -n 's/.* rate \([0-9.]*\) .*/\1/p')
  e=$(echo "$line $pline" | awk '{for (i = 1; i < NF; i++) if ($i == "unexpected" || $i == "bad" ||
    $i == "socket_errors") n += $(i + 1)} END {print n + 0}')
  errors=$((errors + e))
  printf '%-15s %9.1f %9.1f %9.1f %6.2f %d  [%s]\n' "$name" "$peak" "$target" "${achieved:-0}" \
    "$(echo "${achieved:-0} / $peak" | bc -l)" "$e" \
    "$(echo "$line" | sed -n 's/.* statuses \(.*\)$/\1/p')"
done < rates.txt
awk '{p += $2; t += $3} END {printf "total peak %.1f/s, target %.1f/s\n", p, t}' rates.txt
grep -h '^soak ' soak_*.txt | awk '{for (i = 1; i < NF; i++) if ($i == "rate") a += $(i + 1)}
  END {printf "total achieved %.1f/s\n", a}'

echo "== programs"
for p in registry usage; do
  eval pid=\$$p
  if kill -0 "$pid" 2>/dev/null; then
    echo "$p: running, peak resident set $(rss_kib "$pid" VmHWM) KiB"
  else
    echo "$p: GONE"
    errors=$((errors + 1))
  fi
done
grep -v ' {"duration_ms":' registry.log > registry_other.log || true
[ -n "${KEEP_LOG:-}" ] || rm -f registry.log  # one line per request: large
logged=$(cat registry_other.log usage.log | grep -c '\[ERROR\]\|\[FATAL\]' || true)
echo "[ERROR]/[FATAL] log lines: $logged"
errors=$((errors + logged))

echo "== verdict"
if [ "$errors" -eq 0 ]; then echo "no error: PASS"; else echo "no error: FAIL ($errors)"; fi
# Memory rule: from the first sample at or after WARMUP on, every sample within 10 % of it.
awk -v w="$warmup" 'NR > 1 && $1 >= w {
    if (!ref) { r0 = $2; u0 = $3; ref = 1 }
    dr = ($2 - r0) / r0; du = ($3 - u0) / u0
    if (dr < 0) dr = -dr; if (du < 0) du = -du
    if (dr > mr) mr = dr; if (du > mu) mu = du; r1 = $2; u1 = $3; n++ }
  END {
    if (!ref) { print "RSS: no sample after the warm-up: FAIL"; exit }
    printf "registry RSS from t=%d s: %.1f -> %.1f MiB, largest deviation %.1f %%: %s\n",
      w, r0, r1, mr * 100, mr <= 0.10 ? "PASS" : "FAIL"
    printf "usage RSS from t=%d s: %.1f -> %.1f MiB, largest deviation %.1f %%: %s\n",
      w, u0, u1, mu * 100, mu <= 0.10 ? "PASS" : "FAIL" }' rss.txt
