#!/bin/sh
# Writes pg_batch.sql: the statements of one batch refresh of 100 consecutive seeded
# certificates (pg_seed.sql), as the registry runs them: one IN-list lookup, then per
# certificate a conditional refresh update and an audit insert.
set -eu
out=${1:-pg_batch.sql}
id() { printf "encode(sha256(('seed-' || (:s + %d))::bytea), 'hex')" "$1"; }
{
  echo "\\set s random(0, 900)"
  printf "SELECT certificate_id, issuer, status, issued_at, valid_until, issuer_signature, manifest_signature, creator_public_key, reason_code, created_at, updated_at FROM certificates WHERE certificate_id IN ("
  i=1
  while [ $i -le 100 ]; do
    [ $i -gt 1 ] && printf ","
    id $i
    i=$((i + 1))
  done
  echo ");"
  i=1
  while [ $i -le 100 ]; do
    echo "UPDATE certificates SET status = 'active', issued_at = '2025-03-01T12:00:00.000000Z', valid_until = '2025-05-30T12:00:00.000000Z', issuer_signature = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', reason_code = NULL, updated_at = '2025-03-01T12:00:00.000000Z' WHERE certificate_id = $(id $i) AND status = 'active';"
    echo "INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, details, created_at) VALUES ('REFRESH', $(id $i), 'system', '0123456789abcdef0123456789abcdef', '{\"reason\":\"batch_refresh\"}', '2025-03-01T12:00:00.123456Z');"
    i=$((i + 1))
  done
} > "$out"
