/*
 * Keeps each asset's usage record in a hash map and follows the same insert-or-add rules as the
 * PostgreSQL store. Both operations ignore the context, so a deadline has no effect here.
 */
#include "internal/repository/usage_memory_repository.h"

#include <mutex>

#include "internal/domain/errors.h"

namespace orva::repository {

using platform::errors::Result;

InMemoryUsageRepository::InMemoryUsageRepository(const platform::timefmt::Clock& clock)
    : clock_(clock) {}

Result<UsageStat> InMemoryUsageRepository::GetUsageStat(const platform::context::Context& /*ctx*/,
                                                        const std::string& asset_id) {
  std::shared_lock lock(mu_);
  auto it = stats_.find(asset_id);
  if (it == stats_.end()) return domain::ErrUsageStatNotFound;
  return it->second;
}

Result<UsageStat> InMemoryUsageRepository::IncrementUsageStat(
    const platform::context::Context& /*ctx*/, const std::string& asset_id, int64_t increment,
    const std::string& opt_in_proof) {
  std::unique_lock lock(mu_);
  // Taken under the lock, so additions read the clock in the order they are applied.
  const platform::timefmt::Time now = platform::timefmt::NowUTCSeconds(clock_);
  auto it = stats_.find(asset_id);
  if (it == stats_.end()) {
    UsageStat stat{.asset_id = asset_id,
                   .total_usage_count = increment,
                   .publisher_opt_in_proof = opt_in_proof,
                   .last_synced_at = now,
                   .created_at = now,
                   .updated_at = now};
    return stats_.emplace(asset_id, std::move(stat)).first->second;
  }
  UsageStat& stat = it->second;
  int64_t total = 0;
  // Checked before any field is written, so a refused addition changes nothing: a total of
  // INT64_MAX plus 1 returns the error and leaves total, proof and times as they were.
  if (__builtin_add_overflow(stat.total_usage_count, increment, &total)) {
    return ErrUsageTotalOutOfRange;
  }
  stat.total_usage_count = total;
  if (!opt_in_proof.empty()) stat.publisher_opt_in_proof = opt_in_proof;
  stat.last_synced_at = now;
  stat.updated_at = now;
  return stat;
}

}  // namespace orva::repository
