-- Identities known to the registry: the organizations that use the protected ecosystem API.
SELECT pg_advisory_xact_lock(5131170419);

-- One row per organization, keyed by its subject identifier (urn:orva:id: + 64 hex digits),
-- compared byte for byte. Only the exact status 'ACTIVE' admits an organization; other values
-- (suspended, revoked, ...) are left open to provisioning, so the column has no vocabulary check.
CREATE TABLE IF NOT EXISTS organizations (
    subject_id text        PRIMARY KEY,
    status     text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
