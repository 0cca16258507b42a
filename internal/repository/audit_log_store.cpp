#include "internal/repository/audit_log_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/platform/encoding/hex.h"
#include "internal/platform/log/log.h"
#include "internal/repository/array_literal.h"
#include "internal/repository/audit_append_cursor.h"
#include "internal/repository/db_time.h"
#include "internal/repository/query_options.h"

namespace orva::repository {
namespace {

namespace errors = platform::errors;
namespace merkle = engine::merkle;
namespace pg = platform::pg;
using errors::Error;
using errors::Result;
using errors::Status;
using platform::context::Context;

// Leaves are stored kChunkLeaves to a row (migrations/008_audit_merkle_chunks.sql); subtrees
// below kChunkLevel are hashed from their chunk when needed, those from kChunkLevel up are stored.
// The statements below and the migration spell kChunkLeaves as 64.
constexpr int kChunkLevel = 6;
constexpr uint64_t kChunkLeaves = uint64_t{1} << kChunkLevel;

constexpr std::string_view kTryLock = "SELECT pg_try_advisory_xact_lock($1)";
// Where the tree ends: after its last leaf, and where the newest checkpoint says.
constexpr std::string_view kTreeEnd =
    "SELECT coalesce((SELECT c.chunk_index * 64 + cardinality(c.audit_log_ids) "
    "FROM audit_merkle_leaf_chunks c ORDER BY c.chunk_index DESC LIMIT 1), 0), "
    "(SELECT tree_size FROM audit_checkpoints ORDER BY id DESC LIMIT 1), "
    "(SELECT public_key FROM audit_checkpoints ORDER BY id DESC LIMIT 1)";
constexpr std::string_view kCustomPlans = "SET LOCAL plan_cache_mode = force_custom_plan";
constexpr std::string_view kSelectCursor =
    "SELECT next_xact::text, pending::text, partial_xact::text, partial_last_id "
    "FROM audit_merkle_cursor";
// The snapshot and, seen through it, the rows of the transactions the cursor has not taken (in
// transaction order, then id order), in one statement so that both are the same snapshot's. One
// row with NULL record columns when there is no such row. The explicit `xact IS NOT NULL` lets
// the planner use the partial index for both arms of the OR.
constexpr std::string_view kSelectUntaken =
    "WITH s AS MATERIALIZED (SELECT pg_current_snapshot() AS snap) "
    "SELECT pg_snapshot_xmax(s.snap)::text, "
    "ARRAY(SELECT x FROM pg_snapshot_xip(s.snap) x ORDER BY x)::text, "
    "r.xact::text, r.id, r.operation_type, r.certificate_id, r.operator_identity, r.request_id, "
    "r.details, r.created_at "
    "FROM s LEFT JOIN LATERAL (SELECT * FROM audit_logs a WHERE a.xact IS NOT NULL "
    "AND (a.xact >= $1::xid8 OR a.xact = ANY ($2::xid8[])) "
    "AND NOT coalesce(a.xact = $4::xid8 AND a.id <= $5, false) "
    "ORDER BY a.xact, a.id LIMIT $3) r "
    "ON true ORDER BY r.xact, r.id";
constexpr std::string_view kUpdateCursor =
    "UPDATE audit_merkle_cursor SET next_xact = $1::xid8, pending = $2::xid8[], "
    "partial_xact = $3::xid8, partial_last_id = $4";
constexpr std::string_view kSelectNodes =
    "SELECT n.level, n.node_index, n.hash FROM audit_merkle_nodes n "
    "JOIN unnest($1::smallint[], $2::bigint[]) AS w(level, node_index) "
    "USING (level, node_index) "
    "UNION ALL "
    "SELECT -1, c.chunk_index, c.leaf_hashes FROM audit_merkle_leaf_chunks c "
    "WHERE c.chunk_index = ANY($3::bigint[])";
// New chunks, and the leaves that go on the end of the last one: per chunk its index, its new
// row ids as an array literal and their hashes as one hex text.
constexpr std::string_view kAppendLeaves =
    "INSERT INTO audit_merkle_leaf_chunks AS c (chunk_index, audit_log_ids, leaf_hashes) "
    "SELECT i, a::bigint[], decode(h, 'hex') "
    "FROM unnest($1::bigint[], $2::text[], $3::text[]) AS t(i, a, h) "
    "ON CONFLICT (chunk_index) DO UPDATE SET "
    "audit_log_ids = c.audit_log_ids || EXCLUDED.audit_log_ids, "
    "leaf_hashes = c.leaf_hashes || EXCLUDED.leaf_hashes";
constexpr std::string_view kInsertNodes =
    "INSERT INTO audit_merkle_nodes (level, node_index, hash) "
    "SELECT l, i, decode(h, 'hex') FROM unnest($1::smallint[], $2::bigint[], $3::text[]) "
    "AS t(l, i, h)";
constexpr std::string_view kInsertCheckpoint =
    "INSERT INTO audit_checkpoints (tree_size, root_hash, \"timestamp\", signature, public_key) "
    "VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kSelectCheckpointKeys =
    "SELECT DISTINCT public_key FROM audit_checkpoints";
constexpr std::string_view kSelectLatestCheckpoint =
    "SELECT tree_size, root_hash, \"timestamp\", signature, public_key FROM audit_checkpoints "
    "ORDER BY id DESC LIMIT 1";
// The leaves [$1, $2) from the chunks that hold them, each with its row.
constexpr std::string_view kSelectLeaves =
    "SELECT l.leaf_index, l.audit_log_id, l.leaf_hash, a.id IS NOT NULL, a.operation_type, "
    "a.certificate_id, a.operator_identity, a.request_id, a.details, a.created_at "
    "FROM (SELECT c.chunk_index * 64 + u.o - 1 AS leaf_index, u.id AS audit_log_id, "
    "substring(c.leaf_hashes FROM (u.o::int - 1) * 32 + 1 FOR 32) AS leaf_hash "
    "FROM audit_merkle_leaf_chunks c, unnest(c.audit_log_ids) WITH ORDINALITY AS u(id, o) "
    "WHERE c.chunk_index >= $1::bigint / 64 AND c.chunk_index <= ($2::bigint - 1) / 64) l "
    "LEFT JOIN LATERAL (SELECT * FROM audit_logs WHERE id = l.audit_log_id LIMIT 1) a ON true "
    "WHERE l.leaf_index >= $1 AND l.leaf_index < $2 ORDER BY l.leaf_index";
constexpr std::string_view kCountLeaves =
    "SELECT coalesce(sum(cardinality(audit_log_ids)), 0), "
    "coalesce(max(chunk_index * 64 + cardinality(audit_log_ids)), 0) "
    "FROM audit_merkle_leaf_chunks";
// Rows that are not leaves and that the appender will not take either (not in the backlog that
// migrations/007_audit_merkle_cursor.sql defines).
constexpr std::string_view kSelectUnlogged =
    "SELECT a.id FROM audit_logs a "
    "WHERE NOT EXISTS (SELECT 1 FROM audit_merkle_leaf_chunks c, unnest(c.audit_log_ids) u(id) "
    "WHERE u.id = a.id) "
    "AND a.id NOT IN (SELECT b.id FROM audit_merkle_backlog() b) "
    "ORDER BY a.id LIMIT $1";

// {"ab12..","cd34.."}: hex texts need no quoting beyond the separators.
std::string HexArray(const std::vector<std::string>& raw) {
  std::string out = "{";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out += ',';
    out += platform::encoding::HexEncode(raw[i]);
  }
  out += '}';
  return out;
}

// An audit row from columns first..first+5 (operation_type .. created_at) and its id.
Result<domain::AuditLog> ReadRecord(const pg::Row& row, int64_t id, int first) {
  domain::AuditLog r;
  // The id comes from the caller because the queries place it differently: column 3 in
  // kSelectUntaken, column 1 in kSelectLeaves.
  r.id = id;
  ORVA_ASSIGN_OR_RETURN(r.operation_type, row.Text(first));
  ORVA_ASSIGN_OR_RETURN(r.certificate_id, row.Text(first + 1));
  ORVA_ASSIGN_OR_RETURN(r.operator_identity, row.Text(first + 2));
  ORVA_ASSIGN_OR_RETURN(r.request_id, row.Text(first + 3));
  ORVA_ASSIGN_OR_RETURN(r.details, row.Text(first + 4));
  ORVA_ASSIGN_OR_RETURN(r.created_at, ReadTime(row, first + 5));
  return r;
}

// Turns a NULL bytea into an error, so callers get a plain string. Signatures and public keys are
// read through it too, and their NULLs give the same message.
Result<std::string> ReadHash(const pg::Row& row, int col) {
  ORVA_ASSIGN_OR_RETURN(std::optional<std::string> h, row.Bytea(col));
  if (!h) return Error::New("NULL hash");
  return std::move(*h);
}

Result<domain::AuditCheckpoint> ReadCheckpoint(const pg::Row& row) {
  domain::AuditCheckpoint c;
  ORVA_ASSIGN_OR_RETURN(int64_t size, row.Int64(0));
  c.tree_size = static_cast<uint64_t>(size);
  ORVA_ASSIGN_OR_RETURN(c.root_hash, ReadHash(row, 1));
  // The timestamp stays the text that the column returns, with no conversion to a time value and
  // back.
  ORVA_ASSIGN_OR_RETURN(c.timestamp, row.Text(2));
  ORVA_ASSIGN_OR_RETURN(c.signature, ReadHash(row, 3));
  ORVA_ASSIGN_OR_RETURN(c.public_key, ReadHash(row, 4));
  return c;
}

// The hash of subtree `id` (below kChunkLevel) from the leaf hashes of its chunk, 32 bytes
// each in tree order; nullopt when the chunk does not hold all of its leaves.
std::optional<std::string> HashInChunk(const merkle::NodeId& id, std::string_view chunk) {
  const uint64_t width = uint64_t{1} << id.level;
  const uint64_t first = (id.index << id.level) % kChunkLeaves;
  if ((first + width) * merkle::kHashSize > chunk.size()) return std::nullopt;
  // The subtree is a complete tree of `width` leaves: its root is that tree's.
  merkle::CompactRange subtree;
  std::vector<merkle::CompletedNode> completed;
  for (uint64_t i = 0; i < width; ++i) {
    subtree.Append(std::string(chunk.substr((first + i) * merkle::kHashSize, merkle::kHashSize)),
                   &completed);
  }
  return subtree.Root();
}

// The subtree hashes `ids`, read through `q` in one statement: those from kChunkLevel up as
// stored, those below from their chunks. A subtree that is not there is left out.
Result<std::map<merkle::NodeId, std::string>> ReadNodes(pg::Queryer& q, const Context& ctx,
                                                        const std::vector<merkle::NodeId>& ids) {
  std::vector<int> levels;
  std::vector<uint64_t> indexes;
  std::vector<uint64_t> chunks;
  for (const merkle::NodeId& id : ids) {
    if (id.level >= kChunkLevel) {
      levels.push_back(id.level);
      indexes.push_back(id.index);
    } else {
      chunks.push_back((id.index << id.level) / kChunkLeaves);
    }
  }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  ORVA_ASSIGN_OR_RETURN(pg::Rows rows, q.Query(kSelectNodes,
                                               {FormatIntArray(levels), FormatIntArray(indexes),
                                                FormatIntArray(chunks)},
                                               Options(ctx)));
  std::map<merkle::NodeId, std::string> out;
  std::map<uint64_t, std::string> chunk_hashes;
  for (const pg::Row& row : rows) {
    ORVA_ASSIGN_OR_RETURN(int64_t level, row.Int64(0));
    ORVA_ASSIGN_OR_RETURN(int64_t index, row.Int64(1));
    ORVA_ASSIGN_OR_RETURN(std::string hash, ReadHash(row, 2));
    if (level < 0) {
      chunk_hashes[static_cast<uint64_t>(index)] = std::move(hash);
    } else {
      out[{static_cast<int>(level), static_cast<uint64_t>(index)}] = std::move(hash);
    }
  }
  for (const merkle::NodeId& id : ids) {
    if (id.level >= kChunkLevel) continue;
    auto chunk = chunk_hashes.find((id.index << id.level) / kChunkLeaves);
    if (chunk == chunk_hashes.end()) continue;
    if (std::optional<std::string> hash = HashInChunk(id, chunk->second)) out[id] = *hash;
  }
  return out;
}

// Where the stored tree ends, checked against the newest checkpoint, and that checkpoint's key.
struct TreeEnd {
  uint64_t size = 0;
  // Empty when no checkpoint has been stored, which Append treats as a changed key.
  std::optional<std::string> signed_key;
};

Result<TreeEnd> ReadTreeEnd(pg::Tx& tx, const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(pg::Row row, tx.QueryRow(kTreeEnd, {}, Options(ctx)));
  ORVA_ASSIGN_OR_RETURN(int64_t leaf_end, row.Int64(0));
  std::optional<int64_t> signed_size;
  if (!row.IsNull(1)) {
    ORVA_ASSIGN_OR_RETURN(signed_size, row.Int64(1));
  }
  TreeEnd end{.size = static_cast<uint64_t>(leaf_end)};
  if (!row.IsNull(2)) {
    ORVA_ASSIGN_OR_RETURN(end.signed_key, row.Bytea(2));
  }
  // A missing checkpoint counts as size 0, so a new, empty tree passes, while 5 leaves without a
  // checkpoint fail as 5 against 0. Appending after a mismatch would sign a root over leaves that
  // the last checkpoint does not account for.
  if (leaf_end != signed_size.value_or(0)) {
    return ErrAuditTreeDamaged.Wrap(
        fmt::format("the leaves end at {} but the newest checkpoint covers {}", leaf_end,
                    signed_size.value_or(0)));
  }
  return end;
}

// Reuses the array parser for a single id: "742" becomes "{742}" and yields one element. Text such
// as "7,8" parses as two ids and is refused by the size check.
Result<uint64_t> ReadTransactionId(const pg::Row& row, int col) {
  ORVA_ASSIGN_OR_RETURN(std::string text, row.Text(col));
  ORVA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, ParseIdArray("{" + text + "}"));
  if (ids.size() != 1) return Error::New("not a transaction id: " + text);
  return ids.front();
}

