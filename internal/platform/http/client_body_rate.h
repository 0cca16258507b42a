// ClientBodyRate: how many request-body bytes each client address may make the server read per
// second.
//
// Every body a server reads is first admitted here under its client's key (the peer address:
// an IPv4 address whole, an IPv6 address by its /64, as one host is commonly given). Each key
// has a token bucket of `burst` bytes refilled at `rate` bytes per second. A body is admitted
// while the bucket is not empty, and its declared length is taken at once (the bucket may go
// below zero, so a single body is never refused for its size alone); a body of unknown length
// is charged as it was read (Charge). While a client's bucket is empty, its bodies are refused
// before a byte is read — the server answers 503 with Retry-After — and it may send again once
// the bucket has refilled. A client that sends within the rate never notices.
//
// Memory is bounded: at most `max_clients` keys are held; a new key beyond that evicts the key
// used longest ago (its client starts again with a full bucket). Buckets that have refilled are
// forgotten as they are met at the old end.
//
// Thread-safe; one mutex held only for the arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orva::platform::http {

class ClientBodyRate {
 public:
  using Clock = std::chrono::steady_clock;

  // rate == 0 admits everything.
  ClientBodyRate(double rate, double burst, size_t max_clients);
  ClientBodyRate(const ClientBodyRate&) = delete;
  ClientBodyRate& operator=(const ClientBodyRate&) = delete;

  // Admits a body of `declared` bytes (0: unknown, charged later) from `client` at `now`.
  [[nodiscard]] bool Admit(std::string_view client, uint64_t declared,
                           Clock::time_point now = Clock::now());
  // Takes `bytes` read for a body of unknown length.
  void Charge(std::string_view client, uint64_t bytes, Clock::time_point now = Clock::now());

  [[nodiscard]] bool enabled() const { return rate_ > 0; }
  [[nodiscard]] size_t clients() const;

  // The key of a peer address as written by Request::remote_ip(): IPv6 cut to its /64.
  [[nodiscard]] static std::string ClientKey(std::string_view remote_ip);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
    std::list<std::string>::iterator order;
  };
  Bucket& Find(std::string_view client, Clock::time_point now);  // refilled to `now`
  void Forget(Clock::time_point now);

  const double rate_;
  const double burst_;
  const size_t max_clients_;
  mutable std::mutex mu_;
  std::list<std::string> order_;                          // least recently used first
  std::unordered_map<std::string_view, Bucket> buckets_;  // views into order_'s strings
};

}  // namespace orva::platform::http
