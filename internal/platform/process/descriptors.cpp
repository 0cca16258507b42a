/*
 * Raises the process's soft descriptor limit and works out how many connections fit under it.
 * RaiseDescriptorLimit changes the limit, while CapConnections reads it afresh, so the raise has
 * to come first to count. The arithmetic sits in ConnectionCap, which touches no process state.
 */
#include "internal/platform/process/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

#include "internal/platform/log/log.h"

namespace orva::platform::process {

namespace {

// The kernel's ceiling for a process's descriptors, or 0 when it cannot be read.
uint64_t KernelDescriptorCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

bool CurrentLimit(rlimit& out) { return ::getrlimit(RLIMIT_NOFILE, &out) == 0; }

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  rlimit current{};
  if (!CurrentLimit(current)) return {};
  DescriptorLimit result{.soft = current.rlim_cur, .hard = current.rlim_max};
  rlim_t target = current.rlim_max;
  if (target == RLIM_INFINITY) {
    const uint64_t ceiling = KernelDescriptorCeiling();
    // Without a readable ceiling there is no finite target, so the limits are reported as they
    // were read.
    if (ceiling == 0) return result;
    target = static_cast<rlim_t>(ceiling);
  }
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur >= target) return result;
  // Copying the current limits keeps the hard limit as it is; only the soft one moves.
  rlimit raised = current;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return result;
  // Updated only after setrlimit succeeds, so the earlier returns report the old soft limit.
  result.soft = target;
  result.raised = true;
  return result;
}

int ConnectionCap(uint64_t limit, uint64_t reserved, int wanted) {
  if (limit == 0 || limit == RLIM_INFINITY) return wanted;
  // Unsigned subtraction would wrap for a limit of 64 and a reserve of 89, so that case gives 0.
  const uint64_t room = limit > reserved ? limit - reserved : 0;
  // The lower bound of 1 still admits one connection when no room is left; the upper bound makes
  // the cast to int below lossless.
  const uint64_t cap = std::clamp<uint64_t>(room, 1, std::numeric_limits<int>::max());
  if (wanted > 0 && static_cast<uint64_t>(wanted) <= cap) return wanted;
  return static_cast<int>(cap);
}

int CapConnections(std::string_view program, int wanted, int pool_connections,
                   std::string_view wanted_from) {
  rlimit current{};
  const bool known = CurrentLimit(current);
  // A negative pool size counts as 0 rather than turning into a huge unsigned number; 25 pool
  // connections give 64 + 25 = 89.
  const uint64_t reserved =
      kDescriptorReserve + static_cast<uint64_t>(std::max(pool_connections, 0));
  // A soft limit of 0 makes ConnectionCap hand back the wanted number unchanged.
  const uint64_t soft = known ? current.rlim_cur : 0;
  const int cap = ConnectionCap(soft, reserved, wanted);
  if (!known || soft == RLIM_INFINITY) {
    log::Printf("[INFO] {}: descriptor limit unknown; at most {} connections", program, cap);
    return cap;
  }
  log::Printf(
      "[INFO] {}: descriptor limit {} (hard {}); at most {} connections ({} descriptors kept for "
      "the database pool and files)",
      program, soft, current.rlim_max, cap, reserved);
  // A wanted cap of 0 or less means unlimited, which no finite limit can satisfy, so it warns as
  // well.
  if (wanted <= 0 || cap < wanted) {
    log::Printf(
        "[WARN] {}: the descriptor limit leaves room for {} connections, fewer than the {} {}; "
        "raise the hard limit (e.g. LimitNOFILE= in the service unit) to serve more",
        program, cap, wanted <= 0 ? std::string("unlimited") : std::to_string(wanted), wanted_from);
  }
  return cap;
}

}  // namespace orva::platform::process