Result<AuditAppendCursor> ReadCursor(pg::Tx& tx, const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(pg::Rows rows, tx.Query(kSelectCursor, {}, Options(ctx)));
  // No default is made up for a missing row: a cursor starting from a guessed position could skip
  // rows or take them a second time.
  if (rows.size() != 1) return ErrAuditTreeDamaged.Wrap("the appender's cursor is missing");
  AuditAppendCursor cursor;
  ORVA_ASSIGN_OR_RETURN(cursor.next_xact, ReadTransactionId(rows.row(0), 0));
  ORVA_ASSIGN_OR_RETURN(std::string pending, rows.row(0).Text(1));
  ORVA_ASSIGN_OR_RETURN(cursor.pending, ParseIdArray(pending));
  // Append writes the two partial columns both set or both NULL, so testing the transaction column
  // is enough before reading the row id.
  if (!rows.row(0).IsNull(2)) {
    PartialTransaction partial;
    ORVA_ASSIGN_OR_RETURN(partial.xact, ReadTransactionId(rows.row(0), 2));
    ORVA_ASSIGN_OR_RETURN(partial.last_id, rows.row(0).Int64(3));
    cursor.partial = partial;
  }
  return cursor;
}

// The rows to append now: those of untaken transactions visible in `snapshot`. `last_taken`
// and `partial` say where the step stopped when some were left for the next (see
// AuditAppendCursor::After).
struct Untaken {
  TransactionSnapshot snapshot;
  std::vector<std::pair<uint64_t, domain::AuditLog>> rows;  // (transaction, row), tree order
  std::optional<uint64_t> last_taken;
  std::optional<PartialTransaction> partial;
};

