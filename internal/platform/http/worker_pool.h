// WorkerPool: threads for handlers that may block. A task that finds no idle worker starts a
// new thread (up to `max_threads`; beyond that tasks queue); a worker idle for `idle_timeout`
// exits. Internal to the server.
//
// A pool made with a `nice_increment` lowers each of its threads' CPU priority by that much when
// the thread starts (process::LowerThreadPriority): its tasks then take a smaller share of busy
// CPUs than other threads. When the system refuses, the threads keep their priority and the
// refusal is logged once.
//
// A task may come with a continuation `then`, which runs on the same worker after `task` and
// must not block. While it runs the worker counts as about to take the next task, so work that
// `then` sets off (an answer that makes a client send its next request) does not start a thread
// of its own: without this, each such hand-off that wins the race against the worker's return
// adds a thread, and the pool grows past the number of tasks that actually wait.
//
// Thread-safe. The destructor waits until every queued and running task has finished and joins
// every worker thread, so nothing of a worker (its thread-local state included) outlives the
// pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orva::platform::http {

class WorkerPool {
 public:
  WorkerPool(int max_threads, std::chrono::milliseconds idle_timeout, int nice_increment = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task, std::function<void()> then = nullptr);

  // For tests and diagnostics.
  [[nodiscard]] int threads() const;

 private:
  void Loop();
  // Joins the workers that have retired so far (destructor). Called without the lock held.
  void JoinExited();

  const int max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const int nice_increment_;
  std::atomic<bool> priority_refusal_logged_ = false;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  struct Task {
    std::function<void()> run;
    std::function<void()> then;
  };
  std::deque<Task> queue_;
  // Handles of live workers, and of retired ones still to be joined.
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;
  int threads_ = 0;
  int idle_ = 0;
  // Workers past their task that will look at the queue before they wait or retire.
  std::atomic<int> returning_ = 0;
  bool stopping_ = false;
};

}  // namespace orva::platform::http
