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

namespace pg = platform::pg;
using platform::errors::Error;
using platform::errors::Result;
using platform::timefmt::Time;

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
  ORVA_ASSIGN_OR_RETURN(stat.AssetID, row.Text(0));
  ORVA_ASSIGN_OR_RETURN(stat.TotalUsageCount, row.Int64(1));
  stat.PublisherOptInProof = row.OptionalText(2).value_or("");
  ORVA_ASSIGN_OR_RETURN(pg::Timestamp last_synced, row.Time(3));
  ORVA_ASSIGN_OR_RETURN(pg::Timestamp created, row.Time(4));
  ORVA_ASSIGN_OR_RETURN(pg::Timestamp updated, row.Time(5));
  stat.LastSyncedAt = FromTimestamp(last_synced);
  stat.CreatedAt = FromTimestamp(created);
  stat.UpdatedAt = FromTimestamp(updated);
  return stat;
}

}  // namespace

pgUsageRepository::pgUsageRepository(std::shared_ptr<pg::Pool> db,
                                     const platform::timefmt::Clock& clock)
    : db(std::move(db)), clock_(clock) {}

Result<UsageStat> pgUsageRepository::GetUsageStat(const Context& ctx,
                                                  const std::string& assetID) {
  // No stored asset can have such an identifier.
  if (assetID.find('\0') != std::string::npos) return domain::ErrUsageStatNotFound;
  Result<pg::Row> row = db->QueryRow(kGetUsageStat, {assetID}, Options(ctx));
  if (!row.ok()) {
    if (platform::errors::Is(row.error(), pg::ErrNoRows)) return domain::ErrUsageStatNotFound;
    return row.error().Wrap("failed to query usage stat from postgres");
  }
  Result<UsageStat> stat = ReadUsageStat(*row);
  if (!stat.ok()) return stat.error().Wrap("failed to query usage stat from postgres");
  return stat;
}

Result<UsageStat> pgUsageRepository::IncrementUsageStat(const Context& ctx,
                                                        const std::string& assetID,
                                                        int64_t increment,
                                                        const std::string& optInProof) {
  constexpr std::string_view kPrefix = kIncrementPrefix;
  if (assetID.find('\0') != std::string::npos || optInProof.find('\0') != std::string::npos) {
    return ErrNulInText.Wrap(kPrefix);
  }
  const Time now = platform::timefmt::NowUTCSeconds(clock_);
  const pg::Timestamp stamp{std::chrono::seconds(now.Unix())};
  Result<pg::Row> row = db->QueryRow(
      kIncrementUsageStat, {assetID, increment, optInProof, pg::Param::Time(stamp)}, Options(ctx));
  if (!row.ok()) return row.error().Wrap(kPrefix);
  Result<UsageStat> stat = ReadUsageStat(*row);
  if (!stat.ok()) return stat.error().Wrap(kPrefix);
  return stat;
}

std::vector<Result<UsageStat>> pgUsageRepository::IncrementUsageStats(
    const Context& ctx, std::span<const UsageIncrement> additions) {
  std::vector<std::optional<Result<UsageStat>>> outcome(additions.size());
  auto finish = [&outcome] {
    std::vector<Result<UsageStat>> out;
    out.reserve(outcome.size());
    for (auto& o : outcome) out.push_back(std::move(*o));
    return out;
  };

  // Rows are locked in asset order (a stable order, so one asset's additions keep theirs): two
  // batches over the same assets then never wait for each other in a cycle.
  std::vector<size_t> order;
  order.reserve(additions.size());
  for (size_t i = 0; i < additions.size(); ++i) {
    const UsageIncrement& a = additions[i];
    if (a.AssetID.find('\0') != std::string_view::npos ||
        a.OptInProof.find('\0') != std::string_view::npos) {
      outcome[i] = ErrNulInText.Wrap(kIncrementPrefix);
    } else {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&additions](size_t x, size_t y) {
    return additions[x].AssetID < additions[y].AssetID;
  });
  auto fail_from = [&](size_t k, const Error& cause) {
    for (; k < order.size(); ++k) outcome[order[k]] = cause.Wrap(kIncrementPrefix);
  };
  if (order.empty()) return finish();

  Result<pg::Tx> tx = db->Begin(ctx.deadline);
  if (!tx.ok()) {
    fail_from(0, tx.error());
    return finish();
  }
  size_t next = 0;
  while (next < order.size()) {
    const size_t end = std::min(next + kAdditionsPerPipeline, order.size());
    std::vector<std::array<pg::Param, 4>> params;
    std::vector<pg::Statement> statements;
    params.reserve(end - next);
    statements.reserve(3 * (end - next));
    for (size_t k = next; k < end; ++k) {
      const UsageIncrement& a = additions[order[k]];
      const Time now = platform::timefmt::NowUTCSeconds(clock_);
      const pg::Timestamp stamp{std::chrono::seconds(now.Unix())};
      params.push_back({pg::Param(a.AssetID), pg::Param(a.Increment), pg::Param(a.OptInProof),
                        pg::Param::Time(stamp)});
      statements.push_back({kSavepoint, {}});
      statements.push_back({kIncrementUsageStat, params.back()});
      statements.push_back({kReleaseSavepoint, {}});
    }
    auto results = tx->Pipeline(statements, Options(ctx));
    if (!results.ok()) {
      fail_from(next, results.error());
      break;
    }
    // Walk the additions until the first failure; the server skipped everything after it.
    std::optional<Error> broken;  // the transaction itself can no longer be used
    size_t k = next;
    while (k < end) {
      const size_t r = 3 * (k - next);
      Result<pg::Rows>& savepoint = (*results)[r];
      Result<pg::Rows>& added = (*results)[r + 1];
      Result<pg::Rows>& released = (*results)[r + 2];
      if (!savepoint.ok()) {
        broken = savepoint.error();
        break;
      }
      const size_t i = order[k++];
      if (!added.ok()) {
        outcome[i] = added.error().Wrap(kIncrementPrefix);
        // Undo this addition alone and go on with the next one in a new pipeline.
        const pg::Statement undo[] = {{kRollbackToSavepoint, {}}, {kReleaseSavepoint, {}}};
        auto undone = tx->Pipeline(undo, Options(ctx));
        if (!undone.ok()) {
          broken = undone.error();
        } else if (!(*undone)[0].ok() || !(*undone)[1].ok()) {
          broken = !(*undone)[0].ok() ? (*undone)[0].error() : (*undone)[1].error();
        }
        break;
      }
      if (added->empty()) {
        outcome[i] = Error::New("the statement returned no row").Wrap(kIncrementPrefix);
      } else if (Result<UsageStat> stat = ReadUsageStat(added->row(0)); stat.ok()) {
        outcome[i] = std::move(stat);
      } else {
        outcome[i] = stat.error().Wrap(kIncrementPrefix);
      }
      if (!released.ok()) {
        broken = released.error();
        break;
      }
    }
    if (broken) {
      fail_from(k, *broken);
      break;
    }
    next = k;
  }

  // The additions that went through become durable together, or (the commit failing) not at all.
  if (platform::errors::Status committed = tx->Commit(); !committed.ok()) {
    for (auto& o : outcome) {
      if (o->ok()) o = committed.error().Wrap(kIncrementPrefix);
    }
  }
  return finish();
}

std::shared_ptr<UsageRepository> NewPgUsageRepository(std::shared_ptr<pg::Pool> db,
                                                      const platform::timefmt::Clock& clock) {
  return std::make_shared<pgUsageRepository>(std::move(db), clock);
}

}  // namespace orva::repository
