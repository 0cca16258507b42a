/*
 * Fills strings from OpenSSL's random generator and turns its failures into ErrRandomSource
 * errors; the hexadecimal form is built on the byte form.
 */
#include "internal/platform/encoding/random.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/platform/encoding/hex.h"

namespace orva::platform::encoding {

errors::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  // RAND_bytes takes an int length; draw large requests in pieces.
  while (done < n) {
    // The cap keeps the cast to int below from overflowing.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      // This takes the oldest queued error; clearing the rest keeps stale entries from being
      // blamed on a later OpenSSL call in this thread. A code of 0 means nothing was queued, and
      // the default text stands.
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      char reason[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
      return errors::Error::WithCause(fmt::format("cryptographic random source failed: {}", reason),
                                      ErrRandomSource);
    }
    done += chunk;
  }
  return out;
}

errors::Result<std::string> RandomHex(std::size_t n) {
  ORVA_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

}  // namespace orva::platform::encoding
