/*
 * Drives the limiter through the handlers it hands out and compares statuses, headers and stored
 * buckets with hand-computed token counts. Most cases use a fake clock that moves only on Advance,
 * so refill is exact and nothing sleeps for it. The background sweep is switched off except in the
 * last test, which checks its shutdown. Buckets are inspected through the limiter's diagnostic
 * accessors, and the threaded cases check that the token counts, the list and the index hold up
 * under concurrent requests.
 */
#include "internal/handler/ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "internal/handler/context.h"
#include "internal/platform/log/log.h"

namespace orva::handler::ratelimit {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// The closure owns its map, so a test does not depend on the variables of the process it runs in;
// a name missing from the map reads as unset.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

http::Request MakeRequest(const std::string& peer,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Headers h;
  // Add is called once per pair, so a name listed twice reaches the request as two header lines;
  // the proxy test relies on this.
  for (const auto& [k, v] : headers) h.Add(k, v);
  auto r = http::Request::New("GET", "/v1/verify", h);
  // This helper returns a value and so cannot use ASSERT; a request that cannot be built ends the
  // run.
  if (!r.ok()) std::abort();
  r->set_remote(peer, 40000);
  return std::move(r).value();
}

// The clock belongs to the fixture and survives a second Build, while the limiter and both
// handlers are replaced. admitted_ counts runs of the inner handlers, which tells a skipped
// handler from one that ran.
class LimiterTest : public ::testing::Test {
 protected:
  void Build(std::map<std::string, std::string> env = {}) {
    // With the sweep thread off, a bucket disappears only when a test calls Sweep or builds a new
    // limiter; these tests stay far below the default cap.
    limiter_ = std::make_shared<DualTierRateLimiter>(
        RateLimiterOptions{.clock = clock_, .getenv = Env(std::move(env)), .start_cleanup = false});
    public_ = limiter_->LimitPublic([this](http::Request&, http::Response& w) {
      ++admitted_;
      w.set_body("ok");
    });
    protected_ = limiter_->LimitProtected([this](http::Request&, http::Response& w) {
      ++admitted_;
      w.set_body("ok");
    });
  }
  // Sends one request through `h`; returns the status.
  int Send(const http::Handler& h, const std::string& peer, const std::string& subject = "",
           http::Response* out = nullptr) {
    http::Request r = MakeRequest(peer);
    // Stands in for the bearer-token layer. An empty subject leaves the context value unset, which
    // is a different case from a value that is set but empty.
    if (!subject.empty()) SetContextValue(r, kSubjectIDKey, subject);
    http::Response w;
    h(r, w);
    // Read before the response is moved out to the caller.
    const int status = w.status();
    if (out != nullptr) *out = std::move(w);
    return status;
  }

  std::shared_ptr<FakeMonotonicClock> clock_ = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<DualTierRateLimiter> limiter_;
  http::Handler public_;
  http::Handler protected_;
  int admitted_ = 0;
};

TEST_F(LimiterTest, PublicBurstThenRefusalWithRetryAfter) {
  Build();
  // The clock stands still, so no token comes back during the loop: 20 requests use up the burst
  // of 20 and the next one finds 0.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send(public_, "198.51.100.1"), 200) << i;
  http::Response refused;
  EXPECT_EQ(Send(public_, "198.51.100.1", "", &refused), 429);
  // One token takes 1/10 s at 10 per second; the header carries whole seconds, so 0.1 becomes 1.
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body(),
            R"({"error":{"code":"ERR_API_RATE_LIMIT_EXCEEDED","message":"Rate limit exceeded. )"
            R"(Please try again later."}})"
            "\n");
  // The refused request did not reach the inner handler.
  EXPECT_EQ(admitted_, 20);
  // Another address has its own bucket.
  EXPECT_EQ(Send(public_, "198.51.100.2"), 200);
  // 0.1 s at 10 per second gives back exactly one token, enough for one request and not for a
  // second.
  clock_->Advance(100ms);
  EXPECT_EQ(Send(public_, "198.51.100.1"), 200);
  EXPECT_EQ(Send(public_, "198.51.100.1"), 429);
}

