-- Certificate registry: certificates and their append-only audit trail.
--
-- Every script in this folder runs at every start of the registry and of the usage service, so
-- each one must succeed on a database where it has already run: objects are created only when
-- missing. A script is sent as one multi-statement command, which the server runs as a single
-- transaction; the advisory lock below serialises two programs that start at the same moment on
-- a fresh database (concurrent CREATE ... IF NOT EXISTS can otherwise collide in the catalogs).
SELECT pg_advisory_xact_lock(5131170419);

-- One row per certificate. certificate_id is the SHA-256 (hex) of the creator's signature and is
-- the key of every lookup, including the IN-list reads, which the primary-key index serves.
-- Times are timestamptz: they denote instants, and the client reads them back in UTC.
CREATE TABLE IF NOT EXISTS certificates (
    certificate_id        text        PRIMARY KEY,
    issuer                text        NOT NULL,
    -- 'active' or 'revoked' as the registry writes them; other values (say 'EXPIRED' set by an
    -- operator) are stored and reported as they stand.
    status                text        NOT NULL,
    issued_at             timestamptz NOT NULL,
    valid_until           timestamptz NOT NULL,
    issuer_signature      text        NOT NULL,
    manifest_signature    text        NOT NULL,
    creator_public_key    text        NOT NULL,
    -- NULL while the certificate has no reason; otherwise one of the revocation reasons.
    reason_code           text
        CONSTRAINT certificates_reason_code_check CHECK (reason_code IN (
            'KEY_COMPROMISED', 'COPYRIGHT_DISPUTE', 'FRAUD', 'DUPLICATE', 'TEST')),
    created_at            timestamptz NOT NULL DEFAULT now(),
    updated_at            timestamptz NOT NULL DEFAULT now(),
    -- The signed container file (manifest, payload, signature) as raw bytes; NULL when the
    -- registry holds no container for the certificate.
    container_media_bytes bytea
);

-- Containers carry already-compressed media: store them out of line without a second,
-- fruitless compression pass (also makes reading a slice of the value cheap). ALTER TABLE takes
-- an ACCESS EXCLUSIVE lock even when nothing changes, and this script runs at every start while
-- other instances may be serving, so it runs only when the column is not yet so.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = 'certificates'::regclass
                 AND attname = 'container_media_bytes' AND attstorage <> 'e') THEN
        ALTER TABLE certificates ALTER COLUMN container_media_bytes SET STORAGE EXTERNAL;
    END IF;
END
$$;

-- One row per audited operation; rows are only ever inserted. The writer names the six data
-- columns, the identifier fills itself. certificate_id deliberately has no foreign key: the
-- trail must be writable even for an operation on a certificate that failed to be stored.
CREATE TABLE IF NOT EXISTS audit_logs (
    id                bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    operation_type    text        NOT NULL
        CONSTRAINT audit_logs_operation_type_check
        CHECK (operation_type IN ('ISSUE', 'REFRESH', 'REVOKE')),
    certificate_id    text        NOT NULL,
    -- Who acted: 'system', 'admin_key' or whatever identity the caller of a revocation names.
    operator_identity text        NOT NULL,
    -- Empty text when the caller had no request identifier.
    request_id        text        NOT NULL DEFAULT '',
    -- A JSON object as text, kept byte for byte as written (jsonb would reorder members).
    details           text        NOT NULL DEFAULT '{}',
    created_at        timestamptz NOT NULL DEFAULT now()
);

-- The trail of one certificate, in time order.
-- Only when missing: CREATE INDEX locks the table against writers even when the index exists.
DO $$
BEGIN
    IF to_regclass('audit_logs_certificate_id_created_at_idx') IS NULL THEN
        CREATE INDEX audit_logs_certificate_id_created_at_idx
            ON audit_logs (certificate_id, created_at);
    END IF;
END
$$;

-- Databases made by earlier versions of this script carry two constraints that refused valid
-- rows (a stored status other than 'active'/'revoked', an operator identity other than the two
-- built-in ones). Drop them where they exist; again only then, to take no table lock otherwise.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_constraint
               WHERE conrelid = 'certificates'::regclass
                 AND conname = 'certificates_status_check') THEN
        ALTER TABLE certificates DROP CONSTRAINT certificates_status_check;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_constraint
               WHERE conrelid = 'audit_logs'::regclass
                 AND conname = 'audit_logs_operator_identity_check') THEN
        ALTER TABLE audit_logs DROP CONSTRAINT audit_logs_operator_identity_check;
    END IF;
END
$$;
