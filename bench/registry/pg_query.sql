-- pgbench: the statements of one query of an active certificate: lookup, conditional refresh
-- update, audit insert.
\set n random(1, 1000)
SELECT certificate_id, issuer, status, issued_at, valid_until, issuer_signature, manifest_signature, creator_public_key, reason_code, created_at, updated_at FROM certificates WHERE certificate_id = encode(sha256(('seed-' || :n)::bytea), 'hex');
UPDATE certificates SET status = 'active', issued_at = '2025-03-01T12:00:00.000000Z', valid_until = '2025-05-30T12:00:00.000000Z', issuer_signature = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', reason_code = NULL, updated_at = '2025-03-01T12:00:00.000000Z' WHERE certificate_id = encode(sha256(('seed-' || :n)::bytea), 'hex') AND status = 'active';
INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, details, created_at) VALUES ('REFRESH', encode(sha256(('seed-' || :n)::bytea), 'hex'), 'system', '0123456789abcdef0123456789abcdef', '{"issued_at":"2025-03-01T12:00:00Z","reason":"query_auto_refresh"}', '2025-03-01T12:00:00.123456Z');
