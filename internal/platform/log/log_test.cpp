/*
 * Exercises the process log through two outlets: a sink that collects lines in memory, and real
 * standard error, captured in a temporary file or by a death test. The sink is shared by the whole
 * process, so a test that installs one removes it before reading its lines. Buffering can only be
 * observed on standard error, because an installed sink receives buffered lines immediately.
 */
#include "internal/platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orva::platform::log {
namespace {

TEST(LogTest, LinesCarryDatePrefixAndOneLineFeed) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  Printf("[INFO] listening on {}", ":8080");
  Print("[WARN] already terminated\n");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] listening on :8080\n)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  // The prefix is 20 characters long: 10 for the date, 8 for the time and two spaces. The message
  // already ended in a line feed and must not gain a second one.
  EXPECT_EQ(lines[1].substr(20), "[WARN] already terminated\n");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  // The vector needs no lock of its own, since the log calls the sink while holding its locks.
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("[INFO] thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  std::regex shape(R"(.{20}\[INFO\] thread \d line \d+\n)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

// Standard error redirected to a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    // mkstemp fills in the X characters in place, so the name must be a writable array and is
    // copied to path_ only afterwards.
    char name[] = "/tmp/orva-log-test-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file anew, so reading has its own offset and does not disturb where standard error
  // writes next. This allows repeated calls while polling.
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LogTest, BufferedLinesStayWholeInOrderAndReachTheFileSoon) {
  CapturedStderr err;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Far more than one buffer's worth, so full buffers are written by the writers too.
      for (int i = 0; i < 2000; ++i)
        PrintBuffered(fmt::format("{{\"thread\":{},\"line\":{}}}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  PrintBuffered("[INFO] last buffered");
  Print("[INFO] immediate");  // writes everything gathered before it first
  std::string text = err.Text();
  ASSERT_FALSE(text.empty());
  std::regex shape(R"(.{20}\{"thread":(\d),"line":(\d+)\})");
  std::istringstream lines(text);
  std::string line;
  // Holds the next line number expected from each thread. Threads may mix freely, but a gap,
  // repeat or swap within one thread fails the comparison.
  int next[4] = {0, 0, 0, 0};
  std::vector<std::string> tail;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, shape)) {
      const int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]) << line;  // each thread's lines in order, none lost
      ++next[t];
    } else {
      tail.push_back(line.substr(20));
    }
  }
  for (int n : next) EXPECT_EQ(n, 2000);
  EXPECT_EQ(tail, (std::vector<std::string>{"[INFO] last buffered", "[INFO] immediate"}));

  // A lone buffered line is written without anyone asking.
  PrintBuffered("[INFO] on its own");
  bool seen = false;
  // Polls for up to about 2 seconds, a wide margin over the 50 ms flush interval for slow
  // machines.
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = err.Text().find("[INFO] on its own\n") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST(LogDeathTest, BufferedLinesAreWrittenAtExitAndBeforeFatal) {
  EXPECT_EXIT(
      {
        PrintBuffered("[INFO] buffered before exit");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "buffered before exit");
  // Fatal skips the exit handlers, so the gathered line appears only if Fatal writes it itself,
  // and the pattern requires it to come first.
  EXPECT_EXIT(
      {
        PrintBuffered("[INFO] buffered before fatal");
        Fatal("[FATAL] boom");
      },
      testing::ExitedWithCode(1), "buffered before fatal\n.{20}\\[FATAL\\] boom");
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("[FATAL] Configuration load failed: boom"), testing::ExitedWithCode(1),
              "\\[FATAL\\] Configuration load failed: boom");
}

}  // namespace
}  // namespace orva::platform::log
