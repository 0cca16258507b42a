#include "internal/platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orva::platform::http {
namespace {

using namespace std::chrono_literals;

// A client that sends its next request as soon as it has the answer: the answer leaves in the
// continuation, and the worker may be preempted right after it (the sleep). The next task must
// wait for that worker instead of starting a thread of its own.
TEST(WorkerPoolTest, HandOffInContinuationReusesTheWorker) {
  WorkerPool pool(64, 10s);
  std::atomic<int> done = 0;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> answered;
    pool.Submit([&] { ++done; },
                [&] {
                  answered.set_value();
                  std::this_thread::sleep_for(2ms);
                });
    answered.get_future().wait();
  }
  EXPECT_EQ(pool.threads(), 1);
  EXPECT_EQ(done.load(), 50);
}

// A task blocked on work submitted after it (a handler calling back into its own server) gets
// that work run on another thread rather than waiting for itself.
TEST(WorkerPoolTest, BlockedTaskDoesNotHoldUpLaterTasks) {
  WorkerPool pool(64, 10s);
  std::promise<void> inner_ran;
  std::promise<void> outer_done;
  pool.Submit([&] {
    auto inner = inner_ran.get_future();
    pool.Submit([&] { inner_ran.set_value(); });
    inner.wait();
    outer_done.set_value();
  });
  EXPECT_EQ(outer_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 2);
}

TEST(WorkerPoolTest, IdleWorkersRetireAndTasksQueueAtTheCap) {
  WorkerPool pool(2, 50ms);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&, gate] {
      gate.wait();
      ++done;
    });
  }
  EXPECT_EQ(pool.threads(), 2);
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((done.load() < 5 || pool.threads() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.threads(), 0);
}

}  // namespace
}  // namespace orva::platform::http
