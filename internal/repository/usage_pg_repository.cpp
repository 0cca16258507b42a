#include "internal/repository/usage_pg_repository.h"

#include <utility>

#include "internal/domain/errors.h"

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

// PostgreSQL text cannot hold a NUL byte, and text parameters travel NUL-terminated, so such a
// value would be cut short silently. Refuse it instead.
const Error ErrNulInText = Error::New("text value contains a NUL byte");

Time FromTimestamp(pg::Timestamp t) {
  const auto micros = t.time_since_epoch().count();
  int64_t seconds = micros / 1'000'000;
  int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  return Time::FromUnix(seconds, rest * 1000);
}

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

pg::QueryOptions Options(const UsageContext& ctx) { return {.deadline = ctx.deadline}; }

}  // namespace

pgUsageRepository::pgUsageRepository(std::shared_ptr<pg::Pool> db,
                                     const platform::timefmt::Clock& clock)
    : db(std::move(db)), clock_(clock) {}

Result<UsageStat> pgUsageRepository::GetUsageStat(const UsageContext& ctx,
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

Result<UsageStat> pgUsageRepository::IncrementUsageStat(const UsageContext& ctx,
                                                        const std::string& assetID,
                                                        int64_t increment,
                                                        const std::string& optInProof) {
  constexpr std::string_view kPrefix = "failed to increment usage stat in postgres";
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

std::shared_ptr<UsageRepository> NewPgUsageRepository(std::shared_ptr<pg::Pool> db,
                                                      const platform::timefmt::Clock& clock) {
  return std::make_shared<pgUsageRepository>(std::move(db), clock);
}

}  // namespace orva::repository
