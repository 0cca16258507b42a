/*
 * Checks the creator's signature from the three byte views alone; the decoded manifest plays no
 * part.
 */
#include "internal/engine/evidence/evidence.h"

#include "internal/engine/crypto/crypto.h"

namespace orva::engine::evidence {

bool Evidence::Validate() const { return crypto::Verify(public_key, manifest_bytes, signature); }

}  // namespace orva::engine::evidence
