/*
 * Turns a subject URN into its one canonical spelling or an error. The checks run in a fixed
 * order, prefix, then length, then digits, so an input with several faults reports the first of
 * these. Nothing is lower-cased until all have passed.
 */
#include "internal/engine/identity/subject_id.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/platform/encoding/hex.h"
#include "internal/platform/strings/unicode_space.h"

namespace orva::engine::identity {

namespace {

using platform::errors::Error;

}  // namespace

platform::errors::Result<std::string> ParseSubjectIDURN(std::string_view urn) {
  std::string_view trimmed = platform::strings::TrimUnicodeSpace(urn);
  // The size test keeps the loop from indexing past the end of a short or empty text.
  bool prefix_ok = trimmed.size() >= kSubjectIDPrefix.size();
  for (size_t i = 0; prefix_ok && i < kSubjectIDPrefix.size(); ++i) {
    prefix_ok = std::tolower(static_cast<unsigned char>(trimmed[i])) == kSubjectIDPrefix[i];
  }
  if (!prefix_ok) {
    return Error::New(fmt::format("invalid subject ID prefix: expected '{}'", kSubjectIDPrefix));
  }
  std::string_view hex = trimmed.substr(kSubjectIDPrefix.size());
  if (hex.size() != kSubjectIDHexLength) {
    return Error::New(fmt::format("invalid subject ID hex length: expected {} characters, got {}",
                                  kSubjectIDHexLength, hex.size()));
  }
  // Decoding serves only to reject non-hex characters; the bytes are dropped, and the result is
  // built from the digits themselves.
  if (auto decoded = platform::encoding::HexDecode(hex); !decoded.ok()) {
    return Error::WithCause("invalid subject ID hex encoding: " + decoded.error().message(),
                            decoded.error());
  }
  std::string out(kSubjectIDPrefix);
  for (char c : hex) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace orva::engine::identity
