/*
 * Checks the cap arithmetic on fixed numbers, then the raising and the log lines against the
 * process's real RLIMIT_NOFILE. The latter two tests lower the soft limit to 256 to get a known
 * starting point and put the saved limits back at the end, since the setting is shared by the
 * whole process.
 */
#include "internal/platform/process/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "internal/platform/log/log.h"

namespace orva::platform::process {
namespace {

TEST(DescriptorsTest, ConnectionCapIsWhatTheLimitLeaves) {
  struct CapCase {
    const char* name;
    uint64_t limit;
    uint64_t reserved;
    int wanted;
    int cap;
  };
  // The rows on either side of the boundary differ by one descriptor: 10,089 - 89 is exactly the
  // 10,000 wanted, while 10,088 leaves 9,999. A limit of 64 under a reserve of 89 shows the floor
  // of 1.
  static constexpr CapCase kCases[] = {
      {"a service unit's default limit", 1024, 25 + 64, 10'000, 935},
      {"room for every wanted connection", 1 << 20, 25 + 64, 10'000, 10'000},
      {"exactly enough", 10'089, 89, 10'000, 10'000},
      {"one short", 10'088, 89, 10'000, 9'999},
      {"no cap wanted", 4096, 96, 0, 4000},
      {"limit below the reserve", 64, 89, 10'000, 1},
      {"limit unknown", 0, 89, 10'000, 10'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionCap(c.limit, c.reserved, c.wanted), c.cap);
  }
}

TEST(DescriptorsTest, RaiseSetsTheSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A hard limit of 256 or less would leave nothing to raise after the lowering below, and an
  // unlimited one would make the target the kernel's ceiling instead of rlim_max.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) {
    GTEST_SKIP() << "needs a finite hard limit above 256";
  }
  rlimit lowered = before;
  // Only the soft limit is lowered; a process may raise it again up to its unchanged hard limit
  // without privileges.
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const DescriptorLimit got = RaiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_TRUE(got.raised);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got.soft, after.rlim_cur);
  EXPECT_EQ(got.hard, before.rlim_max);
  // Already at the hard limit: nothing to do.
  EXPECT_FALSE(RaiseDescriptorLimit().raised);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The warning names where the wanted cap comes from: a setting for the registry, a built-in
// value for a program that has no such setting.
TEST(DescriptorsTest, CapWarningNamesWhereTheWantedCapComesFrom) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  if (before.rlim_cur < 256 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    GTEST_SKIP() << "cannot set a soft limit of 256";
  }
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  const int built_in = CapConnections("dist", 10'000, 0, "allowed by its built-in cap");
  const int configured =
      CapConnections("registry", 10'000, 25, "configured (HTTP_MAX_CONNECTIONS)");
  // The sink holds a reference to the local vector, so it is removed before the assertions below
  // can leave the test early.
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  // With no pool only the fixed reserve of 64 is taken off, leaving 192; the second call also
  // gives up 25 for its pool, leaving 167.
  EXPECT_EQ(built_in, 256 - 64);
  EXPECT_EQ(configured, 256 - 64 - 25);
  // Each call logs its limit line and then its warning, which puts the warnings at indexes 1 and
  // 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("[WARN] dist: the descriptor limit leaves room for 192 connections, "
                          "fewer than the 10000 allowed by its built-in cap; raise"),
            std::string::npos)
      << lines[1];
  // The setting's name must come from the caller's argument, so a program without that setting
  // never mentions it.
  EXPECT_EQ(lines[1].find("HTTP_MAX_CONNECTIONS"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("fewer than the 10000 configured (HTTP_MAX_CONNECTIONS); raise"),
            std::string::npos)
      << lines[3];
}

}  // namespace
}  // namespace orva::platform::process
