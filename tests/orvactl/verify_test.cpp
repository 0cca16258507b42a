// orvactl verify from outside: containers made with `orvactl pack` (and damaged copies, and
// hand-built bytes) judged locally, against the real registry, and against a one-answer stub for
// the registry outcomes a healthy registry never gives. Checks the exit status and the report
// lines that explain a negative answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace fs = std::filesystem;

// Runs orvactl verify on a container packed during set-up and on altered copies, then matches the
// exit status and pieces of the report. The fixture makes two key pairs, one for the creator who
// signs the manifest and one for the registry, so either signature can be tried with the right key
// and with a wrong one. The output of the set-up's pack run doubles as the request body that later
// has the certificate issued, so the registry can only be filled after set-up. Tests that need a
// misbehaving registry start stubs in this process instead.
const std::string kAdminKey = "verify-admin-key-0123456789abcdefghijk";

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
// istreambuf_iterator hands over raw bytes and skips no whitespace, so spaces and line breaks
// inside a container are kept.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int status;
  std::string out;
};

// A run without an exit status becomes -1, which no case expects.
ToolRun Orvactl(std::vector<std::string> args) {
  Process p({.program = BuildPath("cmd/orvactl/orvactl"), .args = std::move(args)});
  auto status = p.Wait();
  return {status.value_or(-1), p.Log()};
}

