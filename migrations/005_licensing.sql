-- Licensing: the publishers' keys that verify their signed statements (container manifests,
-- usage opt-in proofs).
SELECT pg_advisory_xact_lock(5131170419);

-- One Ed25519 public key per issuer, as 64 hex digits (32 bytes). The issuer text is the one
-- certificates carry. Keys are replaced in place when a publisher rotates.
CREATE TABLE IF NOT EXISTS publisher_keys (
    issuer         text        PRIMARY KEY,
    public_key_hex text        NOT NULL
        CONSTRAINT publisher_keys_public_key_hex_check CHECK (public_key_hex ~ '^[0-9a-fA-F]{64}$'),
    created_at     timestamptz NOT NULL DEFAULT now(),
    updated_at     timestamptz NOT NULL DEFAULT now()
);
