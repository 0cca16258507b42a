#include "internal/platform/http/client_allowance.h"

#include <gtest/gtest.h>

namespace orva::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = ClientAllowance::Clock;

TEST(ClientAllowance, AdmitsWithinTheRateAndRefusesBeyondUntilRefilled) {
  ClientAllowance rate(/*rate=*/1000, /*burst=*/4000, /*max_clients=*/10);
  const auto t0 = Clock::time_point{} + 1h;
  // The burst, then one body past it (a body is never refused for its size alone) ...
  EXPECT_TRUE(rate.Admit("10.0.0.1", 3000, t0));
  EXPECT_TRUE(rate.Admit("10.0.0.1", 9000, t0));  // 1000 left: admitted, now 8000 in debt
  EXPECT_FALSE(rate.Admit("10.0.0.1", 1, t0));
  // ... refused until the debt is paid back at 1000 per second.
  EXPECT_FALSE(rate.Admit("10.0.0.1", 1, t0 + 8s));
  EXPECT_TRUE(rate.Admit("10.0.0.1", 1, t0 + 8s + 10ms));
  // Other clients are untouched.
  EXPECT_TRUE(rate.Admit("10.0.0.2", 4000, t0));
}

TEST(ClientAllowance, ChargesBodiesOfUnknownLengthAsRead) {
  ClientAllowance rate(1000, 4000, 10);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(rate.Admit("10.0.0.1", 0, t0));
  rate.Charge("10.0.0.1", 5000, t0);
  EXPECT_FALSE(rate.Admit("10.0.0.1", 0, t0 + 500ms));
  EXPECT_TRUE(rate.Admit("10.0.0.1", 0, t0 + 1100ms));
}

TEST(ClientAllowance, DisabledAdmitsEverything) {
  ClientAllowance rate(0, 0, 10);
  EXPECT_FALSE(rate.enabled());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate.Admit("10.0.0.1", uint64_t{1} << 40));
  EXPECT_EQ(rate.clients(), 0u);
}

TEST(ClientAllowance, HoldsAtMostItsCapOfClients) {
  ClientAllowance rate(1, 10, /*max_clients=*/3);
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(rate.Admit("10.0.1." + std::to_string(i), 100, t0)) << i;
  }
  EXPECT_EQ(rate.clients(), 3u);
  // The client used longest ago was evicted and starts again with a full bucket; the most
  // recent one is still in debt.
  EXPECT_TRUE(rate.Admit("10.0.1.0", 1, t0));
  EXPECT_FALSE(rate.Admit("10.0.1.99", 1, t0));
}

TEST(ClientAllowance, ForgetsRefilledBuckets) {
  ClientAllowance rate(1000, 1000, 100);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(rate.Admit("10.0.0.1", 500, t0));
  EXPECT_TRUE(rate.Admit("10.0.0.2", 500, t0));
  EXPECT_EQ(rate.clients(), 2u);
  EXPECT_TRUE(rate.Admit("10.0.0.3", 500, t0 + 1s));  // the first two have refilled
  EXPECT_EQ(rate.clients(), 1u);
}

TEST(ClientAllowance, KeysClientsByAddressAndIPv6ByItsSlash64) {
  struct KeyCase {
    const char* ip;
    const char* key;
  };
  const KeyCase kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(ClientAllowance::ClientKey(c.ip), c.key);
  }
}

}  // namespace
}  // namespace orva::platform::http
