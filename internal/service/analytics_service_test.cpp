// The rules of the analytics service over an in-memory store: refusals of a sync (the
// organization, the batch, the opt-in and its proof), nonce digests and deduplication, and the
// statistics' windows, cursors and pages.
#include "internal/service/analytics_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "internal/domain/errors.h"
#include "internal/engine/container/container.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::service {
namespace {

namespace crypto = platform::crypto;
namespace errors = platform::errors;
using platform::context::Context;
namespace timefmt = platform::timefmt;
using repository::AnalyticsBatch;
using repository::DailyAggregate;
using repository::DailyAggregateKey;

// Each identifier repeats one hex digit 64 times, so the four share a length and still differ.
// kUnknown is left out of the certificate map, which makes a look-up of it end in
// ErrCertificateNotFound.
const std::string kOrg = "org-a";
const std::string kOptedIn(64, 'a');  // certificate opted in, issuer with a key
const std::string kNotOptedIn(64, 'b');
const std::string kNoKey(64, 'c');  // opted in, issuer without a key
const std::string kUnknown(64, 'd');

// Takes the parsed value without looking at the result, so the text has to be valid RFC 3339.
timefmt::Time At(std::string_view text) { return timefmt::ParseRFC3339(text).value(); }

// Certificates by identifier; every other operation fails.
class FakeCertificates final : public Service {
 public:
  std::map<std::string, domain::Certificate> certs;

  // Ignores the third argument and hands out a copy of the stored certificate. An identifier
  // missing from the map gives ErrCertificateNotFound, which Sync is expected to turn into an
  // opt-in refusal that names the asset.
  errors::Result<domain::Certificate> QueryCertificate(const Context&, const std::string& id,
                                                       const std::string&) override {
    auto it = certs.find(id);
    if (it == certs.end()) return domain::ErrCertificateNotFound;
    return it->second;
  }
  errors::Result<domain::Certificate> IssueCertificate(const Context&, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::string&) override {
    return domain::ErrInvalidRequest;
  }
  errors::Result<BatchRefreshResult> BatchRefresh(const Context&, const std::vector<std::string>&,
                                                  const std::string&) override {
    return domain::ErrInvalidRequest;
  }
  errors::Result<domain::Certificate> RevokeCertificate(const Context&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) override {
    return domain::ErrInvalidRequest;
  }
  errors::Result<std::string> GetContainerMediaBytes(const Context&, const std::string&) override {
    return domain::ErrCertificateNotFound;
  }
  errors::Result<domain::RegistryIdentity> GetRegistryIdentity(const Context&) override {
    return domain::ErrInvalidRequest;
  }
  errors::Result<domain::RegistryKeyRevocationList> GetRegistryKeyRevocations(
      const Context&) override {
    return domain::ErrInvalidRequest;
  }
  errors::Result<std::vector<config::RegistryTarget>> GetRegisteredNodes(
      const Context&, int64_t, const std::string&) override {
    return domain::ErrInvalidRequest;
  }
  // The return type has no room for an error, so this one answers an empty map where its
  // neighbours refuse.
  std::map<std::string, platform::json::Value> GetInfo() const override { return {}; }
};

// Events deduplicated per (subject, asset, nonce digest) and aggregates listed in keyset order.
class MemoryAnalyticsStore final : public repository::AnalyticsStore {
 public:
  // Filled before any deduplication, so an empty vector proves that Sync never called the store,
  // and its size counts the calls that did arrive.
  std::vector<AnalyticsBatch> batches;  // every batch received
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<std::pair<std::string, DailyAggregate>> aggregates;  // (subject, aggregate)

