// The trust engine's two primitives: Hash (SHA-256) and Verify (plain Ed25519, RFC 8032, no
// context, no pre-hashing). Bytes travel in std::string / std::string_view as across the project.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orva::engine::crypto {

// The 32-byte SHA-256 digest of `data`.
[[nodiscard]] std::string Hash(std::string_view data);

// True only when `public_key` is 32 bytes, `signature` is 64 bytes, and the signature verifies
// over `data` under the key.
[[nodiscard]] bool Verify(std::string_view public_key, std::string_view data,
                          std::string_view signature);

}  // namespace orva::engine::crypto
