-- The audit tree's appender finds new records by the transaction that wrote them, instead of a
-- queue that every writer had to insert into.
--
-- Each audit row carries the id of the top-level transaction that inserted it (xact, set by the
-- column's default). A transaction's rows become visible together when it commits, so the
-- appender takes them a whole transaction at a time: in one statement it takes a snapshot and
-- reads the visible rows of the transactions it has not taken yet. audit_merkle_cursor says which
-- those are: every transaction from next_xact on, and those in pending (ids below next_xact that
-- were still running when next_xact was set; they are looked at again until they have ended). The appender moves
-- the cursor in the same transaction that stores the leaves, so a crash loses and repeats nothing,
-- and a writer neither waits for the appender nor writes anything for it beyond the 8-byte id.
--
-- Rows written while the default is missing (xact NULL) never enter the tree; `orvactl audit
-- verify` names them.
SELECT pg_advisory_xact_lock(5131170419);

CREATE TABLE IF NOT EXISTS audit_merkle_cursor (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    next_xact xid8    NOT NULL,
    pending   xid8[]  NOT NULL,
    -- A transaction with more rows than one step takes is taken over several steps: its id and
    -- the last of its rows (in id order) already in the tree.
    partial_xact    xid8,
    partial_last_id bigint,
    CHECK ((partial_xact IS NULL) = (partial_last_id IS NULL))
);

-- The first time only (each step locks audit_logs against writers even when nothing changes):
-- the column, its index, and the records the retired queue still held, handed to the new
-- appender as rows of this transaction. The cursor starts at this transaction, with every
-- transaction still running as pending, so no record is taken twice or missed across the switch.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = 'audit_logs'::regclass AND attname = 'xact'
                     AND NOT attisdropped) THEN
        ALTER TABLE audit_logs ADD COLUMN xact xid8;
        ALTER TABLE audit_logs ALTER COLUMN xact SET DEFAULT pg_current_xact_id();
    END IF;
    IF to_regclass('audit_logs_xact_idx') IS NULL THEN
        CREATE INDEX audit_logs_xact_idx ON audit_logs (xact) WHERE xact IS NOT NULL;
    END IF;
    IF to_regclass('audit_merkle_pending') IS NOT NULL THEN
        DROP TRIGGER IF EXISTS audit_logs_merkle_enqueue ON audit_logs;
        UPDATE audit_logs SET xact = pg_current_xact_id()
            WHERE id IN (SELECT audit_log_id FROM audit_merkle_pending);
        DROP TABLE audit_merkle_pending;
        DROP FUNCTION IF EXISTS audit_merkle_enqueue();
    END IF;
    INSERT INTO audit_merkle_cursor (next_xact, pending)
        VALUES (pg_current_xact_id(), ARRAY(SELECT pg_snapshot_xip(pg_current_snapshot())))
        ON CONFLICT DO NOTHING;
END
$$;

-- The committed records not yet in the tree, for monitoring: SELECT count(*) FROM
-- audit_merkle_backlog(). Planned with the cursor's values (EXECUTE ... USING), so that it reads
-- the few newest rows through the index instead of the whole trail.
CREATE OR REPLACE FUNCTION audit_merkle_backlog()
RETURNS TABLE (id bigint, created_at timestamptz)
LANGUAGE plpgsql STABLE AS $$
DECLARE
    c audit_merkle_cursor;
BEGIN
    SELECT * INTO c FROM audit_merkle_cursor;
    RETURN QUERY EXECUTE
        'SELECT a.id, a.created_at FROM audit_logs a '
        'WHERE a.xact IS NOT NULL AND (a.xact >= $1 OR a.xact = ANY ($2)) '
        'AND NOT coalesce(a.xact = $3 AND a.id <= $4, false)'
        USING c.next_xact, c.pending, c.partial_xact, c.partial_last_id;
END
$$;
