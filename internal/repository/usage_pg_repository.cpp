#include "internal/repository/usage_pg_repository.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/repository/db_time.h"
#include "internal/repository/query_options.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace pg = platform::pg;
using platform::errors::Error;
using platform::errors::Result;

// One statement per addition: insert the first row or add to the existing one. An empty proof
// keeps the stored one; created_at is written only by the insert.
constexpr std::string_view kIncrementUsageStat = R"sql(
INSERT INTO usage_stats
  (asset_id, total_usage_count, publisher_opt_in_proof, last_synced_at, created_at, updated_at)
VALUES ($1, $2, $3, $4, $4, $4)
ON CONFLICT (asset_id) DO UPDATE SET
  total_usage_count = usage_stats.total_usage_count + EXCLUDED.total_usage_count,
  publisher_opt_in_proof = CASE WHEN EXCLUDED.publisher_opt_in_proof <> ''
                                THEN EXCLUDED.publisher_opt_in_proof
                                ELSE usage_stats.publisher_opt_in_proof END,
  last_synced_at = EXCLUDED.last_synced_at,
  updated_at = EXCLUDED.updated_at
RETURNING asset_id, total_usage_count, publisher_opt_in_proof, last_synced_at, created_at,
          updated_at)sql";

constexpr std::string_view kGetUsageStat = R"sql(
SELECT asset_id, total_usage_count, publisher_opt_in_proof, last_synced_at, created_at, updated_at
FROM usage_stats WHERE asset_id = $1)sql";

// A batch's additions run in one transaction, each under this savepoint: a failed addition is
// rolled back alone, and the batch is flushed to disk once, at its commit.
constexpr std::string_view kSavepoint = "SAVEPOINT usage_record";
constexpr std::string_view kReleaseSavepoint = "RELEASE SAVEPOINT usage_record";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT usage_record";

// Additions per pipeline (three statements each): small enough that neither direction can fill
// the sockets' buffers while nothing is read yet.
constexpr size_t kAdditionsPerPipeline = 64;

constexpr std::string_view kIncrementPrefix = "failed to increment usage stat in postgres";

// PostgreSQL text cannot hold a NUL byte, and text parameters travel NUL-terminated, so such a
// value would be cut short silently. Refuse it instead.
const Error ErrNulInText = Error::New("text value contains a NUL byte");

