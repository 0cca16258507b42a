/*
 * Runs the four Base64 variants through one table of encode and decode function pointers, so the
 * known vectors and the random round trips use the same loop body for each variant. The remaining
 * tests name their decoder per case, because leniency about trailing bits, line breaks and padding
 * differs between variants. Failures are checked by exact message text as well as by the identity
 * of ErrInvalidBase64, so rewording a decoder message means changing the tables here. Results are
 * asserted ok before they are dereferenced, since reading the value of a failed Result aborts the
 * whole test program.
 */
#include "internal/platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/encoding/random.h"

namespace orva::platform::encoding {
namespace {

using EncodeFn = std::string (*)(std::string_view);
using DecodeFn = errors::Result<std::string> (*)(std::string_view);

struct VariantFns {
  const char* name;
  EncodeFn encode;
  DecodeFn decode;
};

// The order matters: the vector test pairs entry i here with entry i of its own list of expected
// texts.
constexpr VariantFns kVariants[] = {
    {"std", Base64StdEncode, Base64StdDecode},
    {"raw std", Base64RawStdEncode, Base64RawStdDecode},
    {"url", Base64UrlEncode, Base64UrlDecode},
    {"raw url", Base64RawUrlEncode, Base64RawUrlDecode},
};

// RFC 4648 section 10 vectors, plus bytes that differ between the two alphabets.
struct Vector {
  std::string_view bytes;
  std::string_view std, raw_std, url, raw_url;
};
// The last two rows reach alphabet values 62 and 63: fb ff bf splits into the six-bit groups 62,
// 63, 62, 63, giving "+/+/" or "-_-_". In the two-byte row the third group holds only four zero
// bits, padded out to "A".
constexpr Vector kVectors[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
    {"\xfb\xf0", "+/A=", "+/A", "-_A=", "-_A"},
};

TEST(Base64Test, Rfc4648VectorsRoundTripInEveryVariant) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.std);
    // Must list the expected texts in the order of kVariants.
    const std::string_view want[] = {v.std, v.raw_std, v.url, v.raw_url};
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
      SCOPED_TRACE(kVariants[i].name);
      EXPECT_EQ(kVariants[i].encode(v.bytes), want[i]);
      auto got = kVariants[i].decode(want[i]);
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result, where it would abort.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, v.bytes);
    }
  }
}

TEST(Base64Test, RandomBytesRoundTrip) {
  // Lengths 0 to 69 cover the empty input and each remainder modulo three, so full groups and both
  // kinds of short final group occur.
  for (std::size_t n = 0; n < 70; ++n) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.ok());
    for (const auto& variant : kVariants) {
      SCOPED_TRACE(variant.name);
      auto back = variant.decode(variant.encode(*bytes));
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, *bytes);
    }
  }
}

TEST(Base64Test, UnusedTrailingBitsAreIgnored) {
  struct Case {
    DecodeFn decode;
    std::string_view text, bytes;
  };
  // "QR==" gives the bits 010000 010001: the first eight are 0x41, "A", and the last four, 0001,
  // are dropped. "Zm9=" likewise leaves the two bits 01 over after "fo".
  const Case kCases[] = {
      {Base64StdDecode, "QR==", "A"},    {Base64StdDecode, "Zh==", "f"},
      {Base64StdDecode, "Zm9=", "fo"},   {Base64UrlDecode, "Zm_=", "fo"},
      {Base64RawStdDecode, "Zm9", "fo"}, {Base64RawUrlDecode, "Zh", "f"},
      {Base64RawUrlDecode, "QR", "A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = c.decode(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(Base64Test, LineBreaksAreIgnored) {
  // One break falls between the two padding characters. Without the breaks the text is 16
  // characters, a multiple of four, and yields ten bytes.
  auto got = Base64StdDecode("Zm9v\r\nYmFy\nZm9v\r\nYg=\n=\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "foobarfoob");
  auto raw = Base64RawUrlDecode("Zm9v\nYg");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(*raw, "foob");
}

TEST(Base64Test, StrictDecodingRefusesMalformedInput) {
  struct Case {
    DecodeFn decode;
    std::string_view text;
    std::string_view message;
  };
  // Offsets count from zero, so in "Zg==Zg==" the padding ends at offset 3 and the data after it
  // is reported at 4.
  const Case kCases[] = {
      // Wrong alphabet.
      {Base64StdDecode, "-_-_", "illegal base64 character '-' at offset 0"},
      {Base64RawUrlDecode, "+/+/", "illegal base64 character '+' at offset 0"},
      // White space other than line breaks, and raw bytes.
      {Base64StdDecode, "Zm9v YmFy", "illegal base64 character ' ' at offset 4"},
      {Base64StdDecode, "Zm9v\tYmFy", "illegal base64 character 0x09 at offset 4"},
      {Base64StdDecode, "Zm9\x80", "illegal base64 character 0x80 at offset 3"},
      // Padding required, complete and final in padded variants.
      {Base64StdDecode, "Zg", "base64 data is not padded to a multiple of four characters"},
      {Base64StdDecode, "Zg=", "base64 data is not padded to a multiple of four characters"},
      {Base64UrlDecode, "Zm8", "base64 data is not padded to a multiple of four characters"},
      {Base64StdDecode, "Zm9v=", "misplaced base64 padding at offset 4"},
      {Base64StdDecode, "Zg===", "misplaced base64 padding at offset 2"},
      {Base64StdDecode, "Zg==Zg==", "base64 data after padding at offset 4"},
      {Base64StdDecode, "Z===", "base64 data is not padded to a multiple of four characters"},
      // No padding at all in raw variants.
      {Base64RawUrlDecode, "Zg==", "unexpected base64 padding at offset 2"},
      {Base64RawStdDecode, "Zm8=", "unexpected base64 padding at offset 3"},
      // A lone final character carries no whole byte.
      {Base64RawStdDecode, "Zm9vY", "truncated base64 data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = c.decode(c.text);
    // value() is reached only if the decode wrongly succeeded, so it cannot abort here.
    ASSERT_FALSE(got.ok()) << "decoded to " << got.value().size() << " bytes";
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidBase64));
  }
}

}  // namespace
}  // namespace orva::platform::encoding
