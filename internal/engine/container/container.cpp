/*
 * Converts between a fixed-width big-endian header and the offsets of the manifest, payload and
 * signature behind it. ReadLayout judges magic, version, section lengths and total size in that
 * order, and the three readers slice or read only at offsets it returns. EncodeHeader writes the
 * fields in the order ReadLengths parses them, so a change to one has to be matched in the other.
 * Nothing is kept between calls.
 */
#include "internal/engine/container/container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orva::engine::container {

using platform::errors::Error;
using platform::errors::Result;

namespace {

// Each byte goes through unsigned char because plain char may be signed: 0xFF would then
// sign-extend and set the upper bits of v. The bytes 00 00 01 02 give 258. A width above 8 would
// shift the first bytes out.
uint64_t ReadBE(const char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Emits the highest of the `width` bytes first and silently drops bits above them, so EncodeHeader
// has to range-check its lengths before calling this.
void AppendBE(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Error TooShort() { return Error::New("invalid container data: too short for header"); }

// Magic and version checks shared by both readers; `head` holds at least 5 bytes.
Result<size_t> CheckMagicAndVersion(std::string_view head) {
  // Judged before the version, so a foreign file is reported as one whatever its fifth byte holds.
  if (head.substr(0, 4) != kMagic) {
    return Error::New(
        fmt::format("invalid file magic bytes: expected {}, got {}", kMagic, head.substr(0, 4)));
  }
  // Unsigned, so that byte 0xFF is reported as version 255 rather than as a negative number.
  const auto version = static_cast<unsigned char>(head[4]);
  if (version != 1 && version != 2) {
    return Error::New(fmt::format("unsupported container version: {} (expected 1 or 2)", version));
  }
  return version == 1 ? kHeaderSizeV1 : kHeaderSizeV2;
}

struct Lengths {
  uint64_t manifest;
  uint64_t payload;
  uint64_t signature;
};

// Reads the three lengths of a header of `header_size` bytes and checks them against the limits.
Result<Lengths> ReadLengths(const char* header, size_t header_size) {
  Lengths l;
  // The manifest length sits at byte 5 in both versions. The wider payload field of version 2
  // moves the signature length from byte 13 to byte 17.
  l.manifest = ReadBE(header + 5, 4);
  if (header_size == kHeaderSizeV1) {
    l.payload = ReadBE(header + 9, 4);
    l.signature = ReadBE(header + 13, 4);
  } else {
    l.payload = ReadBE(header + 9, 8);
    l.signature = ReadBE(header + 17, 4);
  }
  // The comparison is unsigned, so a payload length with its top bit set counts as huge, not
  // negative. These bounds also keep the later casts to int64_t and the offset sums in range.
  if (l.manifest > kMaxManifestLen || l.payload > kMaxPayloadLen || l.signature != kSignatureLen) {
    return Error::New("invalid section sizes in container header");
  }
  return l;
}

// Within the limits checked above the sum cannot overflow a signed 64-bit integer.
int64_t ExpectedSize(size_t header_size, const Lengths& l) {
  // At both limits with a version 2 header this is 21 + 104857600 + 53687091200 + 64 =
  // 53791948885. A version 1 container with sections of 2 and 3 bytes needs 17 + 2 + 3 + 64 = 86.
  return static_cast<int64_t>(header_size + l.manifest + l.payload + kSignatureLen);
}

Error Truncated(int64_t expected, int64_t got) {
  return Error::New(
      fmt::format("container is truncated: expected {} bytes, got {}", expected, got));
}

// Reads exactly `n` bytes at `offset`; any error the source reports, or a short count, fails.
Result<std::string> ReadExact(const ReaderAt& r, int64_t offset, size_t n) {
  // Allocated in full before the source is asked, so `n` must be bounded by then: the manifest
  // length has passed the 100 MiB limit and the signature is 64.
  std::string buf(n, '\0');
  ReadAtResult got = r.ReadAt(std::span<char>(buf.data(), buf.size()), offset);
  if (got.error.has_value()) return *got.error;
  if (got.n != n) return ErrEndOfSource;
  return buf;
}

}  // namespace

Result<Layout> ReadLayout(std::string_view head, int64_t size) {
  // Five bytes cover the magic and the version. The signed comparison also stops negative sizes,
  // which would become huge in the unsigned cast below.
  if (size < 5) return TooShort();
  if (head.size() < std::min<uint64_t>(static_cast<uint64_t>(size), kHeaderSizeV2)) {
    return Error::New(fmt::format("container header incomplete: {} of {} bytes", head.size(),
                                  std::min<int64_t>(size, kHeaderSizeV2)));
  }
  auto header_size = CheckMagicAndVersion(head);
  if (!header_size.ok()) return header_size.error();
  // Can only be asked once the version is known: 20 bytes hold a version 1 header but not a
  // version 2 one. It must come before ReadLengths, which reads up to the end of the header.
  if (size < static_cast<int64_t>(*header_size)) return TooShort();
  auto lengths = ReadLengths(head.data(), *header_size);
  if (!lengths.ok()) return lengths.error();
  const int64_t expected = ExpectedSize(*header_size, *lengths);
  if (size < expected) return Truncated(expected, size);

  Layout l;
  l.header_size = *header_size;
  l.manifest_len = lengths->manifest;
  l.payload_len = lengths->payload;
  // The sections lie back to back, so each offset is the previous one plus that section's length.
  // Version 1 with lengths 2 and 3 gives offsets 17, 19 and 22.
  l.manifest_offset = static_cast<int64_t>(*header_size);
  l.payload_offset = l.manifest_offset + static_cast<int64_t>(lengths->manifest);
  l.signature_offset = l.payload_offset + static_cast<int64_t>(lengths->payload);
  return l;
}

Result<Sections> Unpack(std::string_view data) {
  // substr stops at the end of shorter data, which yields exactly the min(size, 21) bytes that
  // ReadLayout demands.
  auto layout = ReadLayout(data.substr(0, kHeaderSizeV2), static_cast<int64_t>(data.size()));
  if (!layout.ok()) return layout.error();
  Sections s;
  s.manifest = data.substr(static_cast<size_t>(layout->manifest_offset), layout->manifest_len);
  s.payload = data.substr(static_cast<size_t>(layout->payload_offset), layout->payload_len);
  s.signature = data.substr(static_cast<size_t>(layout->signature_offset), kSignatureLen);
  return s;
}

Result<Metadata> UnpackMetadata(const ReaderAt& r, int64_t size) {
  // Checked before the source is touched, so a read error cannot hide an impossible size.
  if (size < 5) return TooShort();

  // A source that delivers part of the header with an error is judged on what arrived, the
  // rest reading as zeros; the size the caller claims decides whether the header fits.
  std::array<char, kHeaderSizeV2> header{};
  // Asks for the longer header because the version is not known yet. In a version 1 container up
  // to four bytes after the header come along and are not used as header fields.
  ReadAtResult got = r.ReadAt(std::span<char>(header.data(), header.size()), 0);
  if (got.n < 5 && got.error.has_value()) {
    return got.error->Wrap("failed to read container header");
  }
  if (got.n < 5) return Error::WithCause("failed to read container header: EOF", ErrEndOfSource);
  // The whole zero-filled array is passed, so the check for an incomplete head cannot fire here.
  // If the signature length bytes never arrived they read as 0, which fails the section size
  // check.
  auto layout = ReadLayout(std::string_view(header.data(), header.size()), size);
  if (!layout.ok()) return layout.error();

  Metadata m;
  auto manifest = ReadExact(r, layout->manifest_offset, layout->manifest_len);
  if (!manifest.ok()) return manifest.error().Wrap("failed to read manifest bytes");
  auto signature = ReadExact(r, layout->signature_offset, kSignatureLen);
  if (!signature.ok()) return signature.error().Wrap("failed to read signature bytes");

  m.manifest_bytes = std::move(manifest).value();
  m.signature_bytes = std::move(signature).value();
  m.payload_offset = layout->payload_offset;
  m.payload_size = static_cast<int64_t>(layout->payload_len);
  return m;
}

Result<ExcerptSections> UnpackExcerpt(const Excerpt& excerpt) {
  auto layout = ReadLayout(excerpt.head, excerpt.size);
  if (!layout.ok()) return layout.error();
  constexpr size_t kDigestLen = 32;
  // Compared only after the framing holds, since an unframed container legitimately comes with
  // empty sections. Of the digest just the length is checked; it is not compared with any payload.
  if (excerpt.manifest.size() != layout->manifest_len ||
      excerpt.signature.size() != kSignatureLen ||
      (!excerpt.payload_sha256.empty() && excerpt.payload_sha256.size() != kDigestLen)) {
    return Error::New("container excerpt does not match its header");
  }
  ExcerptSections s;
  s.layout = *layout;
  // From here the result borrows from `excerpt`, which has to outlive it.
  s.manifest = excerpt.manifest;
  s.signature = excerpt.signature;
  s.payload_sha256 = excerpt.payload_sha256;
  return s;
}

Result<std::string> EncodeHeader(uint64_t manifest_len, uint64_t payload_len, int version) {
  // Resolved first, so the checks below see a concrete version: 4294967295 payload bytes give 1,
  // and 4294967296 give 2.
  if (version == 0) version = payload_len > kMaxPayloadLenV1 ? 2 : 1;
  if (version != 1 && version != 2) {
    return Error::New(fmt::format("unsupported container version: {} (expected 1 or 2)", version));
  }
  if (manifest_len > kMaxManifestLen) {
    return Error::New(fmt::format("manifest of {} bytes exceeds the limit of {} bytes",
                                  manifest_len, kMaxManifestLen));
  }
  if (payload_len > kMaxPayloadLen) {
    return Error::New(fmt::format("payload of {} bytes exceeds the limit of {} bytes", payload_len,
                                  kMaxPayloadLen));
  }
  // Reached when version 1 was asked for explicitly. Without it the four-byte field would keep
  // only the low 32 bits, and a payload of 4294967296 bytes would be written as length 0.
  if (version == 1 && payload_len > kMaxPayloadLenV1) {
    return Error::New(
        fmt::format("payload of {} bytes needs a version 2 container header", payload_len));
  }
  std::string h(kMagic);
  h.push_back(static_cast<char>(version));
  AppendBE(h, manifest_len, 4);
  AppendBE(h, payload_len, version == 1 ? 4 : 8);
  AppendBE(h, kSignatureLen, 4);
  return h;
}

Result<std::string> Pack(std::string_view manifest, std::string_view payload,
                         std::string_view signature, int version) {
  // The header states a signature length of 64 whatever is passed in, so another size would
  // contradict it.
  if (signature.size() != kSignatureLen) {
    return Error::New(
        fmt::format("signature must be {} bytes, got {}", kSignatureLen, signature.size()));
  }
  auto header = EncodeHeader(manifest.size(), payload.size(), version);
  if (!header.ok()) return header.error();
  std::string out = std::move(header).value();
  out.reserve(out.size() + manifest.size() + payload.size() + signature.size());
  out.append(manifest).append(payload).append(signature);
  return out;
}

}  // namespace orva::engine::container
