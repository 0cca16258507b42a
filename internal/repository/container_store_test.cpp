/*
 * Compares what the excerpt store answers with what the readers of a whole container answer for
 * the same bytes. Signed packs and signs well-formed containers with one fixed key, while Header
 * writes raw fields so that versions and lengths can be wrong. Store puts such bytes into a
 * certificate row, and the tests read them back through ReadExcerpt. SetUp has to succeed first:
 * it supplies the pool that Store writes through and builds the store under test on that same
 * pool.
 */
#include "internal/repository/container_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/errors.h"
#include "internal/engine/container/container.h"
#include "internal/engine/sandbox/decoder_boundary.h"
#include "internal/engine/verification/verifier.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/pg/param.h"
#include "internal/repository/migrated_database.h"

namespace orva::repository {
namespace {

namespace container = engine::container;
namespace pcrypto = platform::crypto;
namespace pg = platform::pg;
namespace verification = engine::verification;
using Digest = ContainerStore::PayloadDigest;

// Built once from a constant 32-byte seed, so signing and verification share one key in every run.
const pcrypto::Ed25519KeyPair& Creator() {
  static const pcrypto::Ed25519KeyPair key = *pcrypto::Ed25519KeyFromSeed(std::string(32, 'c'));
  return key;
}

// asset_hash is the hex digest of `payload`, so the hash check holds as long as the container
// carries those same bytes. The key asset_name has its first letter at index 2 of the text, a
// position the altered-manifest case depends on.
std::string Manifest(std::string_view payload) {
  return R"({"asset_name":"clip.mp4","asset_hash":")" + pcrypto::Sha256Hex(payload) +
         R"(","creator":"ana","created_at":"2025-03-01T12:00:00Z","usage_opt_in":true})";
}

std::string Sign(std::string_view bytes) {
  return *pcrypto::Ed25519Sign(Creator().private_key, bytes);
}

// A container signed by Creator(); `version` 0 picks the smallest header.
std::string Signed(const std::string& manifest, std::string_view payload, int version = 0) {
  // The signature covers the manifest alone, so a later change to the payload breaks the hash but
  // not the signature.
  return *container::Pack(manifest, payload, Sign(manifest), version);
}

