/*
 * Pins two glibc malloc thresholds through mallopt, unless the environment already configures
 * them; without glibc it changes nothing and reports false.
 */
#include "internal/platform/process/allocator.h"

#include <cstdlib>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orva::platform::process {

bool TuneAllocator() {
#if defined(__GLIBC__)
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"}) {
    // Presence alone counts: even an empty variable leaves both thresholds untouched.
    if (std::getenv(name) != nullptr) return false;
  }
  // Setting either threshold also stops glibc from moving them.
  return mallopt(M_MMAP_THRESHOLD, kAllocatorThresholdBytes) == 1 &&
         mallopt(M_TRIM_THRESHOLD, kAllocatorThresholdBytes) == 1;
#else
  return false;
#endif
}

}  // namespace orva::platform::process
