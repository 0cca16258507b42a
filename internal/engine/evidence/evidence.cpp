/*
 * Bundles the parts of a creator signature check and passes key, manifest bytes and signature to
 * crypto::Verify. The decoded manifest takes no part in the result.
 */
#include "internal/engine/evidence/evidence.h"

#include <utility>

#include "internal/engine/crypto/crypto.h"

namespace orva::engine::evidence {

bool Evidence::Validate() const { return crypto::Verify(public_key, manifest_bytes, signature); }

Evidence New(domain::Manifest manifest, std::string_view manifest_bytes, std::string_view signature,
             std::string_view public_key) {
  return Evidence{std::move(manifest), manifest_bytes, signature, public_key};
}

}  // namespace orva::engine::evidence