Result<Untaken> ReadUntakenOnce(pg::Tx& tx, const Context& ctx, const AuditAppendCursor& cursor,
                                size_t limit) {
  // Without a partial transaction $4 and $5 are NULL, which makes the exclusion test NULL; the
  // coalesce in the query turns that into false, so no row is excluded. Without it, NOT NULL would
  // filter out each row.
  ORVA_ASSIGN_OR_RETURN(
      pg::Rows rows,
      tx.Query(
          kSelectUntaken,
          {std::to_string(cursor.next_xact), FormatIntArray(cursor.pending),
           static_cast<int64_t>(limit),
           cursor.partial ? pg::Param(std::to_string(cursor.partial->xact)) : pg::Param::Null(),
           cursor.partial ? pg::Param(cursor.partial->last_id) : pg::Param::Null()},
          Options(ctx)));
  // The LEFT JOIN starts from a one-row snapshot, so at least one row comes back even with nothing
  // to take. The snapshot columns repeat on each row, and reading them from the first is enough.
  if (rows.empty()) return Error::New("the snapshot statement returned no row");
  Untaken out;
  ORVA_ASSIGN_OR_RETURN(out.snapshot.xmax, ReadTransactionId(rows.row(0), 0));
  ORVA_ASSIGN_OR_RETURN(std::string running, rows.row(0).Text(1));
  ORVA_ASSIGN_OR_RETURN(out.snapshot.running, ParseIdArray(running));
  for (const pg::Row& row : rows) {
    if (row.IsNull(2)) continue;  // the one row of a step with nothing to take
    ORVA_ASSIGN_OR_RETURN(uint64_t xact, ReadTransactionId(row, 2));
    ORVA_ASSIGN_OR_RETURN(int64_t id, row.Int64(3));
    ORVA_ASSIGN_OR_RETURN(domain::AuditLog record, ReadRecord(row, id, 4));
    out.rows.emplace_back(xact, std::move(record));
  }
  return out;
}

