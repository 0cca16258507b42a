// Decimal integers as settings and query parameters write them.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace orva::platform::strings {

// Parses an optional sign followed by decimal digits within the signed 64-bit range; nothing
// else (no white space, fraction or exponent). Returns false when the text is not such a number
// and leaves *out unchanged then.
[[nodiscard]] bool ParseDecimalInt64(std::string_view text, int64_t* out);

}  // namespace orva::platform::strings
