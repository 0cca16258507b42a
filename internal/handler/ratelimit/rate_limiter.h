// DualTierRateLimiter: the registry's token-bucket limiter for its ecosystem routes.
//
//   public tier     key "pub:" + client                                 10 per second, burst 20
//   address tier    key "addr:" + client                               100 per second, burst 200
//   protected tier  key "prot:subj:" + subject from the request context, 50 per second, burst 100
//                   (or "prot:ip:" + client when no subject is set)
//
// The address tier is the coarse limit in front of the bearer-token layer of the protected
// routes: it refuses a flood from one client before any token is looked up in the database.
// It allows twice the protected tier, so one organization using its whole allowance is never
// held back by it.
//
// The client is ClientBucketAddress of the client address: an IPv4 address whole, an IPv6
// address by its /64. The rates are fixed; RATE_LIMIT_{PUBLIC,PROTECTED}_{RPS,BURST} set to
// anything else only earn a "[WARN] ... reset to fixed canonical constant N" line at
// construction. The client address is the peer's, unless TRUSTED_PROXY_HEADERS is "true" (any
// letter case) and the peer lies in one of the TRUSTED_PROXY_CIDRS networks (comma-separated,
// CIDR or bare addresses; malformed entries skipped): then it is the right-most X-Forwarded-For
// item outside every trusted network (first header line only), else a valid X-Real-IP, else the
// peer.
//
// A refused request gets 429 with "Retry-After" (whole seconds until one token is back, at least
// 1) and the failure envelope ERR_API_RATE_LIMIT_EXCEEDED; it takes no token but still moves the
// bucket's refill time.
//
// Memory is bounded whatever the number of clients: the limiter holds at most `max_buckets`
// buckets (kMaxBuckets, 100,000, by default: about 20 MB). A new key beyond that evicts the
// bucket idle longest first; an evicted client starts again with a full bucket, so it gains one
// burst, and only while more clients than the cap have come since its last request. A background
// task also sweeps, every 5 minutes, buckets idle for more than 10.
//
// Ownership and threading: one limiter per process, shared as a shared_ptr; the handlers it
// returns keep it alive. One mutex guards the buckets; it is held only for the bucket arithmetic,
// never while a response is written or the next handler runs. The destructor stops and joins the
// sweep task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/handler/ratelimit/ip_network.h"
#include "internal/handler/ratelimit/monotonic_clock.h"
#include "internal/platform/http/handler.h"

namespace orva::handler::ratelimit {

inline constexpr double kPublicRate = 10;
inline constexpr double kPublicBurst = 20;
inline constexpr double kProtectedRate = 50;
inline constexpr double kProtectedBurst = 100;
inline constexpr double kAddressRate = 100;
inline constexpr double kAddressBurst = 200;
inline constexpr size_t kMaxBuckets = 100000;
inline constexpr std::chrono::minutes kCleanupInterval{5};
inline constexpr std::chrono::minutes kBucketIdleLimit{10};

struct TokenBucket {
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  std::chrono::steady_clock::time_point last_refill;
};

// Reads an environment variable; returns nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct RateLimiterOptions {
  std::shared_ptr<const MonotonicClock> clock;  // null: SteadyClock
  EnvLookup getenv;                             // null: the process environment
  bool start_cleanup = true;                    // tests sweep by hand
  size_t max_buckets = kMaxBuckets;             // at least 1
};

// The variable's value as a decimal integer (optional sign), or `def` when it is unset, empty,
// not a decimal integer or out of range.
[[nodiscard]] int ParseEnvInt(const EnvLookup& getenv, std::string_view name, int def);

