// Process: a program under test, started as a child with its own environment and working
// directory, its standard error captured to a file the test can read while it runs.
//
// Black-box tests start the real `registry`, `usage` and `dist` programs with this, talk to
// them over HTTP and look at their log. The destructor kills a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::tests {

struct ProcessOptions {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // arguments after the program name
  std::map<std::string, std::string> env;  // the whole environment (PATH is added if missing)
  std::filesystem::path cwd;               // working directory; empty: a fresh temporary directory
  std::string stdin_text;                  // written to the child's standard input, then closed
  bool separate_stdout = false;            // standard output to Stdout() instead of into Log()
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::filesystem::path& cwd() const { return cwd_; }

  // Everything the child has written to standard error (and standard output, unless
  // separate_stdout) so far.
  [[nodiscard]] std::string Log() const;
  // With separate_stdout: what the child has written to standard output so far.
  [[nodiscard]] std::string Stdout() const;
  // Waits until the log contains `text`; false on time-out or when the child exits first.
  [[nodiscard]] bool WaitForLog(const std::string& text,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void Signal(int sig) const;
  // Waits for the child to exit; its exit status (or 128 + signal), nullopt on time-out.
  [[nodiscard]] std::optional<int> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path cwd_;
  std::filesystem::path log_path_;
  std::filesystem::path stdout_path_;  // empty: standard output goes to log_path_
  bool own_cwd_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int FreePort();

// Path of a built program, from the build directory CTest passes in ORVA_BINARY_DIR
// (e.g. BuildPath("cmd/registry/registry")).
[[nodiscard]] std::string BuildPath(const std::string& relative);
// Path inside the source tree (ORVA_SOURCE_DIR).
[[nodiscard]] std::string SourcePath(const std::string& relative);

// Waits until 127.0.0.1:port accepts connections.
[[nodiscard]] bool WaitForPort(int port,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace orva::tests
