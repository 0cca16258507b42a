-- pgbench: the statements of one revocation (POST /v1/certificates/{id}/revoke) of one of the
-- 1000 'rev-N' certificates of routes_seed.sql: lookup, unconditional update, audit insert. A
-- first revocation and a repeated one run the same three statements.
\set n random(1, 1000)
SELECT certificate_id, issuer, status, issued_at, valid_until, issuer_signature, manifest_signature, creator_public_key, reason_code, created_at, updated_at FROM certificates WHERE certificate_id = encode(sha256(('rev-' || :n)::bytea), 'hex');
UPDATE certificates SET status = 'revoked', issued_at = '2025-03-01T12:00:00.000000Z', valid_until = '2025-05-30T12:00:00.000000Z', issuer_signature = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', reason_code = 'KEY_COMPROMISED', updated_at = '2025-03-01T12:00:00.000000Z' WHERE certificate_id = encode(sha256(('rev-' || :n)::bytea), 'hex');
INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, request_id, details, created_at) VALUES ('REVOKE', encode(sha256(('rev-' || :n)::bytea), 'hex'), 'admin_key', '0123456789abcdef0123456789abcdef', '{"reason_code":"KEY_COMPROMISED","revoked_at":"2025-03-01T12:00:00Z"}', '2025-03-01T12:00:00.123456Z');
