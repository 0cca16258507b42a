#include "internal/repository/usage_pg_repository.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/platform/pg/errors.h"
#include "internal/repository/array_literal.h"
#include "internal/repository/db_time.h"
#include "internal/repository/query_options.h"

namespace orva::repository {
namespace {

using platform::context::Context;

namespace pg = platform::pg;
using platform::errors::Error;
using platform::errors::Result;

// Adds to each asset's total, inserting its row on first use: one row of input per asset
// ($1 asset ids, $2 increments, $3 proofs, as arrays of equal length; every asset once), rows
// taken in the order given, so that concurrent statements given the same order lock their rows
// in the same sequence. An empty proof keeps the stored one; created_at is written only by the
// insert. Returns each asset's resulting row (in no particular order).
constexpr std::string_view kAddUsageTotals = R"sql(
INSERT INTO usage_stats
  (asset_id, total_usage_count, publisher_opt_in_proof, last_synced_at, created_at, updated_at)
SELECT a.asset_id, a.increment, a.proof, $4::timestamptz, $4::timestamptz, $4::timestamptz
FROM unnest($1::text[], $2::bigint[], $3::text[]) WITH ORDINALITY
  AS a(asset_id, increment, proof, n)
ORDER BY a.n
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

// On the per-record path a batch's additions run in one transaction, each under this savepoint:
// a failed addition is rolled back alone, and the batch is flushed to disk once, at its commit.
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

// The four parameters of kAddUsageTotals: one row per asset, all stamped `now`.
std::array<pg::Param, 4> AddParams(std::span<const std::string_view> asset_ids,
                                   const std::vector<int64_t>& increments,
                                   std::span<const std::string_view> proofs,
                                   const platform::timefmt::Time& now) {
  return {pg::Param(FormatTextArray(asset_ids)), pg::Param(FormatIntArray(increments)),
          pg::Param(FormatTextArray(proofs)), TimeParam(now)};
}

// The parameters of one addition alone.
std::array<pg::Param, 4> AddParams(const UsageIncrement& a, const platform::timefmt::Time& now) {
  return AddParams(std::span(&a.asset_id, 1), {a.increment}, std::span(&a.opt_in_proof, 1), now);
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
    params.push_back(AddParams(a, platform::timefmt::NowUTCSeconds(clock)));
    statements.push_back({kSavepoint, {}});
    statements.push_back({kAddUsageTotals, params.back()});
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

// The per-record path: applies the ordered additions in one transaction, each under its
// savepoint, a pipeline at a time, and commits. What went through becomes durable together, or
// (the commit failing) not at all; an error that breaks the transaction fails every addition
// not yet applied.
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

// Additions to one asset that one statement of the batch path applies together: their sum, the
// last non-empty proof among them, and which additions they are (a run of the lock order).
struct AssetShare {
  std::string_view asset_id;
  int64_t increment = 0;
  std::string_view proof;
  std::span<const size_t> records;
};

// One statement of the batch path: one share per asset, in lock order.
using Stage = std::vector<AssetShare>;

// The share of `records`, or nullopt when one of them could fail alone: a running sum that
// leaves the signed 64-bit range, or one that goes beyond both 0 and the share's sum (e.g. +5
// then -3), so that a total within range before and after the share may still have left it on
// the way (only the per-record path refuses such an addition alone). Otherwise every running
// total lies between the stored one and the share's result, which the statement checks.
std::optional<AssetShare> Share(std::span<const UsageIncrement> additions,
                                std::string_view asset_id, std::span<const size_t> records) {
  AssetShare share{.asset_id = asset_id, .records = records};
  int64_t low = 0;
  int64_t high = 0;
  for (size_t i : records) {
    if (__builtin_add_overflow(share.increment, additions[i].increment, &share.increment)) {
      return std::nullopt;
    }
    low = std::min(low, share.increment);
    high = std::max(high, share.increment);
    if (!additions[i].opt_in_proof.empty()) share.proof = additions[i].opt_in_proof;
  }
  if (low < std::min<int64_t>(0, share.increment) || high > std::max<int64_t>(0, share.increment)) {
    return std::nullopt;
  }
  return share;
}

// The statements that apply the ordered additions, one share per asset in each, or nullopt when
// an addition could fail alone (Share).
//
// The statement returns each asset's row as it ends, from which every addition's own result is
// worked back: its total is the row's minus the later additions' increments, its proof the last
// non-empty one up to it. That leaves one unknown, the proof stored before the batch, which an
// asset's additions before its first non-empty proof report. When some asset has such additions
// and later ones, the batch takes two statements: the first adds every asset's additions before
// its first non-empty proof (none: 0, which only locks the row) and so returns the stored proof
// unchanged; the second adds the rest to rows the first has locked. Either way every row is
// locked by one statement, in lock order.
std::optional<std::vector<Stage>> PlanStages(std::span<const UsageIncrement> additions,
                                             std::span<const size_t> order) {
  struct Run {
    std::span<const size_t> all, before_proof, from_proof;
  };
  std::vector<Run> runs;
  bool split = false;
  for (size_t k = 0; k < order.size();) {
    const std::string_view asset_id = additions[order[k]].asset_id;
    size_t end = k;
    while (end < order.size() && additions[order[end]].asset_id == asset_id) ++end;
    size_t first_proof = k;
    while (first_proof < end && additions[order[first_proof]].opt_in_proof.empty()) ++first_proof;
    runs.push_back({order.subspan(k, end - k), order.subspan(k, first_proof - k),
                    order.subspan(first_proof, end - first_proof)});
    split = split || (first_proof > k && first_proof < end);
    k = end;
  }
  std::vector<Stage> stages(split ? 2 : 1);
  for (const Run& run : runs) {
    const std::string_view asset_id = additions[run.all.front()].asset_id;
    std::optional<AssetShare> first =
        Share(additions, asset_id, split ? run.before_proof : run.all);
    if (!first) return std::nullopt;
    stages[0].push_back(*first);
    if (!split || run.from_proof.empty()) continue;
    std::optional<AssetShare> rest = Share(additions, asset_id, run.from_proof);
    if (!rest) return std::nullopt;
    stages[1].push_back(*rest);
  }
  return stages;
}

// Works back each addition's result from the row its share ended in (see PlanStages).
void ReplayShare(const AssetShare& share, const UsageStat& row,
                 std::span<const UsageIncrement> additions, Outcomes& outcomes) {
  // Share() made sure that every running total lies between the stored one and the row's.
  int64_t total = row.total_usage_count - share.increment;
  std::string_view proof;
  for (size_t i : share.records) {
    total += additions[i].increment;
    if (!additions[i].opt_in_proof.empty()) proof = additions[i].opt_in_proof;
    UsageStat stat = row;
    stat.total_usage_count = total;
    if (!proof.empty()) stat.publisher_opt_in_proof = std::string(proof);
    outcomes[i] = std::move(stat);
  }
}

// Each addition's result from a stage's returned rows. The stage has run by then: a row that
// cannot be read, or is missing, fails the additions it stands for with that error, as on the
// per-record path when an addition's row cannot be read.
void ReplayStage(const Stage& stage, const pg::Rows& rows,
                 std::span<const UsageIncrement> additions, Outcomes& outcomes) {
  std::vector<UsageStat> stats;
  std::optional<Error> unreadable;
  stats.reserve(stage.size());
  for (const pg::Row& row : rows) {
    Result<UsageStat> stat = ReadUsageStat(row);
    if (!stat.ok()) {
      unreadable = stat.error();
      break;
    }
    stats.push_back(std::move(stat).value());
  }
  // The shares are in lock order, which is the texts' byte order, as std::string's is.
  std::sort(stats.begin(), stats.end(),
            [](const UsageStat& x, const UsageStat& y) { return x.asset_id < y.asset_id; });
  auto next = stats.begin();
  for (const AssetShare& share : stage) {
    while (next != stats.end() && next->asset_id < share.asset_id) ++next;
    if (!unreadable && next != stats.end() && next->asset_id == share.asset_id) {
      ReplayShare(share, *next, additions, outcomes);
      continue;
    }
    const Error cause = unreadable.value_or(Error::New("the statement returned no row"));
    for (size_t i : share.records) outcomes[i] = cause.Wrap(kIncrementPrefix);
  }
}

enum class BatchApplied { kDone, kPerRecord };

// Applies the ordered additions by the statements of PlanStages (one in the usual case) in one
// pipeline without BEGIN, which the server runs as one implicit transaction and commits at the
// pipeline's end: one round trip, and each row is locked from its statement through the commit
// with no client step in between. Returns kPerRecord, leaving nothing behind, when the batch
// has to take the per-record path so that a failing addition fails alone: an addition that
// could fail alone (Share), or a statement the server refused (a total out of range, a text
// PostgreSQL refuses, an error the per-record path will meet again), which rolled the whole
// pipeline back. A connection that cannot be had, or a pipeline that fails as a whole (when it
// may have committed: a broken connection, a failed commit), fails every addition with its
// cause, as a failed BEGIN or COMMIT does on the per-record path.
BatchApplied ApplyTogether(pg::Pool& db, const Context& ctx, const platform::timefmt::Clock& clock,
                           std::span<const UsageIncrement> additions, std::span<const size_t> order,
                           Outcomes& outcomes) {
  std::optional<std::vector<Stage>> stages = PlanStages(additions, order);
  if (!stages) return BatchApplied::kPerRecord;
  auto fail_all = [&](const Error& cause) {
    for (size_t i : order) outcomes[i] = cause.Wrap(kIncrementPrefix);
  };
  Result<pg::Conn> conn = db.Acquire(ctx.deadline);
  if (!conn.ok()) {
    fail_all(conn.error());
    return BatchApplied::kDone;
  }
  const platform::timefmt::Time now = platform::timefmt::NowUTCSeconds(clock);
  std::vector<std::array<pg::Param, 4>> params;
  std::vector<pg::Statement> statements;
  params.reserve(stages->size());
  for (const Stage& stage : *stages) {
    std::vector<std::string_view> asset_ids;
    std::vector<int64_t> increments;
    std::vector<std::string_view> proofs;
    for (const AssetShare& share : stage) {
      asset_ids.push_back(share.asset_id);
      increments.push_back(share.increment);
      proofs.push_back(share.proof);
    }
    params.push_back(AddParams(asset_ids, increments, proofs, now));
    statements.push_back({kAddUsageTotals, params.back()});
  }
  auto results = conn->Pipeline(statements, Options(ctx));
  if (!results.ok()) {
    fail_all(results.error());
    return BatchApplied::kDone;
  }
  for (const Result<pg::Rows>& rows : *results) {
    if (!rows.ok()) return BatchApplied::kPerRecord;
  }
  for (size_t s = 0; s < stages->size(); ++s) {
    ReplayStage((*stages)[s], *(*results)[s], additions, outcomes);
  }
  return BatchApplied::kDone;
}

}  // namespace

PgUsageRepository::PgUsageRepository(std::shared_ptr<pg::Pool> db,
                                     const platform::timefmt::Clock& clock)
    : db_(std::move(db)),
      clock_(clock),
      combiner_(
          [this](const Context& ctx, std::span<const UsageIncrement> additions) {
            return ApplyBatch(ctx, additions);
          },
          pg::ErrDeadlineExceeded.Wrap("waiting for the batches before it")
              .Wrap(kIncrementPrefix)) {}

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
  const UsageIncrement addition{asset_id, increment, opt_in_proof};
  const auto params = AddParams(addition, platform::timefmt::NowUTCSeconds(clock_));
  Result<pg::Row> row = db_->QueryRow(kAddUsageTotals, params, Options(ctx));
  if (!row.ok()) return row.error().Wrap(kPrefix);
  Result<UsageStat> stat = ReadUsageStat(*row);
  if (!stat.ok()) return stat.error().Wrap(kPrefix);
  return stat;
}

std::vector<Result<UsageStat>> PgUsageRepository::IncrementUsageStats(
    const Context& ctx, std::span<const UsageIncrement> additions) {
  return combiner_.Apply(ctx, additions);
}

size_t PgUsageRepository::QueuedBatches() const { return combiner_.Queued(); }

std::vector<Result<UsageStat>> PgUsageRepository::ApplyBatch(
    const Context& ctx, std::span<const UsageIncrement> additions) {
  Outcomes outcomes(additions.size());
  const std::vector<size_t> order = LockOrder(additions, outcomes);
  if (!order.empty() &&
      ApplyTogether(*db_, ctx, clock_, additions, order, outcomes) == BatchApplied::kPerRecord) {
    ApplyInOrder(*db_, ctx, clock_, additions, order, outcomes);
  }
  std::vector<Result<UsageStat>> out;
  out.reserve(outcomes.size());
  for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
  return out;
}

}  // namespace orva::repository
