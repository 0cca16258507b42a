#include "internal/platform/process/shutdown_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orva::platform::process {
namespace {

TEST(ShutdownSignalsDeathTest, SignalBeforeServingEndsTheProcessWithALogLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShutdownSignals signals;
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(0);  // not reached when the signal ends the process
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] Received shutdown signal \\(interrupt\\) before serving started; exiting");
}

TEST(ShutdownSignalsTest, SignalsWhileServingAreQueuedForWait) {
  ShutdownSignals signals;
  signals.Serving();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(signals.Wait(), "terminated");
  std::thread sender([] { ::kill(::getpid(), SIGINT); });
  EXPECT_EQ(signals.Wait(), "interrupt");
  sender.join();
}

}  // namespace
}  // namespace orva::platform::process