// Reads up to `max_records` rows and one more: when the extra one came, the last transaction
// may go on beyond it, so its rows wait for the next step — unless it is the only one, which is
// then taken in part.
Result<Untaken> ReadUntaken(pg::Tx& tx, const Context& ctx, const AuditAppendCursor& cursor,
                            size_t max_records) {
  // At least one row must remain after the extra one is dropped. With a limit of 0, a single row
  // read would be popped and the rows.back() that follows would look into an empty vector.
  max_records = std::max<size_t>(max_records, 1);
  ORVA_ASSIGN_OR_RETURN(Untaken untaken, ReadUntakenOnce(tx, ctx, cursor, max_records + 1));
  auto& rows = untaken.rows;
  // No extra row means that everything visible was read. last_taken stays empty, which lets the
  // cursor advance over the whole snapshot.
  if (rows.size() <= max_records) return untaken;
  const uint64_t straddling = rows.back().first;
  // Rows are ordered by transaction, so equal first and last ids mean that all of them belong to
  // one transaction.
  if (rows.front().first == straddling) {
    rows.pop_back();
    // With max_records 3 and four rows of transaction 9, three are kept, last_taken becomes 8 and
    // partial holds 9 with the third row's id. Stopping at 8 keeps 9 untaken, and the id lets the
    // next read start behind the rows already stored. The pop has to come first, or partial would
    // name a row that is not being appended.
    untaken.last_taken = straddling - 1;
    untaken.partial = PartialTransaction{straddling, rows.back().second.id};
    return untaken;
  }
  while (rows.back().first == straddling) rows.pop_back();
  // With max_records 3 and rows of transactions 7, 7, 8, 8, both rows of 8 are dropped and
  // last_taken is 7. The loop before this cannot empty the vector, because the first row belongs
  // to another transaction.
  untaken.last_taken = rows.back().first;
  return untaken;
}

