// Helpers shared by the decoders of this folder; not part of the public API.
#pragma once

#include <fmt/format.h>

#include <string>

namespace orva::platform::encoding::internal {

// A byte quoted for an error message: printable ASCII as 'g', anything else as 0x0a, so that
// control characters and raw bytes never end up verbatim in logs.
inline std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

}  // namespace orva::platform::encoding::internal
