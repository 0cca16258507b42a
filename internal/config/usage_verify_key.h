// The usage-record verification key: the Ed25519 public key under which the usage service
// checks every record's signature, read once at start from USAGE_VERIFY_PUBLIC_KEY_HEX (the
// environment, topped up from ".env" by config::Load, which must run first). While the signing
// key is being rotated, USAGE_VERIFY_PUBLIC_KEY_HEX_PREVIOUS names the key it replaces, and a
// record signed under either is accepted.
//
// Pure apart from the one environment read; call on the starting thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"

namespace orva::config {

inline constexpr const char* kUsageVerifyKeyVariable = "USAGE_VERIFY_PUBLIC_KEY_HEX";
inline constexpr const char* kPreviousUsageVerifyKeyVariable =
    "USAGE_VERIFY_PUBLIC_KEY_HEX_PREVIOUS";

// The 32 key bytes written as 64 hexadecimal characters (either case, nothing else), or ""
// for an empty text (no key configured). Errors:
//   "invalid USAGE_VERIFY_PUBLIC_KEY_HEX: <hex error>"
//   "invalid length for USAGE_VERIFY_PUBLIC_KEY_HEX: expected 32 bytes (64 hex chars), got N bytes"
[[nodiscard]] platform::errors::Result<std::string> ParseUsageVerifyKey(std::string_view hex);

// ParseUsageVerifyKey of the variable's value ("" when unset).
[[nodiscard]] platform::errors::Result<std::string> LoadUsageVerifyKey();

// The keys records are checked under: USAGE_VERIFY_PUBLIC_KEY_HEX, then
// USAGE_VERIFY_PUBLIC_KEY_HEX_PREVIOUS, each when set (each parsed as above, the errors naming
// its own variable); none when neither is set.
[[nodiscard]] platform::errors::Result<std::vector<std::string>> LoadUsageVerifyKeys();

}  // namespace orva::config
