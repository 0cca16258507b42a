#include "internal/platform/process/shutdown_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace orva::platform::process {
namespace {

TEST(ShutdownSignalsTest, QueuedSignalIsReportedByName) {
  ShutdownSignals signals;
  // Sent before Wait(): blocked, so it stays pending instead of ending the test process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(signals.Wait(), "terminated");
  std::thread sender([] { ::kill(::getpid(), SIGINT); });
  EXPECT_EQ(signals.Wait(), "interrupt");
  sender.join();
}

}  // namespace
}  // namespace orva::platform::process
