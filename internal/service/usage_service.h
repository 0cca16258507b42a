// UsageService: the usage service as its HTTP handler sees it — checking and adding
// batches of signed usage records (ProcessBatchSync) and reading one asset's total
// (GetAssetStats) — and RepositoryUsageService, its implementation over a UsageRepository.
//
// One service is built at start over the store the entry point chose and shared by every
// request thread. It holds no state besides the store, which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/repository/usage_repository.h"
#include "internal/service/usage_record.h"

namespace orva::service {

// The answer to a batch: members in this order in JSON, "errors" left out when empty.
struct UsageBatchSyncResponse {
  int64_t processed_count = 0;      // "processed_count": records added to their totals
  int64_t failed_records = 0;       // "failed_records": bad signature or refused by the store
  int64_t ignored_records = 0;      // "ignored_records": null elements
  std::vector<std::string> errors;  // "errors": one text per failed record, in record order
};

class UsageService {
 public:
  virtual ~UsageService() = default;

  // The store's answer for the asset, unchanged (domain::ErrUsageStatNotFound when none).
  [[nodiscard]] virtual platform::errors::Result<repository::UsageStat> GetAssetStats(
      const platform::context::Context& ctx, const std::string& asset_id) = 0;

  // Checks each record's signature under any of `pub_keys` (32 raw bytes each; none configured
  // fails every record; two while the signing key is being rotated) and adds each valid record's
  // count to its asset's total through the store's IncrementUsageStats: each record stands alone
  // (one that the store refuses does not stop the others), the PostgreSQL store makes the batch
  // durable at once, and the same record sent twice counts twice. Never fails as a whole; failures
  // are counted in the response.
  [[nodiscard]] virtual platform::errors::Result<UsageBatchSyncResponse> ProcessBatchSync(
      const platform::context::Context& ctx, const UsageBatchSyncRequest& request,
      std::span<const std::string> pub_keys) = 0;
};

class RepositoryUsageService final : public UsageService {
 public:
  explicit RepositoryUsageService(std::shared_ptr<repository::UsageRepository> repo)
      : repo_(std::move(repo)) {}

  [[nodiscard]] platform::errors::Result<repository::UsageStat> GetAssetStats(
      const platform::context::Context& ctx, const std::string& asset_id) override;
  [[nodiscard]] platform::errors::Result<UsageBatchSyncResponse> ProcessBatchSync(
      const platform::context::Context& ctx, const UsageBatchSyncRequest& request,
      std::span<const std::string> pub_keys) override;

 private:
  std::shared_ptr<repository::UsageRepository> repo_;
};

// True when `record` carries a valid Ed25519 signature (hexadecimal of 64 bytes) over its
// canonical form under one of the 32-byte `pub_keys` (the record is canonicalised once). False
// without a key.
[[nodiscard]] bool VerifyUsageRecord(const UsageRecord& record,
                                     std::span<const std::string> pub_keys);
[[nodiscard]] bool VerifyUsageRecord(const UsageRecord& record, std::string_view pub_key);

}  // namespace orva::service
