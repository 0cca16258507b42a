// The process log: one line per message on standard error, each prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". Callers put their own level tag ("[INFO]", "[WARNING]",
// "[Service]", ...) at the start of the message.
//
// Thread-safety: every function may be called from any thread; each line is written with a
// single write under a lock, so lines from concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace orva::platform::log {

// Writes `message` as one line (a trailing line feed is added unless present).
void Print(std::string_view message);

// Writes the line and ends the process at once with status 1, without clean-up.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the destination of complete lines (prefix and line feed included); an empty
// function restores standard error. For tests that assert on log output.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string TimestampPrefix();

}  // namespace orva::platform::log
