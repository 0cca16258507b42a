/*
 * Guards a route by wrapping its handler: the wrapped handler runs only after the token, the
 * organization, the scope grant and the requested organization have passed, in that order. Both
 * public builds merely turn their stores into a reader that yields a Standing, and Layer holds the
 * single sequence of checks and answers they share. The reader is called once the token is
 * accepted, because it needs the subject from the token's record. Store failures travel as plain
 * values, such as an empty record, an inactive standing or a failed grants result, and Layer turns
 * each into a refusal.
 */
#include "internal/handler/bearer_auth.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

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

// The match is case-sensitive and includes the space, so "bearer abc" and a bare "Bearer" are both
// refused as malformed.
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kAuthRequired = "ERR_API_AUTHENTICATION_REQUIRED";
constexpr std::string_view kInsufficientScope = "ERR_API_INSUFFICIENT_SCOPE";

// A subject worth asking the organization store about: not empty and a well-formed subject
// identifier. It is then looked up exactly as the token names it, not in canonical form.
bool IsLookupSubject(const std::string& subject) {
  return !subject.empty() && engine::identity::ParseSubjectIDURN(subject).ok();
}

bool IsActiveStatus(const errors::Result<std::string>& status) {
  return status.ok() && *status == model::kStatusActive;
}

// What the checks after the token's need to know of its organization. The grants matter only
// when the organization is active and the route asked for them.
struct Standing {
  // Defaults to false so that a reader returning an empty Standing refuses the request.
  bool organization_active = false;
  errors::Result<std::vector<model::APIScopeGrant>> grants = std::vector<model::APIScopeGrant>();
};

// Reads the standing of the token's subject; the grants only when `with_grants`.
using StandingReader = std::function<Standing(const platform::context::Context& ctx,
                                              const std::string& subject, bool with_grants)>;

// The checks of the layer, in order, with the organization's standing from `read_standing`.
http::Middleware Layer(std::shared_ptr<repository::BearerTokenRepository> token_repo,
                       StandingReader read_standing, std::string required_scope,
                       const platform::timefmt::Clock& clock) {
  // Two closures: the outer one runs when a route is wrapped, the inner one for each request. The
  // inner copies the captures instead of moving them, so one middleware can wrap several handlers.
  return [token_repo = std::move(token_repo), read_standing = std::move(read_standing),
          required_scope = std::move(required_scope), &clock](http::Handler next) -> http::Handler {
    return [token_repo, read_standing, required_scope, &clock, next = std::move(next)](
               http::Request& req, http::Response& resp) {
      // One instant serves both the token and the grant check, so a request is never judged at two
      // different times.
      const platform::timefmt::Time now = clock.Now().UTC();
      // The time limit is shared by the token lookup and the standing read. The wrapped handler
      // receives req, not this context.
      const platform::context::Context ctx = req.context().Within(kBearerAuthStoreTimeout);

      const std::string_view header = req.Header("Authorization");
      if (header.empty() || !header.starts_with(kBearerPrefix)) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Missing or malformed Authorization header with Bearer scheme");
      }
      const std::string_view token = header.substr(kBearerPrefix.size());
      // Trimming serves only this emptiness test; the token itself stays untrimmed for the hash
      // below.
      if (platform::strings::TrimUnicodeSpace(token).empty()) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired, "Empty bearer token credential");
      }

      // The hash of the bytes exactly as received: a token sent with a trailing space is a
      // different token.
      std::optional<model::OpaqueBearerToken> record;
      // No store, a failed lookup and an unknown token all leave the record empty, so the caller
      // gets the same 401 and cannot tell them apart.
      if (token_repo != nullptr) {
        auto found = token_repo->GetBearerToken(ctx, platform::crypto::Sha256Hex(token));
        if (found.ok()) record = std::move(found).value();
      }
      if (!model::IsActiveAt(record, now)) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Invalid, revoked, or expired bearer token credential");
      }
      // Dereferencing is valid only after the check above has refused an empty record.
      const std::string& subject = record->subject_id;

      // An empty required scope means the route needs no grant: the reader is told not to fetch
      // any, and the scope check below is skipped.
      const Standing standing = read_standing(ctx, subject, !required_scope.empty());
      if (!standing.organization_active) {
        return WriteFailureEnvelope(resp, 401, kAuthRequired,
                                    "Inactive or revoked organization identity subject");
      }

      if (!required_scope.empty()) {
        if (!standing.grants.ok()) {
          return WriteFailureEnvelope(resp, 403, kInsufficientScope,
                                      "Failed to query active scope grants");
        }
        // One active grant of the scope is enough. An expired grant does not end the search: with
        // an expired and then an active grant of the same scope, the second one admits the
        // request.
        bool granted = false;
        for (const auto& g : *standing.grants) {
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

      // An empty value sets no boundary. Otherwise it must equal the token's subject byte for
      // byte; another spelling of the same identifier is refused.
      const std::string_view requested = req.Query("org_subject_id");
      if (!requested.empty() && requested != subject) {
        return WriteFailureEnvelope(
            resp, 403, kInsufficientScope,
            "Organization boundary mismatch between token credential and requested organization");
      }

      // Set after the last check and before the handler runs, so a refused request never carries a
      // subject from this layer.
      SetContextValue(req, kSubjectIDKey, subject);
      next(req, resp);
    };
  };
}

}  // namespace

