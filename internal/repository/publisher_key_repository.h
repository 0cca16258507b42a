// PgPublisherKeyRepository: the publishers' Ed25519 keys in the `publisher_keys` table, one per
// issuer text, answered as stored (64 hexadecimal characters). An issuer without a row is
// engine::verification::ErrPublisherKeyNotFound. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

class PgPublisherKeyRepository final : public engine::verification::PublisherKeyRepository {
 public:
  explicit PgPublisherKeyRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  platform::errors::Result<std::string> GetPublisherPublicKey(const platform::context::Context& ctx,
                                                              const std::string& issuer) override;

  // Provisioning: stores or replaces the issuer's key.
  [[nodiscard]] platform::errors::Status SetPublisherPublicKey(
      const platform::context::Context& ctx, const std::string& issuer,
      const std::string& public_key_hex);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
