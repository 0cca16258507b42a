// libFuzzer target for the hexadecimal and the four Base64 decoders.
//
// For every decoder: an accepted text decodes to bytes that encode back to a text of the same
// length once line breaks are dropped (padding and group structure are fixed by the length)
// and that decode again to the same bytes; the input taken as bytes survives encode+decode.
// Hex: an accepted text encodes back to its lower-case form.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"

namespace encoding = orva::platform::encoding;
using orva::fuzz::Check;

namespace {

using Encode = std::string (*)(std::string_view);
using Decode = orva::platform::errors::Result<std::string> (*)(std::string_view);

void CheckBase64(std::string_view data, Encode encode, Decode decode) {
  auto round = decode(encode(data));
  Check(round.ok() && *round == data);

  auto bytes = decode(data);
  if (!bytes.ok()) return;
  std::string stripped(data);
  std::erase_if(stripped, [](char c) { return c == '\r' || c == '\n'; });
  const std::string again = encode(*bytes);
  Check(again.size() == stripped.size());
  auto twice = decode(again);
  Check(twice.ok() && *twice == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(raw), size);

  auto hex = encoding::HexDecode(data);
  if (hex.ok()) {
    std::string lower(data);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Check(encoding::HexEncode(*hex) == lower);
    Check(hex->size() * 2 == size);
  }
  if (encoding::IsLowerHex(data) && size % 2 == 0) Check(hex.ok());
  auto hex_round = encoding::HexDecode(encoding::HexEncode(data));
  Check(hex_round.ok() && *hex_round == data);

  CheckBase64(data, encoding::Base64StdEncode, encoding::Base64StdDecode);
  CheckBase64(data, encoding::Base64RawStdEncode, encoding::Base64RawStdDecode);
  CheckBase64(data, encoding::Base64UrlEncode, encoding::Base64UrlDecode);
  CheckBase64(data, encoding::Base64RawUrlEncode, encoding::Base64RawUrlDecode);
  return 0;
}
