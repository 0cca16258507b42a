#include "internal/platform/http/worker_pool.h"

#include <system_error>
#include <thread>

#include "internal/platform/log/log.h"
#include "internal/platform/process/thread_priority.h"

namespace orva::platform::http {

WorkerPool::WorkerPool(int max_threads, std::chrono::milliseconds idle_timeout, int nice_increment)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      nice_increment_(nice_increment) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  JoinExited();
}

void WorkerPool::JoinExited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
  }
  // A retired worker has only its own exit left to run; joining waits for that.
  for (auto& t : exited) t.join();
}

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::Submit(std::function<void()> task, std::function<void()> then) {
  std::vector<std::thread> exited;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    exited.swap(exited_);
    queue_.push_back({std::move(task), std::move(then)});
    const int coming = idle_ + returning_.load(std::memory_order_acquire);
    if (static_cast<int>(queue_.size()) > coming && threads_ < max_threads_) {
      try {
        // The worker takes the lock first thing, so its handle is registered before it runs.
        std::thread worker(&WorkerPool::Loop, this);
        running_.emplace(worker.get_id(), std::move(worker));
        ++threads_;
      } catch (const std::system_error& e) {
        // Out of threads: the task waits for a running worker.
        log::Printf("[ERROR] http: cannot start worker thread: {}", e.what());
        if (threads_ == 0) log::Fatal("[FATAL] http: no worker thread available");
      }
    } else {
      wake = true;
    }
  }
  // Woken after the unlock, an idle worker finds the mutex free instead of blocking on it.
  if (wake) work_cv_.notify_one();
  // Retired workers have only their own exit left to run; joining them here, off the lock,
  // keeps their number bounded without a reaper thread.
  for (auto& t : exited) t.join();
}

void WorkerPool::Loop() {
  if (nice_increment_ > 0) {
    if (auto status = process::LowerThreadPriority(nice_increment_);
        !status.ok() && !priority_refusal_logged_.exchange(true)) {
      log::Printf("[WARN] http: low-priority workers keep the normal priority: {}",
                  status.error().message());
    }
  }
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task.run();
      returning_.fetch_add(1, std::memory_order_release);
      if (task.then) task.then();
      task = {};  // release captures before taking the lock again
      lock.lock();
      returning_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke =
        work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for too long: retire
  }
  auto self = running_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  running_.erase(self);
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace orva::platform::http
