// The checks of one analytics playback event, in the order the sync endpoint applies them, as
// pure functions: the event's own fields first, then its opt-in proof against what the handler
// learnt about the event's asset (its certificate, the opt-in flag, the publisher's key). The
// first failed check refuses the whole batch with the status, code and message it returns.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/verification/publisher_key_repository.h"

namespace orva::handler {

// One event of a sync request, as sent.
struct syncEventItem {
  std::string AssetID;              // "asset_id"
  std::string ClientNonce;          // "client_nonce"
  std::string Timestamp;            // "timestamp"
  std::string EventType;            // "event_type"
  std::string PublisherOptInProof;  // "publisher_opt_in_proof"
};

// Why an event refuses its batch: the answer's status, envelope code and message.
struct EventRefusal {
  int status = 0;
  std::string_view code;
  std::string message;  // "Event[<index>]: ..."

  friend bool operator==(const EventRefusal&, const EventRefusal&) = default;
};

// Identifier, nonce length, event type, proof length, timestamp form and syntax, in that order.
[[nodiscard]] std::optional<EventRefusal> CheckEventFields(size_t index, const syncEventItem& e);

// What the handler learnt about the event's asset.
struct EventOptInFacts {
  bool certificate_read = false;  // the certificate could be read (and was refreshed)
  bool opted_in = false;          // the certificate's flag, or its stored manifest's
  engine::verification::ResolvedPublisherKey publisher_key;  // for the certificate's issuer
};

// Certificate, opt-in, proof present, proof decodes to at least 64 bytes, publisher key
// available and well-formed, and the proof's first 64 bytes an Ed25519 signature of
// "asset_id:timestamp:event_type" under that key; in that order.
[[nodiscard]] std::optional<EventRefusal> CheckEventOptIn(size_t index, const syncEventItem& e,
                                                          const EventOptInFacts& facts);

}  // namespace orva::handler