class DualTierRateLimiter : public std::enable_shared_from_this<DualTierRateLimiter> {
 public:
  // Builds the limiter from the environment (override warnings, trusted proxy settings) and
  // starts its sweep task unless `options.start_cleanup` is false. Make it with
  // std::make_shared: the handlers and layers it returns hold it through shared_from_this.
  explicit DualTierRateLimiter(RateLimiterOptions options = {});
  ~DualTierRateLimiter();
  DualTierRateLimiter(const DualTierRateLimiter&) = delete;
  DualTierRateLimiter& operator=(const DualTierRateLimiter&) = delete;

  // The tiers; each returned handler applies its bucket and, when admitted, runs `next` with the
  // unchanged request.
  [[nodiscard]] platform::http::Handler LimitPublic(platform::http::Handler next);
  [[nodiscard]] platform::http::Handler LimitAddress(platform::http::Handler next);
  [[nodiscard]] platform::http::Handler LimitProtected(platform::http::Handler next);
  // The same tiers as layers for a route table.
  [[nodiscard]] platform::http::Middleware PublicTier();
  [[nodiscard]] platform::http::Middleware AddressTier();
  [[nodiscard]] platform::http::Middleware ProtectedTier();
  // The tiers in both forms, for deferred routes too: the deferred form of a refused request
  // answers 429 and calls `done` at once, without running the handler.
  [[nodiscard]] platform::http::Layer PublicTierLayer();
  [[nodiscard]] platform::http::Layer AddressTierLayer();
  [[nodiscard]] platform::http::Layer ProtectedTierLayer();

  [[nodiscard]] std::string ExtractIngressSourceAddress(const platform::http::Request& r) const;

  // The shared bucket step: admit (take a token, run `next`) or refuse with 429.
  void ApplyLimit(platform::http::Response& w, platform::http::Request& r,
                  const platform::http::Handler& next, const std::string& key, double rate,
                  double burst);
  // Its decision: true when admitted (a token taken); otherwise `w` holds the 429 answer.
  [[nodiscard]] bool Admit(platform::http::Response& w, const std::string& key, double rate,
                           double burst);

  // One pass of the sweep: forgets buckets whose last request is more than 10 minutes old.
  void Sweep();
  // The bucket keys, the one idle longest first (for tests and diagnostics).
  [[nodiscard]] std::vector<std::string> KeysByIdleness() const;

  [[nodiscard]] bool trusted_proxy_headers() const { return trusted_proxy_headers_; }
  [[nodiscard]] const std::vector<IPNetwork>& trusted_proxy_cidrs() const {
    return trusted_proxy_cidrs_;
  }
  [[nodiscard]] double public_rate() const { return public_rate_; }
  [[nodiscard]] double public_burst() const { return public_burst_; }
  [[nodiscard]] double protected_rate() const { return protected_rate_; }
  [[nodiscard]] double protected_burst() const { return protected_burst_; }
  [[nodiscard]] size_t max_buckets() const { return max_buckets_; }
  [[nodiscard]] size_t BucketCount() const;
  // A copy of the bucket under `key`, if any (for tests and diagnostics).
  [[nodiscard]] std::optional<TokenBucket> Bucket(const std::string& key) const;

 private:
  void CleanupLoop();
  [[nodiscard]] bool IsTrusted(const IPAddress& addr) const;

  std::shared_ptr<const MonotonicClock> clock_;
  // The buckets in the order of their last use, the one idle longest at the front, and an index
  // into them by key (the views point into the list's own strings; an ordered map, so no choice
  // of client addresses can degrade its look-ups). Guarded by mu_.
  using BucketList = std::list<std::pair<std::string, TokenBucket>>;
  mutable std::mutex mu_;
  BucketList buckets_;
  std::map<std::string_view, BucketList::iterator> index_;
  const size_t max_buckets_;
  double public_rate_ = kPublicRate;
  double public_burst_ = kPublicBurst;
  double protected_rate_ = kProtectedRate;
  double protected_burst_ = kProtectedBurst;
  bool trusted_proxy_headers_ = false;
  std::vector<IPNetwork> trusted_proxy_cidrs_;

  // Sweep task.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

}  // namespace orva::handler::ratelimit
