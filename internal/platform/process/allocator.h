// Allocator settings for a long-running server, applied once at the start of main.
//
// glibc's malloc moves its mmap threshold up to the size of each large block it frees (up to
// 32 MiB) and its trim threshold to twice that. From then on blocks below that size come from the
// arenas, and every arena (up to eight per core) may keep that much free memory at its top
// instead of returning it: one large request body leaves each arena free to hold tens of MiB,
// and under a steady load the resident set creeps up as each arena meets its own peak.
// TuneAllocator() fixes both thresholds at glibc's starting value, 128 KiB, so large buffers get
// their own mappings, returned to the system when freed, and arena tops are trimmed past 128 KiB.
//
// An operator's own choice wins: with MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or
// GLIBC_TUNABLES in the environment nothing is changed. Call it before other threads start.
#pragma once

namespace orva::platform::process {

inline constexpr int kAllocatorThresholdBytes = 128 * 1024;

// Returns whether the thresholds were set (false: left to the environment, or not glibc).
bool TuneAllocator();

}  // namespace orva::platform::process
