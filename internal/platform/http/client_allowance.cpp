/*
 * Keeps token buckets in a map, with a list ordering the clients by last use. Admit and Charge
 * lock the mutex and go through Find, which refills a known bucket or creates a full one after
 * dropping stale entries. List and map must change together, since the map's keys are views into
 * the list's strings. Find and Forget rely on the caller holding the mutex.
 */
#include "internal/platform/http/client_allowance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orva::platform::http {

// A cap of at least 1 means that the list is not empty when Find has to evict.
ClientAllowance::ClientAllowance(double rate, double burst, size_t max_clients)
    : rate_(rate), burst_(std::max(burst, rate)), max_clients_(std::max<size_t>(max_clients, 1)) {}

std::string ClientAllowance::ClientKey(std::string_view remote_ip) {
  if (remote_ip.find(':') == std::string_view::npos) return std::string(remote_ip);
  std::array<unsigned char, 16> bytes{};
  const std::string text(remote_ip);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  // An IPv4-mapped address is its IPv4 client.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4) != nullptr) return v4;
  }
  // Clearing the last 8 bytes leaves the /64 prefix: 2001:db8:1:2::1 becomes "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char v6[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6) == nullptr) return text;
  return std::string(v6) + "/64";
}

ClientAllowance::Bucket& ClientAllowance::Find(std::string_view client, Clock::time_point now) {
  if (auto it = buckets_.find(client); it != buckets_.end()) {
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // At rate 1000, a bucket at -8000 is back to 0 after 8 seconds. A now earlier than b.at adds
    // nothing, and b.at never moves back, so no interval is credited twice.
    if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.at = std::max(b.at, now);
    // splice relinks the node without moving its string, so the key view and the stored iterator
    // stay valid.
    order_.splice(order_.end(), order_, b.order);
    return b;
  }
  Forget(now);
  if (buckets_.size() >= max_clients_) {
    // The map entry goes first, because its key points into the string that pop_front destroys.
    buckets_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(client);
  // The key must view the list's own string; the caller's may be gone after the call.
  auto& b = buckets_[order_.back()];
  b = Bucket{burst_, now, std::prev(order_.end())};
  return b;
}

void ClientAllowance::Forget(Clock::time_point now) {
  // A bucket that has refilled is the same as none.
  while (!order_.empty()) {
    auto it = buckets_.find(order_.front());
    const Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // Stops at the first bucket still short of full, so refilled ones behind it stay for a later
    // call.
    if (b.tokens + elapsed * rate_ < burst_) break;
    buckets_.erase(it);
    order_.pop_front();
  }
}

bool ClientAllowance::Admit(std::string_view client, uint64_t declared, Clock::time_point now) {
  if (rate_ <= 0) return true;
  std::lock_guard lock(mu_);
  Bucket& b = Find(client, now);
  // Exactly zero is refused too, so a client in debt must refill to above zero first.
  if (b.tokens <= 0) return false;
  b.tokens -= static_cast<double>(declared);
  return true;
}

void ClientAllowance::Charge(std::string_view client, uint64_t bytes, Clock::time_point now) {
  if (rate_ <= 0 || bytes == 0) return;
  std::lock_guard lock(mu_);
  Find(client, now).tokens -= static_cast<double>(bytes);
}

size_t ClientAllowance::clients() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace orva::platform::http
