/*
 * Checks parsing, membership and bucket naming through tables of text inputs. The network cases go
 * through ParseCIDR and ParseIP together, so a wrong fold of mapped addresses shows up as a wrong
 * membership answer.
 */
#include "internal/handler/ratelimit/ip_network.h"

#include <gtest/gtest.h>

namespace orva::handler::ratelimit {
namespace {

TEST(IPNetworkTest, ParseAndContain) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  // The /25 pair sits on both sides of the boundary: 127 has its top bit clear and masks to 0,
  // while 200 masks to 128. The /0 pairs show that even the widest network stays within its own
  // family.
  constexpr Case kCases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
      {"fe80::1/128", "fe80::1", true},
      {"fe80::1/128", "fe80::2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto n = ParseCIDR(c.network);
    auto a = ParseIP(c.address);
    // ASSERT rather than EXPECT, because both optionals are dereferenced below.
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(n->Contains(*a), c.contains);
  }
}

TEST(IPNetworkTest, RefusesMalformedText) {
  constexpr const char* kBadNetworks[] = {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/",    "10.0.0.0/-1",
                                          "::/129",   "x/8",         "10.0.0.0/8/8", "10.0.0.0/ 8"};
  for (const char* t : kBadNetworks) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseCIDR(t).has_value());
  }
  constexpr const char* kBadAddresses[] = {"",         "1.2.3", "1.2.3.4.5",    "256.1.1.1",
                                           "01.2.3.4", "[::1]", "fe80::1%eth0", "1.2.3.4:80",
                                           " 1.2.3.4"};
  for (const char* t : kBadAddresses) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseIP(t).has_value());
  }
}

TEST(ClientBucketAddressTest, IPv6ByItsSlash64AndIPv4Whole) {
  struct Case {
    const char* address;
    const char* want;
  };
  // The upper-case entry shows that the result is written afresh from the bytes, so different
  // spellings of an address share one bucket.
  constexpr Case kCases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ClientBucketAddress(c.address), c.want);
  }
}

}  // namespace
}  // namespace orva::handler::ratelimit
