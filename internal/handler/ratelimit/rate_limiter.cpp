/*
 * Each request to a limited route is reduced to a bucket key, and Admit decides under mu_ whether
 * that bucket still holds a token. The plain and deferred layers both come down to that one call,
 * so a tier decides alike in both forms. buckets_ and index_ describe the same set of buckets and
 * change together under mu_, while the trusted proxy settings are written in the constructor and
 * read afterwards without a lock. The sweep thread works on the same buckets and has a second
 * mutex, stop_mu_, for its stop flag.
 */
#include "internal/handler/ratelimit/rate_limiter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>

#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/strings/ascii.h"

namespace orva::handler::ratelimit {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// The result is a view into the caller's text, so it must not outlive that text; blank input gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

int ParseEnvInt(const EnvLookup& getenv, std::string_view name, int def) {
  const std::optional<std::string> v = getenv(name);
  if (!v.has_value() || v->empty()) return def;
  std::string_view s = *v;
  // from_chars takes a leading '-' but no '+', so the plus is removed by hand. The second sign
  // check is needed because "+-4" would otherwise be read as -4.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return def;
  }
  int out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requiring the parse to reach the end rejects trailing text: "1e3" stops after the 1 and yields
  // `def`.
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return out;
}

DualTierRateLimiter::DualTierRateLimiter(RateLimiterOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<SteadyClock>()),
      max_buckets_(options.max_buckets < 1 ? 1 : options.max_buckets) {
  // Must come before the look-ups below: calling an empty std::function throws.
  if (!options.getenv) options.getenv = ProcessEnv;

  struct Override {
    std::string_view key;
    int fixed;
  };
  static constexpr Override kOverrides[] = {
      {"RATE_LIMIT_PUBLIC_RPS", 10},
      {"RATE_LIMIT_PUBLIC_BURST", 20},
      {"RATE_LIMIT_PROTECTED_RPS", 50},
      {"RATE_LIMIT_PROTECTED_BURST", 100},
  };
  for (const auto& o : kOverrides) {
    // The fixed value doubles as the default, so an unset or malformed variable compares equal and
    // stays silent; a well-formed different integer is what earns the warning.
    if (ParseEnvInt(options.getenv, o.key, o.fixed) != o.fixed) {
      log::Printf("[WARN] {} reset to fixed canonical constant {}", o.key, o.fixed);
    }
  }

  trusted_proxy_headers_ =
      platform::strings::AsciiLower(options.getenv("TRUSTED_PROXY_HEADERS").value_or("")) == "true";

  const std::string cidrs = options.getenv("TRUSTED_PROXY_CIDRS").value_or("");
  std::string_view rest = cidrs;
  while (!cidrs.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto net = ParseCIDR(piece)) {
        trusted_proxy_cidrs_.push_back(*net);
      } else if (auto addr = ParseIP(piece)) {
        trusted_proxy_cidrs_.push_back(SingleAddressNetwork(*addr));
      }
    }
    // The last piece has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the same piece would be read for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Last, once every member is set: the task reads them.
  if (options.start_cleanup) cleanup_ = std::thread([this] { CleanupLoop(); });
}

DualTierRateLimiter::~DualTierRateLimiter() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the sweep thread's
    // check of stopping_ and its wait.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Without a cleanup thread (start_cleanup false) cleanup_ is not joinable, and join would throw.
  if (cleanup_.joinable()) cleanup_.join();
}

