/*
 * Forwards hashing and signature checks to the platform primitives. Verify compares both lengths
 * first, so a key or signature of the wrong size gives false without reaching the platform call.
 */
#include "internal/engine/crypto/crypto.h"

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"

namespace orva::engine::crypto {

namespace pcrypto = platform::crypto;

std::string Hash(std::string_view data) { return pcrypto::Sha256(data); }

bool Verify(std::string_view public_key, std::string_view data, std::string_view signature) {
  if (public_key.size() != pcrypto::kEd25519PublicKeySize ||
      signature.size() != pcrypto::kEd25519SignatureSize) {
    return false;
  }
  return pcrypto::Ed25519Verify(public_key, data, signature);
}

}  // namespace orva::engine::crypto
