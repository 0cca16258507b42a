// ClientAllowance: a token bucket per client address, for what one client may make the server
// do per second — read request-body bytes, or fail requests.
//
// Each client is named by a key (ClientKey: the peer address, an IPv4 address whole, an IPv6
// address by its /64, as one host is commonly given). Each key has a bucket of `burst` units
// refilled at `rate` units per second. Admit() lets a client go on while its bucket is not
// empty and takes the amount it declares at once (the bucket may go below zero, so a single
// request is never refused for its size alone); Charge() takes what was spent afterwards.
// While a client's bucket is empty it is refused until the bucket has refilled. A client that
// stays within the rate never notices.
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

class ClientAllowance {
 public:
  using Clock = std::chrono::steady_clock;

  // rate == 0 admits everything.
  ClientAllowance(double rate, double burst, size_t max_clients);
  ClientAllowance(const ClientAllowance&) = delete;
  ClientAllowance& operator=(const ClientAllowance&) = delete;

  // Admits `client` at `now`, taking `declared` units (0: none now, or charged later).
  [[nodiscard]] bool Admit(std::string_view client, uint64_t declared,
                           Clock::time_point now = Clock::now());
  // Takes `bytes` units spent by `client`.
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
