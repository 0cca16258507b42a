-- The audit tree's leaves in chunks of 64, and subtree hashes only from the chunk's size up.
--
-- One row per leaf and one per completed subtree cost the appender about two heap rows and
-- three index entries per audit record, as much write-ahead log as the change that wrote the
-- record; writers committing beside the appender wait for it to be flushed. A chunk row holds
-- the leaves [64 * chunk_index, 64 * chunk_index + cardinality): their audit row ids and their
-- hashes back to back (32 bytes each), in tree order. The appender fills the last chunk and
-- starts new ones; a chunk is full (64 leaves) unless it is the last. A subtree of fewer than 64
-- leaves lies inside one chunk and is hashed from it when a proof needs it, so
-- audit_merkle_nodes keeps levels 6 and up only.
--
-- audit_merkle_leaves becomes a view of the chunks, one row per leaf as before, for reading.
SELECT pg_advisory_xact_lock(5131170419);
-- No appender of an earlier build adds leaves while they move (the appender's own lock key).
SELECT pg_advisory_xact_lock(5131170421);

CREATE TABLE IF NOT EXISTS audit_merkle_leaf_chunks (
    chunk_index   bigint   PRIMARY KEY CHECK (chunk_index >= 0),
    audit_log_ids bigint[] NOT NULL,
    leaf_hashes   bytea    NOT NULL,
    CHECK (cardinality(audit_log_ids) BETWEEN 1 AND 64),
    CHECK (octet_length(leaf_hashes) = 32 * cardinality(audit_log_ids))
);
-- At most 64 * 8 + 64 * 32 bytes: kept in the row, never compressed or moved out of it.
ALTER TABLE audit_merkle_leaf_chunks
    ALTER COLUMN audit_log_ids SET STORAGE PLAIN,
    ALTER COLUMN leaf_hashes SET STORAGE PLAIN;

-- The first time only: the leaves of the table into chunks (each keeps its index; in a table
-- with a gap, the gap's chunk comes out short, which reads as a gap at its end), the subtrees
-- below a chunk dropped, the table replaced by the view.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_class
               WHERE oid = to_regclass('audit_merkle_leaves') AND relkind = 'r') THEN
        INSERT INTO audit_merkle_leaf_chunks (chunk_index, audit_log_ids, leaf_hashes)
            SELECT leaf_index / 64, array_agg(audit_log_id ORDER BY leaf_index),
                   string_agg(leaf_hash, ''::bytea ORDER BY leaf_index)
            FROM audit_merkle_leaves GROUP BY leaf_index / 64;
        DROP TABLE audit_merkle_leaves;
        DELETE FROM audit_merkle_nodes WHERE level < 6;
    END IF;
END
$$;

CREATE OR REPLACE VIEW audit_merkle_leaves AS
    SELECT c.chunk_index * 64 + u.o - 1 AS leaf_index,
           u.id AS audit_log_id,
           substring(c.leaf_hashes FROM (u.o::int - 1) * 32 + 1 FOR 32) AS leaf_hash
    FROM audit_merkle_leaf_chunks c,
         unnest(c.audit_log_ids) WITH ORDINALITY AS u(id, o);
