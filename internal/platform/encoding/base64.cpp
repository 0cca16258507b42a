/*
 * Encodes and decodes four forms of Base64 with one shared encoder and one shared decoder; the
 * public functions only choose the variant, meaning the alphabet and whether padding is used.
 * Decoding first turns the text into 6-bit values while checking characters and padding, and only
 * then packs them into bytes, so rejected text produces no partial output. Decoding errors have
 * ErrInvalidBase64 as their cause.
 */
#include "internal/platform/encoding/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "internal/platform/encoding/internal_describe.h"

namespace orva::platform::encoding {
namespace {

// A character's position is its 6-bit value. The two alphabets differ only at 62 and 63.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// padded works in both directions: the encoder writes "=" and the decoder insists on it. When it
// is false, a single "=" is an error.
struct Variant {
  std::string_view alphabet;
  bool padded;
};

constexpr Variant kStd{kStdAlphabet, true};
constexpr Variant kRawStd{kStdAlphabet, false};
constexpr Variant kUrl{kUrlAlphabet, true};
constexpr Variant kRawUrl{kUrlAlphabet, false};

// Reverse lookup: byte -> 6-bit value, or -1.
using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable table{};
  // Zero is the valid value of "A", so a zero-filled table would accept every foreign byte.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

errors::Error Fail(std::string message) {
  return errors::Error::WithCause(std::move(message), ErrInvalidBase64);
}

std::string Encode(std::string_view bytes, const Variant& v) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit values: "Man" is 0x4D616E, giving 19, 22, 5, 46
    // and so "TWFu".
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += v.alphabet[(n >> 18) & 63];
    out += v.alphabet[(n >> 12) & 63];
    out += v.alphabet[(n >> 6) & 63];
    out += v.alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing low bits count as zero. "M" (0x4D) gives 19 and 16,
  // so "TQ", then "==" if padded.
  uint32_t n = uint32_t{in[i]} << 16;
  if (rest == 2) n |= uint32_t{in[i + 1]} << 8;
  out += v.alphabet[(n >> 18) & 63];
  out += v.alphabet[(n >> 12) & 63];
  if (rest == 2) out += v.alphabet[(n >> 6) & 63];
  if (v.padded) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

errors::Result<std::string> Decode(std::string_view text, const Variant& v) {
  const DecodeTable& table = v.alphabet == kStdAlphabet ? kStdTable : kUrlTable;

  // Pass 1: drop line breaks, refuse foreign characters, locate padding. Offsets in messages
  // refer to the caller's text, line breaks included.
  std::vector<uint8_t> values;
  values.reserve(text.size());
  std::size_t pad = 0;
  std::size_t first_pad_offset = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Line breaks are skipped everywhere, even between padding characters.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!v.padded) return Fail(fmt::format("unexpected base64 padding at offset {}", i));
      if (pad == 0) first_pad_offset = i;
      ++pad;
      continue;
    }
    // The cast matters because char may be signed, and a byte above 127 would then index before
    // the table.
    const int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) {
      return Fail(
          fmt::format("illegal base64 character {} at offset {}", internal::DescribeByte(c), i));
    }
    // Padding can only end the text, so two padded encodings joined together are refused:
    // "TQ==TQ==" fails at offset 4.
    if (pad != 0) {
      return Fail(fmt::format("base64 data after padding at offset {}", i));
    }
    values.push_back(static_cast<uint8_t>(value));
  }

  const std::size_t rest = values.size() % 4;
  if (v.padded) {
    // Exactly the padding that completes the final group of four.
    const std::size_t want = rest == 0 ? 0 : 4 - rest;
    // One leftover character holds only 6 bits and can never form a byte, so it is refused even
    // with three "=" after it. Otherwise "TWFu=" has too much padding and is reported by offset,
    // while "TQ=" has too little.
    if (rest == 1 || pad != want) {
      if (pad > want)
        return Fail(fmt::format("misplaced base64 padding at offset {}", first_pad_offset));
      return Fail("base64 data is not padded to a multiple of four characters");
    }
  } else if (rest == 1) {
    return Fail("truncated base64 data");
  }

  std::string out;
  // The extra 2 covers the most a partial group can add.
  out.reserve(values.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    const uint32_t n = (uint32_t{values[i]} << 18) | (uint32_t{values[i + 1]} << 12) |
                       (uint32_t{values[i + 2]} << 6) | values[i + 3];
    // n has at most 24 bits, so the top byte needs no mask.
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  // Final partial group: the bits beyond the last whole byte are dropped, whatever they hold,
  // as lenient encoders may leave them set.
  if (rest == 2) {
    // Two values give 12 bits, of which 8 are kept: 19 and 16 ("TQ") give 76 | 1 = 77, "M". "TR"
    // gives the same byte, so different texts can decode alike.
    out += static_cast<char>((values[i] << 2) | (values[i + 1] >> 4));
  } else if (rest == 3) {
    // Three values give 18 bits, of which 16 are kept: "TWE" becomes "Ma".
    const uint32_t n = (uint32_t{values[i]} << 18) | (uint32_t{values[i + 1]} << 12) |
                       (uint32_t{values[i + 2]} << 6);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view bytes) { return Encode(bytes, kStd); }
errors::Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStd); }

std::string Base64RawStdEncode(std::string_view bytes) { return Encode(bytes, kRawStd); }
errors::Result<std::string> Base64RawStdDecode(std::string_view text) {
  return Decode(text, kRawStd);
}

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrl); }
errors::Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl); }

std::string Base64RawUrlEncode(std::string_view bytes) { return Encode(bytes, kRawUrl); }
// Accepts "TQ" and refuses "TQ=="; Base64UrlDecode does the reverse.
errors::Result<std::string> Base64RawUrlDecode(std::string_view text) {
  return Decode(text, kRawUrl);
}

}  // namespace orva::platform::encoding