// A header with the given fields, as a hostile or broken writer could produce it.
std::string Header(int version, uint32_t manifest_len, uint64_t payload_len, uint32_t sig_len) {
  // Fields go out as given, even when they contradict each other. The size is 4 + 1 + 4 + 4 + 4 =
  // 17 bytes for version 1 and 21 for others, whose payload length takes 8 bytes.
  std::string h = "ORVA";
  h.push_back(static_cast<char>(version));
  auto put = [&h](uint64_t v, int width) {
    // Most significant byte first: 1000 in width 4 becomes 00 00 03 E8.
    for (int i = width - 1; i >= 0; --i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(manifest_len, 4);
  put(payload_len, version == 1 ? 4 : 8);
  put(sig_len, 4);
  return h;
}

class ContainerStoreTest : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so tests use db_ and
  // store_ without checking them.
  void SetUp() override {
    if (auto why = MigratedDatabase::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = MigratedDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    store_ = std::make_shared<PgContainerStore>(db_.pool);
  }
  // GoogleTest calls this even after SetUp skipped or failed, when db_ is still
  // default-constructed.
  void TearDown() override { db_.Close(); }

  // A certificate row holding `bytes` (NULL when absent) as its container.
  void Store(const std::string& id, const std::optional<std::string>& bytes) {
    // An absent optional is bound as SQL NULL and an empty string as zero-length bytes; the
    // not-found test needs the two kept apart.
    auto done = db_.pool->Exec(
        "INSERT INTO certificates (certificate_id, issuer, status, issued_at, valid_until, "
        "issuer_signature, manifest_signature, creator_public_key, container_media_bytes) "
        "VALUES ($1, 'orva-local', 'active', now(), now(), '', '', '', $2)",
        {id, bytes ? pg::Param::Bytes(std::string_view(*bytes)) : pg::Param::Null()});
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  MigratedDatabase db_;
  std::shared_ptr<ContainerStore> store_;
  platform::context::Context ctx_;
};

// Every answer the whole-container readers give is given alike from the store's excerpt: the
// verification (flags, digest, identifier, or the error), the decoder and the framing check.
TEST_F(ContainerStoreTest, ExcerptAnswersAsTheWholeContainer) {
  const std::string payload = "media bytes \x00\xff of the asset";
  const std::string manifest = Manifest(payload);
  const std::string valid = Signed(manifest, payload);
  std::string payload_altered = valid;
  // Flips one bit in the fourth payload byte, which sits after the 17-byte header and the
  // manifest. No length changes, so the framing still holds and only the hash check fails.
  payload_altered[container::kHeaderSizeV1 + manifest.size() + 3] ^= 1;
  std::string manifest_altered = valid;
  // The signature is over the exact manifest bytes, so one changed letter breaks it, while
  // asset_hash and the payload still match.
  manifest_altered[container::kHeaderSizeV1 + 2] = 'A';  // "Asset_name": same record
  const std::string sig(64, 's');

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "sig+hash", "hash" or "sig" (the flags that hold), else an error part
  };
  // Header(1, 1000, 0, 64) plus the signature stores 17 + 64 = 81 bytes but announces 17 + 1000 +
  // 0 + 64 = 1081. The truncated headers stop one byte short, at 16 of 17 and 20 of 21. The last
  // case announces 21 + 53687091200 + 64 = 53687091285 bytes: a payload length exactly at the
  // limit passes the size check and fails as truncated instead.
  const std::vector<Case> cases = {
      {"valid v1", valid, "sig+hash"},
      {"valid v2", Signed(manifest, payload, 2), "sig+hash"},
      {"trailing bytes ignored", valid + "0123456789", "sig+hash"},
      {"payload altered", payload_altered, "sig"},
      {"manifest altered", manifest_altered, "hash"},
      {"empty payload", Signed(Manifest(""), ""), "sig+hash"},
      {"manifest not JSON", Signed("not json", payload), "failed to deserialize manifest"},
      {"smallest container", Signed("", ""), "failed to deserialize manifest"},
      {"four bytes", "ORVA", "too short for header"},
      {"truncated v1 header", valid.substr(0, 16), "too short for header"},
      {"truncated v2 header", Signed(manifest, payload, 2).substr(0, 20), "too short for header"},
      {"manifest beyond the data", Header(1, 1000, 0, 64) + sig,
       "container is truncated: expected 1081 bytes, got 81"},
      {"cut inside the signature", valid.substr(0, valid.size() - 1), "container is truncated"},
      {"wrong magic", "PK\x03\x04" + valid.substr(4), "invalid file magic bytes"},
      {"version 3", "ORVA\x03" + valid.substr(5), "unsupported container version: 3"},
      {"signature length 63", Header(1, 0, 0, 63) + sig, "invalid section sizes"},
      {"manifest over the limit", Header(1, container::kMaxManifestLen + 1, 0, 64) + sig,
       "invalid section sizes"},
      {"payload over the limit", Header(2, 0, container::kMaxPayloadLen + 1, 64) + sig,
       "invalid section sizes"},
      {"payload length with the top bit", Header(2, 0, uint64_t{1} << 63, 64) + sig,
       "invalid section sizes"},
      {"payload at the limit, not stored", Header(2, 0, container::kMaxPayloadLen, 64) + sig,
       "container is truncated: expected 53687091285 bytes, got 85"},
  };

  const engine::sandbox::DecoderBoundary decoder;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = pcrypto::Sha256Hex(c.name);
    Store(id, c.bytes);

    auto with_digest = store_->ReadExcerpt(ctx_, id, Digest::kCompute);
    ASSERT_TRUE(with_digest.ok()) << with_digest.error().message();
    // The size is the stored length, not the one the header announces, so the ten trailing bytes
    // count.
    EXPECT_EQ(with_digest->size, static_cast<int64_t>(c.bytes.size()));

    auto whole = verification::VerifyWithRegistry(c.bytes, Creator().public_key, "", "");
    auto part = verification::VerifyExcerpt(*with_digest, Creator().public_key, "", "");
    // When the two disagree exactly one has failed, and the message prints that one's error.
    ASSERT_EQ(part.ok(), whole.ok()) << (part.ok() ? whole.error() : part.error()).message();
    if (whole.ok()) {
      const std::string flags = std::string(whole->signature_valid ? "sig" : "") +
                                (whole->signature_valid && whole->hash_valid ? "+" : "") +
                                (whole->hash_valid ? "hash" : "");
      EXPECT_EQ(flags, c.want);
      EXPECT_EQ(part->signature_valid, whole->signature_valid);
      EXPECT_EQ(part->hash_valid, whole->hash_valid);
      EXPECT_EQ(part->sha256_hash, whole->sha256_hash);
      EXPECT_EQ(part->certificate_id, whole->certificate_id);
      EXPECT_EQ(part->manifest_bytes, whole->manifest_bytes);
      EXPECT_EQ(part->manifest.asset_hash, whole->manifest.asset_hash);
      EXPECT_TRUE(part->payload.empty());
    } else {
      // The expected text is matched against the whole reader alone; the next check then holds the
      // excerpt reader to the identical full message.
      EXPECT_NE(whole.error().message().find(c.want), std::string::npos) << whole.error().message();
      EXPECT_EQ(part.error().message(), whole.error().message());
    }

    auto without_digest = store_->ReadExcerpt(ctx_, id, Digest::kSkip);
    ASSERT_TRUE(without_digest.ok()) << without_digest.error().message();
    EXPECT_TRUE(without_digest->payload_sha256.empty());

    auto unpacked = container::Unpack(c.bytes);
    auto excerpted = container::UnpackExcerpt(*without_digest);
    // Only agreement is checked here, because `want` describes verification: a manifest that is
    // not JSON can still be framed correctly.
    ASSERT_EQ(excerpted.ok(), unpacked.ok());
    if (unpacked.ok()) {
      EXPECT_EQ(excerpted->manifest, unpacked->manifest);
      EXPECT_EQ(excerpted->signature, unpacked->signature);
    } else {
      EXPECT_EQ(excerpted.error().message(), unpacked.error().message());
    }

    auto decoded_whole = decoder.DecodeContainer({}, c.bytes);
    // Moves the excerpt away, so this must stay the last use of without_digest in the loop.
    auto decoded_part = decoder.DecodeContainerExcerpt({}, std::move(without_digest).value());
    ASSERT_EQ(decoded_part.ok(), decoded_whole.ok());
    if (decoded_whole.ok()) {
      EXPECT_EQ(decoded_part->manifest_bytes, decoded_whole->manifest_bytes);
      EXPECT_EQ(decoded_part->signature, decoded_whole->signature);
    } else {
      EXPECT_EQ(decoded_part.error().message(), decoded_whole.error().message());
    }
  }
}

// The reply holds the header, the manifest, the signature and the digest: never the payload.
TEST_F(ContainerStoreTest, ExcerptLeavesThePayloadInTheDatabase) {
  const std::string payload(4 << 20, 'p');
  const std::string manifest = Manifest(payload);
  // Version 2 is forced because its 21-byte header fills the excerpt's head exactly; behind a
  // 17-byte header the head would also hold the first manifest bytes.
  const std::string bytes = Signed(manifest, payload, 2);
  const std::string id(64, 'e');
  Store(id, bytes);

  auto e = store_->ReadExcerpt(ctx_, id, Digest::kCompute);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(e->head, bytes.substr(0, container::kHeaderSizeV2));
  EXPECT_EQ(e->manifest, manifest);
  EXPECT_EQ(e->signature, bytes.substr(bytes.size() - 64));
  EXPECT_EQ(e->payload_sha256, pcrypto::Sha256(payload));
  // The total is 21 + 64 + 32 bytes plus the manifest, so any of the 4194304 payload bytes
  // slipping into a section would show.
  EXPECT_EQ(e->head.size() + e->manifest.size() + e->signature.size() + e->payload_sha256.size(),
            container::kHeaderSizeV2 + manifest.size() + 64 + 32);
}

TEST_F(ContainerStoreTest, NoContainerIsNotFound) {
  Store(std::string(64, '0'), std::nullopt);
  Store(std::string(64, '1'), std::string());
  for (const std::string& id :
       {std::string(64, '0'), std::string(64, '1'), std::string(64, '2') /* no row */}) {
    SCOPED_TRACE(id);
    auto e = store_->ReadExcerpt(ctx_, id, Digest::kCompute);
    ASSERT_FALSE(e.ok());
    // Equal messages rule out a wrapping prefix, which the Is check below would accept.
    EXPECT_EQ(e.error().message(), domain::ErrCertificateNotFound.message());
    EXPECT_TRUE(platform::errors::Is(e.error(), domain::ErrCertificateNotFound));
  }
}

}  // namespace
}  // namespace orva::repository
