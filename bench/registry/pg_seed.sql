-- Rows for the pgbench ceiling runs: 1000 active certificates whose identifiers pgbench can
-- compute (the SHA-256 of 'seed-N' in hexadecimal), next to the ones the registry issued.
INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until,
                          issuer_signature, manifest_signature, creator_public_key, reason_code,
                          created_at, updated_at)
SELECT encode(sha256(('seed-' || n)::bytea), 'hex'), 'orva-local', 'active', now(),
       now() + interval '90 days', repeat('a', 128), repeat('b', 128), repeat('c', 64), NULL,
       now(), now()
FROM generate_series(1, 1000) AS n
ON CONFLICT (certificate_id) DO NOTHING;