// The deferred form of a tier admits and refuses as the plain form does, and a refused request
// is answered at once without its handler.
TEST_F(LimiterTest, DeferredTierAdmitsAndRefusesAsThePlainOne) {
  std::vector<int> statuses[2];
  for (int form = 0; form < 2; ++form) {
    // Each form needs a new limiter: with a shared one the second form would start on the bucket
    // the first had drained.
    Build();
    int handled = 0, done_calls = 0;
    const http::Layer tier = limiter_->PublicTierLayer();
    const http::Handler plain = tier.sync([&](http::Request&, http::Response&) { ++handled; });
    const http::DeferredHandler deferred =
        tier.deferred([&](http::Request&, http::Response&, http::Done done) {
          ++handled;
          done();
        });
    // 22 requests are two more than the burst, so both forms go through admission and refusal.
    for (int i = 0; i < 22; ++i) {
      http::Request r = MakeRequest("198.51.100.7");
      http::Response w;
      if (form == 0) {
        plain(r, w);
      } else {
        deferred(r, w, [&done_calls] { ++done_calls; });
      }
      statuses[form].push_back(w.status());
    }
    EXPECT_EQ(handled, 20);
    // In the deferred form the handler calls `done` for the 20 admitted requests and the tier
    // itself for the 2 refused, so each request is finished exactly once. The plain form has no
    // `done` to call.
    EXPECT_EQ(done_calls, form == 1 ? 22 : 0);
  }
  EXPECT_EQ(statuses[1], statuses[0]);
  EXPECT_EQ(statuses[0].back(), 429);
}

TEST_F(LimiterTest, RefusalTakesNoTokenButMovesTheRefillTime) {
  Build();
  // Twenty requests are admitted and one is refused, leaving the bucket at 0.
  for (int i = 0; i < 21; ++i) (void)Send(public_, "198.51.100.1");
  clock_->Advance(50ms);  // half a token
  EXPECT_EQ(Send(public_, "198.51.100.1"), 429);
  auto b = limiter_->Bucket("pub:198.51.100.1");
  ASSERT_TRUE(b.has_value());
  // 0.05 s at 10 per second is half a token, and the refusal leaves it in the bucket. The refill
  // time moves along with it; if it stayed behind, the next request would count these 50 ms a
  // second time.
  EXPECT_DOUBLE_EQ(b->tokens, 0.5);
  EXPECT_EQ(b->last_refill, clock_->Now());
  clock_->Advance(50ms);  // the other half
  // The stored 0.5 and another 0.5 make the one token needed. Had the refusal thrown the first
  // half away, this would be 429.
  EXPECT_EQ(Send(public_, "198.51.100.1"), 200);
}

TEST_F(LimiterTest, RefillIsCappedAtTheBurst) {
  Build();
  (void)Send(public_, "198.51.100.1");
  // An hour would add 36,000 tokens to the 19 left; the cap brings the bucket back to 20, so the
  // 21st request is refused.
  clock_->Advance(1h);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send(public_, "198.51.100.1"), 200) << i;
  EXPECT_EQ(Send(public_, "198.51.100.1"), 429);
}

