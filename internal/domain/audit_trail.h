// The audit log as an append-only Merkle tree: what one record contributes as a leaf, and the
// signed checkpoint (tree head) that commits to the tree of a given size.
//
// Leaf data is the RFC 8785 canonical JSON of the record's stored fields:
//   {"certificate_id":..,"created_at":"<nine-digit UTC>","details":<the JSON it holds>,"id":N,
//    "operation_type":..,"operator_identity":..,"request_id":..}
// `details` is embedded as the JSON value its text holds; a text that is not JSON (or that the
// canonical form cannot represent) is embedded as a JSON string instead, so every stored row has
// exactly one leaf. The registry, its proofs and `orvactl audit verify` all build leaves here.
//
// A checkpoint is served as {"tree_size":N,"root_hash":"<64 hex>","timestamp":"<RFC 3339 UTC>",
// "signature":"<128 hex>"}; the signature is Ed25519 over the canonical JSON of the same object
// without "signature" (SignedText). The public key is kept beside it in the database but is not
// part of the served or signed object.
//
// Plain values and pure functions; safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/audit_log.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/json/writer.h"

namespace orva::domain {

// The canonical leaf text of a stored record.
[[nodiscard]] platform::errors::Result<std::string> AuditLeafData(const AuditLog& record);

struct AuditCheckpoint {
  uint64_t tree_size = 0;
  std::string root_hash;   // 32 raw bytes
  std::string timestamp;   // RFC 3339 UTC, exactly as signed
  std::string signature;   // 64 raw bytes
  std::string public_key;  // 32 raw bytes; empty when read from a saved file

  // {"root_hash":"<hex>","timestamp":"..","tree_size":N}, canonical (RFC 8785).
  [[nodiscard]] platform::errors::Result<std::string> SignedText() const;
  // True when `signature` verifies under `key` (32 raw bytes).
  [[nodiscard]] bool VerifySignature(std::string_view key) const;
};

// A checkpoint over `root_hash` of `tree_size` leaves at `timestamp`, signed with the 64-byte
// Ed25519 `private_key`; public_key is set to the key published for it.
[[nodiscard]] platform::errors::Result<AuditCheckpoint> SignAuditCheckpoint(
    uint64_t tree_size, std::string root_hash, std::string timestamp, std::string_view private_key);

// The served object (tree_size, root_hash, timestamp, signature; hex in lower case).
void WriteAuditCheckpointJSON(platform::json::Writer& w, const AuditCheckpoint& c);

// A checkpoint as served (a saved copy): the four members with their types and lengths checked.
[[nodiscard]] platform::errors::Result<AuditCheckpoint> ParseAuditCheckpointJSON(
    std::string_view text);

}  // namespace orva::domain