void DualTierRateLimiter::CleanupLoop() {
  std::unique_lock lock(stop_mu_);
  // wait_for returns the predicate's value: false after a full interval means sweep, true means
  // stop. It tests the flag before waiting, so a stop requested during a sweep ends the loop
  // without another interval.
  while (!stop_cv_.wait_for(lock, kCleanupInterval, [this] { return stopping_; })) {
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void DualTierRateLimiter::Sweep() {
  // Read before the lock, so a request may refresh a bucket in between; its idle time then comes
  // out negative and the bucket stays.
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // Every use moves a bucket to the back and sets its refill time to the (never falling) clock,
  // so the idle buckets are a prefix of the list.
  while (!buckets_.empty() && now - buckets_.front().second.last_refill > kBucketIdleLimit) {
    // The index entry goes first because its key is a view of the string that pop_front destroys.
    // Admit's eviction keeps the same order.
    index_.erase(buckets_.front().first);
    buckets_.pop_front();
  }
}

size_t DualTierRateLimiter::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::optional<TokenBucket> DualTierRateLimiter::Bucket(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // The tokens are as of the bucket's last use; refill since then is not counted in.
  return it->second->second;
}

std::vector<std::string> DualTierRateLimiter::KeysByIdleness() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(buckets_.size());
  for (const auto& [key, bucket] : buckets_) keys.push_back(key);
  return keys;
}

bool DualTierRateLimiter::IsTrusted(const IPAddress& addr) const {
  for (const auto& net : trusted_proxy_cidrs_) {
    if (net.Contains(addr)) return true;
  }
  return false;
}

std::string DualTierRateLimiter::ExtractIngressSourceAddress(const http::Request& r) const {
  const std::string peer = r.remote_ip().empty() ? r.remote_addr() : r.remote_ip();
  // Both the flag and at least one network are needed before any header is looked at.
  if (!trusted_proxy_headers_ || trusted_proxy_cidrs_.empty()) return peer;
  const auto peer_ip = ParseIP(peer);
  if (!peer_ip || !IsTrusted(*peer_ip)) return peer;

  // Proxies append: the right-most address that no trusted proxy wrote is the client as far as
  // the trusted chain can vouch for.
  const std::string_view xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view rest = xff;
    while (true) {
      const auto comma = rest.rfind(',');
      const std::string_view item =
          TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (auto ip = ParseIP(item); ip && !IsTrusted(*ip)) return std::string(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  const std::string_view real_ip = TrimSpace(r.Header("X-Real-IP"));
  if (ParseIP(real_ip)) return std::string(real_ip);
  return peer;
}

void DualTierRateLimiter::ApplyLimit(http::Response& w, http::Request& r, const http::Handler& next,
                                     const std::string& key, double rate, double burst) {
  if (Admit(w, key, rate, burst)) next(r, w);
}

bool DualTierRateLimiter::Admit(http::Response& w, const std::string& key, double rate,
                                double burst) {
  static platform::metrics::Counter& evictions = platform::metrics::Default().NewCounter(
      "orva_ratelimit_evictions_total",
      "Rate-limit buckets dropped, idle longest first, to stay within the bucket cap.", {});
  int retry_after = 0;
  size_t evicted = 0;
  {
    std::lock_guard lock(mu_);
    // Read under the lock, so list order and refill times agree; Sweep stops at the first bucket
    // that is not idle and relies on this.
    const auto now = clock_->Now();
    auto found = index_.find(key);
    BucketList::iterator it;
    if (found == index_.end()) {
      // max_buckets_ is at least 1, so the list is not empty when front() is taken.
      while (buckets_.size() >= max_buckets_) {
        index_.erase(buckets_.front().first);
        buckets_.pop_front();
        ++evicted;
      }
      // A new bucket starts full with its refill time at now: the steps below add nothing and take
      // one token, leaving 19 of 20 in the public tier.
      buckets_.emplace_back(key, TokenBucket{burst, burst, rate, now});
      it = std::prev(buckets_.end());
      // The index key must view the string inside the list node, not the `key` argument, which
      // dies with the request. List nodes do not move, and splice keeps their iterators valid.
      index_.emplace(it->first, it);
    } else {
      it = found->second;
      buckets_.splice(buckets_.end(), buckets_, it);  // now the most recently used
    }
    TokenBucket& b = it->second;
    const auto elapsed = now - b.last_refill;
    b.last_refill = now;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double seconds =
        static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    // Fractions of a token are kept: 50 ms at 10 per second adds 0.5.
    b.tokens += seconds * b.refill_rate;
    if (b.tokens > b.max_tokens) b.tokens = b.max_tokens;
    if (b.tokens < 1) {
      // With 0 tokens at 10 per second the wait is 0.1 s, rounded up to 1. A value above zero also
      // marks the refusal once the lock is released, hence the floor of 1.
      retry_after = static_cast<int>(std::ceil((1 - b.tokens) / b.refill_rate));
      if (retry_after < 1) retry_after = 1;
    } else {
      b.tokens -= 1;
    }
  }
  if (evicted > 0) evictions.Inc({}, static_cast<double>(evicted));
  if (retry_after > 0) {
    static platform::metrics::Counter& refusals = platform::metrics::Default().NewCounter(
        "orva_ratelimit_refusals_total", "Requests refused with 429, by tier.", {"tier"});
    // The label is taken from the key's prefix, so a change to the prefixes in the key functions
    // below must be made here too.
    refusals.Inc({key.starts_with("pub:")    ? "public"
                  : key.starts_with("addr:") ? "address"
                                             : "protected"});
    w.SetHeader("Retry-After", std::to_string(retry_after));
    WriteFailureEnvelope(w, 429, "ERR_API_RATE_LIMIT_EXCEEDED",
                         "Rate limit exceeded. Please try again later.");
    return false;
  }
  return true;
}

namespace {

// One tier: the bucket key of a request, and the bucket's rate and burst.
struct Tier {
  std::function<std::string(const DualTierRateLimiter&, const http::Request&)> key;
  double rate;
  double burst;
};

// A tier as a layer in both forms.
http::Layer TierLayer(std::shared_ptr<DualTierRateLimiter> self, Tier tier) {
  // The shared_ptr copies captured here and in the returned handler keep the limiter alive as long
  // as a route uses it.
  auto sync = [self, tier](http::Handler next) -> http::Handler {
    return [self, tier, next = std::move(next)](http::Request& r, http::Response& w) {
      self->ApplyLimit(w, r, next, tier.key(*self, r), tier.rate, tier.burst);
    };
  };
  auto deferred = [self, tier](http::DeferredHandler next) -> http::DeferredHandler {
    return
        [self, tier, next = std::move(next)](http::Request& r, http::Response& w, http::Done done) {
          if (!self->Admit(w, tier.key(*self, r), tier.rate, tier.burst)) return done();
          // On admission `done` passes to the handler, which then has to call it.
          next(r, w, std::move(done));
        };
  };
  return {std::move(sync), std::move(deferred)};
}

std::string PublicKey(const DualTierRateLimiter& self, const http::Request& r) {
  // The prefix keeps the tiers apart, so one client has a separate bucket in each.
  return "pub:" + ClientBucketAddress(self.ExtractIngressSourceAddress(r));
}
std::string AddressKey(const DualTierRateLimiter& self, const http::Request& r) {
  return "addr:" + ClientBucketAddress(self.ExtractIngressSourceAddress(r));
}
// By the subject the bearer-token layer put into the context, else by the address.
std::string ProtectedKey(const DualTierRateLimiter& self, const http::Request& r) {
  // An empty subject counts as none; otherwise such requests from different clients would all
  // share the key "prot:subj:".
  auto [subject, found] = GetSubjectIDFromContext(r);
  return found && !subject.empty()
             ? "prot:subj:" + subject
             : "prot:ip:" + ClientBucketAddress(self.ExtractIngressSourceAddress(r));
}

}  // namespace

http::Layer DualTierRateLimiter::PublicTierLayer() {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the limiter.
  return TierLayer(shared_from_this(), {PublicKey, public_rate_, public_burst_});
}
http::Layer DualTierRateLimiter::AddressTierLayer() {
  return TierLayer(shared_from_this(), {AddressKey, kAddressRate, kAddressBurst});
}
http::Layer DualTierRateLimiter::ProtectedTierLayer() {
  return TierLayer(shared_from_this(), {ProtectedKey, protected_rate_, protected_burst_});
}

http::Handler DualTierRateLimiter::LimitPublic(http::Handler next) {
  return PublicTierLayer().sync(std::move(next));
}
http::Handler DualTierRateLimiter::LimitAddress(http::Handler next) {
  return AddressTierLayer().sync(std::move(next));
}
http::Handler DualTierRateLimiter::LimitProtected(http::Handler next) {
  return ProtectedTierLayer().sync(std::move(next));
}

http::Middleware DualTierRateLimiter::PublicTier() { return PublicTierLayer().sync; }
http::Middleware DualTierRateLimiter::AddressTier() { return AddressTierLayer().sync; }
http::Middleware DualTierRateLimiter::ProtectedTier() { return ProtectedTierLayer().sync; }

}  // namespace orva::handler::ratelimit
