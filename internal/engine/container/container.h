// Signed container: the one file an asset travels in.
//
// Layout (all integers unsigned, big-endian):
//
//   version 1, 17-byte header: "ORVA" | 0x01 | manifestLen u32 | payloadLen u32 | sigLen u32
//   version 2, 21-byte header: "ORVA" | 0x02 | manifestLen u32 | payloadLen u64 | sigLen u32
//   then, without gaps: manifest (manifestLen) | payload (payloadLen) | signature (64)
//
// Limits, both versions: manifestLen <= 100 MiB, payloadLen <= 50 GiB, sigLen == 64. Bytes after
// the signature are ignored.
//
// The readers check the framing only: they neither parse the manifest, nor check the signature,
// nor hash the payload (see engine/verification).
//   Unpack          the whole container in memory; returns views into the caller's bytes, so
//                   the caller keeps them alive and unchanged while it uses the sections.
//   UnpackMetadata  any random-access source (ReaderAt); reads the header, the manifest and the
//                   signature into fresh buffers and tells where the payload lies without
//                   reading a byte of it.
//   UnpackExcerpt   an Excerpt: what a store hands out of a container it keeps, without the
//                   payload (length, first bytes, manifest, signature, payload digest); checked
//                   exactly as Unpack checks the whole container.
//   Pack / EncodeHeader  the writer for creator tools: version 1 unless the payload needs 64 bits.
//
// All three readers take their framing verdict from ReadLayout, so they fail alike.
//
// Failures are errors with fixed texts ("invalid section sizes in container header", ...); no
// named error values, callers wrap them in their own message.
//
// Thread-safety: pure functions; a ReaderAt must answer concurrent reads at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/container/reader_at.h"
#include "internal/platform/errors/result.h"

namespace orva::engine::container {

inline constexpr std::string_view kMagic = "ORVA";
inline constexpr size_t kHeaderSizeV1 = 17;
inline constexpr size_t kHeaderSizeV2 = 21;
inline constexpr uint64_t kMaxManifestLen = 104'857'600;    // 100 MiB
inline constexpr uint64_t kMaxPayloadLen = 53'687'091'200;  // 50 GiB
inline constexpr uint64_t kSignatureLen = 64;
// The largest payload a version 1 header can describe.
inline constexpr uint64_t kMaxPayloadLenV1 = 0xFFFF'FFFFull;

// The three sections of a container held in memory, as views into the unpacked bytes.
struct Sections {
  std::string_view manifest;
  std::string_view payload;
  std::string_view signature;  // 64 bytes
};

// Where the sections of a container lie.
struct Layout {
  size_t header_size = 0;  // 17 or 21
  uint64_t manifest_len = 0;
  uint64_t payload_len = 0;
  int64_t manifest_offset = 0;  // == header_size
  int64_t payload_offset = 0;
  int64_t signature_offset = 0;
};

// The framing checks every reader runs, in their order, on a container of `size` bytes whose
// first bytes are `head` (at least min(size, kHeaderSizeV2) of them; bytes past `size` are
// ignored). Fails with the readers' texts: too short, magic, version, section sizes, truncated.
[[nodiscard]] platform::errors::Result<Layout> ReadLayout(std::string_view head, int64_t size);

// Splits `data` (the whole container) into its sections. No copies are made.
[[nodiscard]] platform::errors::Result<Sections> Unpack(std::string_view data);

// What UnpackMetadata learns from a container without reading its payload.
struct Metadata {
  std::string manifest_bytes;   // fresh copy
  std::string signature_bytes;  // fresh copy, 64 bytes
  int64_t payload_offset = 0;   // from the start of the container
  int64_t payload_size = 0;
};

// Reads the header, the manifest and the signature of a container of `size` bytes from `r`.
// `size` is what the caller believes the container's length to be; a source that turns out
// shorter fails when the manifest or signature read comes up short.
[[nodiscard]] platform::errors::Result<Metadata> UnpackMetadata(const ReaderAt& r, int64_t size);

// A container as a store hands it out without reading its payload: the container's length, its
// first bytes, and, read where the header places them, the manifest, the signature and (when
// asked for) the payload's SHA-256 digest. A store leaves the sections empty when the header does
// not frame a container of `size` bytes; UnpackExcerpt then tells why, as Unpack would.
struct Excerpt {
  int64_t size = 0;
  std::string head;  // the first min(size, kHeaderSizeV2) bytes
  std::string manifest;
  std::string signature;
  std::string payload_sha256;  // 32 raw bytes, or empty when the store was not asked for it
};

// The sections of an excerpt, as views into it.
struct ExcerptSections {
  Layout layout;
  std::string_view manifest;
  std::string_view signature;       // 64 bytes
  std::string_view payload_sha256;  // 32 bytes, or empty when the excerpt holds no digest
};

// Checks an excerpt as Unpack checks the whole container it was taken from (the same failures
// with the same texts, in the same order), then that its sections have the lengths the header
// gives ("container excerpt does not match its header" otherwise: a faulty store).
[[nodiscard]] platform::errors::Result<ExcerptSections> UnpackExcerpt(const Excerpt& excerpt);

// The header for the given section lengths. `version` 0 picks 1 when the payload fits in 32 bits
// and 2 otherwise. Fails on an unknown version, a version 1 header asked for a payload over
// 4 GiB - 1, or lengths over the limits.
[[nodiscard]] platform::errors::Result<std::string> EncodeHeader(uint64_t manifest_len,
                                                                 uint64_t payload_len,
                                                                 int version = 0);

// The whole container: header, manifest, payload and the 64-byte signature. Fails as
// EncodeHeader does, or when `signature` is not 64 bytes.
[[nodiscard]] platform::errors::Result<std::string> Pack(std::string_view manifest,
                                                         std::string_view payload,
                                                         std::string_view signature,
                                                         int version = 0);

}  // namespace orva::engine::container
