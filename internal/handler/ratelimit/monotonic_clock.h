// MonotonicClock: where the rate limiter reads elapsed time. Bucket refill and idle sweeps are
// measured on a clock that never jumps; tests drive a FakeMonotonicClock instead of sleeping.
//
// Both implementations are thread-safe.
#pragma once

#include <chrono>
#include <mutex>

namespace orva::handler::ratelimit {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
};

class FakeMonotonicClock final : public MonotonicClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace orva::handler::ratelimit