TEST_F(LimiterTest, RetryAfterRoundsUpTheWaitForOneToken) {
  Build();
  // Drain the protected bucket to zero, then look at the retry time for a deeper deficit: a
  // protected refusal with 0 tokens waits 1/50 s, still reported as 1.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Send(protected_, "198.51.100.1", "urn:orva:id:a"), 200);
  http::Response refused;
  EXPECT_EQ(Send(protected_, "198.51.100.1", "urn:orva:id:a", &refused), 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
}

TEST_F(LimiterTest, ProtectedTierKeysBySubjectThenAddress) {
  Build();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Send(protected_, "198.51.100.1", "urn:orva:id:a"), 200);
  EXPECT_EQ(Send(protected_, "198.51.100.1", "urn:orva:id:a"), 429);
  // Same peer as the drained subject, which shows that the address plays no part in the key once a
  // subject is set.
  EXPECT_EQ(Send(protected_, "198.51.100.1", "urn:orva:id:b"), 200);
  // Without a subject the same address has a bucket of its own, apart from the public one.
  EXPECT_EQ(Send(protected_, "198.51.100.1"), 200);
  EXPECT_EQ(Send(public_, "198.51.100.1"), 200);
  EXPECT_TRUE(limiter_->Bucket("prot:subj:urn:orva:id:a").has_value());
  EXPECT_TRUE(limiter_->Bucket("prot:subj:urn:orva:id:b").has_value());
  EXPECT_TRUE(limiter_->Bucket("prot:ip:198.51.100.1").has_value());
  EXPECT_TRUE(limiter_->Bucket("pub:198.51.100.1").has_value());
  // Two subjects, the protected address bucket and the public one.
  EXPECT_EQ(limiter_->BucketCount(), 4u);
}

TEST_F(LimiterTest, EmptySubjectFallsBackToTheAddress) {
  Build();
  http::Request r = MakeRequest("198.51.100.1");
  // Sets the value explicitly, since Send leaves it out for an empty subject.
  SetContextValue(r, kSubjectIDKey, "");
  http::Response w;
  protected_(r, w);
  EXPECT_TRUE(limiter_->Bucket("prot:ip:198.51.100.1").has_value());
}

TEST_F(LimiterTest, SweepForgetsBucketsIdleOverTenMinutes) {
  Build();
  for (int i = 0; i < 20; ++i) (void)Send(public_, "198.51.100.1");
  clock_->Advance(2min);
  (void)Send(public_, "198.51.100.2");
  // Only the first bucket is past the 10-minute limit, and it is also the front of the list, where
  // Sweep looks.
  clock_->Advance(9min);  // .1 idle 11 minutes, .2 idle 9
  limiter_->Sweep();
  EXPECT_FALSE(limiter_->Bucket("pub:198.51.100.1").has_value());
  EXPECT_TRUE(limiter_->Bucket("pub:198.51.100.2").has_value());
  // The forgotten key starts again with a full bucket.
  EXPECT_EQ(Send(public_, "198.51.100.1"), 200);
  // 20 less the request just sent. Had the old bucket survived, it would have refilled to the same
  // 20, so the check that proves the removal is the missing key above.
  EXPECT_DOUBLE_EQ(limiter_->Bucket("pub:198.51.100.1")->tokens, 19);
  clock_->Advance(10min);  // exactly 10 minutes is not "more than 10"
  limiter_->Sweep();
  EXPECT_TRUE(limiter_->Bucket("pub:198.51.100.1").has_value());
  // This one was last used 9 + 10 = 19 minutes ago.
  EXPECT_FALSE(limiter_->Bucket("pub:198.51.100.2").has_value());
}

