// OrganizationRepository: the organizations that use the protected ecosystem API, keyed by their
// subject identifier (compared byte for byte), and PgOrganizationRepository, its PostgreSQL
// implementation over the `organizations` table.
//
// The registry only reads statuses (GetOrganizationStatus); creating organizations and changing
// their status is provisioning (orvactl). Errors: an unknown subject is ErrOrganizationNotFound,
// a second organization with the same subject ErrOrganizationExists; other failures are wrapped
// behind the operation's prefix.
//
// Thread-safety: implementations are safe for concurrent use by every request thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/credentials.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"
#include "internal/repository/certificate_repository.h"

namespace orva::repository {

inline const platform::errors::Error ErrOrganizationNotFound =
    platform::errors::Error::New("organization not found");
inline const platform::errors::Error ErrOrganizationExists =
    platform::errors::Error::New("organization already exists");

class OrganizationRepository {
 public:
  virtual ~OrganizationRepository() = default;
  // The organization's current status text.
  [[nodiscard]] virtual platform::errors::Result<std::string> GetOrganizationStatus(
      const platform::context::Context& ctx, const std::string& subject_id) = 0;
  [[nodiscard]] virtual platform::errors::Status SetOrganizationStatus(
      const platform::context::Context& ctx, const std::string& subject_id,
      const std::string& status) = 0;
};

class PgOrganizationRepository final : public OrganizationRepository {
 public:
  explicit PgOrganizationRepository(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  platform::errors::Result<std::string> GetOrganizationStatus(
      const platform::context::Context& ctx, const std::string& subject_id) override;
  platform::errors::Status SetOrganizationStatus(const platform::context::Context& ctx,
                                                 const std::string& subject_id,
                                                 const std::string& status) override;

  // Provisioning.
  [[nodiscard]] platform::errors::Status CreateOrganization(const platform::context::Context& ctx,
                                                            const std::string& subject_id,
                                                            const std::string& status);
  // Every organization, ordered by subject.
  [[nodiscard]] platform::errors::Result<std::vector<model::Organization>> ListOrganizations(
      const platform::context::Context& ctx);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
