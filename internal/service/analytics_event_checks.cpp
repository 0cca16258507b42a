/*
 * Validates one analytics event in two stages: first its own fields, then its opt-in proof against
 * facts the caller has gathered. Each function stops at its first failure, so the order of the
 * checks decides which error is reported when several things are wrong. A refusal joins the batch
 * index, a readable text and an error kind that callers can match on.
 */
#include "internal/service/analytics_event_checks.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "internal/domain/certificate_id.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::service {

namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace errors = platform::errors;
using engine::verification::PublisherKeyProblem;

constexpr std::string_view kEventType = "PLAYBACK_START";

// The kind becomes the cause, so errors::Is still matches it while the message is replaced: index
// 7 and "x" give "Event[7]: x".
errors::Error Refuse(size_t index, const errors::Error& kind, std::string_view what) {
  return errors::Error::WithCause(fmt::format("Event[{}]: {}", index, what), kind);
}

// Standard Base64 with padding, then URL-safe without, then standard without.
std::optional<std::string> DecodeProof(std::string_view text) {
  // The first decoder that accepts the text wins. Unpadded text without '-', '_', '+' or '/' gives
  // the same bytes in either alphabet, so trying URL-safe first changes nothing for it.
  if (auto b = encoding::Base64StdDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawUrlDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawStdDecode(text); b.ok()) return std::move(b).value();
  return std::nullopt;
}

// The refusal for a publisher key that cannot be used, if any.
errors::Status CheckPublisherKey(size_t i, PublisherKeyProblem problem) {
  switch (problem) {
    case PublisherKeyProblem::kNone:
      return errors::Ok();
    case PublisherKeyProblem::kNoRepositoryOrIssuer:
      return Refuse(i, ErrAnalyticsOptInInvalid,
                    "authoritative publisher key repository not configured or missing issuer");
    case PublisherKeyProblem::kResolutionFailed:
      return Refuse(i, ErrAnalyticsOptInInvalid,
                    "authoritative publisher key resolution failed for issuer");
    case PublisherKeyProblem::kInvalidFormat:
      return Refuse(i, ErrAnalyticsOptInInvalid, "invalid publisher public key format");
  }
  return errors::Ok();
}

}  // namespace

errors::Status CheckEventFields(size_t i, const AnalyticsEventInput& e) {
  if (!domain::IsCertID(e.asset_id)) {
    return Refuse(i, ErrAnalyticsMalformed, "invalid asset_id format");
  }
  // size() counts bytes, not characters: 64 two-byte characters already reach the limit of 128.
  if (e.client_nonce.empty() || e.client_nonce.size() > kMaxClientNonceBytes) {
    return Refuse(i, ErrAnalyticsMalformed, "client_nonce must be 1..128 UTF-8 bytes");
  }
  if (e.event_type != kEventType) {
    return Refuse(i, ErrAnalyticsMalformed, "event_type must be PLAYBACK_START");
  }
  // The limit applies to the encoded text and is enforced before anything decodes it; exactly 4096
  // bytes still pass.
  if (e.publisher_opt_in_proof.size() > kMaxPublisherProofBytes) {
    return Refuse(i, ErrPublisherProofTooLarge, "publisher_opt_in_proof exceeds 4096 bytes limit");
  }
  // RFC 3339 also allows numeric offsets, so "+00:00" would get through the parser below; this
  // check refuses it.
  if (!e.timestamp.ends_with('Z')) {
    return Refuse(i, ErrAnalyticsMalformed,
                  "timestamp must be formatted in UTC terminating with Z");
  }
  if (!platform::timefmt::ParseRFC3339(e.timestamp).ok()) {
    return Refuse(i, ErrAnalyticsMalformed, "invalid RFC3339 timestamp string");
  }
  return errors::Ok();
}

errors::Status CheckEventOptIn(size_t i, const AnalyticsEventInput& e,
                               const EventOptInFacts& facts) {
  // An unreadable certificate and a missing opt-in share one answer, so the caller cannot tell
  // them apart.
  if (!facts.certificate_read || !facts.opted_in) {
    return Refuse(i, ErrAnalyticsOptInRequired,
                  fmt::format("publisher opt-in required for asset {}", e.asset_id));
  }
  if (e.publisher_opt_in_proof.empty()) {
    return Refuse(i, ErrAnalyticsOptInRequired, "publisher opt-in proof missing");
  }
  auto proof = DecodeProof(e.publisher_opt_in_proof);
  if (!proof || proof->size() < crypto::kEd25519SignatureSize) {
    return Refuse(i, ErrAnalyticsOptInInvalid, "cryptographically invalid publisher opt-in proof");
  }
  ORVA_RETURN_IF_ERROR(CheckPublisherKey(i, facts.publisher_key.problem));
  // The timestamp goes in exactly as sent. Reformatting it, for example by dropping a fraction,
  // would change the signed bytes and make a genuine signature fail.
  const std::string message = e.asset_id + ":" + e.timestamp + ":" + e.event_type;
  if (!crypto::Ed25519Verify(facts.publisher_key.key, message,
                             std::string_view(*proof).substr(0, crypto::kEd25519SignatureSize))) {
    return Refuse(i, ErrAnalyticsOptInInvalid,
                  "cryptographically invalid publisher opt-in proof signature");
  }
  return errors::Ok();
}

}  // namespace orva::service