TEST_F(LimiterTest, IPv6ClientsShareTheBucketOfTheirSlash64) {
  Build();
  // Twenty addresses of one /64 spend one burst between them.
  for (int i = 1; i <= 20; ++i) {
    // The loop number is read as a hexadecimal group, so "::10" is not the tenth address, but the
    // twenty texts still name twenty different addresses.
    ASSERT_EQ(Send(public_, "2001:db8:1:2::" + std::to_string(i)), 200) << i;
  }
  EXPECT_EQ(Send(public_, "2001:db8:1:2:ffff:ffff:ffff:ffff"), 429);
  // The neighbouring /64 is another client.
  EXPECT_EQ(Send(public_, "2001:db8:1:3::1"), 200);
  EXPECT_TRUE(limiter_->Bucket("pub:2001:db8:1:2::/64").has_value());
  EXPECT_TRUE(limiter_->Bucket("pub:2001:db8:1:3::/64").has_value());
  // IPv4 clients are whole addresses; an IPv4-mapped peer is the IPv4 client it maps.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(public_, "198.51.100.1"), 200) << i;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(public_, "::ffff:198.51.100.1"), 200) << i;
  // Ten plain and ten mapped requests together used up the burst of 20; with separate buckets ten
  // tokens would be left here.
  EXPECT_EQ(Send(public_, "198.51.100.1"), 429);
  EXPECT_EQ(Send(public_, "198.51.100.2"), 200);
  // Two /64 networks and two IPv4 addresses; the mapped form added no bucket.
  EXPECT_EQ(limiter_->BucketCount(), 4u);
}

TEST_F(LimiterTest, AddressTierIsCoarserThanTheProtectedTier) {
  Build();
  auto address = limiter_->LimitAddress([this](http::Request&, http::Response&) { ++admitted_; });
  // 200 requests pass from one address, twice the protected burst, before the tier refuses.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Send(address, "198.51.100.1"), 200) << i;
  http::Response refused;
  EXPECT_EQ(Send(address, "198.51.100.1", "", &refused), 429);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(admitted_, 200);
  auto b = limiter_->Bucket("addr:198.51.100.1");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->max_tokens, 200);
  EXPECT_EQ(b->refill_rate, 100);
  clock_->Advance(10ms);  // one token at 100 per second
  EXPECT_EQ(Send(address, "198.51.100.1"), 200);
  EXPECT_EQ(Send(address, "198.51.100.1"), 429);
}

// Uses a cap of 3 so that evictions can be followed one at a time by key. In the comments below,
// a, b and c are the peers ending in .1, .2 and .3.
TEST(LimiterCapTest, TheBucketIdleLongestIsEvictedFirst) {
  auto clock = std::make_shared<FakeMonotonicClock>();
  auto limiter = std::make_shared<DualTierRateLimiter>(RateLimiterOptions{
      .clock = clock, .getenv = Env({}), .start_cleanup = false, .max_buckets = 3});
  auto h = limiter->LimitPublic([](http::Request&, http::Response&) {});
  auto send = [&](const std::string& peer) {
    http::Request r = MakeRequest(peer);
    http::Response w;
    h(r, w);
    return w.status();
  };
  // a drains its bucket; then b, c; then a again, which makes b the one idle longest.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send("198.51.100.1"), 200);
  clock->Advance(1s);
  EXPECT_EQ(send("198.51.100.2"), 200);
  clock->Advance(1s);
  EXPECT_EQ(send("198.51.100.3"), 200);
  clock->Advance(1s);
  // 3 s at 10 per second would give 30 tokens, capped at 20, so all twenty requests pass and the
  // next one is refused. The refusal counts as a use as well and leaves this bucket at the back.
  for (int i = 0; i < 20; ++i) (void)send("198.51.100.1");  // full again after 3 s; drained
  EXPECT_EQ(send("198.51.100.1"), 429);
  EXPECT_EQ(limiter->KeysByIdleness(),
            (std::vector<std::string>{"pub:198.51.100.2", "pub:198.51.100.3", "pub:198.51.100.1"}));
  // A fourth client evicts b, then a fifth evicts c; a keeps its (empty) bucket.
  clock->Advance(1ms);
  // The list is at its cap of 3, so the front bucket, .2, goes before .4 is appended.
  EXPECT_EQ(send("198.51.100.4"), 200);
  EXPECT_EQ(limiter->KeysByIdleness(),
            (std::vector<std::string>{"pub:198.51.100.3", "pub:198.51.100.1", "pub:198.51.100.4"}));
  EXPECT_EQ(send("198.51.100.5"), 200);
  EXPECT_EQ(limiter->KeysByIdleness(),
            (std::vector<std::string>{"pub:198.51.100.1", "pub:198.51.100.4", "pub:198.51.100.5"}));
  // The few milliseconds' worth of refill is far below one token, so 429 shows that the drained
  // bucket survived both evictions. A bucket made anew would be full and answer 200.
  EXPECT_EQ(send("198.51.100.1"), 429);
  // However many clients come, the limiter holds no more than its cap.
  for (int i = 0; i < 1000; ++i) {
    (void)send("2001:db8:" + std::to_string(i % 10) + ":" + std::to_string(i) + "::1");
  }
  EXPECT_EQ(limiter->BucketCount(), 3u);
  // The last loop value is 999, with 999 % 10 = 9 as the third group; the newest client sits at
  // the back.
  EXPECT_EQ(limiter->KeysByIdleness().back(), "pub:2001:db8:9:999::/64");
}

