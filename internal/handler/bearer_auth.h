// BearerAuthMiddleware: the authentication layer in front of the registry's protected routes
// (node listing, analytics sync, analytics statistics).
//
// A request passes only when its "Authorization: Bearer <token>" names a known token (looked up
// by the SHA-256 of the exact token bytes) that is active now, whose organization is active,
// which holds an active grant for the route's scope, and which does not name another
// organization in "org_subject_id". The organization's subject then goes into the request
// context (kSubjectIDKey) for the protected rate-limit tier and the handler. Every refusal is a
// failure envelope: 401 ERR_API_AUTHENTICATION_REQUIRED or 403 ERR_API_INSUFFICIENT_SCOPE, in
// the order of the checks; store failures become those answers too, never a 5xx.
//
// The layer comes in two builds with the same checks, order and answers. Over a
// repository::CredentialStore, a request costs two store calls: the token, then the
// organization's status and grants together (one round trip each with the PostgreSQL stores);
// a token that is refused, or whose subject is not a well-formed subject identifier, costs only
// the first. Over the separate organization validator and grant store, it costs up to three,
// one after the other.
//
// OrgValidator decides whether an organization is active; RepoOrgValidator asks the organization
// store and never reports an error: an empty subject, no store, a subject that is not a
// well-formed subject identifier, a store failure or any status other than exactly "ACTIVE" all
// mean inactive. The credential-store build decides the same way from the status it reads.
//
// Nothing is cached: a revoked token, organization or grant takes effect with the next request.
// The layer and the validator keep no state of their own; they are safe for concurrent use when
// the stores are.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/credential_store.h"
#include "internal/repository/organization_repository.h"

namespace orva::handler {

// How long one request's store lookups may take in all.
inline constexpr std::chrono::seconds kBearerAuthStoreTimeout{10};

class OrgValidator {
 public:
  virtual ~OrgValidator() = default;
  [[nodiscard]] virtual platform::errors::Result<bool> IsOrgActive(
      const platform::context::Context& ctx, const std::string& subject_id) = 0;
};

class RepoOrgValidator final : public OrgValidator {
 public:
  // `org_repo` may be null (every organization then counts as inactive).
  explicit RepoOrgValidator(std::shared_ptr<repository::OrganizationRepository> org_repo)
      : org_repo_(std::move(org_repo)) {}

  [[nodiscard]] platform::errors::Result<bool> IsOrgActive(const platform::context::Context& ctx,
                                                           const std::string& subject_id) override;

 private:
  std::shared_ptr<repository::OrganizationRepository> org_repo_;
};

// The layer for one route, reading the organization's status and grants in one call to
// `credentials`. `token_repo` null: every request is refused with 401 for the token;
// `credentials` null: every organization counts as inactive. `clock` must outlive the returned
// middleware.
[[nodiscard]] platform::http::Middleware BearerAuthMiddleware(
    std::shared_ptr<repository::BearerTokenRepository> token_repo,
    std::shared_ptr<repository::CredentialStore> credentials, std::string required_scope,
    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

// The layer for one route over separate stores: the organization through `org_validator`, then
// the grants from `grant_repo`. `token_repo` or `grant_repo` null: every request is refused (401
// for the token, 403 for the grant lookup); `org_validator` null: every organization counts as
// inactive. `clock` must outlive the returned middleware.
[[nodiscard]] platform::http::Middleware BearerAuthMiddleware(
    std::shared_ptr<repository::BearerTokenRepository> token_repo,
    std::shared_ptr<OrgValidator> org_validator, std::string required_scope,
    std::shared_ptr<repository::APIGrantRepository> grant_repo,
    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

}  // namespace orva::handler