// The right edge of the stored tree of `size` leaves, ready for new leaves on top.
Result<merkle::CompactRange> RestoreRightEdge(pg::Tx& tx, const Context& ctx, uint64_t size) {
  // Only the roots of the complete subtrees that make up the tree are needed, not the leaves: a
  // tree of six leaves is restored from one subtree of four and one of two.
  const std::vector<merkle::NodeId> edge_ids = merkle::RangeNodes(0, size);
  ORVA_ASSIGN_OR_RETURN(auto edge_nodes, ReadNodes(tx, ctx, edge_ids));
  std::vector<std::string> edge;
  // Walks edge_ids and not the map, so that Restore gets the hashes in the order RangeNodes listed
  // them.
  for (const merkle::NodeId& id : edge_ids) {
    auto it = edge_nodes.find(id);
    if (it == edge_nodes.end()) {
      return ErrAuditTreeDamaged.Wrap(
          fmt::format("subtree ({}, {}) of the tree's right edge is missing", id.level, id.index));
    }
    edge.push_back(it->second);
  }
  return merkle::CompactRange::Restore(size, std::move(edge));
}

// The leaves of one step that go into one chunk.
struct ChunkAppend {
  uint64_t chunk = 0;
  std::vector<int64_t> records;
  std::string hashes_hex;
};

