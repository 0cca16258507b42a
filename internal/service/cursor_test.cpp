/*
 * Exercises cursor signing and parsing against a fixed clock and a known key held in the
 * environment. The fixture sets the key before each test and removes it afterwards, and its
 * helpers build a plain node cursor, parse a token as one, or sign arbitrary bytes. Signing
 * arbitrary bytes lets a test get past the MAC check and reach the JSON stage with a bad payload.
 * The tests go from the exact payload text through refusals and expiry to key changes.
 */
#include "internal/service/cursor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/domain/errors.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"

namespace orva::service {
namespace {

namespace encoding = platform::encoding;
using platform::errors::Is;
using platform::timefmt::FakeClock;
using platform::timefmt::Time;

const std::string kKey(32, 'k');
const std::string kOrg = "urn:orva:id:" + std::string(64, 'a');
constexpr int64_t kNow = 1'750'000'000;

// The environment belongs to the whole process, so a test that sets any variable other than
// CURSOR_SECRET_KEY has to unset it itself.
class CursorTest : public testing::Test {
 protected:
  void SetUp() override { setenv("CURSOR_SECRET_KEY", kKey.c_str(), 1); }
  void TearDown() override { unsetenv("CURSOR_SECRET_KEY"); }

  // Leaves query_hash, filter, sort and last_bucket_start empty; they are still written to the
  // JSON as empty texts.
  static CursorPayload Nodes(int64_t issued_at = kNow) {
    return {.op = "nodes", .limit = 2, .org_id = kOrg, .issued_at = issued_at, .last_id = "n1"};
  }
  platform::errors::Result<CursorPayload> ParseNodes(const std::string& token) {
    // Only the operation and organization are bound here: the empty texts and the limit of 0 turn
    // the other comparisons off, so a refusal cannot come from them.
    return ParseCursor(token, "nodes", "", "", kOrg, 0, "", clock_);
  }
  // A token over arbitrary payload bytes, signed with the test key.
  static std::string SignBytes(const std::string& body) {
    return encoding::Base64RawUrlEncode(body) + "." +
           encoding::HexEncode(platform::crypto::HmacSha256(kKey, body));
  }

  FakeClock clock_{Time::FromUnix(kNow)};
};

// Pins the signed text byte for byte, including member order and the escaped ampersand, since any
// change to it would alter the MAC. Parsing then gives every optional expected value, so all the
// bindings are compared as well.
TEST_F(CursorTest, RoundTripAndExactPayloadForm) {
  CursorPayload p{.op = "stats",
                  .query_hash = "qh",
                  .filter = "start=a&end=b",
                  .limit = 100,
                  .sort = "bucket_start:asc,aggregate_id:asc",
                  .org_id = kOrg,
                  .issued_at = kNow,
                  .last_bucket_start = "2025-01-01T00:00:00Z",
                  .last_id = "agg"};
  EXPECT_EQ(CursorPayloadJSON(p),
            R"({"op":"stats","query_hash":"qh","filter":"start=a\u0026end=b","limit":100,)"
            R"("sort":"bucket_start:asc,aggregate_id:asc","org_id":")" +
                kOrg +
                R"(","issued_at":1750000000,"last_bucket_start":"2025-01-01T00:00:00Z",)"
                R"("last_id":"agg"})");
  auto token = SignCursor(p);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->find('.'), token->rfind('.'));
  EXPECT_EQ(*token, *SignCursor(p)) << "same payload, same second: same token";
  auto got = ParseCursor(*token, "stats", "qh", "start=a&end=b", kOrg, 100,
                         "bucket_start:asc,aggregate_id:asc", clock_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->last_id, "agg");
  EXPECT_EQ(got->last_bucket_start, "2025-01-01T00:00:00Z");
}

