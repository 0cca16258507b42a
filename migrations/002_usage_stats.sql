-- Usage service: one running total per media asset.
--
-- Runs at every start of both programs, and the usage service runs it a second time on its
-- own; it must therefore succeed when the table already exists. The advisory lock (shared by
-- all migration scripts) serialises concurrent starts; it is released when the script's
-- implicit transaction ends.
SELECT pg_advisory_xact_lock(5131170419);

-- Column order matters: the upsert returns the row's columns in table order. The total may be
-- lowered by negative additions, so it carries no sign constraint; bigint holds any signed
-- 64-bit value. A NULL proof reads as "no proof yet".
CREATE TABLE IF NOT EXISTS usage_stats (
    asset_id               text        PRIMARY KEY,
    total_usage_count      bigint      NOT NULL DEFAULT 0,
    publisher_opt_in_proof text,
    last_synced_at         timestamptz NOT NULL DEFAULT now(),
    created_at             timestamptz NOT NULL DEFAULT now(),
    updated_at             timestamptz NOT NULL DEFAULT now()
);
