/*
 * Builds a route's authentication layer as nested lambdas: the outer one holds the stores, scope
 * and clock, and the one it returns also holds the next handler and runs for each request. A
 * request passes through header shape, token lookup, organization status, scope grant and
 * organization boundary in that order. The first check that fails writes the answer and returns
 * without calling the next handler. The subject on the token's record is what the later checks
 * work with, so nothing after the lookup depends on the raw token.
 */
#include "internal/handler/bearer_auth.h"

#include "internal/engine/identity/subject_id.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/model/credentials.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/strings/unicode_space.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;

// The space is part of the prefix: "Bearer" alone is malformed, while "Bearer " with nothing after
// it gets as far as the empty-token check.
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kAuthRequired = "ERR_API_AUTHENTICATION_REQUIRED";
constexpr std::string_view kInsufficientScope = "ERR_API_INSUFFICIENT_SCOPE";

class RepoOrgValidator final : public OrgValidator {
 public:
  explicit RepoOrgValidator(std::shared_ptr<repository::OrganizationRepository> repo)
      : repo_(std::move(repo)) {}

  errors::Result<bool> IsOrgActive(const platform::context::Context& ctx,
                                   const std::string& subject_id) override {
    if (subject_id.empty() || repo_ == nullptr) return false;
    // Runs before the lookup, so a malformed subject stays inactive even if the store lists it as
    // active. Only the success of the parse is used.
    if (!engine::identity::ParseSubjectIDURN(subject_id).ok()) return false;
    // The subject is looked up exactly as the token names it, not in canonical form.
    auto status = repo_->GetOrganizationStatus(ctx, subject_id);
    return status.ok() && *status == model::kStatusActive;
  }

 private:
  std::shared_ptr<repository::OrganizationRepository> repo_;
};

}  // namespace

std::shared_ptr<OrgValidator> NewRepoOrgValidator(
    std::shared_ptr<repository::OrganizationRepository> org_repo) {
  return std::make_shared<RepoOrgValidator>(std::move(org_repo));
}

http::Middleware BearerAuthMiddleware(std::shared_ptr<repository::BearerTokenRepository> token_repo,
                                      std::shared_ptr<OrgValidator> org_validator,
                                      std::string required_scope,
                                      std::shared_ptr<repository::APIGrantRepository> grant_repo,
                                      const platform::timefmt::Clock& clock) {
  // The captures are copied, not moved, into the inner lambda, because this one can be called
  // again to wrap another handler; the copied pointers still share the same stores.
  return [token_repo = std::move(token_repo), org_validator = std::move(org_validator),
          required_scope = std::move(required_scope), grant_repo = std::move(grant_repo),
          &clock](http::Handler next) -> http::Handler {
    return [token_repo, org_validator, required_scope, grant_repo, &clock, next = std::move(next)](
               http::Request& req, http::Response& resp) {
      // Read once, so the token and the grants are judged at the same instant even when the
      // lookups between them are slow.
      const platform::timefmt::Time now = clock.Now().UTC();
      const platform::context::Context ctx = req.context().Within(kBearerAuthStoreTimeout);

      const std::string_view header = req.Header("Authorization");
      if (header.empty() || !header.starts_with(kBearerPrefix)) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Missing or malformed Authorization header with Bearer scheme");
      }
      const std::string_view token = header.substr(kBearerPrefix.size());
      // Trimming only decides whether anything is left; the untrimmed token is what gets hashed.
      if (platform::strings::TrimUnicodeSpace(token).empty()) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired, "Empty bearer token credential");
      }

      // The hash of the bytes exactly as received: a token sent with a trailing space is a
      // different token.
      std::optional<model::OpaqueBearerToken> record;
      // Stays empty for a missing store, a failed lookup and an unknown hash alike, so the caller
      // gets the same answer for all three.
      if (token_repo != nullptr) {
        auto found = token_repo->GetBearerToken(ctx, platform::crypto::Sha256Hex(token));
        if (found.ok()) record = std::move(found).value();
      }
      // Must be false for an empty record, since the code below dereferences it without another
      // check.
      if (!model::IsActiveAt(record, now)) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Invalid, revoked, or expired bearer token credential");
      }
      // Refers into the local record, which lives until this lambda returns and so outlasts the
      // call to next.
      const std::string& subject = record->subject_id;

      auto active = org_validator != nullptr ? org_validator->IsOrgActive(ctx, subject)
                                             : errors::Result<bool>(false);
      if (!active.ok() || !*active) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Inactive or revoked organization identity subject");
      }

      // With an empty required scope the whole block is skipped and the grant store is not asked.
      if (!required_scope.empty()) {
        auto grants = grant_repo != nullptr
                          ? grant_repo->GetActiveScopeGrants(ctx, subject)
                          : errors::Result<std::vector<model::APIScopeGrant>>(
                                errors::Error::New("no scope grant store configured"));
        if (!grants.ok()) {
          return WriteFailureEnvelope(resp, 403, kInsufficientScope,
                                      "Failed to query active scope grants");
        }
        bool granted = false;
        for (const auto& g : *grants) {
          // The expiry is tested here as well as the scope, and the loop goes on past a grant that
          // fails: an expired grant followed by an active one for the same scope still admits.
          if (g.scope == required_scope && g.IsActiveAt(now)) {
            granted = true;
            break;
          }
        }
        if (!granted) {
          return WriteFailureEnvelope(resp, 403, kInsufficientScope,
                                      "Insufficient API scope grant for required operation");
        }
      }

      const std::string_view requested = req.Query("org_subject_id");
      // An absent and an empty parameter both count as naming no organization. Otherwise the
      // comparison is byte for byte, so a subject that differs only in letter case is refused.
      if (!requested.empty() && requested != subject) {
        return WriteFailureEnvelope(
            resp, 403, kInsufficientScope,
            "Organization boundary mismatch between token credential and requested organization");
      }

      // Has to precede next, which reads the subject from the request context.
      SetContextValue(req, kSubjectIDKey, subject);
      next(req, resp);
    };
  };
}

}  // namespace orva::handler
