#include "internal/repository/usage_memory_repository.h"

#include <mutex>

#include "internal/domain/errors.h"

namespace orva::repository {

using platform::errors::Result;

inMemoryUsageRepository::inMemoryUsageRepository(const platform::timefmt::Clock& clock)
    : clock_(clock) {}

Result<UsageStat> inMemoryUsageRepository::GetUsageStat(const platform::context::Context& /*ctx*/,
                                                        const std::string& assetID) {
  std::shared_lock lock(mu);
  auto it = stats.find(assetID);
  if (it == stats.end()) return domain::ErrUsageStatNotFound;
  return it->second;
}

Result<UsageStat> inMemoryUsageRepository::IncrementUsageStat(
    const platform::context::Context& /*ctx*/, const std::string& assetID, int64_t increment,
    const std::string& optInProof) {
  std::unique_lock lock(mu);
  const platform::timefmt::Time now = platform::timefmt::NowUTCSeconds(clock_);
  auto it = stats.find(assetID);
  if (it == stats.end()) {
    UsageStat stat{.asset_id = assetID,
                   .total_usage_count = increment,
                   .publisher_opt_in_proof = optInProof,
                   .last_synced_at = now,
                   .created_at = now,
                   .updated_at = now};
    return stats.emplace(assetID, std::move(stat)).first->second;
  }
  UsageStat& stat = it->second;
  int64_t total = 0;
  if (__builtin_add_overflow(stat.total_usage_count, increment, &total)) {
    return ErrUsageTotalOutOfRange;
  }
  stat.total_usage_count = total;
  if (!optInProof.empty()) stat.publisher_opt_in_proof = optInProof;
  stat.last_synced_at = now;
  stat.updated_at = now;
  return stat;
}

std::shared_ptr<UsageRepository> NewInMemoryUsageRepository(const platform::timefmt::Clock& clock) {
  return std::make_shared<inMemoryUsageRepository>(clock);
}

}  // namespace orva::repository
