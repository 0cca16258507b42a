// Check: the property test of the fuzz targets. A false condition names the failed check on
// standard error and aborts the process, which libFuzzer reports as a crash, saving the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace orva::fuzz {

inline void Check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

}  // namespace orva::fuzz
