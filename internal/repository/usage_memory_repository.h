// InMemoryUsageRepository: the usage totals in process memory, the fallback store of the usage
// service when PostgreSQL cannot be used at start.
//
// The totals live only as long as the process and are not shared between instances. All
// operations take one reader-writer lock: an addition holds it exclusively for its whole body,
// a read holds it shared, and both return copies, so no reader sees a half-made change.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/platform/errors/error.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/usage_repository.h"

namespace orva::repository {

// An addition that would carry a total beyond the signed 64-bit range. The store refuses it
// and keeps the total, as the database does for its bigint column.
inline const platform::errors::Error ErrUsageTotalOutOfRange =
    platform::errors::Error::New("usage total out of the signed 64-bit range");

class InMemoryUsageRepository final : public UsageRepository {
 public:
  // An empty store; `clock` (the system clock by default) stamps the additions and must outlive
  // the store.
  explicit InMemoryUsageRepository(
      const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

  [[nodiscard]] platform::errors::Result<UsageStat> GetUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id) override;
  // Fails only with ErrUsageTotalOutOfRange.
  [[nodiscard]] platform::errors::Result<UsageStat> IncrementUsageStat(
      const platform::context::Context& ctx, const std::string& asset_id, int64_t increment,
      const std::string& opt_in_proof) override;

 private:
  const platform::timefmt::Clock& clock_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, UsageStat> stats_;  // guarded by mu_
};

}  // namespace orva::repository