  // Emplacing into the set yields true for a new tuple, which adds 1, and false for a repeat,
  // which adds 0. With n1 and n2 already seen, a batch of n1, n3, n3 adds 0 + 1 + 0 and answers 1.
  errors::Result<int64_t> RecordEvents(const Context&, const AnalyticsBatch& batch) override {
    batches.push_back(batch);
    int64_t fresh = 0;
    for (const auto& e : batch.events)
      fresh += seen.emplace(batch.subject, e.asset_id, e.hashed_nonce).second;
    return fresh;
  }
  errors::Result<std::vector<DailyAggregate>> ListDailyAggregates(
      const Context&, const std::string& subject, const timefmt::Time& start,
      const timefmt::Time& end, const std::optional<DailyAggregateKey>& after,
      int64_t limit) override {
    std::vector<DailyAggregate> out;
    // Nothing is sorted here: a test has to push its aggregates in ascending (bucket start,
    // identifier) order, or the skip and the limit below would cut the pages in the wrong place.
    for (const auto& [owner, a] : aggregates) {  // held in (bucket start, identifier) order
      // Both ends of the window are inclusive, so with an end of 2025-03-05 a bucket that starts
      // on that day is still listed.
      if (owner != subject || a.bucket_start < start || a.bucket_start > end) continue;
      // The key of the previous page's last row is itself skipped, because the comparison includes
      // equality. After (2025-03-01, a2), both a1 and a2 are passed over and a3 comes first; the
      // identifier breaks ties within a day.
      if (after && std::tie(a.bucket_start, a.aggregate_id) <=
                       std::tie(after->bucket_start, after->aggregate_id)) {
        continue;
      }
      // Tested before the push, so the list never grows past the limit, and a limit of 0 gives an
      // empty list.
      if (static_cast<int64_t>(out.size()) == limit) break;
      out.push_back(a);
    }
    return out;
  }
};

// The stored containers by certificate identifier, each with the given manifest.
class ManifestContainers final : public repository::ContainerStore {
 public:
  std::map<std::string, std::string> manifests;

  // Builds the excerpt from a container packed on the spot, so that size and head agree with real
  // container bytes. The digest argument is ignored and payload_sha256 stays empty; an identifier
  // without a manifest gives ErrCertificateNotFound.
  errors::Result<engine::container::Excerpt> ReadExcerpt(const Context&, const std::string& id,
                                                         PayloadDigest) override {
    auto it = manifests.find(id);
    if (it == manifests.end()) return domain::ErrCertificateNotFound;
    // A filler of 64 bytes, not a signature over the manifest, so a test that uses this store
    // cannot depend on the container's signature being verified.
    const std::string signature(64, 's');
    auto packed = engine::container::Pack(it->second, "payload", signature);
    if (!packed.ok()) return packed.error();
    return engine::container::Excerpt{.size = static_cast<int64_t>(packed->size()),
                                      .head = packed->substr(0, engine::container::kHeaderSizeV2),
                                      .manifest = it->second,
                                      .signature = signature,
                                      .payload_sha256 = {}};
  }
};

// Publisher keys that count their look-ups.
class CountingKeys final : public engine::verification::PublisherKeyRepository {
 public:
  explicit CountingKeys(std::shared_ptr<engine::verification::PublisherKeyRepository> keys)
      : keys_(std::move(keys)) {}
  errors::Result<std::string> GetPublisherPublicKey(const Context& ctx,
                                                    const std::string& issuer) override {
    // Counted before delegating, so a look-up that finds no key counts as well; the last test
    // relies on this for the issuer "nobody".
    ++lookups;
    return keys_->GetPublisherPublicKey(ctx, issuer);
  }
  int lookups = 0;

