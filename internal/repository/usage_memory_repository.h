// inMemoryUsageRepository: the usage totals in process memory, the fallback store of the usage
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

class inMemoryUsageRepository final : public UsageRepository {
 public:
  // `clock` stamps the additions and must outlive the store.
  explicit inMemoryUsageRepository(const platform::timefmt::Clock& clock);

  [[nodiscard]] platform::errors::Result<UsageStat> GetUsageStat(
      const platform::context::Context& ctx, const std::string& assetID) override;
  // Fails only with ErrUsageTotalOutOfRange.
  [[nodiscard]] platform::errors::Result<UsageStat> IncrementUsageStat(
      const platform::context::Context& ctx, const std::string& assetID, int64_t increment,
      const std::string& optInProof) override;

 private:
  const platform::timefmt::Clock& clock_;
  std::shared_mutex mu;
  std::unordered_map<std::string, UsageStat> stats;  // guarded by mu
};

// An empty in-memory store stamped by `clock` (the system clock by default).
[[nodiscard]] std::shared_ptr<UsageRepository> NewInMemoryUsageRepository(
    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

}  // namespace orva::repository
