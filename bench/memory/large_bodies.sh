#!/bin/sh
# Memory kept after large request bodies: two registries (Release build) on one private
# PostgreSQL, one as it starts (malloc thresholds fixed at 128 KiB) and one with glibc's moving
# thresholds (GLIBC_TUNABLES set to a default value, which leaves them to glibc), take the same
# ROUNDS of 8 concurrent issue requests with JSON bodies of 1 to 24 MiB (answered 400: the body
# is read and parsed, then refused) followed by 400 small requests; after each round and a
# second's rest, each one's resident set. The bodies stay under the 64 MiB cap and the
# 256 MiB budget, so every one is read.
#
# usage: bench/memory/large_bodies.sh BUILD_DIR [ROUNDS]   (from a scratch directory; default 10)
# Needs curl and wrk. Everything listens on 127.0.0.1 and is stopped on exit.
set -eu
build=$(cd "${1:?usage: large_bodies.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_start_pg
proxy="TRUSTED_PROXY_HEADERS=true TRUSTED_PROXY_CIDRS=127.0.0.1"
tport=$(free_port)
# shellcheck disable=SC2086
bench_start registry "$tport" $proxy
tuned=$started
bench_log=moving.log
mport=$(free_port)
# shellcheck disable=SC2086
bench_start registry "$mport" $proxy GLIBC_TUNABLES=glibc.malloc.tcache_count=7
moving=$started

for mib in 1 2 4 8 12 16 20 24; do
  [ -f "body-$mib.json" ] ||
    python3 -c "import sys; n=int(sys.argv[1])<<20; sys.stdout.write('{\"pad\":\"'+'x'*n+'\"}')" \
      "$mib" > "body-$mib.json"
done

rss() { awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
client=0
round() {  # PORT: 8 large bodies at once, then small requests
  curls=""
  for mib in 1 2 4 8 12 16 20 24; do
    client=$((client + 1))
    curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
      -H "X-Forwarded-For: 10.0.$((client / 250)).$((client % 250))" \
      --data-binary "@body-$mib.json" "http://127.0.0.1:$1/v1/certificates" >> "codes-$1.txt" &
    curls="$curls $!"
  done
  wait $curls  # not a bare wait: the registries are children too
  wrk -t1 -c4 -d1s "http://127.0.0.1:$1/v1/info" > /dev/null
}

printf '%5s %12s %12s\n' round fixed_MiB moving_MiB
printf '%5s %12s %12s\n' 0 "$(rss "$tuned")" "$(rss "$moving")"
for r in $(seq "$rounds"); do
  round "$tport"
  round "$mport"
  sleep 1
  printf '%5s %12s %12s\n' "$r" "$(rss "$tuned")" "$(rss "$moving")"
done
echo "answers (fixed): $(sort "codes-$tport.txt" | uniq -c | tr -s ' \n' ' ')"
echo "answers (moving): $(sort "codes-$mport.txt" | uniq -c | tr -s ' \n' ' ')"
