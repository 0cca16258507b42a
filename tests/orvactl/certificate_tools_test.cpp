// orvactl pack, sign-manifest and attach-container from outside: the container layout, the
// manifest completion, the issue request body and storing a container with its certificate.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/pg/test_database.h"
#include "tests/support/process.h"

namespace orva::tests {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace fs = std::filesystem;

// Drives the orvactl binary as a child process and judges it by exit status, printed output and
// the files or database rows it leaves behind. The fixture writes a seed file and a 70000-byte
// payload into a scratch directory before a test body runs, and the tests add their own manifests
// beside them. Containers that come back are cut up by fixed header offsets, so the manifest and
// signature can be checked with the crypto library instead of trusting the tool's report. The last
// test also needs a PostgreSQL database and skips without one.
struct ToolRun {
  int status;
  std::string output;
};

// A run that yields no exit status is reported as -1, which matches none of the expected statuses
// 0, 1 and 2, so it fails the assertions instead of passing for success.
ToolRun Orvactl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Process p({.program = BuildPath("cmd/orvactl/orvactl"),
             .args = std::move(args),
             .env = std::move(env)});
  auto status = p.Wait();
  return {status.value_or(-1), p.Log()};
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so its absence shows up later as a failed comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The stream is a temporary that dies at the end of the statement, which flushes and closes the
// file before a following orvactl run opens it.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
// Reads n bytes, at most 8, most significant first. The cast to unsigned char stops bytes above
// 0x7f from being sign-extended into the higher bits. The bytes 00 01 11 70 give 70000. The caller
// must keep off + n within the string.
uint64_t BE(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

class CertificateToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process reuse the path, which works because TearDown removes it.
    dir_ = fs::temp_directory_path() / ("orvactl-cert-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    key_ = crypto::GenerateEd25519Key().value();
    // The newline after the hex digits means that runs with --key-file also cover a seed file that
    // ends in a line break.
    WriteFile(dir_ / "seed", encoding::HexEncode(key_.seed) + "\n");
    payload_ = std::string(70000, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so zero
    // bytes and bytes above 0x7f must survive packing. The length of 70000 is also more than two
    // size bytes can hold.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 31);
    WriteFile(dir_ / "payload", payload_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks a version 1 container: manifest, payload, signature.
  std::array<std::string, 3> Unpack(const std::string& c) {
    EXPECT_EQ(c.substr(0, 5), std::string("ORVA\x01", 5));
    // The header takes 17 bytes: five for magic and version, then three four-byte sizes at offsets
    // 5, 9 and 13.
    const uint64_t m = BE(c, 5, 4), p = BE(c, 9, 4);
    EXPECT_EQ(BE(c, 13, 4), 64u);
    // The exact total rules out gaps and trailing bytes. With a 2-byte manifest and a 70000-byte
    // payload, the signature starts at 70019 and the file ends at 70083.
    EXPECT_EQ(c.size(), 17 + m + p + 64);
    return {c.substr(17, m), c.substr(17 + m, p), c.substr(17 + m + p, 64)};
  }

  fs::path dir_;
  crypto::Ed25519KeyPair key_;
  std::string payload_;
};

TEST_F(CertificateToolsTest, PackFillsHashAndSizeAndSignsTheManifest) {
  WriteFile(dir_ / "m.json", R"({"asset_name":"a <b>.mp4","payload_format":"video/mp4"})");
  ToolRun r = Orvactl({"pack", "--key-file", (dir_ / "seed").string(), "--manifest",
                       (dir_ / "m.json").string(), "--payload", (dir_ / "payload").string(), "-o",
                       (dir_ / "out.orva").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  auto [manifest, payload, signature] = Unpack(ReadFile(dir_ / "out.orva"));
  // The missing members must be appended after the given ones, without added spaces and with < and
  // > left unescaped. The signature covers these exact bytes, so the text is compared and not the
  // parsed values.
  EXPECT_EQ(manifest, R"({"asset_name":"a <b>.mp4","payload_format":"video/mp4","asset_hash":")" +
                          crypto::Sha256Hex(payload_) + R"(","asset_size":70000})");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 70000-byte binary strings.
  EXPECT_TRUE(payload == payload_);
  EXPECT_TRUE(crypto::Ed25519Verify(key_.public_key, manifest, signature));
  EXPECT_FALSE(fs::exists(dir_ / "out.orva.tmp"));

  auto body = platform::json::Parse(r.output);
  ASSERT_TRUE(body.ok()) << r.output;
  EXPECT_EQ(body->Find("manifest_signature")->string_value(), encoding::HexEncode(signature));
  EXPECT_EQ(body->Find("creator_public_key")->string_value(), encoding::HexEncode(key_.public_key));
  EXPECT_EQ(body->Find("manifest_bytes")->string_value(), encoding::Base64StdEncode(manifest));
}

TEST_F(CertificateToolsTest, CompleteManifestIsSignedByteForByte) {
  // Both asset members are already there, and the odd spacing and final newline would be lost if
  // the tool parsed the manifest and wrote it out again.
  const std::string m =
      "{ \"asset_hash\": \"" + crypto::Sha256Hex(payload_) + "\",\n  \"asset_size\": 70000 }\n";
  WriteFile(dir_ / "m.json", m);
  ToolRun packed = Orvactl({"pack", "--key", encoding::HexEncode(key_.seed), "--manifest",
                            (dir_ / "m.json").string(), "--payload", (dir_ / "payload").string(),
                            "--output", (dir_ / "out.orva").string()});
  ASSERT_EQ(packed.status, 0) << packed.output;
  EXPECT_EQ(Unpack(ReadFile(dir_ / "out.orva"))[0], m);

  // This run takes the seed from the file while pack took it as hex on the command line, so equal
  // output also shows that both ways of giving the key lead to the same signature.
  ToolRun signed_only = Orvactl(
      {"sign-manifest", "--key-file", (dir_ / "seed").string(), (dir_ / "m.json").string()});
  ASSERT_EQ(signed_only.status, 0);
  EXPECT_EQ(signed_only.output, packed.output);  // Ed25519 is deterministic
}

TEST_F(CertificateToolsTest, RefusesBadInput) {
  WriteFile(dir_ / "array.json", "[1]");
  WriteFile(dir_ / "m.json", "{}");
  const std::string seed = encoding::HexEncode(key_.seed);
  const std::vector<std::string> base = {"--payload", (dir_ / "payload").string(), "-o",
                                         (dir_ / "x.orva").string()};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Appends the shared payload and output arguments, so a pack case lists just what is particular
  // to it.
  auto Pack = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"pack"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), base.begin(), base.end());
    return a;
  };
  // Status 2 stands for a faulty command line and 1 for input that was read and refused. Cutting
  // two digits from the seed leaves 62 of 64, one byte short. The id of 64 letters is well formed,
  // so that case fails with 1 where "XYZ" gives 2.
  const Case cases[] = {
      {"short seed", Pack({"--key", seed.substr(2), "--manifest", (dir_ / "m.json").string()}), 2},
      {"no key", Pack({"--manifest", (dir_ / "m.json").string()}), 2},
      {"not an object", Pack({"--key", seed, "--manifest", (dir_ / "array.json").string()}), 1},
      {"unknown flag", Pack({"--key", seed, "--bogus", "x"}), 2},
      {"attach bad id", {"attach-container", "XYZ", (dir_ / "m.json").string()}, 2},
      {"attach not a container",
       {"attach-container", std::string(64, 'a'), (dir_ / "m.json").string()},
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ToolRun r = Orvactl(tc.args);
    EXPECT_EQ(r.status, tc.status) << r.output;
    // A refused pack must not leave an output file that could be taken for a finished container.
    EXPECT_FALSE(fs::exists(dir_ / "x.orva"));
  }
}

TEST_F(CertificateToolsTest, AttachStoresTheContainerWithItsCertificate) {
  if (!platform::pg::TestDatabase::Available()) GTEST_SKIP() << "ORVA_TEST_PG_DSN not set";
  auto db = platform::pg::TestDatabase::Create();
  ASSERT_TRUE(db.ok());
  auto pool = platform::pg::Pool::Open((*db)->dsn());
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE((*pool)
                  ->Exec("CREATE TABLE certificates (certificate_id text PRIMARY KEY, "
                         "container_media_bytes bytea)")
                  .ok());
  const std::string id(64, 'c');
  // The container column starts as NULL, so the bytes found later can have come from
  // attach-container alone.
  ASSERT_TRUE((*pool)->Exec("INSERT INTO certificates VALUES ($1, NULL)", {id}).ok());

  WriteFile(dir_ / "m.json", "{}");
  ASSERT_EQ(Orvactl({"pack", "--key-file", (dir_ / "seed").string(), "--manifest",
                     (dir_ / "m.json").string(), "--payload", (dir_ / "payload").string(), "-o",
                     (dir_ / "c.orva").string()})
                .status,
            0);
  const std::map<std::string, std::string> env = {{"DB_CONN_STRING", (*db)->dsn()}};
  ToolRun r = Orvactl({"attach-container", id, (dir_ / "c.orva").string()}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  // The binary result format returns the stored bytes themselves, ready to compare with the file.
  auto row = (*pool)->QueryRow(
      "SELECT container_media_bytes FROM certificates WHERE "
      "certificate_id = $1",
      {id}, {.result_format = platform::pg::ResultFormat::kBinary});
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(**row->Bytea(0) == ReadFile(dir_ / "c.orva"));

  // This id is well formed but has no row. Storing into nothing must be reported as a failure, not
  // pass as an update of zero rows.
  ToolRun missing =
      Orvactl({"attach-container", std::string(64, 'd'), (dir_ / "c.orva").string()}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("certificate not found"), std::string::npos) << missing.output;
  (*pool)->Close();
}

}  // namespace
}  // namespace orva::tests
