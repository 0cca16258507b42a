/*
 * Verifies signed usage records and passes the valid ones to the repository. ProcessBatchSync
 * walks the request twice with at most one store call in between: the first pass verifies and
 * collects, the second turns flags and store results into counts and error texts. The `valid`
 * flags link the passes, because the collected additions no longer line up with the record
 * positions.
 */
#include "internal/service/usage_service.h"

#include "internal/domain/errors.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"

namespace orva::service {

using platform::errors::Result;

bool VerifyUsageRecord(const UsageRecord& record, std::span<const std::string> pub_keys) {
  if (pub_keys.empty() || record.signature.empty()) return false;
  Result<std::string> canonical = record.MarshalJCS();
  if (!canonical.ok()) return false;
  Result<std::string> signature = platform::encoding::HexDecode(record.signature);
  // The length is checked before any key is tried: 64 bytes, so 128 hexadecimal digits.
  if (!signature.ok() || signature->size() != platform::crypto::kEd25519SignatureSize) {
    return false;
  }
  for (const std::string& key : pub_keys) {
    // Empty entries are skipped, and the first key that verifies ends the search.
    if (!key.empty() && platform::crypto::Ed25519Verify(key, *canonical, *signature)) return true;
  }
  return false;
}

bool VerifyUsageRecord(const UsageRecord& record, std::string_view pub_key) {
  if (pub_key.empty()) return false;
  // The span needs a real std::string to point at; this copy lives until the call below returns.
  const std::string key(pub_key);
  return VerifyUsageRecord(record, std::span<const std::string>(&key, 1));
}

Result<repository::UsageStat> RepositoryUsageService::GetAssetStats(
    const platform::context::Context& ctx, const std::string& asset_id) {
  return repo_->GetUsageStat(ctx, asset_id);
}

Result<UsageBatchSyncResponse> RepositoryUsageService::ProcessBatchSync(
    const platform::context::Context& ctx, const UsageBatchSyncRequest& request,
    std::span<const std::string> pub_keys) {
  // Signatures first; then the valid records go to the store as one batch, and the answer
  // reports every record's outcome in record order.
  std::vector<repository::UsageIncrement> additions;
  std::vector<bool> valid(request.records.size(), false);
  for (size_t i = 0; i < request.records.size(); ++i) {
    const std::optional<UsageRecord>& record = request.records[i];
    // The null test has to come first, since it guards the dereference.
    if (!record || !VerifyUsageRecord(*record, pub_keys)) continue;
    valid[i] = true;
    additions.push_back({record->asset_id, record->usage_count, record->publisher_opt_in_proof});
  }
  std::vector<Result<repository::UsageStat>> added;
  if (!additions.empty()) added = repo_->IncrementUsageStats(ctx, additions);

  UsageBatchSyncResponse response;
  size_t next_added = 0;
  for (size_t i = 0; i < request.records.size(); ++i) {
    if (!request.records[i]) {
      ++response.ignored_records;
      continue;
    }
    if (!valid[i]) {
      ++response.failed_records;
      response.errors.push_back(domain::ErrInvalidUsageRecord.message());
      continue;
    }
    // Relies on the store returning one result per addition, in the same order. For records null,
    // good, bad, good, `added` has two entries: added[0] belongs to record 1 and added[1] to
    // record 3. The index therefore moves on only for valid records.
    const Result<repository::UsageStat>& outcome = added[next_added++];
    if (!outcome.ok()) {
      ++response.failed_records;
      response.errors.push_back(outcome.error().message());
      continue;
    }
    ++response.processed_count;
  }
  return response;
}

}  // namespace orva::service
