/*
 * Compares byte strings through OpenSSL's CRYPTO_memcmp, after settling unequal lengths and empty
 * input itself.
 */
#include "internal/platform/encoding/constant_time.h"

#include <openssl/crypto.h>

namespace orva::platform::encoding {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, which this keeps away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orva::platform::encoding