 private:
  std::shared_ptr<engine::verification::PublisherKeyRepository> keys_;
};

// Supplies the fakes, the clock and a fresh publisher key pair. GoogleTest builds a new fixture
// object for each test, so certificates, recorded batches and clock advances do not carry over.
// The service holds a pointer to clock_, so it must not outlive the fixture.
class AnalyticsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv replace a value already present in the environment, so these
    // tests run with the same 32-byte text wherever they are started. TearDown removes the
    // variable instead of restoring an earlier value.
    setenv("CURSOR_SECRET_KEY", std::string(32, 'k').c_str(), 1);
    certificates_->certs[kOptedIn] = {
        .certificate_id = kOptedIn, .issuer = "pub", .usage_opt_in = true};
    // usage_opt_in keeps its default, which has to mean "not opted in" for the refusal test. The
    // issuer does have a key, so the missing opt-in is the one thing that can stop an event of
    // this asset.
    certificates_->certs[kNotOptedIn] = {.certificate_id = kNotOptedIn, .issuer = "pub"};
    // No key is ever registered for "nobody", so an event of this asset passes the opt-in check
    // and then fails at key resolution.
    certificates_->certs[kNoKey] = {
        .certificate_id = kNoKey, .issuer = "nobody", .usage_opt_in = true};
    // The repository takes the public key as hex text, while the key pair holds raw bytes.
    keys_->SetPublisherPublicKey("pub", platform::encoding::HexEncode(publisher_.public_key));
  }
  void TearDown() override { unsetenv("CURSOR_SECRET_KEY"); }

  // Leaves the container store null, so the certificate's own flag decides the opt-in. A test that
  // needs stored manifests or another key repository builds its service itself.
  AnalyticsService Make(bool with_store = true) {
    return AnalyticsService({.certificates = certificates_,
                             .publisher_keys = keys_,
                             .store = with_store ? store_ : nullptr,
                             .clock = &clock_});
  }
  // A signed event of `asset`.
  AnalyticsEventInput Event(const std::string& asset, std::string nonce) const {
    AnalyticsEventInput e{asset, std::move(nonce), "2025-03-01T12:00:00Z", "PLAYBACK_START", ""};
    // The signed text is asset, timestamp and event type joined by colons, in that order; a change
    // to one of these fields after signing makes the proof fail. The nonce is not part of it, so
    // the empty-nonce case still carries a matching proof and is refused for its field alone.
    const std::string signature =
        crypto::Ed25519Sign(publisher_.private_key,
                            e.asset_id + ":" + e.timestamp + ":" + e.event_type)
            .value();
    e.publisher_opt_in_proof = platform::encoding::Base64StdEncode(signature);
    return e;
  }

  // Stands still until a test advances it. The signed events are dated 2025-03-01, nine days
  // earlier, which keeps event time and batch time apart.
  timefmt::FakeClock clock_{At("2025-03-10T08:00:00Z")};
  crypto::Ed25519KeyPair publisher_ = crypto::GenerateEd25519Key().value();
  std::shared_ptr<FakeCertificates> certificates_ = std::make_shared<FakeCertificates>();
  std::shared_ptr<engine::verification::InMemoryPublisherKeyRepository> keys_ =
      std::make_shared<engine::verification::InMemoryPublisherKeyRepository>();
  std::shared_ptr<MemoryAnalyticsStore> store_ = std::make_shared<MemoryAnalyticsStore>();
};

