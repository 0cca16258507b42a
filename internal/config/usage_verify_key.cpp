/*
 * Reads Ed25519 public keys from hexadecimal environment variables into raw bytes. Every public
 * function ends in the same parser, which takes the variable's name just for its messages, so
 * current and previous keys obey the same rules.
 */
#include "internal/config/usage_verify_key.h"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"

namespace orva::config {

using platform::errors::Error;
using platform::errors::Result;

namespace {

Result<std::string> ParseKey(std::string_view hex, std::string_view variable) {
  // Empty is a success meaning no key, so callers must test for it before using the result.
  if (hex.empty()) return std::string();
  Result<std::string> key = platform::encoding::HexDecode(hex);
  if (!key.ok()) return key.error().Wrap(fmt::format("invalid {}", variable));
  // Counts decoded bytes, not characters: 66 characters give 33.
  if (key->size() != platform::crypto::kEd25519PublicKeySize) {
    return Error::New(
        fmt::format("invalid length for {}: expected 32 bytes (64 hex chars), got {} bytes",
                    variable, key->size()));
  }
  return key;
}

Result<std::string> LoadKey(const char* variable) {
  const char* value = std::getenv(variable);
  // A string_view cannot be built from a null pointer, so an unset variable becomes "".
  return ParseKey(value != nullptr ? value : "", variable);
}

}  // namespace

Result<std::string> ParseUsageVerifyKey(std::string_view hex) {
  return ParseKey(hex, kUsageVerifyKeyVariable);
}

Result<std::string> LoadUsageVerifyKey() { return LoadKey(kUsageVerifyKeyVariable); }

Result<std::vector<std::string>> LoadUsageVerifyKeys() {
  std::vector<std::string> keys;
  for (const char* variable : {kUsageVerifyKeyVariable, kPreviousUsageVerifyKeyVariable}) {
    Result<std::string> key = LoadKey(variable);
    // One malformed variable fails the whole load, even if the other key is good.
    if (!key.ok()) return key.error();
    // Unset keys leave no gap: a previous key alone ends up at index 0.
    if (!key->empty()) keys.push_back(*std::move(key));
  }
  return keys;
}

}  // namespace orva::config
