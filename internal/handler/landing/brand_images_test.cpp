/*
 * Checks the embedded icon and logo three ways: as well-formed PNGs of fixed size, as
 * byte-for-byte copies of the asset files, and through the headers sent with them. The table
 * kImages drives the first two checks, so a regenerated image needs its width, height and byte
 * count updated there. The chunk walk relies on the local CRC function, which has its own test
 * against a known value.
 */
#include "internal/handler/landing/brand_images.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace orva::handler::landing {
namespace {

// Reads four bytes, most significant first: 00 00 01 4A gives 0x14A, or 330. The caller must make
// sure that at + 4 lies within bytes. The cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended into the higher bits.
uint32_t BigEndian32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// CRC-32 as PNG chunks use it (ISO 3309, reflected polynomial 0xEDB88320).
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The subtraction turns the low bit into a mask: 1 becomes 0xFFFFFFFF and applies the
    // polynomial, 0 stays 0 and leaves a plain shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct ImageCase {
  std::string_view (*bytes)();
  std::string_view file;
  uint32_t width;
  uint32_t height;
  size_t size;
};

constexpr ImageCase kImages[] = {
    {FaviconBytes, "ov-icon.png", 330, 248, 72'999},
    {LogoBytes, "ov-transparent.png", 649, 263, 154'691},
};

TEST(BrandImagesTest, CrcMatchesKnownValue) {
  EXPECT_EQ(Crc32("IEND"), 0xAE426082u);  // the CRC every PNG ends with
}

TEST(BrandImagesTest, ImagesAreValidRgbaPngsOfTheFixedSize) {
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(c.file);
    const std::string_view png = c.bytes();
    ASSERT_EQ(png.size(), c.size);
    ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

    // Walk the chunks: IHDR first, IEND last, every CRC right, nothing after IEND.
    size_t at = 8;
    int index = 0;
    int idat_chunks = 0;
    bool saw_iend = false;
    while (at < png.size()) {
      // Twelve bytes are the least a chunk can take: length, type and CRC, four each. This must
      // hold before the length is read, and the next bound before the data is touched.
      ASSERT_LE(at + 12, png.size());
      const uint32_t length = BigEndian32(png, at);
      ASSERT_LE(at + 12 + length, png.size());
      const std::string_view type = png.substr(at + 4, 4);
      const std::string_view data = png.substr(at + 8, length);
      // The CRC covers type and data but not the length field, hence the start at at + 4 and the
      // span of 4 + length.
      EXPECT_EQ(BigEndian32(png, at + 8 + length), Crc32(png.substr(at + 4, 4 + length)))
          << "chunk " << index << " " << type;
      if (index == 0) {
        ASSERT_EQ(type, "IHDR");
        ASSERT_EQ(length, 13u);
        EXPECT_EQ(BigEndian32(data, 0), c.width);
        EXPECT_EQ(BigEndian32(data, 4), c.height);
        EXPECT_EQ(data[8], 8);   // bits per channel
        EXPECT_EQ(data[9], 6);   // colour type: RGBA
        EXPECT_EQ(data[10], 0);  // deflate
        EXPECT_EQ(data[11], 0);  // adaptive filtering
        EXPECT_EQ(data[12], 0);  // not interlaced
      }
      if (type == "IDAT") ++idat_chunks;
      // From the signature's end at 8, an IHDR of 13 data bytes moves the walk to 8 + 12 + 13 =
      // 33. Advancing before the IEND break lets the final comparison with png.size() detect
      // trailing bytes.
      at += 12 + length;
      ++index;
      if (type == "IEND") {
        saw_iend = true;
        break;
      }
    }
    EXPECT_TRUE(saw_iend);
    EXPECT_EQ(at, png.size());
    EXPECT_GE(idat_chunks, 1);
  }
}

TEST(BrandImagesTest, EmbeddedBytesAreTheCommittedFiles) {
  const char* source_dir = std::getenv("ORVA_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "ORVA_SOURCE_DIR is not set";
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(c.file);
    std::ifstream in(
        std::string(source_dir) + "/internal/handler/landing/assets/" + std::string(c.file),
        std::ios::binary);
    ASSERT_TRUE(in) << "cannot open the asset file";
    const std::string on_disk{std::istreambuf_iterator<char>(in), {}};
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary contents.
    EXPECT_TRUE(on_disk == c.bytes());
  }
}

TEST(BrandImagesTest, HeadersArePngWithDayLongCache) {
  const auto headers = ImageHeaders();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Content-Type");
  EXPECT_EQ(headers[0].value, "image/png");
  EXPECT_EQ(headers[1].name, "Cache-Control");
  EXPECT_EQ(headers[1].value, "public, max-age=86400");
}

}  // namespace
}  // namespace orva::handler::landing
