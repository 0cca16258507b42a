/*
 * Exercises the real clock between two direct readings, and the settable one with exact instants,
 * truncation and parallel callers.
 */
#include "internal/platform/timefmt/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orva::platform::timefmt {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, SystemClockReadsTheRealTimeInUtc) {
  const auto before = Time::FromSysTime(std::chrono::system_clock::now());
  const Time now = DefaultClock().Now();
  const auto after = Time::FromSysTime(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(now.Offset(), 0);
  EXPECT_GT(now.Civil().year, 2020);
}

TEST(ClockTest, FakeClockIsSettableAndAdvances) {
  FakeClock clock(Time::Date(2025, 3, 1, 12, 0, 0, 750'000'000, 3600));
  // 12:00 at offset 3600 is 11:00 UTC, so equality here compares instants and not written offsets;
  // 0.75 s plus 500 ms then carries into the next second as 1.25 s.
  EXPECT_EQ(clock.Now(), Time::Date(2025, 3, 1, 11, 0, 0, 750'000'000));
  clock.Advance(500ms);
  EXPECT_EQ(clock.Now(), Time::Date(2025, 3, 1, 11, 0, 1, 250'000'000));
  clock.Set(Time::Date(2030, 1, 1));
  EXPECT_EQ(clock.Now(), Time::Date(2030, 1, 1));
}

TEST(ClockTest, NowUTCSecondsTruncatesAndConvertsToUtc) {
  // 14:00:07.999999999 at two hours ahead becomes 12:00:07: the fraction is dropped, where
  // rounding would give 12:00:08.
  FakeClock clock(Time::Date(2025, 3, 1, 14, 0, 7, 999'999'999, 7200));
  const Time t = NowUTCSeconds(clock);
  EXPECT_TRUE(t.SameRepresentation(Time::Date(2025, 3, 1, 12, 0, 7)));
}

TEST(ClockTest, FakeClockToleratesConcurrentUse) {
  FakeClock clock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(1s);
        (void)clock.Now();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads x 1000 steps x 1 s = 4000 s; a lost update would leave the clock short of that.
  EXPECT_EQ(clock.Now(), Time().Add(4000s));
}

}  // namespace
}  // namespace orva::platform::timefmt