TEST_F(LimiterTest, NoLockHeldWhileTheNextHandlerRuns) {
  Build();
  // The next handler asks for the limiter's lock from another thread; it must get it at once.
  auto h = limiter_->LimitPublic([this](http::Request&, http::Response&) {
    // BucketCount takes the same mutex as Admit. It has to be called from another thread, because
    // locking a std::mutex again on the thread that holds it is undefined behaviour.
    std::packaged_task<size_t()> task([this] { return limiter_->BucketCount(); });
    auto f = task.get_future();
    // Detached so that a helper blocked on the lock does not have to be joined before the failure
    // is reported.
    std::thread(std::move(task)).detach();
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the limiter's lock is held across the next handler";
      std::_Exit(1);  // the helper thread is stuck on the lock; do not hang the test run
    }
    // The bucket of the request in progress is stored before its handler runs.
    EXPECT_EQ(f.get(), 1u);
  });
  EXPECT_EQ(Send(h, "198.51.100.1"), 200);
}

TEST_F(LimiterTest, ConcurrentRequestsShareOneBucketExactly) {
  Build();
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  // The handler is shared by all threads and keeps no state of its own, so the limiter's mutex is
  // what has to order the requests.
  auto h = limiter_->LimitPublic([](http::Request&, http::Response&) {});
  std::vector<std::thread> threads;
  // 8 threads of 25 requests make 200 on a clock that does not move, so exactly the burst of 20
  // may pass and 180 must be refused. A lost token update would let more than 20 through.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        http::Request r = MakeRequest("198.51.100.1");
        http::Response w;
        h(r, w);
        (w.status() == 200 ? ok : refused)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(refused.load(), 180);
}

