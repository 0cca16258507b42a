#include "internal/platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace orva::platform::log {
namespace {

// Buffered lines are written once this much has gathered, or kFlushInterval after the first of
// them, whichever comes first.
constexpr size_t kFlushBytes = 32 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(50);

// The writer's state. Never destroyed: threads that outlive main may still log, and the exit
// handler flushes through it.
struct State {
  // Guards `pending`, `flusher_started` and the sink; held only to copy bytes, never to write.
  std::mutex mu;
  // Held across every write to standard error, and taken before `mu` when both are needed, so
  // that bytes reach the file in the order they were accepted.
  std::mutex write_mu;
  std::condition_variable wake;
  std::string pending;  // whole lines, each with its line feed
  bool flusher_started = false;
  std::function<void(std::string_view)> sink;
};

State& TheState() {
  static State* state = new State();
  return *state;
}

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes whatever is pending followed by `line`, in one system call. Takes both locks.
void WritePendingAnd(std::string_view line) {
  State& s = TheState();
  std::lock_guard write_lock(s.write_mu);
  std::string out;
  {
    std::lock_guard lock(s.mu);
    if (s.sink) {
      if (!line.empty()) s.sink(line);
      return;
    }
    out.swap(s.pending);
  }
  out.append(line);
  WriteAll(out);
}

void FlushAtExit() { Flush(); }

// Writes pending lines kFlushInterval after the first of them arrived. Started with the first
// buffered line; runs until the process ends.
void FlusherLoop() {
  State& s = TheState();
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&s] { return !s.pending.empty(); });
    }
    std::this_thread::sleep_for(kFlushInterval);
    Flush();
  }
}

std::string Line(std::string_view message) {
  std::string line = TimestampPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string TimestampPrefix() {
  // localtime_r takes a process-wide lock and consults the zone rules; a busy server logs many
  // lines a second, so each thread formats the prefix once per second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_prefix;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    cached_prefix.assign(buf, n);
    cached_second = now;
  }
  return cached_prefix;
}

void Print(std::string_view message) { WritePendingAnd(Line(message)); }

void PrintBuffered(std::string_view message) {
  State& s = TheState();
  const std::string line = Line(message);
  bool first = false;
  bool full = false;
  bool start_flusher = false;
  {
    std::lock_guard lock(s.mu);
    if (s.sink) {
      s.sink(line);
      return;
    }
    first = s.pending.empty();
    s.pending.append(line);
    full = s.pending.size() >= kFlushBytes;
    if (!s.flusher_started) s.flusher_started = start_flusher = true;
  }
  if (start_flusher) {
    std::atexit(&FlushAtExit);
    std::thread(&FlusherLoop).detach();
  }
  if (full) {
    Flush();
  } else if (first) {
    s.wake.notify_one();  // the flusher starts counting down
  }
}

void Flush() { WritePendingAnd({}); }

void Fatal(std::string_view message) {
  WritePendingAnd(Line(message));
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  State& s = TheState();
  std::lock_guard write_lock(s.write_mu);
  std::string out;
  {
    std::lock_guard lock(s.mu);
    out.swap(s.pending);
    s.sink = std::move(sink);
  }
  WriteAll(out);
}

}  // namespace orva::platform::log
