/*
 * Stores publisher keys as text under a reader-writer lock and turns a looked-up text into raw key
 * bytes. The store keeps whatever text it is given; hexadecimal form and length are checked only
 * in ResolvePublisherKey.
 */
#include "internal/engine/verification/publisher_key_repository.h"

#include <mutex>
#include <utility>

#include "internal/platform/encoding/hex.h"

namespace orva::engine::verification {

using platform::errors::Result;

Result<std::string> InMemoryPublisherKeyRepository::GetPublisherPublicKey(
    const platform::context::Context& /*ctx*/, const std::string& issuer) {
  std::shared_lock lock(mu_);
  auto it = keys_.find(issuer);
  if (it == keys_.end()) return ErrPublisherKeyNotFound;
  // The result is copied out before the lock is released, so a later replacement cannot affect it.
  return it->second;
}

void InMemoryPublisherKeyRepository::SetPublisherPublicKey(const std::string& issuer,
                                                           std::string public_key_hex) {
  std::unique_lock lock(mu_);
  // Setting an issuer again replaces its earlier key.
  keys_[issuer] = std::move(public_key_hex);
}

ResolvedPublisherKey ResolvePublisherKey(PublisherKeyRepository* repo,
                                         const platform::context::Context& ctx,
                                         const std::string& issuer) {
  ResolvedPublisherKey out;
  if (repo == nullptr || issuer.empty()) {
    out.problem = PublisherKeyProblem::kNoRepositoryOrIssuer;
    return out;
  }
  auto text = repo->GetPublisherPublicKey(ctx, issuer);
  if (!text.ok() || text->empty()) {
    out.problem = PublisherKeyProblem::kResolutionFailed;
    return out;
  }
  auto key = platform::encoding::HexDecode(*text);
  // The length is counted after decoding: 64 digits give 32 bytes, while 62 valid digits give 31
  // and end as kInvalidFormat.
  if (!key.ok() || key->size() != 32) {
    out.problem = PublisherKeyProblem::kInvalidFormat;
    return out;
  }
  out.key = std::move(key).value();
  return out;
}

}  // namespace orva::engine::verification
