-- Ecosystem API: bearer tokens, scope grants and organization-scoped usage analytics.
SELECT pg_advisory_xact_lock(5131170419);

-- Issued bearer tokens. The raw token is never stored, only the lowercase hex SHA-256 of its
-- exact bytes; the check refuses anything else, so a raw token cannot land here by mistake.
-- A token works only while status is exactly 'ACTIVE' and issued_at <= now < expires_at
-- (expires_at NULL: no end). revoked_at records when a token was withdrawn.
CREATE TABLE IF NOT EXISTS api_bearer_tokens (
    token_hash text        PRIMARY KEY
        CONSTRAINT api_bearer_tokens_token_hash_check CHECK (token_hash ~ '^[0-9a-f]{64}$'),
    subject_id text        NOT NULL,
    status     text        NOT NULL,
    issued_at  timestamptz NOT NULL,
    expires_at timestamptz,
    revoked_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);

-- Withdrawing every token of an organization.
-- Only when missing: CREATE INDEX locks the table against writers even when the index exists.
DO $$
BEGIN
    IF to_regclass('api_bearer_tokens_subject_id_idx') IS NULL THEN
        CREATE INDEX api_bearer_tokens_subject_id_idx
            ON api_bearer_tokens (subject_id);
    END IF;
END
$$;

-- Permissions of an organization, one scope per grant. The scope names are fixed: one per
-- protected route. Status and validity window work as for tokens.
CREATE TABLE IF NOT EXISTS api_scope_grants (
    grant_id           text        PRIMARY KEY,
    grantee_subject_id text        NOT NULL,
    scope              text        NOT NULL
        CONSTRAINT api_scope_grants_scope_check CHECK (scope IN (
            'SCOPE_API_REGISTRY_READ', 'SCOPE_API_ANALYTICS_WRITE', 'SCOPE_API_ANALYTICS_READ')),
    status             text        NOT NULL,
    issued_at          timestamptz NOT NULL,
    expires_at         timestamptz,
    revoked_at         timestamptz,
    created_at         timestamptz NOT NULL DEFAULT now()
);

-- Every authenticated request lists the grants of its organization.
-- Only when missing: CREATE INDEX locks the table against writers even when the index exists.
DO $$
BEGIN
    IF to_regclass('api_scope_grants_grantee_idx') IS NULL THEN
        CREATE INDEX api_scope_grants_grantee_idx
            ON api_scope_grants (grantee_subject_id, scope);
    END IF;
END
$$;

-- One row per distinct playback event of an organization. The client nonce itself is never
-- stored, only its SHA-256. Ingestion inserts with ON CONFLICT (org_subject_id, asset_id,
-- hashed_nonce) DO NOTHING, so that triple is the key.
--
-- dedup_hash (SHA-256 over the same triple) is unique too, but checked at commit
-- (DEFERRABLE INITIALLY DEFERRED): an immediate second unique index beside the ON CONFLICT
-- target would make two concurrent batches carrying the same event fail with a unique
-- violation instead of one of them quietly skipping the duplicate.
CREATE TABLE IF NOT EXISTS usage_events_dedup (
    dedup_hash     text        NOT NULL,
    org_subject_id text        NOT NULL,
    asset_id       text        NOT NULL,
    hashed_nonce   text        NOT NULL
        CONSTRAINT usage_events_dedup_hashed_nonce_check CHECK (hashed_nonce ~ '^[0-9a-f]{64}$'),
    created_at     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT usage_events_dedup_pkey PRIMARY KEY (org_subject_id, asset_id, hashed_nonce),
    CONSTRAINT usage_events_dedup_dedup_hash_key UNIQUE (dedup_hash) DEFERRABLE INITIALLY DEFERRED
);

-- One counter per organization, asset and UTC day. Ingestion upserts with ON CONFLICT
-- (aggregate_id) DO UPDATE SET usage_count = usage_count + 1; aggregate_id is the SHA-256 of
-- organization, asset and day, so it is the key. The same (organization, asset, day) may not
-- appear under two identifiers either; like dedup_hash above, that second uniqueness is
-- checked at commit so concurrent first events of a day serialise on the upsert instead of
-- failing.
--
-- fillfactor leaves room in each page so the frequent counter updates stay heap-only (HOT):
-- no indexed column ever changes.
CREATE TABLE IF NOT EXISTS usage_stats_daily (
    aggregate_id   text        PRIMARY KEY,
    org_subject_id text        NOT NULL,
    asset_id       text        NOT NULL,
    -- Midnight UTC that starts the day counted.
    bucket_start   timestamptz NOT NULL,
    usage_count    bigint      NOT NULL DEFAULT 1
        CONSTRAINT usage_stats_daily_usage_count_check CHECK (usage_count >= 0),
    created_at     timestamptz NOT NULL DEFAULT now(),
    -- Time of the last sync that counted into this row (see the trigger below).
    updated_at     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT usage_stats_daily_org_asset_bucket_key
        UNIQUE (org_subject_id, asset_id, bucket_start) DEFERRABLE INITIALLY DEFERRED
) WITH (fillfactor = 90);

-- The statistics listing: one organization, a window of days, keyset-paged in
-- (bucket_start, aggregate_id) order. This index yields rows already in that order, so a page
-- is a short range scan however deep the listing goes.
-- Only when missing: CREATE INDEX locks the table against writers even when the index exists.
DO $$
BEGIN
    IF to_regclass('usage_stats_daily_org_bucket_idx') IS NULL THEN
        CREATE INDEX usage_stats_daily_org_bucket_idx
            ON usage_stats_daily (org_subject_id, bucket_start, aggregate_id);
    END IF;
END
$$;

-- The ingestion upsert does not name updated_at; keep it at the time of the last counting
-- transaction. An UPDATE that sets updated_at itself keeps its value.
CREATE OR REPLACE FUNCTION usage_stats_daily_touch_updated_at() RETURNS trigger
    LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.updated_at IS NOT DISTINCT FROM OLD.updated_at THEN
        NEW.updated_at := now();
    END IF;
    RETURN NEW;
END
$$;

-- Only when missing: creating (or replacing) a trigger locks the table against writers.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'usage_stats_daily'::regclass
                     AND tgname = 'usage_stats_daily_touch_updated_at') THEN
        CREATE TRIGGER usage_stats_daily_touch_updated_at
            BEFORE UPDATE ON usage_stats_daily
            FOR EACH ROW EXECUTE FUNCTION usage_stats_daily_touch_updated_at();
    END IF;
END
$$;