TEST(LimiterCapTest, ConcurrentClientsBeyondTheCapKeepListAndIndexInStep) {
  auto limiter = std::make_shared<DualTierRateLimiter>(
      RateLimiterOptions{.clock = std::make_shared<FakeMonotonicClock>(),
                         .getenv = Env({}),
                         .start_cleanup = false,
                         .max_buckets = 16});
  auto h = limiter->LimitPublic([](http::Request&, http::Response&) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even values of i give the four shared peers .0, .2, .4 and .6. Odd values give 100 peers
      // to each thread, with t in the address to keep them apart: 400 in all, far beyond the cap
      // of 16, so evictions and moves to the back mix across threads.
      for (int i = 0; i < 200; ++i) {
        // Half the requests revisit a few shared clients, half bring new ones.
        const std::string peer = i % 2 == 0 ? "198.51.100." + std::to_string(i % 8)
                                            : "10." + std::to_string(t) + ".0." + std::to_string(i);
        http::Request r = MakeRequest(peer);
        http::Response w;
        h(r, w);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Once the cap is reached, an eviction is followed by an insertion under the same lock, so the
  // count ends at exactly 16.
  EXPECT_EQ(limiter->BucketCount(), 16u);
  const std::vector<std::string> keys = limiter->KeysByIdleness();
  ASSERT_EQ(keys.size(), 16u);
  // The keys come from the list while Bucket looks them up in the index, so an entry present in
  // one and missing from the other fails here.
  for (const std::string& key : keys) EXPECT_TRUE(limiter->Bucket(key).has_value()) << key;
}

TEST(ExtractIngressSourceAddressTest, ProxyHeadersOnlyFromTrustedPeers) {
  struct Case {
    const char* name;
    const char* headers_flag;
    const char* cidrs;
    const char* peer;
    const char* xff;      // nullptr: no header
    const char* xff2;     // a second header line, nullptr: none
    const char* real_ip;  // nullptr: no header
    const char* want;
  };
  constexpr Case kCases[] = {
      {"right-most untrusted item", "true", "10.0.0.0/8", "10.0.0.5",
       "203.0.113.7, 198.51.100.9, 10.0.0.2", nullptr, nullptr, "198.51.100.9"},
      {"peer outside the trusted networks", "true", "10.0.0.0/8", "192.0.2.1",
       "203.0.113.7, 198.51.100.9, 10.0.0.2", nullptr, "198.51.100.20", "192.0.2.1"},
      {"flag in capitals", "TRUE", "10.0.0.0/8", "10.0.0.5", "198.51.100.9", nullptr, nullptr,
       "198.51.100.9"},
      {"flag 1 is false", "1", "10.0.0.0/8", "10.0.0.5", "198.51.100.9", nullptr, nullptr,
       "10.0.0.5"},
      {"no trusted networks", "true", "", "10.0.0.5", "198.51.100.9", nullptr, nullptr, "10.0.0.5"},
      {"bare address trusts exactly it", "true", "10.0.0.5", "10.0.0.5", "198.51.100.9", nullptr,
       nullptr, "198.51.100.9"},
      {"bare address trusts no neighbour", "true", "10.0.0.5", "10.0.0.6", "198.51.100.9", nullptr,
       nullptr, "10.0.0.6"},
      {"malformed entry skipped, others apply", "true", "not-a-net, 300.1.1.1/8 ,10.0.0.0/8",
       "10.0.0.5", "198.51.100.9", nullptr, nullptr, "198.51.100.9"},
      {"all items invalid or trusted: X-Real-IP", "true", "10.0.0.0/8", "10.0.0.5",
       "garbage, 10.1.1.1,", nullptr, " 198.51.100.20 ", "198.51.100.20"},
      {"then the peer", "true", "10.0.0.0/8", "10.0.0.5", "garbage, 10.1.1.1", nullptr, "not-an-ip",
       "10.0.0.5"},
      {"only the first header line counts", "true", "10.0.0.0/8", "10.0.0.5", "10.0.0.3",
       "198.51.100.1", nullptr, "10.0.0.5"},
      {"item trimmed, otherwise unchanged", "true", "fd00::/8", "fd00::1", " 2001:DB8::1 ", nullptr,
       nullptr, "2001:DB8::1"},
      {"mapped peer is the IPv4 address", "true", "10.0.0.0/8", "::ffff:10.0.0.5", "198.51.100.9",
       nullptr, nullptr, "198.51.100.9"},
      {"mapped network entry", "true", "::ffff:10.0.0.0/104", "10.0.0.5", "198.51.100.9", nullptr,
       nullptr, "198.51.100.9"},
      {"IPv4 network does not hold IPv6", "true", "0.0.0.0/0", "2001:db8::5", "198.51.100.9",
       nullptr, nullptr, "2001:db8::5"},
      {"CIDR host bits are masked", "true", "10.1.2.3/8", "10.200.0.1", "198.51.100.9", nullptr,
       nullptr, "198.51.100.9"},
      {"leading zeros are no address", "true", "10.0.0.0/8", "10.0.0.5", "198.051.100.9", nullptr,
       nullptr, "10.0.0.5"},
  };
  // Each row builds its own limiter because the proxy settings are read once, in the constructor.
  // No request is admitted here, so the clock and the buckets play no part.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto l = std::make_shared<DualTierRateLimiter>(RateLimiterOptions{
        .getenv =
            Env({{"TRUSTED_PROXY_HEADERS", c.headers_flag}, {"TRUSTED_PROXY_CIDRS", c.cidrs}}),
        .start_cleanup = false});
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.xff) headers.emplace_back("X-Forwarded-For", c.xff);
    // Added after the first line, so the request carries two X-Forwarded-For lines in a known
    // order.
    if (c.xff2) headers.emplace_back("X-Forwarded-For", c.xff2);
    if (c.real_ip) headers.emplace_back("X-Real-IP", c.real_ip);
    // Compared as text, not as addresses, so a change of letter case or a rewritten form would
    // fail.
    EXPECT_EQ(l->ExtractIngressSourceAddress(MakeRequest(c.peer, headers)), c.want);
  }
}

