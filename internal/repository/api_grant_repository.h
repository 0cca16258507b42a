// APIGrantRepository: the scope grants of organizations, and PgAPIGrantRepository over the
// `api_scope_grants` table.
//
// GetActiveScopeGrants returns the grants of a subject whose status is "ACTIVE"; callers test
// each one again with IsActiveAt (its validity window). A grant must name an existing
// organization (ErrOrganizationNotFound otherwise) and one of the three scope names.
//
// Thread-safety: implementations are safe for concurrent use by every request thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/credentials.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/time.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository {

inline const platform::errors::Error ErrScopeGrantNotFound =
    platform::errors::Error::New("scope grant not found");
inline const platform::errors::Error ErrUnknownScope =
    platform::errors::Error::New("unknown API scope");

class APIGrantRepository {
 public:
  virtual ~APIGrantRepository() = default;
  [[nodiscard]] virtual platform::errors::Result<std::vector<model::APIScopeGrant>>
  GetActiveScopeGrants(const platform::context::Context& ctx, const std::string& subject_id) = 0;
  [[nodiscard]] virtual platform::errors::Status SaveAPIScopeGrant(
      const platform::context::Context& ctx, const model::APIScopeGrant& grant) = 0;
};

class PgAPIGrantRepository final : public APIGrantRepository {
 public:
  explicit PgAPIGrantRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  platform::errors::Result<std::vector<model::APIScopeGrant>> GetActiveScopeGrants(
      const platform::context::Context& ctx, const std::string& subject_id) override;
  platform::errors::Status SaveAPIScopeGrant(const platform::context::Context& ctx,
                                             const model::APIScopeGrant& grant) override;

  // Provisioning. Sets the status to "REVOKED" and records `at`; ErrScopeGrantNotFound when no
  // grant has the identifier.
  [[nodiscard]] platform::errors::Status RevokeAPIScopeGrant(const platform::context::Context& ctx,
                                                             const std::string& grant_id,
                                                             const platform::timefmt::Time& at);
  // The grants of one organization (any status), or of all when `subject_id` is empty.
  [[nodiscard]] platform::errors::Result<std::vector<model::APIScopeGrant>> ListAPIScopeGrants(
      const platform::context::Context& ctx, const std::string& subject_id);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
