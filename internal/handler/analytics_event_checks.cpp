/*
 * Checks one playback event and returns the first failure as a ready answer, or nullopt when
 * nothing is wrong. The field checks need only the event itself, while the opt-in check also takes
 * facts gathered by the caller and ends with a signature verification. The opt-in check doesn't
 * repeat the field checks, so the proof's size limit holds there only if CheckEventFields ran
 * before it.
 */
#include "internal/handler/analytics_event_checks.h"

#include <fmt/format.h>

#include "internal/handler/analytics_handlers.h"
#include "internal/handler/cert_id.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {

namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
using engine::verification::PublisherKeyProblem;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
constexpr std::string_view kOptInRequired = "ERR_API_ANALYTICS_OPT_IN_REQUIRED";
constexpr std::string_view kOptInInvalid = "ERR_API_ANALYTICS_OPT_IN_INVALID";
constexpr std::string_view kEventType = "PLAYBACK_START";

// Puts the event's position in front of the text: index 7 gives "Event[7]: invalid asset_id
// format". The code is kept as a view, so it must outlive the refusal; the callers here pass
// constants and literals.
EventRefusal Refuse(size_t index, int status, std::string_view code, std::string_view what) {
  return {status, code, fmt::format("Event[{}]: {}", index, what)};
}

// Standard Base64 with padding, then URL-safe without, then standard without.
std::optional<std::string> DecodeProof(std::string_view text) {
  // A 64-byte signature takes 88 characters with padding and 86 without, which is why a padded
  // decoder alone would not accept all three forms.
  if (auto b = encoding::Base64StdDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawUrlDecode(text); b.ok()) return std::move(b).value();
  if (auto b = encoding::Base64RawStdDecode(text); b.ok()) return std::move(b).value();
  return std::nullopt;
}

}  // namespace

std::optional<EventRefusal> CheckEventFields(size_t i, const syncEventItem& e) {
  if (!IsCertID(e.AssetID)) return Refuse(i, 400, kMalformed, "invalid asset_id format");
  // The size counts bytes, not characters: 43 characters of three bytes each make 129 bytes and
  // are refused.
  if (e.ClientNonce.empty() || e.ClientNonce.size() > kMaxClientNonceBytes) {
    return Refuse(i, 400, kMalformed, "client_nonce must be 1..128 UTF-8 bytes");
  }
  if (e.EventType != kEventType) {
    return Refuse(i, 400, kMalformed, "event_type must be PLAYBACK_START");
  }
  // Measures the encoded text, before any decoding work is spent on it.
  if (e.PublisherOptInProof.size() > kMaxPublisherProofBytes) {
    return Refuse(i, 400, "ERR_API_PUBLISHER_PROOF_TOO_LARGE",
                  "publisher_opt_in_proof exceeds 4096 bytes limit");
  }
  // RFC 3339 also allows numeric offsets, so the parser below can't enforce UTC with Z by itself.
  // A lower-case z is refused here too.
  if (!e.Timestamp.ends_with('Z')) {
    return Refuse(i, 400, kMalformed, "timestamp must be formatted in UTC terminating with Z");
  }
  if (!platform::timefmt::ParseRFC3339(e.Timestamp).ok()) {
    return Refuse(i, 400, kMalformed, "invalid RFC3339 timestamp string");
  }
  return std::nullopt;
}

std::optional<EventRefusal> CheckEventOptIn(size_t i, const syncEventItem& e,
                                            const EventOptInFacts& facts) {
  // An unreadable certificate and a missing opt-in get the same answer, so the client can't tell
  // which of the two applied.
  if (!facts.certificate_read || !facts.opted_in) {
    return Refuse(i, 422, kOptInRequired,
                  fmt::format("publisher opt-in required for asset {}", e.AssetID));
  }
  if (e.PublisherOptInProof.empty()) {
    return Refuse(i, 422, kOptInRequired, "publisher opt-in proof missing");
  }
  auto proof = DecodeProof(e.PublisherOptInProof);
  // Stopping short proofs here guarantees that the substr below yields a full signature.
  if (!proof || proof->size() < crypto::kEd25519SignatureSize) {
    return Refuse(i, 422, kOptInInvalid, "cryptographically invalid publisher opt-in proof");
  }
  // The key is used only after this switch has ruled out a problem. There is no default, so a new
  // enumerator needs its own case, or it would go on to the verification.
  switch (facts.publisher_key.problem) {
    case PublisherKeyProblem::kNone:
      break;
    case PublisherKeyProblem::kNoRepositoryOrIssuer:
      return Refuse(i, 422, kOptInInvalid,
                    "authoritative publisher key repository not configured or missing issuer");
    case PublisherKeyProblem::kResolutionFailed:
      return Refuse(i, 422, kOptInInvalid,
                    "authoritative publisher key resolution failed for issuer");
    case PublisherKeyProblem::kInvalidFormat:
      return Refuse(i, 422, kOptInInvalid, "invalid publisher public key format");
  }
  // Built from the strings exactly as sent. A signer who wrote 12:00:00Z must send that same text,
  // as 12:00:00.0Z names the same instant but gives a different message.
  const std::string message = e.AssetID + ":" + e.Timestamp + ":" + e.EventType;
  if (!crypto::Ed25519Verify(facts.publisher_key.key, message,
                             std::string_view(*proof).substr(0, crypto::kEd25519SignatureSize))) {
    return Refuse(i, 422, kOptInInvalid,
                  "cryptographically invalid publisher opt-in proof signature");
  }
  return std::nullopt;
}

}  // namespace orva::handler
