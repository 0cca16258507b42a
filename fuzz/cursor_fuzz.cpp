// libFuzzer target for pagination cursors.
//
// The first input byte picks what the rest is:
//   0      a token as a client sends it, checked by ParseCursor;
//   1      a payload JSON text, signed with the test key so that the checks after the MAC
//          (JSON, decoding, age, expected values) are reached;
//   other  nine NUL-separated fields of a payload (the two integers taken from the first
//          bytes of their fields), signed with SignCursor and parsed back.
// Properties: an accepted cursor always matches the expected op and organization, signing it
// again gives a token that parses to the same payload; a cursor made by SignCursor from valid
// UTF-8 texts, checked with its own values within its lifetime, is accepted unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/service/cursor.h"

namespace service = orva::service;
namespace encoding = orva::platform::encoding;
namespace timefmt = orva::platform::timefmt;
using orva::fuzz::Check;

namespace {

constexpr std::string_view kKey = "fuzz-cursor-key-0123456789abcdef0123456789";
constexpr int64_t kNow = 1'760'000'000;
constexpr std::string_view kOp = "nodes";
constexpr std::string_view kOrg = "urn:orva:id:org";

const timefmt::Clock& Clock() {
  static const timefmt::FakeClock* clock = new timefmt::FakeClock(timefmt::Time::FromUnix(kNow));
  return *clock;
}

bool Same(const service::CursorPayload& a, const service::CursorPayload& b) {
  return a.op == b.op && a.query_hash == b.query_hash && a.filter == b.filter &&
         a.limit == b.limit && a.sort == b.sort && a.org_id == b.org_id &&
         a.issued_at == b.issued_at && a.last_bucket_start == b.last_bucket_start &&
         a.last_id == b.last_id;
}

auto Parse(std::string_view token) {
  return service::ParseCursor(token, kOp, "", "", kOrg, 0, "", Clock());
}

void CheckAccepted(std::string_view token) {
  auto p = Parse(token);
  if (!p.ok()) return;
  Check(p->op == kOp && p->org_id == kOrg);
  Check(p->issued_at >= kNow - service::kCursorLifetimeSeconds);
  auto resigned = service::SignCursor(*p);
  Check(resigned.ok());
  auto again = Parse(*resigned);
  Check(again.ok() && Same(*again, *p));
}

int64_t IntFrom(std::string_view field) {
  int64_t n = 0;
  if (field.empty()) return n;
  std::memcpy(&n, field.data(), std::min(field.size(), sizeof n));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv(std::string(service::kCursorSecretKeyVariable).c_str(), std::string(kKey).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(raw) + 1, size - 1);

  if (raw[0] == 0) {
    CheckAccepted(rest);
    return 0;
  }
  if (raw[0] == 1) {
    const std::string mac = orva::platform::crypto::HmacSha256(kKey, rest);
    CheckAccepted(encoding::Base64RawUrlEncode(rest) + "." + encoding::HexEncode(mac));
    return 0;
  }

  std::vector<std::string_view> f;
  std::string_view tail = rest;
  for (int i = 0; i < 9; ++i) {
    const size_t nul = tail.find('\0');
    f.push_back(tail.substr(0, nul));
    tail = nul == std::string_view::npos ? std::string_view() : tail.substr(nul + 1);
  }
  service::CursorPayload p{.op = std::string(f[0]),
                           .query_hash = std::string(f[1]),
                           .filter = std::string(f[2]),
                           .limit = IntFrom(f[3]),
                           .sort = std::string(f[4]),
                           .org_id = std::string(f[5]),
                           .issued_at = kNow - (IntFrom(f[6]) & 0x3ff),
                           .last_bucket_start = std::string(f[7]),
                           .last_id = std::string(f[8])};
  auto token = service::SignCursor(p);
  Check(token.ok());
  bool texts_valid = true;
  for (int i : {0, 1, 2, 4, 5, 7, 8}) texts_valid &= orva::platform::json::IsValidUTF8(f[i]);
  auto back = service::ParseCursor(*token, p.op, p.query_hash, p.filter, p.org_id, p.limit, p.sort,
                                   Clock());
  if (texts_valid && kNow - p.issued_at <= service::kCursorLifetimeSeconds) {
    Check(back.ok() && Same(*back, p));
  }
  return 0;
}
