// PublisherKeyRepository: where the registry learns a publisher's Ed25519 public key, by the
// issuer text of a certificate. Used by asset verification and analytics ingestion, which pass
// the key to the verification engine as creator and registry key.
//
// GetPublisherPublicKey answers the key as 64 hexadecimal characters; an error or an empty text
// both mean "no key". Implementations (PostgreSQL in internal/repository, the in-memory one
// below) must be safe for concurrent use by every request thread.
//
// ResolvePublisherKey turns an answer into the 32 raw key bytes, or the reason there are none,
// in the order the asset endpoint reports them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"

namespace orva::engine::verification {

class PublisherKeyRepository {
 public:
  virtual ~PublisherKeyRepository() = default;
  [[nodiscard]] virtual platform::errors::Result<std::string> GetPublisherPublicKey(
      const platform::context::Context& ctx, const std::string& issuer) = 0;
};

// Keys held in a map; for tests and for programs without a database.
class InMemoryPublisherKeyRepository final : public PublisherKeyRepository {
 public:
  [[nodiscard]] platform::errors::Result<std::string> GetPublisherPublicKey(
      const platform::context::Context& ctx, const std::string& issuer) override;
  void SetPublisherPublicKey(const std::string& issuer, std::string public_key_hex);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_;
};

// Named "no key" outcome of the in-memory store.
inline const platform::errors::Error ErrPublisherKeyNotFound =
    platform::errors::Error::New("publisher key not found");

enum class PublisherKeyProblem {
  kNone,                  // key holds 32 bytes
  kNoRepositoryOrIssuer,  // no store configured, or the certificate names no issuer
  kResolutionFailed,      // the store failed or answered an empty text
  kInvalidFormat,         // the answer is not 64 hexadecimal characters
};

struct ResolvedPublisherKey {
  std::string key;  // raw 32 bytes when problem == kNone
  PublisherKeyProblem problem = PublisherKeyProblem::kNone;
};

// `repo` may be null (no store configured).
[[nodiscard]] ResolvedPublisherKey ResolvePublisherKey(PublisherKeyRepository* repo,
                                                       const platform::context::Context& ctx,
                                                       const std::string& issuer);

}  // namespace orva::engine::verification