// A server on 127.0.0.1 that answers every request with the same bytes and closes.
class StubRegistry {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once.
  // The kernel queues the connection until the thread accepts it.
  explicit StubRegistry(std::string response) : response_(std::move(response)) {
    // SOCK_CLOEXEC keeps the orvactl processes started by the test from inheriting the listening
    // socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
    // then reads the choice back into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because it uses the listening socket and the stored response.
    thread_ = std::thread([this] {
      // The loop ends when accept fails, which the destructor brings about by shutting the socket
      // down.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::string in;
        char buf[2048];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers, or until the peer closes or an error occurs. A request body is not
        // waited for.
        for (ssize_t n; in.find("\r\n\r\n") == std::string::npos &&
                        (n = ::recv(c, buf, sizeof(buf), 0)) > 0;) {
          in.append(buf, n);
        }
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket wakes the thread if it is blocked in accept. The join has
  // to follow before the members go away, because the thread still uses them and destroying a
  // joinable std::thread terminates the program.
  ~StubRegistry() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The length is counted from the body, so "{}" announces 2 bytes, and the Connection header
// matches the stub, which closes after one answer.
std::string Response(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class VerifyToolTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // GTEST_SKIP in the base set-up returns from that function alone. Without this check the lines
    // below would run although the test is already skipped.
    if (IsSkipped()) return;
    key_ = crypto::GenerateEd25519Key().value();
    registry_key_ = crypto::GenerateEd25519Key().value();
    WriteFile(workdir_ / "seed", encoding::HexEncode(key_.seed));
    WriteFile(workdir_ / "manifest.json", R"({"asset_name":"song.flac","creator":"band"})");
    WriteFile(workdir_ / "payload.bin", std::string(10000, 'm'));
    file_ = (workdir_ / "song.orva").string();
    ToolRun packed = Orvactl({"pack", "--key-file", (workdir_ / "seed").string(), "--manifest",
                              (workdir_ / "manifest.json").string(), "--payload",
                              (workdir_ / "payload.bin").string(), "-o", file_});
    ASSERT_EQ(packed.status, 0) << packed.out;
    // Keeps the output from the first brace on, so text printed ahead of the JSON would not end up
    // in the request body.
    issue_body_ = packed.out.substr(packed.out.find('{'));
  }
  std::string CreatorHex() const { return encoding::HexEncode(key_.public_key); }
  std::string RegistryHex() const { return encoding::HexEncode(registry_key_.public_key); }

  // The real registry, signing with registry_key_, holding the certificate of file_.
  void StartRegistryWithCertificate() {
    auto env = BaseEnv();
    // The registry signs with the seed whose public half RegistryHex returns, so that value is the
    // right --registry-key.
    env["ISSUER_PRIVATE_KEY_HEX"] = encoding::HexEncode(registry_key_.seed);
    env["ADMIN_API_KEY"] = kAdminKey;
    Start(env);
    auto issued = Request(port_, "POST", "/v1/certificates", {}, issue_body_);
    ASSERT_TRUE(issued && issued->status == 201) << (issued ? issued->body : "no answer");
    // The search text is 18 characters long, so adding 18 lands on the first of the id's 64
    // characters. This relies on the registry writing no space after the colon.
    cert_id_ = issued->body.substr(issued->body.find("\"certificate_id\":\"") + 18, 64);
  }
  std::string RegistryURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  crypto::Ed25519KeyPair key_;
  crypto::Ed25519KeyPair registry_key_;
  std::string file_;
  std::string issue_body_;
  std::string cert_id_;
};

bool Has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// Local checks need no database; RegistryTest skips without one, which these accept.
TEST_F(VerifyToolTest, LocalVerdicts) {
  const std::string damaged = (workdir_ / "damaged.orva").string();
  std::string bytes = ReadFile(file_);
  // The last 64 bytes are the signature, so this is the tenth byte from the end of the payload.
  // The flip turns 'm' into 'M'. Manifest and signature stay as they were, so the signature must
  // still be valid while the payload hash no longer fits.
  bytes[bytes.size() - 64 - 10] ^= 0x20;  // a payload byte
  WriteFile(damaged, bytes);
  const std::string resigned = (workdir_ / "manifest-changed.orva").string();
  std::string manifest_changed = ReadFile(file_);
  // The manifest starts at offset 17 with a brace and a quote, so this is the 'a' of asset_name,
  // which becomes a backtick. The text remains valid JSON, so the signature check has to catch the
  // change.
  manifest_changed[17 + 2] ^= 0x01;  // a byte inside the first member name
  WriteFile(resigned, manifest_changed);
  const std::string truncated = (workdir_ / "truncated.orva").string();
  // After the 17 header bytes 83 remain, which ends the file inside the manifest while the header
  // still announces the full sizes.
  WriteFile(truncated, ReadFile(file_).substr(0, 100));
  const std::string hand_built = (workdir_ / "hand.orva").string();
  // The sixteen 0xff bytes announce sections far larger than this 21-byte file, which must be
  // refused from the header alone.
  WriteFile(hand_built, std::string("ORVA\x02", 5) + std::string(16, '\xff'));
  const std::string other_key = encoding::HexEncode(crypto::GenerateEd25519Key()->public_key);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  // Status 0 is for an intact container, 1 for a negative verdict or an unreadable file, and 2 for
  // a faulty command line. Leaving out the creator key gives 1, because an unchecked signature
  // does not count as a good one. The case with another creator's key also covers the --flag=value
  // spelling.
  const Case cases[] = {
      {"intact",
       {file_, "--creator-key", CreatorHex()},
       0,
       {"creator signature   valid", "payload hash        valid (sha256 ",
        "verdict             INTACT (no registry consulted)"}},
      {"payload changed",
       {damaged, "--creator-key", CreatorHex()},
       1,
       {"creator signature   valid", "payload hash        MISMATCH",
        "the payload was changed or replaced after the manifest was written",
        "verdict             UNTRUSTED"}},
      {"manifest changed",
       {resigned, "--creator-key", CreatorHex()},
       1,
       {"creator signature   INVALID", "the manifest was changed after signing"}},
      {"another creator's key",
       {file_, "--creator-key=" + other_key},
       1,
       {"creator signature   INVALID"}},
      {"no key at all", {file_}, 1, {"creator signature   NOT CHECKED", "no creator key"}},
      {"truncated",
       {truncated, "--creator-key", CreatorHex()},
       1,
       {"the container cannot be read: failed to unpack container: container is truncated"}},
      {"hand-built header with oversized sections",
       {hand_built, "--creator-key", CreatorHex()},
       1,
       {"invalid section sizes in container header"}},
      {"missing file", {(workdir_ / "absent.orva").string()}, 1, {"absent.orva"}},
      {"short key", {file_, "--creator-key", "abcd"}, 2, {"--creator-key must be 64 hexadecimal"}},
      {"registry key without registry",
       {file_, "--registry-key", RegistryHex()},
       2,
       {"--registry-key needs --registry"}},
      {"unknown flag", {file_, "--fast"}, 2, {"unknown flag --fast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = Orvactl(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The texts are looked up one by one, so their order and the lines between them are not fixed
    // here.
    for (const auto& line : c.lines) EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  }
}

TEST_F(VerifyToolTest, AgainstTheRealRegistry) {
  StartRegistryWithCertificate();
  ToolRun trusted = Orvactl({"verify", file_, "--registry", RegistryURL(), "--registry-key",
                             RegistryHex(), "--creator-key", CreatorHex()});
  EXPECT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_TRUE(Has(trusted.out, "certificate id      " + cert_id_)) << trusted.out;
  EXPECT_TRUE(Has(trusted.out, "certificate status  active")) << trusted.out;
  EXPECT_TRUE(Has(trusted.out, "registry signature  valid")) << trusted.out;
  EXPECT_TRUE(Has(trusted.out, "verdict             TRUSTED")) << trusted.out;

  // Without --creator-key the key the registry certified is used.
  ToolRun certified =
      Orvactl({"verify", file_, "--registry", RegistryURL(), "--registry-key", RegistryHex()});
  EXPECT_EQ(certified.status, 0) << certified.out;
  EXPECT_TRUE(Has(certified.out, CreatorHex() + " (from the registry's certificate, signed by "
                                                "the registry)"))
      << certified.out;

  // The registry's signature under another key is refused.
  ToolRun wrong_registry_key =
      Orvactl({"verify", file_, "--registry", RegistryURL(), "--registry-key", CreatorHex()});
  EXPECT_EQ(wrong_registry_key.status, 1);
  EXPECT_TRUE(Has(wrong_registry_key.out, "Registry signature verification failed"))
      << wrong_registry_key.out;

  // No registry key: intact, but not trusted.
  ToolRun unsigned_check = Orvactl({"verify", file_, "--registry", RegistryURL()});
  // Without the registry's key its answer cannot be authenticated, so the run counts as negative
  // even though the container is intact.
  EXPECT_EQ(unsigned_check.status, 1);
  EXPECT_TRUE(Has(unsigned_check.out, "give --registry-key")) << unsigned_check.out;

  // Revoking comes last because it changes the certificate that the runs above need active. The
  // command that follows is the same as the first one, so the changed status alone turns the
  // result.
  auto revoked = Request(port_, "POST", "/v1/certificates/" + cert_id_ + "/revoke",
                         {{"Authorization", "Bearer " + kAdminKey}}, R"({"reason_code":"FRAUD"})");
  ASSERT_TRUE(revoked && revoked->status == 200);
  ToolRun after = Orvactl({"verify", file_, "--registry", RegistryURL(), "--registry-key",
                           RegistryHex(), "--creator-key", CreatorHex()});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(Has(after.out, "the registry reports the certificate as \"revoked\", not active"))
      << after.out;
}

TEST_F(VerifyToolTest, RegistryOutcomes) {
  const int closed_port = FreePort();
  StubRegistry not_found(Response("404 Not Found", R"({"error":"not_found","message":"x"})"));
  StubRegistry failing(Response("500 Internal Server Error", "{}"));
  // The 200 status takes this answer past the status check, so it is the decoding that has to
  // refuse it.
  StubRegistry garbage(Response("200 OK", "<html>not json</html>"));
  struct Case {
    const char* name;
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {"unknown certificate", not_found.URL(),
       "certificate status  none: Certificate not registered on Orva registry"},
      {"server error", failing.URL(), "Registry returned unexpected status: 500"},
      {"not a certificate", garbage.URL(), "Failed to decode registry response: "},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port),
       "certificate status  unknown: Registry unreachable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and both keys are right in every case, which leaves the registry's answer as the
    // one reason for a negative verdict.
    ToolRun r = Orvactl({"verify", file_, "--registry", c.url, "--registry-key", RegistryHex(),
                         "--creator-key", CreatorHex()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.line)) << r.out;
    // The local checks must still be reported when the registry gives no usable answer, but they
    // are not enough to earn trust.
    EXPECT_TRUE(Has(r.out, "payload hash        valid")) << r.out;
    EXPECT_TRUE(Has(r.out, "verdict             UNTRUSTED")) << r.out;
  }
}

}  // namespace
}  // namespace orva::tests
