// Hexadecimal encoding of byte strings.
//
// Byte buffers across the project: owned bytes are held in std::string and borrowed bytes are
// passed as std::string_view. A std::string here is a sequence of octets, not necessarily text;
// it interoperates directly with OpenSSL (via data()/size()), JSON texts and database values.
//
// Encoding always writes lower-case digits. Decoding accepts upper- and lower-case digits and
// nothing else: no white space, no "0x" prefix, no separators.
//
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::encoding {

// Identity of every hexadecimal decoding failure. The returned error's text names the problem,
// e.g. "invalid hexadecimal character 'g' at offset 3" or "odd length hexadecimal string";
// test with errors::Is(err, ErrInvalidHex).
inline const errors::Error ErrInvalidHex = errors::Error::New("invalid hexadecimal string");

// Lower-case hexadecimal form of `bytes` (two characters per byte).
[[nodiscard]] std::string HexEncode(std::string_view bytes);

// The bytes written in `text`. Fails on odd length or on any character outside [0-9a-fA-F].
// The empty text decodes to the empty byte string.
[[nodiscard]] errors::Result<std::string> HexDecode(std::string_view text);

// True when `text` consists only of lower-case hexadecimal digits [0-9a-f] (the empty text
// included). Useful for validating identifiers such as 64-character digests.
[[nodiscard]] bool IsLowerHex(std::string_view text);

}  // namespace orva::platform::encoding
