/*
 * Tests the path of a usage record from JSON body to stored total: canonical text, signature
 * check, batch decoding and batch processing. The signature tests start from FixtureRecord, whose
 * signature was made by another program, while the batch tests mostly sign their own records
 * through Signed with the same RFC key. ProcessBatchSyncTest runs the real service over an
 * in-memory store, wrapped so that one asset name fails on demand.
 */
#include "internal/service/usage_service.h"

#include <gtest/gtest.h>

#include "internal/config/usage_verify_key.h"
#include "internal/domain/errors.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/usage_memory_repository.h"

namespace orva::service {
namespace {

using platform::context::Context;
using platform::encoding::HexDecode;
using platform::encoding::HexEncode;
using platform::errors::Error;
using platform::errors::Result;
using repository::UsageStat;

// Key 1 of RFC 8032, section 7.1 (TEST 1).
constexpr const char* kRfcSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kRfcSeedHex. Signed uses the seed and PublicKey() returns this key, so the
// two constants have to stay a pair.
constexpr const char* kRfcPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Made outside this code base, with the OpenSSL 3.0 command line and the RFC 8032 key above
// (its PKCS#8 form from the RFC 8032 test data, converted with `openssl pkey -inform DER`):
//   printf '%s' "<kFixtureCanonical>" > msg
//   openssl pkeyutl -sign -rawin -inkey rfc8032-key1.pem -in msg | xxd -p -c 200
constexpr const char* kFixtureCanonical =
    R"({"asset_id":"rfc8032-asset <&>","period_end":"2024-05-01T23:59:59.000000000Z",)"
    R"("period_start":"2024-05-01T00:00:00.000000000Z","publisher_opt_in_proof":"proof-1",)"
    R"("usage_count":42})";
// Covers exactly the bytes of kFixtureCanonical. A change to that text, even of one space, calls
// for a new signature made the same way.
constexpr const char* kFixtureSignatureHex =
    "d4a3f238452ffef8e82a60834a1e7f7509aa6cd714b5ee2d5f135941105990a8"
    "d7b4202eafc2b22a176864cd3347e6530aed2793324472850144973c09f5f603";

// Each field except the signature has to reproduce kFixtureCanonical; the tests below change
// copies of this record one field at a time.
UsageRecord FixtureRecord() {
  return UsageRecord{.asset_id = "rfc8032-asset <&>",
                     .usage_count = 42,
                     .period_start = *platform::timefmt::ParseRFC3339("2024-05-01T00:00:00Z"),
                     .period_end = *platform::timefmt::ParseRFC3339("2024-05-01T23:59:59Z"),
                     .publisher_opt_in_proof = "proof-1",
                     .signature = kFixtureSignatureHex};
}

std::string PublicKey() { return *HexDecode(kRfcPublicHex); }

// Works on its own copy and replaces whatever signature it had, which is harmless because
// MarshalJCS leaves the signature out. A field changed after this call makes the signature
// invalid.
UsageRecord Signed(UsageRecord r) {
  auto key = platform::crypto::Ed25519KeyFromSeed(*HexDecode(kRfcSeedHex));
  r.signature = HexEncode(*platform::crypto::Ed25519Sign(key->private_key, *r.MarshalJCS()));
  return r;
}

TEST(UsageRecordTest, CanonicalFormMatchesTheDocumentedForm) {
  auto canonical = FixtureRecord().MarshalJCS();
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  // The asset id holds <, & and >, so this also shows that the canonical text keeps them as they
  // are instead of escaping them.
  EXPECT_EQ(*canonical, kFixtureCanonical);

  // Times are normalised to UTC with nine digits; an empty proof is still a member; the zero
  // time stands for an absent period.
  UsageRecord other{.asset_id = "é\n", .usage_count = -7};
  // 01:30:00.5 at offset +01:30 is 00:00:00.5 in UTC, and the fraction is padded to .500000000.
  other.period_end = *platform::timefmt::ParseRFC3339("2024-05-02T01:30:00.5+01:30");
  EXPECT_EQ(*other.MarshalJCS(),
            "{\"asset_id\":\"é\\n\",\"period_end\":\"2024-05-02T00:00:00.500000000Z\","
            "\"period_start\":\"0001-01-01T00:00:00.000000000Z\",\"publisher_opt_in_proof\":\"\","
            "\"usage_count\":-7}");
}

// Signing and verifying with the same code would hide a mistake in the canonical form, since both
// sides would share it. A signature made elsewhere does not.
TEST(UsageRecordTest, IndependentSignatureVerifies) {
  EXPECT_TRUE(VerifyUsageRecord(FixtureRecord(), PublicKey()));
  // The same signature holds for the same instants written in another offset.
  UsageRecord shifted = FixtureRecord();
  // 02:00 at +02:00 is midnight UTC, the instant the fixture already has, so the canonical bytes
  // do not change.
  shifted.period_start = *platform::timefmt::ParseRFC3339("2024-05-01T02:00:00+02:00");
  EXPECT_TRUE(VerifyUsageRecord(shifted, PublicKey()));
}

// Each case spoils one thing in a record and key that otherwise verify, so a failure can be traced
// to that change alone.
TEST(UsageRecordTest, VerificationFailures) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(UsageRecord&, std::string& key);
  };
  // The signature cases stop at different checks. 'x' is no hexadecimal digit, so decoding fails;
  // 126 digits decode to 63 bytes and "AAAA", which happens to be valid hexadecimal, to 2, so both
  // fail on length. The cases that change the count, asset, proof or period keep a well-formed
  // signature and fail only in the Ed25519 check, because the canonical bytes differ.
  const Case kCases[] = {
      {"no key configured", [](UsageRecord&, std::string& key) { key.clear(); }},
      {"other key", [](UsageRecord&, std::string& key) { key[0] ^= 1; }},
      {"short key", [](UsageRecord&, std::string& key) { key.resize(31); }},
      {"no signature", [](UsageRecord& r, std::string&) { r.signature.clear(); }},
      {"signature not hex", [](UsageRecord& r, std::string&) { r.signature[0] = 'x'; }},
      {"signature 63 bytes", [](UsageRecord& r, std::string&) { r.signature.resize(126); }},
      {"signature Base64", [](UsageRecord& r, std::string&) { r.signature = "AAAA"; }},
      {"other count", [](UsageRecord& r, std::string&) { r.usage_count = 43; }},
      {"other asset", [](UsageRecord& r, std::string&) { r.asset_id += " "; }},
      {"other proof", [](UsageRecord& r, std::string&) { r.publisher_opt_in_proof.clear(); }},
      {"other period", [](UsageRecord& r, std::string&) { r.period_end = r.period_start; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Record and key are built afresh for each case, so one change cannot carry over into the
    // next.
    UsageRecord r = FixtureRecord();
    std::string key = PublicKey();
    c.change(r, key);
    EXPECT_FALSE(VerifyUsageRecord(r, key));
  }
  // Upper-case hexadecimal is the same signature.
  UsageRecord upper = FixtureRecord();
  for (char& ch : upper.signature) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(VerifyUsageRecord(upper, PublicKey()));
}

TEST(UsageBatchDecodeTest, AcceptedBodies) {
  struct Case {
    const char* body;
    size_t records;
  };
  // Null elements and empty objects both count as elements, hence 2 for [null, {}]; the text after
  // that body is not read. The count 9223372036854775807 is the largest int64_t, the upper edge of
  // what is accepted.
  constexpr Case kCases[] = {
      {R"({"records": []})", 0},
      {"{}", 0},
      {R"({"records": null})", 0},
      {"null", 0},
      {R"({"records": [null, {}]} trailing garbage)", 2},
      {R"({"RECORDS": [{"Asset_ID": "a", "USAGE_COUNT": 9223372036854775807}], "x": 1})", 1},
      {R"({"records": [{"asset_id": null, "period_start": null}]})", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    auto req = DecodeUsageBatchSyncRequest(c.body);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->records.size(), c.records);
  }
  // The table above checks only sizes; this body checks the decoded values, with a null element in
  // front to show that positions are kept.
  auto req = DecodeUsageBatchSyncRequest(
      R"({"records":[null,{"Asset_ID":"a","usage_count":-3,"period_start":"2024-05-01T02:00:00+02:00",)"
      R"("signature":"ab","publisher_opt_in_proof":"p"}]})");
  ASSERT_TRUE(req.ok());
  EXPECT_FALSE(req->records[0].has_value());
  ASSERT_TRUE(req->records[1].has_value());
  EXPECT_EQ(req->records[1]->asset_id, "a");
  EXPECT_EQ(req->records[1]->usage_count, -3);
  // 02:00 at +02:00 is 2024-05-01 00:00 UTC, which is 1714521600 seconds after the Unix epoch.
  EXPECT_EQ(req->records[1]->period_start.Unix(), 1714521600);
  EXPECT_EQ(req->records[1]->signature, "ab");
  EXPECT_EQ(req->records[1]->publisher_opt_in_proof, "p");
}

TEST(UsageBatchDecodeTest, RefusedBodies) {
  // The bodies move from broken text through wrong top-level kinds to single bad members. 1e2 is
  // refused although it equals 100, because the exponent form is not an integer literal, and
  // 9223372036854775808 is one above the int64_t maximum. A date without a time is not RFC 3339
  // date-time text, and a period given as a number fails in TimeField's string check.
  constexpr const char* kBodies[] = {
      "",
      "   ",
      "not json",
      "{\"records\": [",
      "[]",
      "42",
      "\"text\"",
      R"({"records": {}})",
      R"({"records": [1]})",
      R"({"records": [{"usage_count": "5"}]})",
      R"({"records": [{"usage_count": 1.5}]})",
      R"({"records": [{"usage_count": 1e2}]})",
      R"({"records": [{"usage_count": 9223372036854775808}]})",
      R"({"records": [{"period_start": "2024-05-01"}]})",
      R"({"records": [{"period_end": 1714521600}]})",
      R"({"records": [{"asset_id": 7}]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeUsageBatchSyncRequest(body).ok());
  }
}

// A store that refuses chosen assets, to show how store failures are reported.
class FlakyRepository final : public repository::UsageRepository {
 public:
  explicit FlakyRepository(std::shared_ptr<repository::UsageRepository> inner)
      : inner_(std::move(inner)) {}
  Result<UsageStat> GetUsageStat(const Context& ctx, const std::string& id) override {
    return inner_->GetUsageStat(ctx, id);
  }
  // Only the single-record call is overridden, while ProcessBatchSync calls IncrementUsageStats.
  // That one is inherited from UsageRepository, and it has to come through here for the refusal to
  // take effect.
  Result<UsageStat> IncrementUsageStat(const Context& ctx, const std::string& id, int64_t n,
                                       const std::string& proof) override {
    if (id == "refused") {
      // Returns before the inner store is touched, so the refused asset never gets a total. Wrap
      // puts its text in front, giving "failed to increment usage stat in postgres: connection
      // refused".
      return Error::New("connection refused").Wrap("failed to increment usage stat in postgres");
    }
    return inner_->IncrementUsageStat(ctx, id, n, proof);
  }

 private:
  std::shared_ptr<repository::UsageRepository> inner_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with an empty store and
// totals do not leak between tests.
class ProcessBatchSyncTest : public ::testing::Test {
 protected:
  UsageBatchSyncResponse Sync(std::vector<std::optional<UsageRecord>> records,
                              std::string key = PublicKey()) {
    std::vector<std::string> keys;
    // An empty key argument means that no key is configured: the list stays empty instead of
    // holding an empty string.
    if (!key.empty()) keys.push_back(key);
    auto resp = service_->ProcessBatchSync({}, {.records = std::move(records)}, keys);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one. The next line then falls back to an empty response.
    EXPECT_TRUE(resp.ok());
    return resp.ok() ? *resp : UsageBatchSyncResponse{};
  }
  int64_t Total(const std::string& asset) {
    auto stat = service_->GetAssetStats({}, asset);
    // A missing total comes back as -999, which cannot be mistaken for a total of 0 or for one
    // these tests expect.
    return stat.ok() ? stat->total_usage_count : -999;
  }

  std::shared_ptr<repository::UsageRepository> store_ =
      std::make_shared<FlakyRepository>(std::make_shared<repository::InMemoryUsageRepository>());
  // Has to be declared after `store_`: members are initialised in declaration order, and this
  // initialiser reads `store_`.
  std::shared_ptr<UsageService> service_ = std::make_shared<RepositoryUsageService>(store_);
};

TEST_F(ProcessBatchSyncTest, EmptyBatchCountsNothing) {
  UsageBatchSyncResponse r = Sync({});
  EXPECT_EQ(r.processed_count + r.failed_records + r.ignored_records, 0);
  EXPECT_TRUE(r.errors.empty());
}

TEST_F(ProcessBatchSyncTest, EachRecordStandsAlone) {
  UsageRecord two = Signed({.asset_id = "a", .usage_count = 2});
  UsageRecord three = Signed({.asset_id = "a", .usage_count = 3, .publisher_opt_in_proof = "p"});
  // Keeps the signature made for a count of 3, so raising the count to 300 invalidates it.
  UsageRecord tampered = three;
  tampered.usage_count = 300;
  UsageRecord unsigned_record{.asset_id = "a", .usage_count = 1000};
  UsageRecord refused = Signed({.asset_id = "refused", .usage_count = 1});
  UsageRecord empty_asset = Signed({.asset_id = "", .usage_count = 4});

  // Four records pass the signature check: two, refused, three and empty_asset. The store refuses
  // the second of them, so 3 are processed; tampered, refused and unsigned_record make up the 3
  // failures. The null in front and the bad record in between shift the store's results against
  // the record positions, which tests that each outcome is matched to its own record.
  UsageBatchSyncResponse r =
      Sync({std::nullopt, two, tampered, refused, three, unsigned_record, empty_asset});
  EXPECT_EQ(r.processed_count, 3);
  EXPECT_EQ(r.failed_records, 3);
  EXPECT_EQ(r.ignored_records, 1);
  const std::string invalid = domain::ErrInvalidUsageRecord.message();
  // The store's error stands between the two signature errors because the texts follow record
  // order, not the order in which the failures were found.
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          invalid, "failed to increment usage stat in postgres: connection refused",
                          invalid}));
  // 2 + 3; the odd sizes 300 and 1000 would show at once if a bad record had been added.
  EXPECT_EQ(Total("a"), 5);
  // An empty asset id is an ordinary key here: neither the signature check nor the store refuses
  // it.
  EXPECT_EQ(Total(""), 4);
  EXPECT_EQ(service_->GetAssetStats({}, "a")->publisher_opt_in_proof, "p");
  EXPECT_TRUE(service_->GetAssetStats({}, "refused").error().Is(domain::ErrUsageStatNotFound));