// Appends `rows` to `range` and stores their leaves (on the end of the last chunk, then in new
// ones) and every subtree from kChunkLevel up that they complete.
Status StoreLeaves(pg::Tx& tx, const Context& ctx,
                   const std::vector<std::pair<uint64_t, domain::AuditLog>>& rows,
                   merkle::CompactRange& range) {
  std::vector<ChunkAppend> appends;
  std::vector<merkle::CompletedNode> completed;
  for (const auto& [xact, record] : rows) {
    ORVA_ASSIGN_OR_RETURN(std::string leaf, domain::AuditLeafData(record));
    std::string hash = merkle::HashLeaf(leaf);
    const uint64_t chunk = range.size() / kChunkLeaves;
    if (appends.empty() || appends.back().chunk != chunk) appends.push_back({.chunk = chunk});
    appends.back().records.push_back(record.id);
    appends.back().hashes_hex += platform::encoding::HexEncode(hash);
    range.Append(std::move(hash), &completed);
  }
  std::vector<uint64_t> chunk_indexes;
  std::vector<std::string> chunk_records;
  std::vector<std::string_view> record_views;
  std::vector<std::string_view> hash_views;
  chunk_records.reserve(appends.size());
  for (const ChunkAppend& a : appends) {
    chunk_indexes.push_back(a.chunk);
    chunk_records.push_back(FormatIntArray(a.records));
    hash_views.push_back(a.hashes_hex);
  }
  record_views.assign(chunk_records.begin(), chunk_records.end());
  ORVA_RETURN_IF_ERROR(tx.Exec(kAppendLeaves,
                               {FormatIntArray(chunk_indexes), FormatTextArray(record_views),
                                FormatTextArray(hash_views)},
                               Options(ctx)));
  std::erase_if(completed,
                [](const merkle::CompletedNode& c) { return c.id.level < kChunkLevel; });
  if (completed.empty()) return errors::Ok();
  std::vector<int> levels;
  std::vector<uint64_t> indexes;
  std::vector<std::string> hashes;
  for (merkle::CompletedNode& c : completed) {
    levels.push_back(c.id.level);
    indexes.push_back(c.id.index);
    hashes.push_back(std::move(c.hash));
  }
  ORVA_RETURN_IF_ERROR(tx.Exec(kInsertNodes,
                               {FormatIntArray(levels), FormatIntArray(indexes), HexArray(hashes)},
                               Options(ctx)));
  return errors::Ok();
}

