/*
 * Converts between bytes and hexadecimal text, two characters per byte with the high half first.
 * Decoding validates the whole text before it allocates the output, so the conversion loop needs
 * no error path.
 */
#include "internal/platform/encoding/hex.h"

#include <fmt/format.h>

#include "internal/platform/encoding/internal_describe.h"

namespace orva::platform::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Value of a hexadecimal digit of either case, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0x9a would be negative and its shifted value would
    // index before kDigits. As unsigned it gives 9 and 10, written "9a".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

errors::Result<std::string> HexDecode(std::string_view text) {
  // Characters are checked before the length so that "abc!" reports the bad character, which is
  // the more useful message.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      return errors::Error::WithCause(fmt::format("invalid hexadecimal character {} at offset {}",
                                                  internal::DescribeByte(text[i]), i),
                                      ErrInvalidHex);
    }
  }
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 2 != 0) {
    return errors::Error::WithCause("odd length hexadecimal string", ErrInvalidHex);
  }
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // HexValue cannot return -1 here because the first loop has refused such characters. "DE"
    // becomes 13 << 4 | 14, which is 0xde.
    out[i] = static_cast<char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
  }
  return out;
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orva::platform::encoding
