#!/bin/sh
# sqlmap against every registry and usage-service route that takes input: identifiers in
# paths, query parameters, JSON members and the bearer token. A private PostgreSQL, the two
# programs (Release build), one organization with a token and every scope, one certificate.
# Prints one line per target: "nothing found" or what sqlmap reported.
#
# usage: bench/sqlmap/run.sh BUILD_DIR [LEVEL]     (run from a scratch directory; LEVEL 1-5)
# Needs sqlmap (Debian package), psql, curl, python3 with the cryptography package.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [LEVEL]}" && pwd)
level=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_start_pg
port=$(free_port)
uport=$(free_port)
url=http://127.0.0.1:$port
uurl=http://127.0.0.1:$uport
admin=sqlmap-admin-key-0123456789abcdef0123456789
bench_start registry "$port" ADMIN_API_KEY=$admin
bench_start usage "$uport"

[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 1 seed >/dev/null
"$src/bench/registry/seed_ids.sh" "$url" seed >/dev/null
id=$(head -1 ids.txt)
org="urn:orva:id:$(printf 'a%.0s' $(seq 64))"
token=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
psql "$dsn" -q -c "INSERT INTO organizations (subject_id, status) VALUES ('$org', 'ACTIVE')" \
  -c "INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at) VALUES ('$hash', '$org', 'ACTIVE', now() - interval '1 minute')" \
  -c "INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at) SELECT md5(s), '$org', s, 'ACTIVE', now() - interval '1 minute' FROM unnest(ARRAY['SCOPE_API_REGISTRY_READ','SCOPE_API_ANALYTICS_WRITE','SCOPE_API_ANALYTICS_READ']) s"

n=0
probe() {  # probe NAME [sqlmap arguments...]
  name=$1
  shift
  n=$((n + 1))
  # Public routes are limited to 10 requests per second and client: stay under it.
  sqlmap --batch --level "$level" --risk 1 --flush-session --disable-coloring --delay 0.11 \
    --output-dir "$PWD/out" --ignore-code 401,403,404,405,409,410,415,422,429 "$@" \
    > "sqlmap_$n.log" 2>&1 || true
  if grep -qiE "appears to be .*injectable|is vulnerable|sqlmap identified the following injection" "sqlmap_$n.log"; then
    echo "$name: FOUND (see sqlmap_$n.log)"
  elif grep -q "do not appear to be injectable\|does not seem to be injectable" "sqlmap_$n.log"; then
    echo "$name: nothing found ($(grep -c "testing '" "sqlmap_$n.log") tests)"
  else
    echo "$name: inconclusive (see sqlmap_$n.log): $(grep -E '^\[.*(CRITICAL|ERROR)' "sqlmap_$n.log" | tail -1)"
  fi
}
json='--headers=Content-Type: application/json'
bearer="--headers=Authorization: Bearer $token"

probe "GET /v1/certificates/{id}" -u "$url/v1/certificates/$id*"
probe "POST /v1/certificates" -u "$url/v1/certificates" "$json" \
  --data "$(cat seed/*.json)"
probe "POST /v1/certificates/batch" -u "$url/v1/certificates/batch" "$json" \
  --data "{\"certificate_ids\":[\"$id\"]}"
probe "POST /v1/certificates/{id}/revoke" -u "$url/v1/certificates/$id*/revoke" \
  --headers="Authorization: Bearer $admin" --data '{"reason_code":"FRAUD"}'
probe "GET /v1/verify" -u "$url/v1/verify?asset_id=$id"
probe "GET /v1/metadata/container" -u "$url/v1/metadata/container?asset_id=$id"
probe "GET /v1/certificates/status" -u "$url/v1/certificates/status?asset_id=$id"
probe "GET /v1/registry/nodes" -u "$url/v1/registry/nodes?limit=5&cursor=abc.def&org_subject_id=$org" "$bearer"
probe "POST /v1/analytics/sync" -u "$url/v1/analytics/sync?org_subject_id=$org" "$bearer" "$json" \
  --data "{\"events\":[{\"asset_id\":\"$id\",\"client_nonce\":\"n1\",\"timestamp\":\"2025-03-01T10:00:00Z\",\"event_type\":\"PLAYBACK_START\",\"publisher_opt_in_proof\":\"AAAA\"}]}"
probe "GET /v1/analytics/stats" "$bearer" \
  -u "$url/v1/analytics/stats?start_time=2025-03-01T00:00:00Z&end_time=2025-03-02T00:00:00Z&limit=5&org_subject_id=$org"
probe "bearer token (GET /v1/analytics/stats)" -u "$url/v1/analytics/stats" \
  "--headers=Authorization: Bearer $token*"
probe "POST /v1/usage/sync" -u "$uurl/v1/usage/sync" "$json" \
  --data '{"records":[{"asset_id":"a1","usage_count":1,"period_start":"2024-05-01T00:00:00Z","period_end":"2024-05-02T00:00:00Z","signature":"00"}]}'
probe "GET /v1/usage/stats/{asset}" -u "$uurl/v1/usage/stats/a1*"
