/*
 * Starts a program with fork and execve, sends its output to files in a temporary directory and
 * lets a test poll them while the child runs. The constructor prepares arguments, environment and
 * descriptors before the fork; later reads load the files afresh. WaitForLog and Wait both collect
 * the exit through waitpid and keep it in status_, so once either has seen it, later waits and
 * signals leave the pid alone. The free functions find a loopback port, poll one for a listener
 * and build paths from environment variables.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace orva::tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path MakeTempDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("orva-bb-" + std::to_string(rd()));
    std::error_code ec;
    // A directory that already exists gives false, so two processes never share one; the loop then
    // draws another number.
    if (fs::create_directory(p, ec)) return p;
  }
}

// Maps a waitpid status to one number in the shell's manner: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Process::Process(ProcessOptions options) {
  if (options.cwd.empty()) {
    cwd_ = MakeTempDir();
    own_cwd_ = true;
  } else {
    cwd_ = options.cwd;
  }
  // The log gets a directory of its own, apart from cwd_, so the destructor can delete it even
  // when the caller owns the working directory.
  log_path_ = MakeTempDir() / "output.log";
  if (!options.env.count("PATH")) options.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Sanitizer settings of the test run reach the child too.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(key); v && !options.env.count(key)) options.env[key] = v;
  }

  // envp and argv point into these strings, so each string vector must be complete before its
  // pointers are taken: a later push_back could move the strings. execve needs a null pointer at
  // the end of both arrays.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{options.program};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  if (::pipe(in_pipe) != 0) std::abort();
  // Close-on-exec applies to this descriptor only; the copies dup2 makes on 1 and 2 stay open in
  // the new program.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Sharing one descriptor means sharing one file offset, so standard output and standard error
  // follow each other in the log instead of overwriting one another.
  int out_fd = log_fd;
  if (options.separate_stdout) {
    stdout_path_ = log_path_.parent_path() / "stdout.log";
    out_fd = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(log_fd, 2);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    // Signals blocked in the test runner must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd_.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers inherited
    // from the test runner; Wait then reports 127, or 126 for a failed chdir.
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(log_fd);
  if (out_fd != log_fd) ::close(out_fd);
  if (!options.stdin_text.empty()) {
    (void)!::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  ::close(in_pipe[1]);
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its pid still belongs to it. After
  // reaping, the number could be in use by another process.
  if (!status_.has_value() && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  std::error_code ec;
  fs::remove_all(log_path_.parent_path(), ec);
  if (own_cwd_) fs::remove_all(cwd_, ec);
}

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Process::Log() const { return ReadFile(log_path_); }

std::string Process::Stdout() const { return stdout_path_.empty() ? "" : ReadFile(stdout_path_); }

bool Process::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    if (status_.has_value()) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = DecodeStatus(raw);
      // The child may have written the text between the search above and its exit, so the log is
      // read once more.
      return Log().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void Process::Signal(int sig) const {
  if (!status_.has_value()) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A status found earlier is returned at once. The deadline is checked after waitpid, so even a
  // zero timeout polls the child once.
  while (!status_.has_value()) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = DecodeStatus(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket is closed
  // before returning, so nothing reserves the port.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("ORVA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("ORVA_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect failed is not portably reusable.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace orva::tests
