// The process log: one line per message on standard error, each prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ". The message begins with its level tag, written by the
// caller; every program uses these four and no others:
//   [INFO]   the normal course: start-up steps, listening addresses, reloads, shutdown
//   [WARN]   something is off and the program carries on (a fallback store, an ephemeral key,
//            a bad setting replaced by its default, a signal it ignores)
//   [ERROR]  an operation failed and was given up (a reload, a drain past its deadline); the
//            program carries on or ends normally
//   [FATAL]  the program cannot go on: Fatal and Fatalf end the process at once with status 1
// The registry's request log is the exception: one JSON object per request after the prefix,
// with "level":"INFO" inside (handler/request_logger.h).
//
// Print writes its line at once. PrintBuffered, for the high-volume lines (one per request),
// gathers lines in memory and writes them together: once 32 KiB have gathered, 50 ms after the
// first of them at the latest, before any line of Print or Fatal, and at process exit (Flush
// does it on demand, for exits that skip the exit handlers). Either way lines keep the order in
// which they were accepted.
//
// Thread-safety: every function may be called from any thread; lines are written whole, under
// a lock, so lines from concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace orva::platform::log {

// Writes `message` as one line (a trailing line feed is added unless present).
void Print(std::string_view message);

// Gathers `message` as one line (as Print) and writes it soon, together with others.
void PrintBuffered(std::string_view message);

// Writes the lines PrintBuffered has gathered.
void Flush();

// Writes the line (and any gathered ones) and ends the process at once with status 1, without
// clean-up.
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
