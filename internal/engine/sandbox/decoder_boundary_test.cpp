/*
 * Packs small manifests into containers, runs them through DecodeContainer and checks either the
 * error's identity and text or the decoded record. The failure cases stop at different stages: the
 * empty check, the unpacking and the manifest decoding. The success cases also compare the
 * manifest bytes with the input, so a decoder that re-encoded them would fail.
 */
#include "internal/engine/sandbox/decoder_boundary.h"

#include <gtest/gtest.h>

#include "internal/engine/container/container.h"

namespace orva::engine::sandbox {
namespace {

std::string Packed(std::string_view manifest) {
  return *container::Pack(manifest, "payload", std::string(64, 's'));
}

TEST(DecodeContainerTest, FailuresShareOneNamedError) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;  // prefix
  };
  // The wrong-magic input gives its length, 6, because its last byte is a NUL that construction
  // from a C string would drop. The truncated input keeps 40 of the 90 bytes that a container with
  // the manifest {} takes.
  const std::vector<Case> cases = {
      {"empty", "", "sandbox decoder processing failed: empty data"},
      {"wrong magic", std::string("PK\x03\x04\x14\x00", 6),
       "sandbox decoder processing failed: unpack error: invalid file magic bytes: expected "
       "ORVA, got PK\x03\x04"},
      {"truncated", Packed("{}").substr(0, 40),
       "sandbox decoder processing failed: unpack error: container is truncated: expected 90 "
       "bytes, got 40"},
      {"manifest is an array", Packed("[]"),
       "sandbox decoder processing failed: manifest unmarshal error: json: expected object"},
      {"bad created_at", Packed(R"({"created_at":"yesterday"})"),
       "sandbox decoder processing failed: manifest unmarshal error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecoderBoundary{}.DecodeContainer({}, c.data);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(platform::errors::Is(got.error(), ErrSandboxDecoderFailed));
    // Compared as a prefix, so the created_at case can end at "manifest unmarshal error: " and
    // leave the parser's own wording open.
    EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message)
        << got.error().message();
  }
}

TEST(DecodeContainerTest, EmptyObjectAndNullDecodeToAnEmptyRecord) {
  for (const char* manifest : {"{}", "null", " null "}) {
    SCOPED_TRACE(manifest);
    auto got = DecoderBoundary{}.DecodeContainer({}, Packed(manifest));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->manifest.asset_name, "");
    EXPECT_EQ(got->manifest.asset_size, 0);
    // For " null " this includes both spaces.
    EXPECT_EQ(got->manifest_bytes, manifest);
    EXPECT_EQ(got->signature, std::string(64, 's'));
  }
}

TEST(DecodeContainerTest, DecodesTheManifest) {
  // The key x has no counterpart among the checked fields: it must not make decoding fail, yet
  // must survive in manifest_bytes.
  const std::string manifest =
      R"({"asset_name":"a&b","asset_size":7,"issuer":"studio","usage_opt_in":true,"x":[1]})";
  auto got = DecoderBoundary{}.DecodeContainer({}, Packed(manifest));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->manifest.asset_name, "a&b");
  EXPECT_EQ(got->manifest.asset_size, 7);
  EXPECT_EQ(got->manifest.issuer, "studio");
  EXPECT_TRUE(got->manifest.usage_opt_in);
  EXPECT_EQ(got->manifest_bytes, manifest);
}

}  // namespace
}  // namespace orva::engine::sandbox
