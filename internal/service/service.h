// Service: the registry's certificate service — issuance, refresh, revocation, the container
// pass-through, the registry's signed identity documents, the node listing and the /v1/info
// description — as the HTTP handlers see it.
//
// One Service is built at start over the configuration, the certificate store and a clock, and
// shared by every request thread; it keeps no mutable state of its own and is safe for
// concurrent use. Every operation that changes a certificate takes one clock reading (UTC,
// truncated to whole seconds), signs the certificate's canonical payload with the registry key,
// and stores it together with its audit record: the store writes both or neither, so a record
// that cannot be written fails the operation as a failed write of the change does.
//
// Errors: the named errors of internal/domain/errors.h (ErrCertificateNotFound,
// ErrInvalidSignature, ErrInvalidRequest, ErrInvalidReasonCode), possibly wrapped; test them with
// errors::Is. A refresh never undoes a revocation stored after the refresh read the certificate:
// the refresh's write only lands while the stored row is still active, otherwise the stored
// (revoked) certificate is returned unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/domain/certificate.h"
#include "internal/domain/registry_identity.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/certificate_repository.h"

namespace orva::service {

// Most identifiers one batch refresh accepts.
inline constexpr size_t kMaxBatchSize = 500;
// The issuer named in every certificate.
inline constexpr std::string_view kIssuer = "orva-local";
// Operator identity of revocations made through the administrator key.
inline constexpr std::string_view kOperatorAdminKey = "admin_key";

// The outcome of BatchRefresh. A list to which nothing was appended is absent (written as null).
struct BatchRefreshResult {
  std::optional<std::vector<domain::Certificate>> certificates;
  std::optional<std::vector<std::string>> not_found;
};

class Service {
 public:
  virtual ~Service() = default;

  // Issues the certificate for a creator's signed manifest, or refreshes it when the signature's
  // certificate exists and is active (a revoked one is returned unchanged). Texts as sent:
  // signature in hexadecimal, key in hexadecimal or PEM, manifest bytes in standard Base64.
  [[nodiscard]] virtual platform::errors::Result<domain::Certificate> IssueCertificate(
      const platform::context::Context& ctx, const std::string& manifest_signature,
      const std::string& creator_public_key, const std::string& manifest_bytes,
      const std::string& request_id) = 0;

  // The certificate; an active one is refreshed by this read.
  [[nodiscard]] virtual platform::errors::Result<domain::Certificate> QueryCertificate(
      const platform::context::Context& ctx, const std::string& certificate_id,
      const std::string& request_id) = 0;

  // QueryCertificate for a caller on an event loop (ctx.event_loop): the same rules, answers and
  // errors, given to `done` on that loop's thread without blocking it. The service must outlive
  // the call. This default answers at once through QueryCertificate, for services whose stores
  // never block.
  using CertificateCallback = std::function<void(platform::errors::Result<domain::Certificate>)>;
  virtual void QueryCertificateAsync(const platform::context::Context& ctx,
                                     const std::string& certificate_id,
                                     const std::string& request_id, CertificateCallback done) {
    done(QueryCertificate(ctx, certificate_id, request_id));
  }

  // Refreshes the active certificates among `certificate_ids` (at most kMaxBatchSize) under one
  // clock reading; returns them in request order with the identifiers that matched nothing.
  [[nodiscard]] virtual platform::errors::Result<BatchRefreshResult> BatchRefresh(
      const platform::context::Context& ctx, const std::vector<std::string>& certificate_ids,
      const std::string& request_id) = 0;

  // Revokes (or re-revokes) the certificate with one of the five reason codes.
  [[nodiscard]] virtual platform::errors::Result<domain::Certificate> RevokeCertificate(
      const platform::context::Context& ctx, const std::string& certificate_id,
      const std::string& reason_code, const std::string& operator_identity,
      const std::string& request_id) = 0;

  // RevokeCertificate for a caller on an event loop, as QueryCertificateAsync is for
  // QueryCertificate: the same rules, answers, errors and records. This default answers at once
  // through RevokeCertificate.
  virtual void RevokeCertificateAsync(const platform::context::Context& ctx,
                                      const std::string& certificate_id,
                                      const std::string& reason_code,
                                      const std::string& operator_identity,
                                      const std::string& request_id, CertificateCallback done) {
    done(RevokeCertificate(ctx, certificate_id, reason_code, operator_identity, request_id));
  }

  // The store's container bytes for the certificate, unchanged.
  [[nodiscard]] virtual platform::errors::Result<std::string> GetContainerMediaBytes(
      const platform::context::Context& ctx, const std::string& certificate_id) = 0;

  // The registry's identity and key revocation list, freshly signed; never fail.
  [[nodiscard]] virtual platform::errors::Result<domain::RegistryIdentity> GetRegistryIdentity(
      const platform::context::Context& ctx) = 0;
  [[nodiscard]] virtual platform::errors::Result<domain::RegistryKeyRevocationList>
  GetRegistryKeyRevocations(const platform::context::Context& ctx) = 0;

  // The registries of the trust network as the node listing pages them: this registry first
  // (from its signed identity), then the federated registries of the configuration. `limit`
  // <= 0: no limit; empty `last_node_id`: from the start; an unknown one is
  // domain::ErrInvalidCursor (see registered_nodes.h for the paging rule).
  [[nodiscard]] virtual platform::errors::Result<std::vector<config::RegistryTarget>>
  GetRegisteredNodes(const platform::context::Context& ctx, int64_t limit,
                     const std::string& last_node_id) = 0;

  // The registry description served by GET /v1/info: api_version, registry_name,
  // registry_version and supported_features. A new map on every call; never fails.
  [[nodiscard]] virtual std::map<std::string, platform::json::Value> GetInfo() const = 0;
};

// The certificate service over `cfg` (which must outlive it), the store and `clock` (which must
// outlive it too).
[[nodiscard]] std::shared_ptr<Service> New(
    const config::Config& cfg, std::shared_ptr<repository::Repository> repo,
    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

}  // namespace orva::service
