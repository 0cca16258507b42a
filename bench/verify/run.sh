#!/usr/bin/env bash
# GET /v1/verify on stored containers of 1 MiB and 64 MiB, against the floor of fetching the same
# container bytes with psql and hashing the payload with sha256sum.
#
#   run.sh BUILD_DIR 'ADMIN_DSN' [RUNS]
#
# BUILD_DIR holds a Release build of registry and orvactl; ADMIN_DSN is a libpq connection string
# of a role that may create databases (a database orva_verify_bench is created and dropped).
# Run it from an empty working directory: it writes keys, containers and the registry log there.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
ADMIN_DSN=$2
RUNS=${3:-15}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
DB=orva_verify_bench
DSN="$ADMIN_DSN dbname=$DB"
ORVACTL=$BUILD/cmd/orvactl/orvactl

psql "$ADMIN_DSN" -XqAt -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB"
ln -sfn "$SRC/migrations" migrations

PORT=18480

# Every request names another client through a trusted proxy header, so that the public rate
# limit (10 per second per client) does not pace the measurement.
DB_CONN_STRING="$DSN" CURSOR_SECRET_KEY=$(head -c 16 /dev/urandom | xxd -p) \
  SERVER_PORT=127.0.0.1:$PORT TRUSTED_PROXY_HEADERS=true TRUSTED_PROXY_CIDRS=127.0.0.1 \
  "$BUILD/cmd/registry/registry" 2> registry.log &
REGISTRY=$!
trap 'kill $REGISTRY 2>/dev/null; wait $REGISTRY 2>/dev/null; psql "$ADMIN_DSN" -XqAt -c "DROP DATABASE IF EXISTS $DB"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/v1/info" && break
  sleep 0.1
done

"$ORVACTL" keygen > key.txt
sed -n 's/^seed=//p' key.txt > seed
PUB=$(sed -n 's/^public_key=//p' key.txt)
DB_CONN_STRING="$DSN" "$ORVACTL" publisher-key set orva-local "$PUB" > /dev/null

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf '%-8s %10s %10s %10s %10s %10s %8s %8s\n' size verify_ms psql_ms query_ms sha256_ms floor_ms ratio ratio_q
for MIB in 1 64; do
  head -c $((MIB * 1048576)) /dev/urandom > payload-$MIB.bin
  echo "{\"asset_name\":\"bench-$MIB.bin\",\"creator\":\"bench\"}" > manifest-$MIB.json
  "$ORVACTL" pack --key-file seed --manifest manifest-$MIB.json --payload payload-$MIB.bin \
    -o container-$MIB.orva > body-$MIB.json
  ID=$(curl -s -X POST --data-binary @body-$MIB.json "http://127.0.0.1:$PORT/v1/certificates" |
       sed -n 's/.*"certificate_id":"\([0-9a-f]*\)".*/\1/p')
  DB_CONN_STRING="$DSN" "$ORVACTL" attach-container "$ID" container-$MIB.orva > /dev/null
  ANSWER=$(curl -s -H "X-Forwarded-For: 10.0.0.1" "http://127.0.0.1:$PORT/v1/verify?cert_id=$ID")
  case $ANSWER in *'"trust_state":"VERIFIED"'*) ;; *) echo "unexpected answer: $ANSWER" >&2; exit 1;; esac

  VERIFY=$(for i in $(seq "$RUNS"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "X-Forwarded-For: 10.1.$((i / 250)).$((i % 250 + 1))" \
      "http://127.0.0.1:$PORT/v1/verify?cert_id=$ID"
  done | median)
  # The same bytes through psql (bytea arrives as hexadecimal text, as for any text client).
  PSQL=$(for _ in $(seq "$RUNS"); do
    s=$(date +%s.%N)
    psql "$DSN" -XqAt -c "SELECT container_media_bytes FROM certificates WHERE certificate_id = '$ID'" > /dev/null
    e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN {print e - s}'
  done | median)
  # The query alone, as psql's own timer sees it: no process start, no connection set-up.
  QUERY=$(for _ in $(seq "$RUNS"); do
    psql "$DSN" -XAt -c '\timing on' -c '\o /dev/null' \
      -c "SELECT container_media_bytes FROM certificates WHERE certificate_id = '$ID'" |
      sed -n 's/^Time: \([0-9.]*\) ms$/\1/p'
  done | median)
  SHA=$(for _ in $(seq "$RUNS"); do
    s=$(date +%s.%N); sha256sum payload-$MIB.bin > /dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN {print e - s}'
  done | median)
  # floor = psql run + sha256sum run; ratio = verify / floor; ratio_q = verify / (query + sha256).
  awk -v m="$MIB MiB" -v v="$VERIFY" -v p="$PSQL" -v q="$QUERY" -v h="$SHA" 'BEGIN {
    printf "%-8s %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", m, v*1000, p*1000, q, h*1000,
      (p+h)*1000, v/(p+h), v*1000/(q+h*1000) }'
done
