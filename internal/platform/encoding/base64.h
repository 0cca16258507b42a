// Base64 encodings of byte strings (RFC 4648).
//
// Four variants, after the alphabet and whether "=" padding is written and required:
//
//   Std     standard alphabet (+ /), padded           (RFC 4648 section 4)
//   RawStd  standard alphabet (+ /), no padding
//   Url     URL-safe alphabet (- _), padded           (RFC 4648 section 5)
//   RawUrl  URL-safe alphabet (- _), no padding
//
// Decoding is strict:
//   - characters outside the variant's alphabet are refused (so "-" and "_" fail a standard
//     decode and "+" and "/" fail a URL-safe one);
//   - padded variants require the input, after line breaks are dropped, to be a multiple of
//     four characters with exactly the padding the final group needs; raw variants refuse
//     any "=" and a final group of a single character;
//   - unused low bits of the final group are ignored ("QR==" decodes as "QQ==" does), as
//     RFC 4648 section 3.5 allows and as some encoders write them; so a byte string may have
//     more than one accepted encoding, and nothing here compares encoded texts for identity.
// Carriage returns and line feeds anywhere in the input are ignored by every decoder, so text
// broken over several lines (as by MIME or PEM writers) decodes; any other white space fails.
//
// Bytes are held in std::string and passed as std::string_view (see hex.h).
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::encoding {

// Identity of every Base64 decoding failure. The returned error's text names the problem,
// e.g. "illegal base64 character '-' at offset 12"; test with errors::Is(err, ErrInvalidBase64).
inline const errors::Error ErrInvalidBase64 = errors::Error::New("invalid base64 data");

[[nodiscard]] std::string Base64StdEncode(std::string_view bytes);
[[nodiscard]] errors::Result<std::string> Base64StdDecode(std::string_view text);

[[nodiscard]] std::string Base64RawStdEncode(std::string_view bytes);
[[nodiscard]] errors::Result<std::string> Base64RawStdDecode(std::string_view text);

[[nodiscard]] std::string Base64UrlEncode(std::string_view bytes);
[[nodiscard]] errors::Result<std::string> Base64UrlDecode(std::string_view text);

[[nodiscard]] std::string Base64RawUrlEncode(std::string_view bytes);
[[nodiscard]] errors::Result<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace orva::platform::encoding
