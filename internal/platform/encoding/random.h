// The cryptographic random source (OpenSSL's RAND_bytes, seeded by the operating system).
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::encoding {

// Identity of random-source failures; the returned error carries OpenSSL's reason in its text.
inline const errors::Error ErrRandomSource =
    errors::Error::New("cryptographic random source failed");

// `n` bytes from the cryptographic random source (an empty string for n == 0).
[[nodiscard]] errors::Result<std::string> RandomBytes(std::size_t n);

// `n` random bytes written as 2*n lower-case hexadecimal characters (keys, request identifiers).
[[nodiscard]] errors::Result<std::string> RandomHex(std::size_t n);

}  // namespace orva::platform::encoding
