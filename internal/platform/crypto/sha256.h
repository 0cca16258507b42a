// SHA-256 digests and HMAC-SHA-256 message authentication codes (OpenSSL 3 EVP).
//
// Bytes are held in std::string and passed as std::string_view (see encoding/hex.h). Digests are
// returned as raw 32-byte strings; the *Hex forms return the 64 lower-case hexadecimal
// characters used on the wire and in the database.
//
// These functions cannot fail on valid input; an OpenSSL failure (only possible when memory is
// exhausted or the library is broken) ends the process with a fatal log line rather than
// returning a wrong digest.
//
// Thread-safety: pure; may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orva::platform::crypto {

inline constexpr std::size_t kSha256Size = 32;

// The 32-byte SHA-256 digest of `bytes`.
[[nodiscard]] std::string Sha256(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

// The 32-byte HMAC-SHA-256 of `message` under `key` (RFC 2104; any key length, empty included).
// Compare MACs with encoding::ConstantTimeEqual, never with ==.
[[nodiscard]] std::string HmacSha256(std::string_view key, std::string_view message);

// Incremental SHA-256 for inputs that arrive in pieces (files, streamed bodies).
// Not thread-safe: one hasher per thread. Movable, not copyable; a moved-from hasher must not
// be used again.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view bytes);
  // The 32-byte digest of everything passed to Update; the hasher is then reset for reuse.
  [[nodiscard]] std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orva::platform::crypto
