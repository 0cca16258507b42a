#include "internal/config/usage_verify_key.h"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"

namespace orva::config {

using platform::errors::Error;
using platform::errors::Result;

Result<std::string> ParseUsageVerifyKey(std::string_view hex) {
  if (hex.empty()) return std::string();
  Result<std::string> key = platform::encoding::HexDecode(hex);
  if (!key.ok()) return key.error().Wrap(fmt::format("invalid {}", kUsageVerifyKeyVariable));
  if (key->size() != platform::crypto::kEd25519PublicKeySize) {
    return Error::New(
        fmt::format("invalid length for {}: expected 32 bytes (64 hex chars), got {} bytes",
                    kUsageVerifyKeyVariable, key->size()));
  }
  return key;
}

Result<std::string> LoadUsageVerifyKey() {
  const char* value = std::getenv(kUsageVerifyKeyVariable);
  return ParseUsageVerifyKey(value != nullptr ? value : "");
}

}  // namespace orva::config
