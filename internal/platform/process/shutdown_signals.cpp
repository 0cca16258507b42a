/*
 * A detached watcher thread takes the blocked signals one at a time with sigwait and turns them
 * into queue entries, handler calls or a process exit. The State it shares with the object holds
 * the phase flag, the queue and the handler, guarded by one mutex. Wait can return only after
 * Serving has been called, because names are queued only once that flag is set.
 */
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
  std::function<void()> on_hangup;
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
    if (sig == SIGHUP) {
      std::function<void()> handler;
      bool serving = false;
      {
        // Flag and handler are read in one critical section, and the handler is copied out so that
        // it runs with mu released; it can then call OnHangup itself without deadlocking.
        std::lock_guard lock(state->mu);
        serving = state->serving;
        if (serving) handler = state->on_hangup;
      }
      if (handler) {
        handler();
      } else if (!serving) {
        log::Print("[WARN] Received hangup signal before serving started; ignored");
      } else {
        log::Print("[WARN] Received hangup signal; nothing to reload");
      }
      continue;
    }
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

ShutdownSignals::ShutdownSignals(bool hangup) : state_(std::make_shared<State>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  if (hangup) sigaddset(&state_->set, SIGHUP);
  // Blocking comes before the thread starts: the watcher inherits the mask, and sigwait needs its
  // signals blocked, or their default action could end the process.
  pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
  // The lambda owns a share of State, so the detached thread can go on using it after this object
  // is destroyed.
  std::thread([state = state_] { Watch(state); }).detach();
}

void ShutdownSignals::Serving() const {
  std::lock_guard lock(state_->mu);
  state_->serving = true;
}

void ShutdownSignals::OnHangup(std::function<void()> handler) const {
  std::lock_guard lock(state_->mu);
  state_->on_hangup = std::move(handler);
}

std::string ShutdownSignals::Wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate lets a name queued before this call return at once and absorbs spurious
  // wake-ups.
  state_->arrived.wait(lock, [&] { return !state_->pending.empty(); });
  std::string name = std::move(state_->pending.front());
  state_->pending.pop_front();
  return name;
}

}  // namespace orva::platform::process