// The six columns in table order; a NULL proof reads as "".
Result<UsageStat> ReadUsageStat(const pg::Row& row) {
  UsageStat stat;
  ORVA_ASSIGN_OR_RETURN(stat.asset_id, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(stat.total_usage_count, row.Int64(1));
  stat.publisher_opt_in_proof = row.OptionalText(2).value_or("");
  ORVA_ASSIGN_OR_RETURN(stat.last_synced_at, ReadTime(row, 3));
  ORVA_ASSIGN_OR_RETURN(stat.created_at, ReadTime(row, 4));
  ORVA_ASSIGN_OR_RETURN(stat.updated_at, ReadTime(row, 5));
  return stat;
}

// The outcome of each addition of a batch, filled in once.
using Outcomes = std::vector<std::optional<Result<UsageStat>>>;

// The additions to apply, as indexes in the order their rows are locked: by asset, stably (so
// one asset's additions keep theirs), so that two batches over the same assets never wait for
// each other in a cycle. An addition holding a NUL byte is refused here.
std::vector<size_t> LockOrder(std::span<const UsageIncrement> additions, Outcomes& outcomes) {
  std::vector<size_t> order;
  order.reserve(additions.size());
  for (size_t i = 0; i < additions.size(); ++i) {
    const UsageIncrement& a = additions[i];
    if (a.asset_id.find('\0') != std::string_view::npos ||
        a.opt_in_proof.find('\0') != std::string_view::npos) {
      outcomes[i] = ErrNulInText.Wrap(kIncrementPrefix);
    } else {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&additions](size_t x, size_t y) {
    return additions[x].asset_id < additions[y].asset_id;
  });
  return order;
}

// The outcome of an addition whose statement ran: the row it returned.
Result<UsageStat> AddedStat(const pg::Rows& added) {
  if (added.empty()) return Error::New("the statement returned no row").Wrap(kIncrementPrefix);
  Result<UsageStat> stat = ReadUsageStat(added.row(0));
  if (!stat.ok()) return stat.error().Wrap(kIncrementPrefix);
  return stat;
}

// Rolls a failed addition back to its savepoint; the error when the transaction cannot go on.
std::optional<Error> UndoAddition(pg::Tx& tx, const Context& ctx) {
  const pg::Statement undo[] = {{kRollbackToSavepoint, {}}, {kReleaseSavepoint, {}}};
  auto undone = tx.Pipeline(undo, Options(ctx));
  if (!undone.ok()) return undone.error();
  for (const Result<pg::Rows>& step : *undone) {
    if (!step.ok()) return step.error();
  }
  return std::nullopt;
}

// How far one pipeline got: how many of its additions have an outcome, and the error that left
// the transaction unusable, if one did.
struct PipelineProgress {
  size_t done = 0;
  std::optional<Error> broken;
};

// The additions `chunk` (indexes into `additions`) in one pipeline, each under its savepoint.
// The walk stops at the first failure, since the server skipped everything after it; a failed
// addition is undone alone and the caller goes on with the next one in a new pipeline.
PipelineProgress RunPipeline(pg::Tx& tx, const Context& ctx, const platform::timefmt::Clock& clock,
                             std::span<const UsageIncrement> additions,
                             std::span<const size_t> chunk, Outcomes& outcomes) {
  std::vector<std::array<pg::Param, 4>> params;
  std::vector<pg::Statement> statements;
  params.reserve(chunk.size());
  statements.reserve(3 * chunk.size());
  for (size_t i : chunk) {
    const UsageIncrement& a = additions[i];
    params.push_back({pg::Param(a.asset_id), pg::Param(a.increment), pg::Param(a.opt_in_proof),
                      TimeParam(platform::timefmt::NowUTCSeconds(clock))});
    statements.push_back({kSavepoint, {}});
    statements.push_back({kIncrementUsageStat, params.back()});
    statements.push_back({kReleaseSavepoint, {}});
  }
  auto results = tx.Pipeline(statements, Options(ctx));
  if (!results.ok()) return {0, results.error()};
  size_t k = 0;
  while (k < chunk.size()) {
    Result<pg::Rows>& savepoint = (*results)[3 * k];
    Result<pg::Rows>& added = (*results)[3 * k + 1];
    Result<pg::Rows>& released = (*results)[3 * k + 2];
    if (!savepoint.ok()) return {k, savepoint.error()};
    const size_t i = chunk[k++];
    if (!added.ok()) {
      outcomes[i] = added.error().Wrap(kIncrementPrefix);
      return {k, UndoAddition(tx, ctx)};
    }
    outcomes[i] = AddedStat(*added);
    if (!released.ok()) return {k, released.error()};
  }
  return {k, std::nullopt};
}

// Applies the ordered additions in one transaction, a pipeline at a time, and commits. What
// went through becomes durable together, or (the commit failing) not at all; an error that
// breaks the transaction fails every addition not yet applied.
void ApplyInOrder(pg::Pool& db, const Context& ctx, const platform::timefmt::Clock& clock,
                  std::span<const UsageIncrement> additions, std::span<const size_t> order,
                  Outcomes& outcomes) {
  auto fail_from = [&](size_t k, const Error& cause) {
    for (; k < order.size(); ++k) outcomes[order[k]] = cause.Wrap(kIncrementPrefix);
  };
  Result<pg::Tx> tx = db.Begin(ctx.deadline);
  if (!tx.ok()) return fail_from(0, tx.error());
  size_t next = 0;
  while (next < order.size()) {
    const size_t count = std::min(kAdditionsPerPipeline, order.size() - next);
    PipelineProgress progress =
        RunPipeline(*tx, ctx, clock, additions, order.subspan(next, count), outcomes);
    next += progress.done;
    if (progress.broken) {
      fail_from(next, *progress.broken);
      break;
    }
  }
  if (platform::errors::Status committed = tx->Commit(); !committed.ok()) {
    for (auto& outcome : outcomes) {
      if (outcome->ok()) outcome = committed.error().Wrap(kIncrementPrefix);
    }
  }
}

}  // namespace

PgUsageRepository::PgUsageRepository(std::shared_ptr<pg::Pool> db,
                                     const platform::timefmt::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

Result<UsageStat> PgUsageRepository::GetUsageStat(const Context& ctx, const std::string& asset_id) {
  // No stored asset can have such an identifier.
  if (asset_id.find('\0') != std::string::npos) return domain::ErrUsageStatNotFound;
  Result<pg::Row> row = db_->QueryRow(kGetUsageStat, {asset_id}, Options(ctx));
  if (!row.ok()) {
    if (platform::errors::Is(row.error(), pg::ErrNoRows)) return domain::ErrUsageStatNotFound;
    return row.error().Wrap("failed to query usage stat from postgres");
  }
  Result<UsageStat> stat = ReadUsageStat(*row);
  if (!stat.ok()) return stat.error().Wrap("failed to query usage stat from postgres");
  return stat;
}

Result<UsageStat> PgUsageRepository::IncrementUsageStat(const Context& ctx,
                                                        const std::string& asset_id,
                                                        int64_t increment,
                                                        const std::string& opt_in_proof) {
  constexpr std::string_view kPrefix = kIncrementPrefix;
  if (asset_id.find('\0') != std::string::npos || opt_in_proof.find('\0') != std::string::npos) {
    return ErrNulInText.Wrap(kPrefix);
  }
  Result<pg::Row> row = db_->QueryRow(
      kIncrementUsageStat,
      {asset_id, increment, opt_in_proof, TimeParam(platform::timefmt::NowUTCSeconds(clock_))},
      Options(ctx));
  if (!row.ok()) return row.error().Wrap(kPrefix);
  Result<UsageStat> stat = ReadUsageStat(*row);
  if (!stat.ok()) return stat.error().Wrap(kPrefix);
  return stat;
}

std::vector<Result<UsageStat>> PgUsageRepository::IncrementUsageStats(
    const Context& ctx, std::span<const UsageIncrement> additions) {
  Outcomes outcomes(additions.size());
  const std::vector<size_t> order = LockOrder(additions, outcomes);
  if (!order.empty()) ApplyInOrder(*db_, ctx, clock_, additions, order, outcomes);
  std::vector<Result<UsageStat>> out;
  out.reserve(outcomes.size());
  for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
  return out;
}

}  // namespace orva::repository
