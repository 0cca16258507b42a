// The checks of one analytics playback event, in the order a sync applies them, as pure
// functions: the event's own fields first, then its opt-in proof against what the analytics
// service learnt about the event's asset (its certificate, the opt-in flag, the publisher's key).
// The first failed check refuses the whole batch; its error names the refusal (one of the
// analytics errors below) and its text is the answer's message ("Event[<index>]: ...").
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>

#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/errors/result.h"

namespace orva::service {

inline constexpr size_t kMaxClientNonceBytes = 128;
inline constexpr size_t kMaxPublisherProofBytes = 4096;

// A field of an event (or of the request) is malformed.
inline const platform::errors::Error ErrAnalyticsMalformed =
    platform::errors::Error::New("malformed analytics request");
// An event's publisher_opt_in_proof is longer than kMaxPublisherProofBytes.
inline const platform::errors::Error ErrPublisherProofTooLarge =
    platform::errors::Error::New("publisher opt-in proof too large");
// The event's asset has no readable, opted-in certificate, or the event carries no proof.
inline const platform::errors::Error ErrAnalyticsOptInRequired =
    platform::errors::Error::New("publisher opt-in required");
// The event's proof does not hold up: undecodable, too short, no usable key, or a bad signature.
inline const platform::errors::Error ErrAnalyticsOptInInvalid =
    platform::errors::Error::New("publisher opt-in invalid");

// One event of a sync request, as sent.
struct AnalyticsEventInput {
  std::string asset_id;                // "asset_id"
  std::string client_nonce;            // "client_nonce"
  std::string timestamp;               // "timestamp"
  std::string event_type;              // "event_type"
  std::string publisher_opt_in_proof;  // "publisher_opt_in_proof"
};

// Identifier, nonce length, event type, proof length, timestamp form and syntax, in that order.
[[nodiscard]] platform::errors::Status CheckEventFields(size_t index,
                                                        const AnalyticsEventInput& event);

// What the service learnt about the event's asset.
struct EventOptInFacts {
  bool certificate_read = false;  // the certificate could be read (and was refreshed)
  bool opted_in = false;          // the certificate's flag, or its stored manifest's
  engine::verification::ResolvedPublisherKey publisher_key;  // for the certificate's issuer
};

// Certificate, opt-in, proof present, proof decodes to at least 64 bytes, publisher key
// available and well-formed, and the proof's first 64 bytes an Ed25519 signature of
// "asset_id:timestamp:event_type" under that key; in that order.
[[nodiscard]] platform::errors::Status CheckEventOptIn(size_t index,
                                                       const AnalyticsEventInput& event,
                                                       const EventOptInFacts& facts);

}  // namespace orva::service
