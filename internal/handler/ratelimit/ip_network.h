// IP addresses and networks as the rate limiter's proxy trust needs them.
//
// ParseIP accepts dotted-decimal IPv4 and IPv6 text (no zone, no brackets, no port); an
// IPv4-mapped IPv6 address ("::ffff:10.0.0.1") is the IPv4 address it maps. ParseCIDR accepts
// "address/prefix-length" for either family; the network is the address masked to its prefix,
// and an IPv4-mapped IPv6 network of prefix 96 or more is the IPv4 network it maps.
// Contains is true only for an address of the network's family inside it.
//
// Values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::handler::ratelimit {

struct IPAddress {
  bool is_v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};

struct IPNetwork {
  IPAddress base;  // masked
  int prefix = 0;
  [[nodiscard]] bool Contains(const IPAddress& addr) const;
};

[[nodiscard]] std::optional<IPAddress> ParseIP(std::string_view text);
[[nodiscard]] std::optional<IPNetwork> ParseCIDR(std::string_view text);
// The network holding exactly `addr` (/32 or /128).
[[nodiscard]] IPNetwork SingleAddressNetwork(const IPAddress& addr);

// The client a rate-limit bucket belongs to, as text: an IPv4 address (IPv4-mapped IPv6 included)
// in dotted-decimal form; an IPv6 address as its /64 network ("2001:db8:1:2::/64"), the
// smallest network a provider hands one subscriber, so a client cannot gain allowances by
// moving within it; anything that is not an address unchanged.
[[nodiscard]] std::string ClientBucketAddress(std::string_view address);

}  // namespace orva::handler::ratelimit