Result<AppendOutcome> Append(pg::Tx& tx, const Context& ctx, size_t max_records,
                             std::string_view public_key, bool resign,
                             const CheckpointSigner& sign) {
  AppendOutcome outcome;
  // The lock comes before any read of the tree or the cursor. Two appenders that read the same
  // cursor would otherwise assign the same leaf indexes to the same rows.
  ORVA_ASSIGN_OR_RETURN(pg::Row lock, tx.QueryRow(kTryLock, {kAuditAppendLockKey}, Options(ctx)));
  ORVA_ASSIGN_OR_RETURN(outcome.locked, lock.Bool(0));
  // Being locked out is a normal outcome, not an error; tree_size is left at 0 because the tree
  // has not been read.
  if (!outcome.locked) return outcome;

  // A generic plan of the look-up of untaken rows cannot know how few rows lie beyond the
  // cursor and scans the whole trail; planned with the values, it reads the index.
  ORVA_RETURN_IF_ERROR(tx.Exec(kCustomPlans, {}, Options(ctx)));
  ORVA_ASSIGN_OR_RETURN(TreeEnd end, ReadTreeEnd(tx, ctx));
  outcome.tree_size = end.size;
  ORVA_ASSIGN_OR_RETURN(AuditAppendCursor cursor, ReadCursor(tx, ctx));
  ORVA_ASSIGN_OR_RETURN(Untaken untaken, ReadUntaken(tx, ctx, cursor, max_records));
  // Also true when no checkpoint exists, so a resign request on an empty tree stores a first
  // checkpoint of size 0.
  const bool key_changed = !end.signed_key || *end.signed_key != public_key;
  // With nothing to take the cursor stays where it is: the transactions it would skip have no
  // rows to take, so looking at them again next time costs an index probe, not a write.
  if (untaken.rows.empty() && !(resign && key_changed)) return outcome;

  // Needed even when only re-signing, since the root to be signed is computed from the restored
  // edge. In that case the range gets no leaves and the cursor is not written.
  ORVA_ASSIGN_OR_RETURN(merkle::CompactRange range, RestoreRightEdge(tx, ctx, end.size));
  if (!untaken.rows.empty()) {
    ORVA_RETURN_IF_ERROR(StoreLeaves(tx, ctx, untaken.rows, range));
    // For example, a cursor at {100, {}} with a snapshot of xmax 120 and 105 still running moves
    // to {120, {105}} once all visible rows are stored, so the rows of 105 are found after it
    // commits.
    const AuditAppendCursor next =
        cursor.After(untaken.snapshot, untaken.last_taken, untaken.partial);
    ORVA_RETURN_IF_ERROR(
        tx.Exec(kUpdateCursor,
                {std::to_string(next.next_xact), FormatIntArray(next.pending),
                 next.partial ? pg::Param(std::to_string(next.partial->xact)) : pg::Param::Null(),
                 next.partial ? pg::Param(next.partial->last_id) : pg::Param::Null()},
                Options(ctx)));
  }
  // Signing happens inside the open transaction, after the leaves are stored. If the signer fails,
  // the function returns before the commit, and neither the leaves nor the cursor move is kept.
  ORVA_ASSIGN_OR_RETURN(domain::AuditCheckpoint cp, sign(range.size(), range.Root()));
  // The stored size is the one in the signer's result. It must equal range.size(), because
  // ReadTreeEnd compares it with the end of the leaves at the next step and refuses to go on if
  // they differ.
  ORVA_RETURN_IF_ERROR(
      tx.Exec(kInsertCheckpoint,
              {static_cast<int64_t>(cp.tree_size), pg::Param::Bytes(cp.root_hash), cp.timestamp,
               pg::Param::Bytes(cp.signature), pg::Param::Bytes(cp.public_key)},
              Options(ctx)));
  outcome.appended = untaken.rows.size();
  outcome.tree_size = range.size();
  outcome.signed_checkpoint = true;
  return outcome;
}

}  // namespace

Result<AppendOutcome> AuditLogStore::AppendPending(const Context& ctx, size_t max_records,
                                                   std::string_view public_key, bool resign,
                                                   const CheckpointSigner& sign) {
  ORVA_ASSIGN_OR_RETURN(pg::Tx tx, db_->Begin(ctx.deadline));
  ORVA_ASSIGN_OR_RETURN(AppendOutcome outcome,
                        Append(tx, ctx, max_records, public_key, resign, sign));
  // An outcome is returned only after the commit has succeeded. An error before this point leaves
  // the function without committing.
  ORVA_RETURN_IF_ERROR(tx.Commit());
  return outcome;
}

