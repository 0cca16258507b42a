/*
 * Supplies the current time from the system or from a value held under a mutex, and cuts a reading
 * down to whole UTC seconds.
 */
#include "internal/platform/timefmt/clock.h"

namespace orva::platform::timefmt {

Time SystemClock::Now() const { return Time::FromSysTime(std::chrono::system_clock::now()); }

const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  // Read and write share one lock, so concurrent advances add up instead of overwriting each
  // other.
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_ + d;
}

Time NowUTCSeconds(const Clock& clock) { return clock.Now().UTC().TruncateToSeconds(); }

}  // namespace orva::platform::timefmt