TEST(DualTierRateLimiterConstructionTest, OverridesWarnAndAreIgnored) {
  std::vector<std::string> lines;
  // The sink writes to the local `lines` by reference, so it has to be removed again before this
  // test returns.
  platform::log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  auto l = std::make_shared<DualTierRateLimiter>(
      RateLimiterOptions{.getenv = Env({{"RATE_LIMIT_PUBLIC_RPS", "25"},
                                        {"RATE_LIMIT_PUBLIC_BURST", "20"},
                                        {"RATE_LIMIT_PROTECTED_RPS", "fifty"},
                                        {"RATE_LIMIT_PROTECTED_BURST", "+101"}}),
                         .start_cleanup = false});
  platform::log::SetSinkForTesting({});
  // 25 differs from 10 and +101 from 100, which makes two warnings. "20" equals its constant, and
  // "fifty" is no integer, so it falls back to the default 50 and compares equal. The order of the
  // lines follows the override table in the constructor.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] RATE_LIMIT_PUBLIC_RPS reset to fixed canonical constant 10"),
            std::string::npos);
  EXPECT_NE(
      lines[1].find("[WARN] RATE_LIMIT_PROTECTED_BURST reset to fixed canonical constant 100"),
      std::string::npos);
  // The warned values did not take effect.
  EXPECT_EQ(l->public_rate(), 10);
  EXPECT_EQ(l->public_burst(), 20);
  EXPECT_EQ(l->protected_rate(), 50);
  EXPECT_EQ(l->protected_burst(), 100);
}

TEST(ParseEnvIntTest, DecimalIntegersOnly) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // The default 7 is no row's parsed value, so a fallback cannot pass for a successful parse.
  // "0x10" stops after the 0, " 5" fails at the space, and 99999999999 does not fit an int.
  constexpr Case kCases[] = {{nullptr, 7}, {"", 7},    {"12", 12},        {"-3", -3},
                             {"+4", 4},    {"+-4", 7}, {" 5", 7},         {"5 ", 7},
                             {"0x10", 7},  {"1e3", 7}, {"99999999999", 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> vars;
    // A null value leaves the name out of the map, so the unset row and the empty-string row take
    // different paths to the default.
    if (c.value) vars["X"] = c.value;
    EXPECT_EQ(ParseEnvInt(Env(vars), "X", 7), c.want);
  }
}

TEST(DualTierRateLimiterConstructionTest, CleanupTaskStopsWithTheLimiter) {
  // The one test that leaves start_cleanup at its default, so a real sweep thread is waiting on
  // its condition variable.
  auto l = std::make_shared<DualTierRateLimiter>(RateLimiterOptions{.getenv = Env({})});
  const auto start = std::chrono::steady_clock::now();
  // `l` is the sole owner, so the destructor runs right here.
  l.reset();  // joins the sweep task without waiting out its 5-minute period
  // The bound is far below the 5-minute wait, so passing means the thread was woken and did not
  // time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace orva::handler::ratelimit
