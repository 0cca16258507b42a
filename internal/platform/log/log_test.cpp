#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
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
  EXPECT_EQ(lines[1].substr(20), "[WARN] already terminated\n");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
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

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("[FATAL] Configuration load failed: boom"), testing::ExitedWithCode(1),
              "\\[FATAL\\] Configuration load failed: boom");
}

}  // namespace
}  // namespace orva::platform::log