TEST_F(AnalyticsServiceTest, SyncRefusesTheWholeBatchAtTheFirstBadEvent) {
  auto bad_proof = Event(kOptedIn, "n2");
  // Has the 64-byte length of an Ed25519 signature and decodes as base64, so the refusal has to
  // come from the signature check and not from the shape of the proof.
  bad_proof.publisher_opt_in_proof = platform::encoding::Base64StdEncode(std::string(64, 's'));
  struct Case {
    const char* name;
    SyncRequest request;
    const errors::Error* kind;
    std::string message;
  };
  // The cases with a good Event[0] and a bad Event[1] pin two things: the index in the message
  // counts from 0, and the good event ahead of the bad one is not stored.
  const Case cases[] = {
      {"organization named by the body",
       {kOrg, true, {Event(kOptedIn, "n1")}},
       &ErrOrganizationNamed,
       "Caller organization_id property override attempt is prohibited"},
      {"empty batch",
       {kOrg, false, {}},
       &ErrAnalyticsEmptyBatch,
       "Analytics events batch cannot be empty"},
      {"1001 events",
       {kOrg, false, std::vector<AnalyticsEventInput>(1001, Event(kOptedIn, "n"))},
       &ErrAnalyticsBatchTooLarge,
       "Analytics events batch exceeds max limit of 1000 items"},
      {"asset without a certificate",
       {kOrg, false, {Event(kOptedIn, "n1"), Event(kUnknown, "n2")}},
       &ErrAnalyticsOptInRequired,
       "Event[1]: publisher opt-in required for asset " + kUnknown},
      {"certificate not opted in",
       {kOrg, false, {Event(kNotOptedIn, "n1")}},
       &ErrAnalyticsOptInRequired,
       "Event[0]: publisher opt-in required for asset " + kNotOptedIn},
      {"proof of another text",
       {kOrg, false, {Event(kOptedIn, "n1"), bad_proof}},
       &ErrAnalyticsOptInInvalid,
       "Event[1]: cryptographically invalid publisher opt-in proof signature"},
      {"issuer without a key",
       {kOrg, false, {Event(kNoKey, "n1")}},
       &ErrAnalyticsOptInInvalid,
       "Event[0]: authoritative publisher key resolution failed for issuer"},
      {"field checked before the proof",
       {kOrg, false, {Event(kOptedIn, "")}},
       &ErrAnalyticsMalformed,
       "Event[0]: client_nonce must be 1..128 UTF-8 bytes"},
  };
  const AnalyticsService analytics = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = analytics.Sync({}, c.request);
    ASSERT_FALSE(got.ok());
    // The kind and the text are checked separately: the message carries details such as the event
    // index, while errors::Is still has to match the named error behind it.
    EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_TRUE(store_->batches.empty()) << "a refused batch reached the store";
}

// A stored manifest's "usage_opt_in" decides over the certificate's flag, either way.
TEST_F(AnalyticsServiceTest, SyncTakesTheStoredManifestsOptIn) {
  auto containers = std::make_shared<ManifestContainers>();
  containers->manifests[kOptedIn] = R"({"usage_opt_in":false})";
  containers->manifests[kNotOptedIn] = R"({"usage_opt_in":true})";
  // Built by hand because Make passes no container store. Both assets used here have the issuer
  // "pub", whose key is registered, so the manifest alone decides the two outcomes.
  const AnalyticsService analytics({.certificates = certificates_,
                                    .publisher_keys = keys_,
                                    .containers = containers,
                                    .store = store_,
                                    .clock = &clock_});
  auto withdrawn = analytics.Sync({}, {kOrg, false, {Event(kOptedIn, "n1")}});
  ASSERT_FALSE(withdrawn.ok());
  EXPECT_TRUE(errors::Is(withdrawn.error(), ErrAnalyticsOptInRequired));
  auto granted = analytics.Sync({}, {kOrg, false, {Event(kNotOptedIn, "n1")}});
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  EXPECT_EQ(*granted, 1);
}

