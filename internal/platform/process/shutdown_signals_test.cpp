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

// In a child process of its own: a second ShutdownSignals in this process would compete with
// the first one's watcher for the signals.
TEST(ShutdownSignalsDeathTest, HangupIsIgnoredUntilServingThenRunsTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShutdownSignals signals(/*hangup=*/true);
        ::kill(::getpid(), SIGHUP);  // before serving: logged, the process goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signals.Serving();
        signals.OnHangup([] { std::_Exit(7); });
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(0);  // not reached when the handler runs
      },
      ::testing::ExitedWithCode(7),
      "\\[WARN\\] Received hangup signal before serving started; ignored");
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
