#include "internal/platform/process/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/platform/log/log.h"

namespace orva::platform::process {

struct ShutdownSignals::State {
  sigset_t set;
  std::mutex mu;
  std::condition_variable arrived;
  bool serving = false;
  std::deque<std::string> pending;
};

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

void Watch(const std::shared_ptr<ShutdownSignals::State>& state) {
  for (;;) {
    int sig = 0;
    if (sigwait(&state->set, &sig) != 0) continue;
    const std::string name = SignalName(sig);
    std::unique_lock lock(state->mu);
    if (!state->serving) {
      lock.unlock();
      log::Fatalf("[FATAL] Received shutdown signal ({}) before serving started; exiting", name);
    }
    state->pending.push_back(name);
    state->arrived.notify_all();
  }
}

}  // namespace

ShutdownSignals::ShutdownSignals() : state_(std::make_shared<State>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
  std::thread([state = state_] { Watch(state); }).detach();
}

void ShutdownSignals::Serving() const {
  std::lock_guard lock(state_->mu);
  state_->serving = true;
}

std::string ShutdownSignals::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->arrived.wait(lock, [&] { return !state_->pending.empty(); });
  std::string name = std::move(state_->pending.front());
  state_->pending.pop_front();
  return name;
}

}  // namespace orva::platform::process