// Starts from a token that parses and spoils one aspect per case. All of them must give the same
// ErrInvalidRequest.
TEST_F(CursorTest, MalformedTokensAreInvalidRequests) {
  const std::string good = *SignCursor(Nodes());
  const size_t dot = good.find('.');
  std::string flipped = good;
  // Swapping the last digit for another valid one keeps the signature decodable and 32 bytes long,
  // so only the MAC comparison can refuse it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // A payload (JSON with trailing blanks) whose length needs padding, correctly signed.
  std::string body = CursorPayloadJSON(Nodes()) + " ";
  // Base64 pads only when the length is not a multiple of 3. A body of 201 bytes would encode
  // without padding, so a second blank makes it 202, which needs two padding signs.
  if (body.size() % 3 == 0) body += " ";
  const std::string padded = encoding::Base64UrlEncode(body) + "." +
                             encoding::HexEncode(platform::crypto::HmacSha256(kKey, body));
  // Guards the case below: without a padding sign in the token it would test nothing. The next
  // assertion shows that the padding alone is what gets refused.
  ASSERT_NE(padded.find('='), std::string::npos);
  ASSERT_TRUE(ParseNodes(SignBytes(body)).ok()) << "the same bytes unpadded are accepted";
  struct Case {
    const char* name;
    std::string token;
  };
  // The signature of 31 bytes is made by dropping the last two hex digits, leaving 62. The three
  // cases using SignBytes and the two with another operation or organization carry valid MACs, so
  // they are refused by the later checks.
  const Case cases[] = {
      {"no dot", good.substr(0, dot) + good.substr(dot + 1)},
      {"three parts", good + ".00"},
      {"padding in payload", padded},
      {"standard alphabet in payload", "+" + good.substr(1)},
      {"signature not hex", good.substr(0, dot + 1) + std::string(64, 'z')},
      {"signature 31 bytes", good.substr(0, good.size() - 2)},
      {"signature digit changed", flipped},
      {"payload not JSON", SignBytes("not json")},
      {"payload an array", SignBytes("[1]")},
      {"limit of the wrong type", SignBytes(R"({"op":"nodes","org_id":")" + kOrg +
                                            R"(","issued_at":1750000000,"limit":"2"})")},
      {"other operation", *SignCursor({.op = "stats", .org_id = kOrg, .issued_at = kNow})},
      {"other organization",
       *SignCursor(
           {.op = "nodes", .org_id = "urn:orva:id:" + std::string(64, 'b'), .issued_at = kNow})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNodes(c.token);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), domain::ErrInvalidRequest)) << got.error().message();
  }
}

// Hex decoding ignores letter case, so the upper-case signature decodes to the same 32 bytes. The
// second token omits limit, last_id and other members and adds an unknown one, and both
// differences are tolerated.
TEST_F(CursorTest, UpperCaseSignatureAndUnknownMembersAccepted) {
  std::string token = *SignCursor(Nodes());
  const size_t dot = token.find('.');
  for (size_t i = dot + 1; i < token.size(); ++i) token[i] = static_cast<char>(toupper(token[i]));
  EXPECT_TRUE(ParseNodes(token).ok());
  EXPECT_TRUE(ParseNodes(SignBytes(R"({"op":"nodes","org_id":")" + kOrg +
                                   R"(","issued_at":1750000000,"extra":[1]})"))
                  .ok());
}

// Signs with issue times on both sides of the limit: 900 seconds old still passes, 901 does not.
TEST_F(CursorTest, AgeLimitIsInclusiveAndCheckedBeforeBinding) {
  EXPECT_TRUE(ParseNodes(*SignCursor(Nodes(kNow - 900))).ok());
  EXPECT_TRUE(ParseNodes(*SignCursor(Nodes(kNow + 3600))).ok()) << "future issue time passes";
  auto expired = ParseNodes(*SignCursor(Nodes(kNow - 901)));
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(Is(expired.error(), ErrExpiredCursor));
  EXPECT_EQ(expired.error().message(), "expired_cursor");
  // Expiry wins over a wrong operation.
  auto old_nodes = *SignCursor(Nodes(kNow - 901));
  // The token is both too old and for another operation; the caller learns of the expiry, which it
  // can answer by starting the listing again.
  auto as_stats = ParseCursor(old_nodes, "stats", "", "", kOrg, 0, "", clock_);
  EXPECT_TRUE(Is(as_stats.error(), ErrExpiredCursor));
  // Subtracting INT64_MIN from the current time overflows, which must read as expired rather than
  // as a negative age that would pass.
  auto ancient = ParseNodes(*SignCursor(Nodes(INT64_MIN)));
  EXPECT_TRUE(Is(ancient.error(), ErrExpiredCursor));
}

