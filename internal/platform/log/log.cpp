#include "internal/platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orva::platform::log {
namespace {

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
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

void Emit(std::string_view message) {
  std::string line = TimestampPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(Mutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(line);
  }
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

void Print(std::string_view message) { Emit(message); }

void Fatal(std::string_view message) {
  Emit(message);
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace orva::platform::log
