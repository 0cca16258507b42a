-- The audit trail as an append-only Merkle tree with signed checkpoints.
--
-- Writers of audit_logs are not slowed or serialised by the tree: a trigger only queues the new
-- row's id in audit_merkle_pending, in the writer's own transaction, so a row that rolls back is
-- never queued and a committed one always is. The registry's appender takes queued rows in id
-- order under an advisory lock (one appender at a time across all registries), turns each into
-- one leaf, stores the leaf, every subtree it completes and a new signed checkpoint, and removes
-- the rows from the queue, all in one transaction: a crash at any point loses and repeats
-- nothing.
--
-- 007_audit_merkle_cursor.sql retires the queue and its trigger (writers no longer insert
-- anything for the tree); the leaves, subtree hashes and checkpoints below stay as they are.
SELECT pg_advisory_xact_lock(5131170419);

-- Committed audit rows not yet in the tree. Retired by 007_audit_merkle_cursor.sql, which drops
-- it and the trigger once it has run (audit_merkle_cursor exists); neither comes back after that.
DO $$
BEGIN
    IF to_regclass('audit_merkle_cursor') IS NULL THEN
        CREATE TABLE IF NOT EXISTS audit_merkle_pending (
            audit_log_id bigint PRIMARY KEY
        );
    END IF;
END
$$;

-- One leaf per audit row, in tree order. leaf_hash is SHA-256(0x00 || canonical record).
CREATE TABLE IF NOT EXISTS audit_merkle_leaves (
    leaf_index   bigint PRIMARY KEY CHECK (leaf_index >= 0),
    audit_log_id bigint NOT NULL UNIQUE,
    leaf_hash    bytea  NOT NULL CHECK (octet_length(leaf_hash) = 32)
);

-- The hash of every complete aligned subtree of height >= 1: the leaves
-- [node_index * 2^level, (node_index + 1) * 2^level). Written once, when its last leaf arrives;
-- any proof is composed of O(log n) of these.
CREATE TABLE IF NOT EXISTS audit_merkle_nodes (
    level      smallint NOT NULL CHECK (level BETWEEN 1 AND 63),
    node_index bigint   NOT NULL CHECK (node_index >= 0),
    hash       bytea    NOT NULL CHECK (octet_length(hash) = 32),
    PRIMARY KEY (level, node_index)
);

-- Every signed tree head, newest last. The signature is Ed25519 under public_key over the
-- canonical JSON {"root_hash":"<hex>","timestamp":"<text>","tree_size":N}.
CREATE TABLE IF NOT EXISTS audit_checkpoints (
    id          bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    tree_size   bigint      NOT NULL CHECK (tree_size >= 0),
    root_hash   bytea       NOT NULL CHECK (octet_length(root_hash) = 32),
    "timestamp" text        NOT NULL,
    signature   bytea       NOT NULL CHECK (octet_length(signature) = 64),
    public_key  bytea       NOT NULL CHECK (octet_length(public_key) = 32)
);

-- The queue's trigger function, while the queue is in use.
DO $$
BEGIN
    IF to_regclass('audit_merkle_cursor') IS NULL THEN
        CREATE OR REPLACE FUNCTION audit_merkle_enqueue() RETURNS trigger
        LANGUAGE plpgsql AS $f$
        BEGIN
            INSERT INTO audit_merkle_pending (audit_log_id) VALUES (NEW.id);
            RETURN NULL;
        END
        $f$;
    END IF;
END
$$;

-- The first time only: the trigger, and every row already in the trail queued for the tree.
-- CREATE TRIGGER locks audit_logs against inserts until this script commits, so no row slips
-- between the backfill and the trigger.
DO $$
BEGIN
    IF to_regclass('audit_merkle_cursor') IS NULL
       AND NOT EXISTS (SELECT 1 FROM pg_trigger
                       WHERE tgrelid = 'audit_logs'::regclass
                         AND tgname = 'audit_logs_merkle_enqueue') THEN
        CREATE TRIGGER audit_logs_merkle_enqueue
            AFTER INSERT ON audit_logs
            FOR EACH ROW EXECUTE FUNCTION audit_merkle_enqueue();
        INSERT INTO audit_merkle_pending (audit_log_id)
            SELECT a.id FROM audit_logs a
            WHERE NOT EXISTS (SELECT 1 FROM audit_merkle_leaves l WHERE l.audit_log_id = a.id)
            ON CONFLICT DO NOTHING;
    END IF;
END
$$;