// Every optional member of the token is set, so a case passes with nothing expected only because
// the comparison is skipped, not because both sides are empty.
TEST_F(CursorTest, OptionalBindingsCheckedOnlyWhenGiven) {
  CursorPayload p{.op = "stats",
                  .query_hash = "qh",
                  .filter = "f",
                  .limit = 5,
                  .sort = "s",
                  .org_id = kOrg,
                  .issued_at = kNow};
  const std::string token = *SignCursor(p);
  struct Case {
    const char* name;
    const char* qh;
    const char* filter;
    int64_t limit;
    const char* sort;
    bool ok;
  };
  // Each failing case gives a single expected value that differs and leaves the rest unchecked, so
  // the refusal can only come from that one. The query hash case also shows that letter case
  // matters.
  const Case cases[] = {
      {"nothing expected", "", "", 0, "", true},
      {"all match", "qh", "f", 5, "s", true},
      {"query hash differs", "QH", "", 0, "", false},
      {"filter differs", "", "g", 0, "", false},
      {"limit differs", "", "", 6, "", false},
      {"negative limit unchecked", "", "", -1, "", true},
      {"sort differs", "", "", 0, "t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCursor(token, "stats", c.qh, c.filter, kOrg, c.limit, c.sort, clock_).ok(),
              c.ok);
  }
}

// Changes the key between calls with no other reset, so a cached key would make these checks fail.
TEST_F(CursorTest, KeyIsReadOnEveryCall) {
  const std::string token = *SignCursor(Nodes());
  EXPECT_TRUE(Is(ParseNodes("").error(), ErrEmptyCursor));
  // One byte below the minimum: both signing and parsing report the key itself, and parsing does
  // so before it looks at the token.
  setenv("CURSOR_SECRET_KEY", std::string(31, 'k').c_str(), 1);
  EXPECT_TRUE(Is(SignCursor(Nodes()).error(), ErrCursorSecretKey));
  EXPECT_TRUE(Is(ParseNodes(token).error(), ErrCursorSecretKey));
  setenv("CURSOR_SECRET_KEY", std::string(32, 'x').c_str(), 1);
  // The new key is long enough, so the failure now comes from the MAC and is reported as an
  // invalid request, not as a key error.
  EXPECT_TRUE(Is(ParseNodes(token).error(), domain::ErrInvalidRequest)) << "key changed";
}

// Rotation: cursors signed with the key being replaced stay valid while it is named as the
// previous key, and only then; new cursors are signed with the new key.
TEST_F(CursorTest, PreviousKeyStillOpensCursorsSignedWithIt) {
  const std::string old_token = *SignCursor(Nodes());
  const std::string new_key(32, 'n');
  setenv("CURSOR_SECRET_KEY", new_key.c_str(), 1);
  struct PreviousCase {
    const char* name;
    const char* previous;  // nullptr: unset
    bool opens;
  };
  // The short key is a prefix of the old one, one byte under the minimum, and must not open the
  // token.
  const std::string short_key(31, 'k');
  const std::string other_key(32, 'z');
  const PreviousCase kCases[] = {
      {"unset", nullptr, false},
      {"the old key", kKey.c_str(), true},
      {"another key", other_key.c_str(), false},
      {"too short", short_key.c_str(), false},
  };
  // The cases share one environment, so each sets or unsets the previous key itself instead of
  // relying on the case before it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.previous == nullptr) {
      unsetenv("CURSOR_SECRET_KEY_PREVIOUS");
    } else {
      setenv("CURSOR_SECRET_KEY_PREVIOUS", c.previous, 1);
    }
    auto parsed = ParseNodes(old_token);
    EXPECT_EQ(parsed.ok(), c.opens) << (parsed.ok() ? "" : parsed.error().message());
  }
  // With both keys present, signing must use the new one. The payload is the same as for
  // old_token, so differing tokens prove that a different key was used.
  setenv("CURSOR_SECRET_KEY_PREVIOUS", kKey.c_str(), 1);
  const std::string new_token = *SignCursor(Nodes());
  EXPECT_NE(new_token, old_token);
  EXPECT_TRUE(ParseNodes(new_token).ok());
  // The new token still parses with the previous key gone, which confirms that the current key
  // signed it. This also clears the variable, which TearDown does not.
  unsetenv("CURSOR_SECRET_KEY_PREVIOUS");
  EXPECT_TRUE(ParseNodes(new_token).ok());
}

}  // namespace
}  // namespace orva::service
