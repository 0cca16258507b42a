// Clock: where the current time comes from. Services take a `const Clock&` (or a shared_ptr)
// so tests can fix and move time instead of sleeping.
//
// SystemClock reads the system real-time clock; FakeClock returns a time set by the test.
// Both are thread-safe: Now() may be called concurrently with FakeClock::Set/Advance.
#pragma once

#include <chrono>
#include <mutex>

#include "internal/platform/timefmt/time.h"

namespace orva::platform::timefmt {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time, shown in UTC.
  [[nodiscard]] virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Time Now() const override;
};

// The process-wide system clock, for wiring the object graph in main().
[[nodiscard]] const Clock& DefaultClock();

class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(Time now) : now_(now) {}

  [[nodiscard]] Time Now() const override;
  void Set(Time now);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The current time of `clock` in UTC, truncated to whole seconds: the reading that certificate
// times and audit records are stamped with.
[[nodiscard]] Time NowUTCSeconds(const Clock& clock);

}  // namespace orva::platform::timefmt
