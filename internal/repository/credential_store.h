// CredentialStore: what the bearer-token layer reads about a token's organization once the token
// itself is known — the organization's status and its active scope grants — in one call, and
// PgCredentialStore, which answers that call with one round trip to PostgreSQL.
//
// The call answers each part on its own, as the organization store (GetOrganizationStatus) and
// the grant store (GetActiveScopeGrants) would have: an unknown subject is
// ErrOrganizationNotFound; grants are those whose status is "ACTIVE" (the caller still tests each
// with IsActiveAt); a failure is reported in each part it kept from being read. Nothing is
// cached: every call reads the tables as they are now.
//
// PgCredentialStore sends the organization and grant stores' own statements
// (credential_statements.h) in one pipeline on one pooled connection; they run as one implicit
// transaction, so a failure of the first leaves the second unread (ErrPipelineAborted in the
// grants part).
//
// Thread-safety: implementations are safe for concurrent use by every request thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/credentials.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

// One organization as the bearer-token layer's checks need it.
struct OrganizationStanding {
  // The status text exactly as stored, ErrOrganizationNotFound, or the store's failure.
  platform::errors::Result<std::string> status = std::string();
  // The grants whose status is "ACTIVE", in issue order, or the store's failure; empty when the
  // grants were not asked for.
  platform::errors::Result<std::vector<model::APIScopeGrant>> grants =
      std::vector<model::APIScopeGrant>();
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The standing of the organization `subject_id` names (byte for byte); its grants only when
  // `with_grants`.
  [[nodiscard]] virtual OrganizationStanding GetOrganizationStanding(
      const platform::context::Context& ctx, const std::string& subject_id, bool with_grants) = 0;
};

class PgCredentialStore final : public CredentialStore {
 public:
  explicit PgCredentialStore(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  // One round trip: both statements in one pipeline (just the first without grants).
  OrganizationStanding GetOrganizationStanding(const platform::context::Context& ctx,
                                               const std::string& subject_id,
                                               bool with_grants) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