TEST_F(AnalyticsServiceTest, SyncStoresNonceDigestsAndCountsARepeatOnce) {
  const AnalyticsService analytics = Make();
  auto first = analytics.Sync({}, {kOrg, false, {Event(kOptedIn, "n1"), Event(kOptedIn, "n2")}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 2);
  ASSERT_EQ(store_->batches.size(), 1u);
  // This reference is good only until the next Sync that reaches the store, whose push_back may
  // move the vector's elements.
  const AnalyticsBatch& batch = store_->batches[0];
  EXPECT_EQ(batch.subject, kOrg);
  // The batch carries the service clock's time, 2025-03-10T08:00:00Z, and not the events' own
  // timestamp of 2025-03-01.
  EXPECT_EQ(batch.now, clock_.Now());
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].asset_id, kOptedIn);
  EXPECT_EQ(batch.events[0].hashed_nonce, crypto::Sha256Hex("n1"));
  EXPECT_EQ(batch.events[1].hashed_nonce, crypto::Sha256Hex("n2"));

  // The same nonce again (and once more within the batch) is counted once.
  auto again = analytics.Sync(
      {}, {kOrg, false, {Event(kOptedIn, "n1"), Event(kOptedIn, "n3"), Event(kOptedIn, "n3")}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // n1 was recorded by the first batch, the first n3 is new and the second n3 repeats it: 0 + 1 +
  // 0 = 1.
  EXPECT_EQ(*again, 1);

  // Without a store every checked event counts and nothing is kept.
  auto no_store = Make(false).Sync({}, {kOrg, false, {Event(kOptedIn, "n1")}});
  ASSERT_TRUE(no_store.ok());
  // The store has already seen this nonce and would answer 0, so the 1 shows that the count is of
  // checked events.
  EXPECT_EQ(*no_store, 1);
  EXPECT_EQ(store_->batches.size(), 2u);
}

TEST_F(AnalyticsServiceTest, StatsPagesAcrossPagesWithTheWindowOfTheFirst) {
  // Five aggregates of org-a inside the window, one outside, one of another organization.
  for (const auto& [owner, id, day] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {kOrg, "a1", "2025-03-01"},
           {kOrg, "a2", "2025-03-01"},
           {kOrg, "a3", "2025-03-02"},
           {kOrg, "a4", "2025-03-03"},
           {kOrg, "a5", "2025-03-05"},
           {kOrg, "a6", "2025-03-09"},
           {"org-b", "b1", "2025-03-02"}}) {
    store_->aggregates.push_back({owner, {id, kOptedIn, At(day + "T00:00:00Z"), 1, {}}});
  }
  const AnalyticsService analytics = Make();
  StatsRequest first{.organization = kOrg,
                     .start_time = "2025-03-01T00:00:00Z",
                     .end_time = "2025-03-05T00:00:00Z",
                     .limit = "2"};
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  // Later requests send just the organization and the cursor, so the window and page size expected
  // below must come out of the cursor. The request merely views the text of `cursor`, so it is
  // rebuilt after each assignment to it.
  for (StatsRequest request = first;; request = {.organization = kOrg, .cursor = cursor}) {
    auto page = analytics.Stats({}, request);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->start_time, "2025-03-01T00:00:00Z");
    EXPECT_EQ(page->end_time, "2025-03-05T00:00:00Z");
    // The size asked for, not the number of records returned: the last page holds a5 alone and
    // still reports 2.
    EXPECT_EQ(page->page_size, 2);
    for (const auto& r : page->records) seen.push_back(r.aggregate_id);
    ++pages;
    if (page->next_cursor.empty()) break;
    // Stops the loop if the paging never reaches an empty cursor.
    ASSERT_LT(pages, 5);
    cursor = page->next_cursor;
    // The cursor is the organization's own.
    auto stolen = analytics.Stats({}, {.organization = "org-b", .cursor = cursor});
    ASSERT_FALSE(stolen.ok());
    // The same cursor is accepted for org-a on the next turn of the loop, so the organization is
    // what makes it unusable here.
    EXPECT_TRUE(errors::Is(stolen.error(), ErrAnalyticsInvalidCursor));
  }
  // Five records at two a page: a1 a2, then a3 a4, then a5.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
}

