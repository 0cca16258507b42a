#!/usr/bin/env bash
# Analytics ingestion load run: POST /v1/analytics/sync with 1,000-event batches (every event
# new) against the real registry, next to a pgbench run of the statements the registry runs for
# one such batch (token, organization and grants; per event certificate lookup, refresh, audit
# record, container and publisher key; the dedup inserts and the aggregate upsert in one
# transaction). The difference is what the registry adds: JSON, the checks per event, the
# signatures and the HTTP exchange.
#
# usage: bench/analytics/run.sh BUILD_DIR [BATCHES]
#   BUILD_DIR  a Release build holding cmd/registry/registry (with the protected routes wired)
#   ORVA_TEST_PG_DSN  libpq connection string of a server where a database may be created
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [BATCHES]}
batches=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
dsn=${ORVA_TEST_PG_DSN:?set ORVA_TEST_PG_DSN}
db=orva_bench_analytics_$$
work=$(mktemp -d)
port=$((20000 + $$ % 20000))
registry_pid=
cleanup() {
  [[ -n $registry_pid ]] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
  psql "$dsn" -qc "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

psql "$dsn" -qc "CREATE DATABASE $db" >/dev/null
dbdsn="$dsn dbname=$db"

# The registry, from a working directory that holds only the migration scripts.
ln -s "$src/migrations" "$work/migrations"
(cd "$work" && DB_CONN_STRING="$dbdsn" CURSOR_SECRET_KEY=$(printf 'c%.0s' {1..32}) \
  SERVER_PORT=127.0.0.1:$port exec "$build/cmd/registry/registry" 2>"$work/registry.log") &
registry_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/v1/info" && break; sleep 0.1; done

# Organization, token, grant, publisher key and one opted-in certificate.
subject="urn:orva:id:$(printf 'a%.0s' {1..64})"
token=$(openssl rand -hex 32)
token_hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
asset=$(printf 'b%.0s' {1..64})
openssl genpkey -algorithm ed25519 -out "$work/publisher.pem" 2>/dev/null
pub_hex=$(openssl pkey -in "$work/publisher.pem" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
printf '%s' "$asset:2025-03-01T10:00:00Z:PLAYBACK_START" > "$work/msg"
proof=$(openssl pkeyutl -sign -inkey "$work/publisher.pem" -rawin -in "$work/msg" | base64 -w0)
python3 "$here/make_inputs.py" "$work" "$asset" "$proof" "$subject" "$batches" "$token"
psql "$dbdsn" -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
INSERT INTO organizations (subject_id, status) VALUES ('$subject', 'ACTIVE');
INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at)
  VALUES ('$token_hash', '$subject', 'ACTIVE', now() - interval '1 minute');
INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at)
  VALUES ('bench', '$subject', 'SCOPE_API_ANALYTICS_WRITE', 'ACTIVE', now() - interval '1 minute');
INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ('orva-local', '$pub_hex');
INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until, issuer_signature,
  manifest_signature, creator_public_key, container_media_bytes)
  VALUES ('$asset', 'orva-local', 'active', now(), now() + interval '90 days', '', '', '',
          decode('$(cat "$work/container.hex")', 'hex'));
SQL

# Warm-up batch, then the timed batches one after the other.
post() {
  curl -s -o "$work/answer" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "@$1" "http://127.0.0.1:$port/v1/analytics/sync"
}
post "$work/batch-0.json" >/dev/null
total=0
for b in $(seq 1 $((batches - 1))); do
  read -r code secs < <(post "$work/batch-$b.json")
  [[ $code == 200 ]] || { echo "batch $b answered $code: $(cat "$work/answer")"; exit 1; }
  grep -q '"processed_count":1000' "$work/answer" || { echo "unexpected: $(cat "$work/answer")"; exit 1; }
  total=$(echo "$total + $secs" | bc -l)
done
n=$((batches - 1))
http_ms=$(echo "1000 * $total / $n" | bc -l)

pgbench -n -M prepared -f "$work/pg_batch.sql" -t "$n" -c 1 "$dbdsn" > "$work/pgbench.out" 2>&1
pg_ms=$(awk '/latency average/ {print $4}' "$work/pgbench.out")

printf 'batches: %d x 1000 new events\n' "$n"
printf 'registry  POST /v1/analytics/sync: %8.1f ms per batch\n' "$http_ms"
printf 'pgbench   same statements (-M prepared): %8.1f ms per batch\n' "$pg_ms"
printf 'ratio registry / pgbench: %.2f\n' "$(echo "$http_ms / $pg_ms" | bc -l)"
