// Evidence: what a creator signature check needs — the decoded manifest, the manifest bytes as
// they stand in the container, the creator's signature and the creator's public key.
//
// Validate() is plain Ed25519 over the manifest bytes exactly as found (never re-encoded or
// canonicalised): false unless the key is 32 bytes and the signature 64.
//
// Ownership: the byte members are views, normally into the container the caller unpacked; the
// caller keeps those bytes alive while the Evidence is used. Thread-safety: a value; Validate is
// const and pure.
#pragma once

#include <string_view>

#include "internal/domain/manifest.h"

namespace orva::engine::evidence {

struct Evidence {
  domain::Manifest manifest;
  std::string_view manifest_bytes;
  std::string_view signature;
  std::string_view public_key;  // raw Ed25519 public key

  [[nodiscard]] bool Validate() const;
};

}  // namespace orva::engine::evidence