// Screens the subject with the same test as the credential-store build, so both builds treat a
// malformed subject alike and spend no store call on it.
errors::Result<bool> RepoOrgValidator::IsOrgActive(const platform::context::Context& ctx,
                                                   const std::string& subject_id) {
  if (org_repo_ == nullptr || !IsLookupSubject(subject_id)) return false;
  return IsActiveStatus(org_repo_->GetOrganizationStatus(ctx, subject_id));
}

http::Middleware BearerAuthMiddleware(std::shared_ptr<repository::BearerTokenRepository> token_repo,
                                      std::shared_ptr<repository::CredentialStore> credentials,
                                      std::string required_scope,
                                      const platform::timefmt::Clock& clock) {
  StandingReader read = [credentials = std::move(credentials)](
                            const platform::context::Context& ctx, const std::string& subject,
                            bool with_grants) -> Standing {
    // A subject the validator would not look up costs no second round trip.
    if (credentials == nullptr || !IsLookupSubject(subject)) return {};
    repository::OrganizationStanding found =
        credentials->GetOrganizationStanding(ctx, subject, with_grants);
    // A failed grants read is passed on unchanged; Layer looks at it only if the organization is
    // active, so an inactive one is answered 401 whatever the grants say.
    return {.organization_active = IsActiveStatus(found.status), .grants = std::move(found.grants)};
  };
  return Layer(std::move(token_repo), std::move(read), std::move(required_scope), clock);
}

http::Middleware BearerAuthMiddleware(std::shared_ptr<repository::BearerTokenRepository> token_repo,
                                      std::shared_ptr<OrgValidator> org_validator,
                                      std::string required_scope,
                                      std::shared_ptr<repository::APIGrantRepository> grant_repo,
                                      const platform::timefmt::Clock& clock) {
  StandingReader read = [org_validator = std::move(org_validator),
                         grant_repo = std::move(grant_repo)](const platform::context::Context& ctx,
                                                             const std::string& subject,
                                                             bool with_grants) -> Standing {
    // A missing validator becomes a plain false here, and an error from the validator is treated
    // the same way below.
    auto active = org_validator != nullptr ? org_validator->IsOrgActive(ctx, subject)
                                           : errors::Result<bool>(false);
    // The grants are asked for only once the organization is known to be active.
    if (!active.ok() || !*active) return {};
    if (!with_grants) return {.organization_active = true};
    // An error, not an empty list, so Layer answers that the grants could not be queried instead
    // of that the scope is insufficient.
    if (grant_repo == nullptr) {
      return {.organization_active = true,
              .grants = errors::Error::New("no scope grant store configured")};
    }
    return {.organization_active = true, .grants = grant_repo->GetActiveScopeGrants(ctx, subject)};
  };
  return Layer(std::move(token_repo), std::move(read), std::move(required_scope), clock);
}

}  // namespace orva::handler
