// BearerTokenRepository: the issued bearer tokens of the ecosystem API, looked up by the SHA-256
// of the raw token, and PgBearerTokenRepository over the `api_bearer_tokens` table.
//
// Only the hash is ever stored or looked up; the raw token never reaches this layer. A token
// must name an existing organization (ErrOrganizationNotFound otherwise). GetBearerToken answers
// no record (not an error) for an unknown hash.
//
// Thread-safety: implementations are safe for concurrent use by every request thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/credentials.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository {

inline const platform::errors::Error ErrBearerTokenNotFound =
    platform::errors::Error::New("bearer token not found");

class BearerTokenRepository {
 public:
  virtual ~BearerTokenRepository() = default;
  [[nodiscard]] virtual platform::errors::Result<std::optional<model::OpaqueBearerToken>>
  GetBearerToken(const platform::context::Context& ctx, const std::string& token_hash) = 0;
  [[nodiscard]] virtual platform::errors::Status SaveBearerToken(
      const platform::context::Context& ctx, const model::OpaqueBearerToken& token) = 0;
};

class PgBearerTokenRepository final : public BearerTokenRepository {
 public:
  explicit PgBearerTokenRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  platform::errors::Result<std::optional<model::OpaqueBearerToken>> GetBearerToken(
      const platform::context::Context& ctx, const std::string& token_hash) override;
  platform::errors::Status SaveBearerToken(const platform::context::Context& ctx,
                                           const model::OpaqueBearerToken& token) override;

  // Provisioning. Sets the status to "REVOKED" and records `at`; ErrBearerTokenNotFound when no
  // token has the hash.
  [[nodiscard]] platform::errors::Status RevokeBearerToken(const platform::context::Context& ctx,
                                                           const std::string& token_hash,
                                                           const platform::timefmt::Time& at);
  // The tokens of one organization, or of all when `subject_id` is empty; ordered by subject and
  // issue time.
  [[nodiscard]] platform::errors::Result<std::vector<model::OpaqueBearerToken>> ListBearerTokens(
      const platform::context::Context& ctx, const std::string& subject_id);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