Result<std::optional<domain::AuditCheckpoint>> AuditLogStore::LatestCheckpoint(const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(pg::Rows rows, db_->Query(kSelectLatestCheckpoint, {}, Options(ctx)));
  if (rows.empty()) return std::optional<domain::AuditCheckpoint>();
  ORVA_ASSIGN_OR_RETURN(domain::AuditCheckpoint c, ReadCheckpoint(rows.row(0)));
  return std::optional<domain::AuditCheckpoint>(std::move(c));
}

Result<std::vector<std::string>> AuditLogStore::CheckpointKeys(const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(pg::Rows rows, db_->Query(kSelectCheckpointKeys, {}, Options(ctx)));
  std::vector<std::string> out;
  for (const pg::Row& row : rows) {
    ORVA_ASSIGN_OR_RETURN(std::string key, ReadHash(row, 0));
    out.push_back(std::move(key));
  }
  return out;
}

Result<std::vector<AuditLeafRow>> AuditLogStore::Leaves(const Context& ctx, uint64_t start,
                                                        uint64_t end) {
  // The bounds are bound as signed bigint values, so both must stay below 2^63. Gaps in the tree
  // shorten the result, and callers should go by each row's index rather than its position.
  ORVA_ASSIGN_OR_RETURN(
      pg::Rows rows,
      db_->Query(kSelectLeaves, {static_cast<int64_t>(start), static_cast<int64_t>(end)},
                 Options(ctx)));
  std::vector<AuditLeafRow> out;
  out.reserve(rows.size());
  for (const pg::Row& row : rows) {
    AuditLeafRow leaf;
    ORVA_ASSIGN_OR_RETURN(int64_t index, row.Int64(0));
    leaf.index = static_cast<uint64_t>(index);
    ORVA_ASSIGN_OR_RETURN(leaf.audit_log_id, row.Int64(1));
    ORVA_ASSIGN_OR_RETURN(leaf.leaf_hash, ReadHash(row, 2));
    ORVA_ASSIGN_OR_RETURN(bool present, row.Bool(3));
    // For a vanished audit row the joined columns are all NULL, so they are not decoded and record
    // stays empty.
    if (present) {
      ORVA_ASSIGN_OR_RETURN(leaf.record, ReadRecord(row, leaf.audit_log_id, 4));
    }
    out.push_back(std::move(leaf));
  }
  return out;
}

Result<std::vector<std::string>> AuditLogStore::RangeHashes(const Context& ctx,
                                                            std::span<const merkle::Range> ranges) {
  // The merkle code picks the nodes and this callback fetches them through the pool, outside any
  // append transaction. The statements here insert subtree hashes and never update them, so a
  // concurrent append does not change a hash already read.
  return merkle::RangeHashes(
      ranges, [&](const std::vector<merkle::NodeId>& ids) { return ReadNodes(*db_, ctx, ids); });
}

Result<AuditLogStore::LeafCount> AuditLogStore::CountLeaves(const Context& ctx) {
  // Both numbers come from one statement and thus one snapshot; two queries could straddle an
  // append and differ for an intact tree.
  ORVA_ASSIGN_OR_RETURN(pg::Row row, db_->QueryRow(kCountLeaves, {}, Options(ctx)));
  ORVA_ASSIGN_OR_RETURN(int64_t count, row.Int64(0));
  ORVA_ASSIGN_OR_RETURN(int64_t end, row.Int64(1));
  return LeafCount{static_cast<uint64_t>(count), static_cast<uint64_t>(end)};
}

Result<std::vector<int64_t>> AuditLogStore::UnloggedRecordIDs(const Context& ctx, size_t limit) {
  // Leaves and backlog are checked in the same statement. With separate reads, a row moving from
  // one to the other in between could be reported as belonging to neither.
  ORVA_ASSIGN_OR_RETURN(pg::Rows rows,
                        db_->Query(kSelectUnlogged, {static_cast<int64_t>(limit)}, Options(ctx)));
  std::vector<int64_t> out;
  for (const pg::Row& row : rows) {
    ORVA_ASSIGN_OR_RETURN(int64_t id, row.Int64(0));
    out.push_back(id);
  }
  return out;
}

}  // namespace orva::repository
