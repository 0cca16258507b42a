// Descriptor limits for a server process: raising the soft limit at start, and the number of
// connections a server can hold within it.
//
// A service unit or shell often starts a program with a soft RLIMIT_NOFILE of 1024 and a much
// higher hard limit. A server that then takes more connections than the descriptors left
// fails every accept with EMFILE, and its database pool and files fail with it. So each program
// raises its soft limit to the hard one first thing in main (RaiseDescriptorLimit), and caps its
// HTTP connections at what the limit leaves after a reserve for everything else: the database
// pool, the operators' listener (at most 16 connections), listening sockets, event loops, logs
// and files (kDescriptorReserve). CapConnections logs the outcome once, with a warning when the
// configured connection cap does not fit.
//
// Thread-safety: RaiseDescriptorLimit changes a process-wide setting; call it before other
// threads start. ConnectionCap is a pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace orva::platform::process {

// Descriptors kept out of the connection cap besides the database pool's connections.
inline constexpr uint64_t kDescriptorReserve = 64;

struct DescriptorLimit {
  uint64_t soft = 0;  // in force after the call; 0: unknown (getrlimit failed)
  uint64_t hard = 0;
  bool raised = false;  // the soft limit was lower than the hard limit and was raised
};

// Sets the soft RLIMIT_NOFILE to the hard limit (an unlimited hard limit: to the kernel's
// per-process ceiling, fs.nr_open). Returns the limits in force afterwards; when raising fails
// the soft limit is left as it was and reported as such.
DescriptorLimit RaiseDescriptorLimit();

// The connections a server may hold when the process may open `limit` descriptors and keeps
// `reserved` of them for everything else: `limit - reserved`, at most `wanted` (0: no cap of
// its own), at least 1. A `limit` of 0 (unknown) leaves `wanted`.
[[nodiscard]] int ConnectionCap(uint64_t limit, uint64_t reserved, int wanted);

// ConnectionCap for the process's current soft limit, with `pool_connections` database
// connections besides kDescriptorReserve. Logs once "[INFO] <program>: descriptor limit S
// (hard H); at most N connections (R descriptors kept for the database pool and files)", and a
// "[WARN] ..." line when N is below `wanted`; `wanted_from` says there where `wanted` comes
// from, as in "configured (HTTP_MAX_CONNECTIONS)".
int CapConnections(std::string_view program, int wanted, int pool_connections,
                   std::string_view wanted_from);

}  // namespace orva::platform::process
