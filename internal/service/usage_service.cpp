#include "internal/service/usage_service.h"

#include "internal/domain/errors.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"

namespace orva::service {

using platform::errors::Result;

bool VerifyUsageRecord(const UsageRecord& record, std::string_view pubKey) {
  if (pubKey.empty()) return false;
  Result<std::string> canonical = record.MarshalJCS();
  if (!canonical.ok() || record.Signature.empty()) return false;
  Result<std::string> signature = platform::encoding::HexDecode(record.Signature);
  if (!signature.ok() || signature->size() != platform::crypto::kEd25519SignatureSize) {
    return false;
  }
  return platform::crypto::Ed25519Verify(pubKey, *canonical, *signature);
}

Result<repository::UsageStat> sprint15UsageService::GetAssetStats(
    const repository::UsageContext& ctx, const std::string& assetID) {
  return legacyRepo->GetUsageStat(ctx, assetID);
}

Result<UsageBatchSyncResponse> sprint15UsageService::ProcessBatchSync(
    const repository::UsageContext& ctx, const UsageBatchSyncRequest& request,
    std::string_view pubKey) {
  UsageBatchSyncResponse response;
  for (const std::optional<UsageRecord>& record : request.Records) {
    if (!record) {
      ++response.IgnoredRecords;
      continue;
    }
    if (!VerifyUsageRecord(*record, pubKey)) {
      ++response.FailedRecords;
      response.Errors.push_back(domain::ErrInvalidUsageRecord.message());
      continue;
    }
    auto added = legacyRepo->IncrementUsageStat(ctx, record->AssetID, record->UsageCount,
                                                record->PublisherOptInProof);
    if (!added.ok()) {
      ++response.FailedRecords;
      response.Errors.push_back(added.error().message());
      continue;
    }
    ++response.ProcessedCount;
  }
  return response;
}

std::shared_ptr<Sprint15UsageService> NewUsageService(
    std::shared_ptr<repository::UsageRepository> repo) {
  return std::make_shared<sprint15UsageService>(std::move(repo));
}

}  // namespace orva::service
