/*
 * Checks on short-lived threads that lowering the priority takes effect, is capped and stays with
 * the thread that asked for it.
 */
#include "internal/platform/process/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace orva::platform::process {
namespace {

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  const int before = ThreadNiceValue();
  int inside = 0;
  int inside_after_zero = 0;
  // The lowering happens in a separate thread because undoing it may need privilege, which would
  // leave the test's main thread slowed for later tests.
  std::thread t([&] {
    ASSERT_TRUE(LowerThreadPriority(5).ok());
    inside = ThreadNiceValue();
    ASSERT_TRUE(LowerThreadPriority(0).ok());  // no change
    inside_after_zero = ThreadNiceValue();
  });
  t.join();
  EXPECT_EQ(inside, std::min(before + 5, 19));
  EXPECT_EQ(inside_after_zero, inside);
  EXPECT_EQ(ThreadNiceValue(), before);  // this thread untouched
}

TEST(ThreadPriority, StopsAtTheLowestPriority) {
  int inside = 0;
  std::thread t([&] {
    ASSERT_TRUE(LowerThreadPriority(100).ok());
    inside = ThreadNiceValue();
  });
  t.join();
  EXPECT_EQ(inside, 19);
}

}  // namespace
}  // namespace orva::platform::process
