// Ed25519 keys, signatures and verification (plain Ed25519 of RFC 8032, no context or prehash),
// over OpenSSL 3 EVP.
//
// Key forms, all raw bytes held in std::string (see encoding/hex.h):
//   seed         32 bytes: the secret from which everything else is derived;
//   public key   32 bytes;
//   private key  64 bytes: the seed followed by its public key (the form configuration stores).
//
// Signing uses only the seed half of a private key: OpenSSL derives the public key from the
// seed, so a 64-byte key whose second half is not the seed's public key still signs, and its
// signatures verify under the seed's own public key, not under the stored second half.
// Ed25519PrivateKeyIsConsistent lets configuration detect such a key.
//
// Signatures are deterministic: one message under one key always gives the same 64 bytes.
//
// Thread-safety: may be called from any thread. Each thread keeps the keys it used last (see
// ed25519.cpp), never shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Identity of the "wrong key length" failures of the functions below; the error text names the
// expected and the actual length.
inline const errors::Error ErrInvalidKeyLength = errors::Error::New("invalid Ed25519 key length");

struct Ed25519KeyPair {
  std::string seed;         // 32 bytes
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes: seed || public_key
};

// A fresh key pair from the cryptographic random source. Fails only if the random source or
// OpenSSL fails.
[[nodiscard]] errors::Result<Ed25519KeyPair> GenerateEd25519Key();

// The key pair whose seed is `seed` (exactly 32 bytes).
[[nodiscard]] errors::Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed);

// The public half stored in a 64-byte private key (its last 32 bytes), as published for it.
[[nodiscard]] errors::Result<std::string> Ed25519PublicKeyOf(std::string_view private_key);

// True when `private_key` is 64 bytes whose second half is the public key of its first half.
[[nodiscard]] bool Ed25519PrivateKeyIsConsistent(std::string_view private_key);

// The 64-byte signature of `message` under the 64-byte `private_key` (seed half, see above).
// Fails on a key of the wrong length or an OpenSSL failure.
[[nodiscard]] errors::Result<std::string> Ed25519Sign(std::string_view private_key,
                                                      std::string_view message);

// True only when `signature` is a valid 64-byte signature of `message` under the 32-byte
// `public_key`. Wrong lengths and malformed keys give false.
[[nodiscard]] bool Ed25519Verify(std::string_view public_key, std::string_view message,
                                 std::string_view signature);

}  // namespace orva::platform::crypto