  // The same record again counts again.
  Sync({two});
  // 5 + 2, as nothing recognises a record that was sent before.
  EXPECT_EQ(Total("a"), 7);
}

// While the signing key is rotated two keys are configured: a record signed under either
// counts, one signed under neither fails, whichever order the keys come in.
TEST(VerifyUsageRecordTest, AcceptsAnyOfTheConfiguredKeys) {
  const std::string other =
      platform::crypto::Ed25519KeyFromSeed(std::string(32, '\x05'))->public_key;
  struct KeysCase {
    const char* name;
    std::vector<std::string> keys;
    bool valid;
  };
  const KeysCase kCases[] = {
      {"its key", {PublicKey()}, true},
      {"its key first", {PublicKey(), other}, true},
      {"its key second", {other, PublicKey()}, true},
      {"another key only", {other}, false},
      {"none", {}, false},
  };
  // "its key second" is the case that needs the loop in VerifyUsageRecord to go on after a key
  // that does not match.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyUsageRecord(FixtureRecord(), c.keys), c.valid);
  }
}

// The fixture records carry a valid signature, so the missing key is the only reason they fail.
// The null element is still counted as ignored and adds no error text, because the service tests
// for null before validity.
TEST_F(ProcessBatchSyncTest, WithoutKeyEveryRecordFails) {
  UsageBatchSyncResponse r = Sync({FixtureRecord(), std::nullopt, FixtureRecord()}, "");
  EXPECT_EQ(r.processed_count, 0);
  EXPECT_EQ(r.failed_records, 2);
  EXPECT_EQ(r.ignored_records, 1);
  EXPECT_EQ(r.errors.size(), 2u);
  // Nothing reached the store, so the asset has no total at all, not even one of 0.
  EXPECT_FALSE(service_->GetAssetStats({}, FixtureRecord().asset_id).ok());
}

}  // namespace
}  // namespace orva::service
