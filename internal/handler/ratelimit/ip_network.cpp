/*
 * Turns address and network text into bytes tagged with their family, and answers membership
 * questions on them. ParseIP folds IPv4-mapped addresses into IPv4, and ParseCIDR builds on it,
 * undoing the fold where a prefix is too short for it. Networks are stored masked, so Contains
 * only has to mask the candidate and compare.
 */
#include "internal/handler/ratelimit/ip_network.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace orva::handler::ratelimit {

namespace {

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// Clears the bits after the prefix, byte by byte. For prefix 25 the fourth byte has 25 - 24 = 1
// bit left, its mask is 0x80, and 200 becomes 128.
void Mask(IPAddress& a, int prefix) {
  const int total = a.is_v4 ? 4 : 16;
  for (int i = 0; i < total; ++i) {
    const int bits = prefix - 8 * i;
    if (bits >= 8) continue;
    // The zero case is needed because the shift would otherwise outgrow an int: prefix 0 at byte
    // 15 would shift by 128.
    a.bytes[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
  }
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  IPAddress a;
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    a.is_v4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  if (IsV4Mapped(a.bytes)) {
    a.is_v4 = true;
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    // Contains compares all 16 bytes, so the 12 unused ones must be zero in every IPv4 value.
    std::memset(a.bytes.data() + 4, 0, 12);
  }
  return a;
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // At most three digits keeps the value at 999 or less, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  const std::string_view addr_text = text.substr(0, slash);
  // Parse the address in its written family first: a mapped IPv6 network keeps 128-bit prefixes.
  const bool written_v6 = addr_text.find(':') != std::string_view::npos;
  auto addr = ParseIP(addr_text);
  if (!addr) return std::nullopt;
  IPNetwork n;
  if (written_v6 && addr->is_v4) {
    // ::ffff:a.b.c.d/p: the mapping prefix takes 96 bits; shorter prefixes mask it away, which
    // leaves an IPv6 network of the unmapped range.
    if (prefix > 128) return std::nullopt;
    if (prefix >= 96) {
      n.base = *addr;
      n.prefix = prefix - 96;
    } else {
      // Puts back the mapped form that ParseIP folded away. The family stays IPv6, so this network
      // contains no IPv4 address.
      IPAddress v6;
      v6.bytes[10] = v6.bytes[11] = 0xFF;
      std::memcpy(v6.bytes.data() + 12, addr->bytes.data(), 4);
      n.base = v6;
      n.prefix = prefix;
    }
  } else {
    if (prefix > (addr->is_v4 ? 32 : 128)) return std::nullopt;
    n.base = *addr;
    n.prefix = prefix;
  }
  Mask(n.base, n.prefix);
  return n;
}

IPNetwork SingleAddressNetwork(const IPAddress& addr) {
  return IPNetwork{addr, addr.is_v4 ? 32 : 128};
}

std::string ClientBucketAddress(std::string_view address) {
  auto ip = ParseIP(address);
  if (!ip) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (ip->is_v4) {
    if (::inet_ntop(AF_INET, ip->bytes.data(), text, sizeof text) == nullptr) {
      return std::string(address);
    }
    return text;
  }
  Mask(*ip, 64);
  if (::inet_ntop(AF_INET6, ip->bytes.data(), text, sizeof text) == nullptr) {
    return std::string(address);
  }
  return std::string(text) + "/64";
}

bool IPNetwork::Contains(const IPAddress& addr) const {
  if (addr.is_v4 != base.is_v4) return false;
  IPAddress masked = addr;
  Mask(masked, prefix);
  return masked.bytes == base.bytes;
}

}  // namespace orva::handler::ratelimit