TEST_F(AnalyticsServiceTest, StatsRefusals) {
  const AnalyticsService analytics = Make();
  store_->aggregates.push_back({kOrg, {"a1", kOptedIn, At("2025-03-09T00:00:00Z"), 1, {}}});
  store_->aggregates.push_back({kOrg, {"a2", kOptedIn, At("2025-03-10T00:00:00Z"), 1, {}}});
  // Two aggregates and a limit of 1 force a second page, and with it a cursor. No window is given,
  // so the default one, with the clock at 2025-03-10, has to cover both days.
  auto cursor_page = analytics.Stats({}, {.organization = kOrg, .limit = "1"});
  ASSERT_TRUE(cursor_page.ok() && !cursor_page->next_cursor.empty());
  const std::string cursor = cursor_page->next_cursor;
  const std::string tampered = cursor + "0";  // the request holds views of its texts
  struct Case {
    const char* name;
    StatsRequest request;
    const errors::Error* kind;
    std::string message;
    // How far the clock moves before this case runs. Advances add up and are not undone, so the
    // expired cursor has to stay last, or the cases after it would meet a late clock too.
    std::chrono::seconds later{0};
  };
  // In the 91-day case both end days count: 31 for January, 28 for February, 31 for March and 1
  // for April make 91, one over the limit. The expired cursor is used 901 seconds after its issue,
  // one past the 900 allowed.
  const Case cases[] = {
      {"organization named by the query",
       {kOrg, true},
       &ErrOrganizationNamed,
       "Caller organization_id parameter override attempt is prohibited"},
      {"limit 0",
       {.organization = kOrg, .limit = "0"},
       &ErrInvalidPageSize,
       "Limit parameter must be an integer between 1 and 500"},
      {"cursor with a limit",
       {.organization = kOrg, .limit = "2", .cursor = cursor},
       &ErrAnalyticsInvalidCursor,
       "Cursor cannot be combined with filter or limit parameters"},
      {"end not at midnight",
       {.organization = kOrg, .end_time = "2025-03-01T01:00:00Z"},
       &ErrInvalidTimeRange,
       "end_time must be formatted in UTC midnight (YYYY-MM-DDT00:00:00Z)"},
      {"start after end",
       {.organization = kOrg,
        .start_time = "2025-03-02T00:00:00Z",
        .end_time = "2025-03-01T00:00:00Z"},
       &ErrInvalidTimeRange,
       "start_time cannot be after end_time"},
      {"91 days",
       {.organization = kOrg,
        .start_time = "2025-01-01T00:00:00Z",
        .end_time = "2025-04-01T00:00:00Z"},
       &ErrQueryWindowExceeded,
       "Query time window exceeds maximum limit of 90 calendar days"},
      {"tampered cursor",
       {.organization = kOrg, .cursor = tampered},
       &ErrAnalyticsInvalidCursor,
       "Invalid or tampered pagination cursor"},
      {"expired cursor",
       {.organization = kOrg, .cursor = cursor},
       &ErrExpiredCursor,
       "Pagination cursor has expired (>900s)",
       std::chrono::seconds(901)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(c.later);
    auto got = analytics.Stats({}, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A batch resolves each issuer's key once, however many of its events name that issuer.
TEST_F(AnalyticsServiceTest, SyncLooksUpEachIssuersKeyOncePerBatch) {
  // Wraps the fixture's repository, so "pub" still resolves and just the number of look-ups is
  // added.
  auto counting = std::make_shared<CountingKeys>(keys_);
  const AnalyticsService service({.certificates = certificates_,
                                  .publisher_keys = counting,
                                  .store = store_,
                                  .clock = &clock_});
  SyncRequest request{kOrg, false, {}};
  // Distinct nonces n0 to n4, so the store counts all five as new.
  for (int i = 0; i < 5; ++i) request.events.push_back(Event(kOptedIn, "n" + std::to_string(i)));
  auto done = service.Sync({}, request);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, 5);
  EXPECT_EQ(counting->lookups, 1);
  request.events.push_back(Event(kNoKey, "other"));
  // Sync takes its request by value, so the five earlier events are still here and are checked
  // first; the refusal comes at the sixth, Event[5].
  EXPECT_FALSE(service.Sync({}, request).ok());
  // One look-up from the first batch plus two from the second. Resolved keys last for one Sync, so
  // "pub" is looked up again.
  EXPECT_EQ(counting->lookups, 3);  // the second batch: "pub" once, "nobody" once
}

}  // namespace
}  // namespace orva::service
