/*
 * Checks the container readers, the packer and the file source against headers assembled by hand,
 * so that a mistake shared by the encoder and the decoder can't cancel itself out. One table of
 * framing cases is run through Unpack, UnpackMetadata and UnpackExcerpt, which ties the three to
 * the same verdicts and exact error texts. Further tests cover what sets each reader apart: views
 * into the input, reads at offsets from sources that end early or fail, and excerpts whose
 * sections disagree with their header. The last tests take Pack output back through two readers
 * and read a container from disk.
 */
#include "internal/engine/container/container.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orva::engine::container {
namespace {

using platform::errors::Error;

// Emits the low `width` bytes of `v`, most significant first: BE(64, 4) gives 00 00 00 40. Higher
// bytes are dropped without notice, so a length must fit its field. `width` may be at most 8,
// because a shift by 64 or more is undefined.
std::string BE(uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Hand-built headers, independent of EncodeHeader.
std::string V1(uint64_t m, uint64_t p, uint64_t s) {
  // The explicit count 5 takes the four magic bytes and the version byte. With three 4-byte
  // lengths the header comes to 5 + 12 = 17 bytes. Nothing is range-checked here, which lets the
  // tests build headers that EncodeHeader refuses.
  return std::string("ORVA\x01", 5) + BE(m, 4) + BE(p, 4) + BE(s, 4);
}
std::string V2(uint64_t m, uint64_t p, uint64_t s) {
  // Only the payload length is wider than in V1: 5 + 4 + 8 + 4 = 21 bytes.
  return std::string("ORVA\x02", 5) + BE(m, 4) + BE(p, 8) + BE(s, 4);
}
// Filler is enough, since the readers check the signature's length and not its validity.
std::string Sig() { return std::string(64, '\x5A'); }

// One input and the verdict expected for it. `data` owns its bytes, so views returned by a reader
// stay valid while the table lives.
struct FramingCase {
  const char* name;
  std::string data;
  const char* error;  // nullptr: unpacks
};

// Expected totals are header + manifestLen + payloadLen + 64: an empty version 1 container needs
// 17 + 0 + 0 + 64 = 81 bytes. The "at limit passes" cases expect the truncation error, because
// getting that far proves the size check accepted the length, without allocating 100 MiB or 50
// GiB. The five-byte inputs with a bad version show that the version is judged before the full
// header length. Explicit string lengths keep embedded zero bytes from ending the literal early.
std::vector<FramingCase> FramingCases() {
  return {
      {"empty", "", "invalid container data: too short for header"},
      {"magic only", "ORVA", "invalid container data: too short for header"},
      {"version 3", std::string("ORVA\x03", 5),
       "unsupported container version: 3 (expected 1 or 2)"},
      {"version 0", std::string("ORVA\x00", 5),
       "unsupported container version: 0 (expected 1 or 2)"},
      {"version 255", std::string("ORVA\xff", 5),
       "unsupported container version: 255 (expected 1 or 2)"},
      {"zip archive", std::string("PK\x03\x04\x14\x00\x00\x00", 8),
       "invalid file magic bytes: expected ORVA, got PK\x03\x04"},
      {"v1 header of 16 bytes", V1(0, 0, 64).substr(0, 16),
       "invalid container data: too short for header"},
      {"v2 header of 20 bytes", V2(0, 0, 64).substr(0, 20),
       "invalid container data: too short for header"},
      {"v1 header alone", V1(0, 0, 64), "container is truncated: expected 81 bytes, got 17"},
      {"v2 header alone", V2(0, 0, 64), "container is truncated: expected 85 bytes, got 21"},
      {"sigLen 63", V1(0, 0, 63) + Sig(), "invalid section sizes in container header"},
      {"sigLen 65", V1(0, 0, 65) + Sig() + "x", "invalid section sizes in container header"},
      {"sigLen 2^32-1 not wrapped", V1(0, 0, 0xFFFFFFFF),
       "invalid section sizes in container header"},
      {"manifestLen at limit passes", V1(104857600, 0, 64),
       "container is truncated: expected 104857681 bytes, got 17"},
      {"manifestLen over limit", V1(104857601, 0, 64), "invalid section sizes in container header"},
      {"manifestLen 2^32-1", V1(0xFFFFFFFF, 0, 64), "invalid section sizes in container header"},
      {"v1 payloadLen 2^32-1 passes", V1(0, 0xFFFFFFFF, 64),
       "container is truncated: expected 4294967376 bytes, got 17"},
      {"v2 payloadLen at limit passes", V2(0, 53687091200, 64),
       "container is truncated: expected 53687091285 bytes, got 21"},
      {"v2 payloadLen over limit", V2(0, 53687091201, 64),
       "invalid section sizes in container header"},
      {"v2 payloadLen with top bit set is compared unsigned", V2(0, 0x8000000000000000ull, 64),
       "invalid section sizes in container header"},
      {"v2 payloadLen all ones", V2(0, ~0ull, 64), "invalid section sizes in container header"},
      {"one byte short of the signature", V1(2, 3, 64) + "{}" + "abc" + Sig().substr(1),
       "container is truncated: expected 86 bytes, got 85"},
      {"smallest v1", V1(0, 0, 64) + Sig(), nullptr},
      {"smallest v2", V2(0, 0, 64) + Sig(), nullptr},
      {"v1 with sections", V1(2, 3, 64) + "{}" + "abc" + Sig(), nullptr},
      {"v2 with sections and trailing bytes", V2(2, 3, 64) + "{}" + "abc" + Sig() + "0123456789",
       nullptr},
  };
}

TEST(UnpackTest, FramingChecksInOrder) {
  for (const auto& c : FramingCases()) {
    // Names the case in a failure message. It matters because a failed ASSERT leaves the whole
    // test, so the cases after it don't run.
    SCOPED_TRACE(c.name);
    auto got = Unpack(c.data);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(UnpackTest, SectionsAreViewsIntoTheInput) {
  // Kept in a named variable because the sections point into it and are read until the end of the
  // test.
  const std::string data = V2(2, 3, 64) + "{}" + "abc" + Sig() + "trailing!!";
  auto s = Unpack(data);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->manifest, "{}");
  EXPECT_EQ(s->payload, "abc");
  EXPECT_EQ(s->signature, Sig());
  // Equal text would also be true of a copy; equal addresses prove there is none. The offsets are
  // 21 for the header, 21 + 2 = 23 after the manifest and 23 + 3 = 26 after the payload.
  EXPECT_EQ(s->manifest.data(), data.data() + 21);
  EXPECT_EQ(s->payload.data(), data.data() + 23);
  EXPECT_EQ(s->signature.data(), data.data() + 26);
}

TEST(UnpackTest, TrailingBytesDoNotChangeTheSections) {
  const std::string base = V1(2, 3, 64) + "{}" + "abc" + Sig();
  auto a = Unpack(base);
  // Named rather than passed as a temporary, which would be destroyed after the call and leave the
  // views in `b` dangling.
  const std::string longer = base + "0123456789";
  auto b = Unpack(longer);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->manifest, b->manifest);
  EXPECT_EQ(a->payload, b->payload);
  EXPECT_EQ(a->signature, b->signature);
}

TEST(UnpackMetadataTest, SameFramingChecksOverAMemorySource) {
  for (const auto& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    MemoryReaderAt r(c.data);
    // The claimed size equals the real one here, so the verdicts can be compared with Unpack's;
    // the tests further down let the two differ.
    auto got = UnpackMetadata(r, static_cast<int64_t>(c.data.size()));
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(UnpackMetadataTest, NegativeSizeIsTooShort) {
  // The bytes form a complete container, so only the claimed size of -1 can cause the failure. A
  // size converted to unsigned before the comparison would look huge and pass the minimum.
  const std::string data = V1(0, 0, 64) + Sig();
  MemoryReaderAt r(data);
  auto got = UnpackMetadata(r, -1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid container data: too short for header");
}

// A source that records every read and can be told to misbehave.
class ScriptedReaderAt : public ReaderAt {
 public:
  // `memory_` is built from the member `bytes_`, not from the moved-from parameter. This relies on
  // `bytes_` being declared first, since members are initialised in declaration order.
  explicit ScriptedReaderAt(std::string bytes) : bytes_(std::move(bytes)), memory_(bytes_) {}

  ReadAtResult ReadAt(std::span<char> buffer, int64_t offset) const override {
    {
      std::lock_guard lock(mu_);
      // Logs the offset and the requested length before any scripted failure, so failing reads are
      // recorded too. The lock covers only the log, not the read that follows.
      reads_.emplace_back(offset, buffer.size());
    }
    // Applies to reads at offset 0 only; manifest and signature reads start later and are served
    // normally. The count is capped at the buffer's size, but `bytes_` must hold at least
    // `header_bytes` bytes, as the copy doesn't check that.
    if (header_bytes >= 0 && offset == 0) {
      const size_t n = std::min<size_t>(static_cast<size_t>(header_bytes), buffer.size());
      std::copy_n(bytes_.data(), n, buffer.data());
      return {n, Error::New("disk on fire")};
    }
    ReadAtResult r = memory_.ReadAt(buffer, offset);
    // Replaces the error but keeps the byte count, which produces a read that delivers its data
    // and still reports a failure.
    if (error_with_full_read_at == offset) r.error = Error::New("checksum mismatch");
    return r;
  }

  // Returns a copy made under the lock, so the caller can iterate without holding it.
  std::vector<std::pair<int64_t, size_t>> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  int header_bytes = -1;  // >= 0: the header read delivers this many bytes and an error
  // -1 turns this off, since it equals no valid offset.
  int64_t error_with_full_read_at = -1;

 private:
  std::string bytes_;
  MemoryReaderAt memory_;
  // Mutable, like the log below, because ReadAt is const and still has to record.
  mutable std::mutex mu_;
  mutable std::vector<std::pair<int64_t, size_t>> reads_;
};

TEST(UnpackMetadataTest, Version2ReportsPayloadPositionAndReadsNoPayloadByte) {
  const std::string manifest = R"({"asset_name":"a"})";
  const std::string payload(1000, 'P');
  const std::string data = V2(manifest.size(), payload.size(), 64) + manifest + payload + Sig();
  ScriptedReaderAt r(data);
  auto m = UnpackMetadata(r, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->manifest_bytes, manifest);
  EXPECT_EQ(m->signature_bytes, Sig());
  EXPECT_EQ(m->payload_offset, static_cast<int64_t>(21 + manifest.size()));
  EXPECT_EQ(m->payload_size, 1000);
  // The ranges are half-open: with an 18-byte manifest the payload lies in [39, 1039). A manifest
  // read ending at 39 and a signature read starting at 1039 therefore touch it without
  // overlapping.
  const int64_t payload_begin = m->payload_offset;
  const int64_t payload_end = payload_begin + m->payload_size;
  for (const auto& [offset, n] : r.reads()) {
    const int64_t end = offset + static_cast<int64_t>(n);
    const bool overlaps = offset < payload_end && end > payload_begin;
    // The 21-byte header read may reach into a short manifest's neighbour only for tiny
    // manifests; this one is longer than the header.
    EXPECT_FALSE(overlaps) << "read of " << n << " bytes at " << offset;
  }
}

TEST(UnpackMetadataTest, ShortSourceFailsAtTheManifestOrSignatureNotTheHeader) {
  // The whole container is 17 + 10 + 5 + 64 = 96 bytes. Each block claims that size for a shorter
  // source, so the truncation check passes and the shortfall shows up only when a section is read.
  const std::string full = V1(10, 5, 64) + "0123456789" + "PPPPP" + Sig();
  {
    SCOPED_TRACE("source ends inside the manifest");
    const std::string data = full.substr(0, 20);
    MemoryReaderAt r(data);
    auto got = UnpackMetadata(r, static_cast<int64_t>(full.size()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "failed to read manifest bytes: EOF");
    // The end-of-source error must stay recognisable by identity through the added message prefix.
    EXPECT_TRUE(platform::errors::Is(got.error(), ErrEndOfSource));
  }
  {
    SCOPED_TRACE("source ends inside the signature");
    const std::string data = full.substr(0, full.size() - 1);
    MemoryReaderAt r(data);
    auto got = UnpackMetadata(r, static_cast<int64_t>(full.size()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "failed to read signature bytes: EOF");
  }
  {
    SCOPED_TRACE("source holds only part of the header: the missing length bytes read as 0");
    // Eight bytes hold the magic, the version and three zero bytes of manifestLen. With the rest
    // read as 0, sigLen is 0 instead of 64, hence the section size error.
    const std::string data = full.substr(0, 8);
    MemoryReaderAt r(data);
    auto got = UnpackMetadata(r, static_cast<int64_t>(full.size()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid section sizes in container header");
  }
}

TEST(UnpackMetadataTest, HeaderReadErrors) {
  const std::string data = V1(2, 0, 64) + "{}" + Sig();
  {
    SCOPED_TRACE("error with 4 bytes");
    ScriptedReaderAt r(data);
    // Four bytes stop just before the version byte; five, in the next block, is the smallest count
    // at which the read error is tolerated.
    r.header_bytes = 4;
    auto got = UnpackMetadata(r, static_cast<int64_t>(data.size()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "failed to read container header: disk on fire");
  }
  {
    SCOPED_TRACE("error with 5 bytes is ignored; missing bytes read as zero lengths");
    ScriptedReaderAt r(data);
    r.header_bytes = 5;
    auto got = UnpackMetadata(r, static_cast<int64_t>(data.size()));
    ASSERT_FALSE(got.ok());
    // manifestLen, payloadLen and sigLen all read 0: sigLen fails the limit check.
    EXPECT_EQ(got.error().message(), "invalid section sizes in container header");
  }
  {
    SCOPED_TRACE("error with the whole header is ignored");
    ScriptedReaderAt r(data);
    r.header_bytes = 17;
    auto got = UnpackMetadata(r, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->manifest_bytes, "{}");
  }
}

TEST(UnpackMetadataTest, AnErrorWithAFullManifestReadStillFails) {
  const std::string data = V1(2, 0, 64) + "{}" + Sig();
  ScriptedReaderAt r(data);
  // 17 is where the manifest starts in a version 1 container. Unlike the header read, a section
  // read isn't forgiven its error even when the full count arrived.
  r.error_with_full_read_at = 17;
  auto got = UnpackMetadata(r, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to read manifest bytes: checksum mismatch");
}

TEST(UnpackMetadataTest, HeaderMinimumIsJudgedOnTheClaimedSize) {
  // The bytes hold a whole version 2 header, but the caller claims 20 bytes.
  const std::string data = V2(0, 0, 64) + Sig();
  MemoryReaderAt r(data);
  // 20 would satisfy version 1's minimum of 17 but is one short of version 2's 21.
  auto got = UnpackMetadata(r, 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid container data: too short for header");
}

// What a faithful store hands out of `data`: sections only where the header frames them.
Excerpt ExcerptOf(const std::string& data) {
  Excerpt e;
  e.size = static_cast<int64_t>(data.size());
  // substr stops at the end of shorter data, giving the min(size, 21) bytes an excerpt must carry.
  // For version 1 that includes up to four bytes past the header.
  e.head = data.substr(0, kHeaderSizeV2);
  if (auto s = Unpack(data); s.ok()) {
    e.manifest = std::string(s->manifest);
    e.signature = std::string(s->signature);
    // A placeholder of the right length, not a real hash: UnpackExcerpt has no payload to compare
    // it with.
    e.payload_sha256 = std::string(32, 'd');
  }
  return e;
}

TEST(UnpackExcerptTest, SameFramingChecksOnTheHeadAndTheSize) {
  for (const auto& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    // Must outlive `got`, whose sections are views into this excerpt.
    const Excerpt e = ExcerptOf(c.data);
    auto got = UnpackExcerpt(e);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      auto whole = Unpack(c.data);
      EXPECT_EQ(got->manifest, whole->manifest);
      EXPECT_EQ(got->signature, whole->signature);
      // The distance between the payload view and the start of the data is the payload's offset in
      // the container.
      EXPECT_EQ(got->layout.payload_offset, whole->payload.data() - c.data.data());
      EXPECT_EQ(got->layout.payload_len, whole->payload.size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(UnpackExcerptTest, SectionsThatDoNotMatchTheHeaderAreRefused) {
  const Excerpt good = ExcerptOf(V1(2, 3, 64) + "{}" + "abc" + Sig());
  ASSERT_TRUE(UnpackExcerpt(good).ok());
  struct Case {
    const char* name;
    std::function<void(Excerpt&)> change;
    const char* error;
  };
  // The container is 86 bytes long, so its head must hold min(86, 21) = 21 bytes even though a
  // version 1 header needs only 17. An empty digest means that none was requested, whereas one of
  // 31 bytes is a mismatch.
  const std::vector<Case> cases = {
      {"manifest short", [](Excerpt& e) { e.manifest.pop_back(); },
       "container excerpt does not match its header"},
      {"no sections though framed", [](Excerpt& e) { e.manifest.clear(), e.signature.clear(); },
       "container excerpt does not match its header"},
      {"digest of 31 bytes", [](Excerpt& e) { e.payload_sha256.pop_back(); },
       "container excerpt does not match its header"},
      {"no digest is fine", [](Excerpt& e) { e.payload_sha256.clear(); }, nullptr},
      {"head shorter than the size claims", [](Excerpt& e) { e.head.resize(16); },
       "container header incomplete: 16 of 21 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that one change doesn't carry over into the next.
    Excerpt e = good;
    c.change(e);
    auto got = UnpackExcerpt(e);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PackTest, RoundTripsThroughBothReaders) {
  struct Case {
    const char* name;
    int version;
    size_t header;
  };
  constexpr Case kCases[] = {{"auto", 0, 17}, {"v1", 1, 17}, {"v2", 2, 21}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto packed = Pack(R"({"k":1})", "payload bytes", Sig(), c.version);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    // Byte 4, right after the magic, is the version. Version 0 must choose 1 here because the
    // payload is small.
    EXPECT_EQ(static_cast<unsigned char>((*packed)[4]), c.header == 17 ? 1 : 2);
    auto s = Unpack(*packed);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->manifest, R"({"k":1})");
    EXPECT_EQ(s->payload, "payload bytes");
    EXPECT_EQ(s->signature, Sig());
    MemoryReaderAt r(*packed);
    auto m = UnpackMetadata(r, static_cast<int64_t>(packed->size()));
    ASSERT_TRUE(m.ok());
    // The manifest is 7 bytes long, so the payload starts at 24 in version 1 and at 28 in version
    // 2.
    EXPECT_EQ(m->payload_offset, static_cast<int64_t>(c.header + 7));
  }
}

TEST(PackTest, RefusesWhatNoReaderWouldAccept) {
  EXPECT_FALSE(Pack("{}", "", std::string(63, 's')).ok());
  EXPECT_FALSE(Pack("{}", "", Sig(), 3).ok());
  EXPECT_FALSE(EncodeHeader(kMaxManifestLen + 1, 0).ok());
  EXPECT_FALSE(EncodeHeader(0, kMaxPayloadLen + 1).ok());
  // An explicit version 1 is refused for a payload of 2^32 bytes, not raised to version 2; only
  // the default version, used next, may choose that. EncodeHeader takes lengths alone, so these
  // sizes cost no memory.
  EXPECT_FALSE(EncodeHeader(0, kMaxPayloadLenV1 + 1, 1).ok());
  auto auto_v2 = EncodeHeader(0, kMaxPayloadLenV1 + 1);
  ASSERT_TRUE(auto_v2.ok());
  EXPECT_EQ(*auto_v2, V2(0, kMaxPayloadLenV1 + 1, 64));
  // The other side of the boundary: 2^32 - 1 still fits the 32-bit field and stays at version 1.
  EXPECT_EQ(*EncodeHeader(5, kMaxPayloadLenV1), V1(5, kMaxPayloadLenV1, 64));
}

TEST(FileReaderAtTest, ReadsAtOffsetsAndReportsTheEnd) {
  const std::string path = ::testing::TempDir() + "/container_reader_at_test.bin";
  const std::string data = V1(2, 3, 64) + "{}" + "abc" + Sig();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    // Closing flushes the buffered bytes, so the file has its full length before it is opened for
    // reading.
    std::fclose(f);
  }
  auto r = FileReaderAt::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->size(), static_cast<int64_t>(data.size()));
  auto m = UnpackMetadata(**r, (*r)->size());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->manifest_bytes, "{}");
  char buf[8];
  // Asks for 8 bytes at offset 86 - 3 = 83. A short read reports both the 3 bytes delivered and
  // the end-of-source error.
  ReadAtResult tail = (*r)->ReadAt(std::span<char>(buf, sizeof buf), (*r)->size() - 3);
  EXPECT_EQ(tail.n, 3u);
  ASSERT_TRUE(tail.error.has_value());
  EXPECT_TRUE(platform::errors::Is(*tail.error, ErrEndOfSource));
  // Deletes the temporary file and also sets up the last check, that opening a missing path fails.
  std::remove(path.c_str());
  EXPECT_FALSE(FileReaderAt::Open(path).ok());
}

}  // namespace
}  // namespace orva::engine::container
