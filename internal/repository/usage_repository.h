// UsageRepository: the store of the usage service's per-asset running totals (UsageStat), with
// the request context its operations take.
//
// Two implementations exist: PgUsageRepository over the `usage_stats` table
// (usage_pg_repository.h) and InMemoryUsageRepository in process memory
// (usage_memory_repository.h). The entry point picks one at start and shares it with every
// request thread; both are safe for concurrent use, and each addition is atomic, so concurrent
// additions to one asset lose no counts.
//
// Records returned by either operation belong to the caller: later changes to the store do not
// show in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/time.h"

namespace orva::repository {

// One asset's total. Times are instants in UTC.
struct UsageStat {
  std::string asset_id;                    // the store's key
  int64_t total_usage_count = 0;           // sum of all counts added so far
  std::string publisher_opt_in_proof;      // the most recent non-empty proof; "" when none yet
  platform::timefmt::Time last_synced_at;  // time of the latest addition
  platform::timefmt::Time created_at;      // time of the first addition
  platform::timefmt::Time updated_at;      // always equal to last_synced_at

  friend bool operator==(const UsageStat&, const UsageStat&) = default;
};

// One addition of a batch (IncrementUsageStats). Borrows its texts.
struct UsageIncrement {
  std::string_view asset_id;
  int64_t increment = 0;
  std::string_view opt_in_proof;
};

class UsageRepository {
 public:
  virtual ~UsageRepository() = default;

  // The asset's total, or domain::ErrUsageStatNotFound itself (unwrapped) when the store has
  // none.
  [[nodiscard]] virtual platform::errors::Result<UsageStat> GetUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id) = 0;

  // Adds `increment` (which may be 0 or negative) to the asset's total, creating it on first
  // use; replaces the stored proof when `opt_in_proof` is not empty; stamps the time of the
  // addition (UTC, whole seconds). Returns the resulting total.
  [[nodiscard]] virtual platform::errors::Result<UsageStat> IncrementUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id, int64_t increment,
      const std::string& opt_in_proof) = 0;

  // Makes each addition as IncrementUsageStat would, in order, and returns one outcome per
  // addition in the same order. Each stands alone: a failed addition changes nothing and does not
  // stop the others. A store may apply the successful ones together (the PostgreSQL store
  // commits them in one transaction); when that final step fails, they all report its failure
  // and none is kept. A store may also combine concurrent calls into one group (the PostgreSQL
  // store does): the additions of a group are then made in one order, that of its calls one
  // after the other, each reporting the total right after it in that order, and when the
  // group's final step fails, every addition of every call in the group reports that failure
  // and none is kept. This default makes one IncrementUsageStat call per addition.
  [[nodiscard]] virtual std::vector<platform::errors::Result<UsageStat>> IncrementUsageStats(
      const platform::context::Context& ctx, std::span<const UsageIncrement> additions) {
    std::vector<platform::errors::Result<UsageStat>> out;
    out.reserve(additions.size());
    for (const UsageIncrement& a : additions) {
      out.push_back(IncrementUsageStat(ctx, std::string(a.asset_id), a.increment,
                                       std::string(a.opt_in_proof)));
    }
    return out;
  }
};

}  // namespace orva::repository
