// The calling thread's CPU priority (its nice value, which Linux keeps per thread).
//
// LowerThreadPriority(n) adds n to the calling thread's nice value (at most 19): the scheduler
// then gives the thread a smaller share of a busy CPU, while an idle CPU still runs it at full
// speed. Lowering needs no privilege; raising it back does, so a thread lowered once stays so —
// use it for threads that only ever do low-priority work.
//
// Errors: the system's, e.g. "setpriority: Operation not permitted" under a system-call filter
// that forbids it; the thread then keeps its priority.
#pragma once

#include "internal/platform/errors/result.h"

namespace orva::platform::process {

[[nodiscard]] errors::Status LowerThreadPriority(int increment);

// The calling thread's nice value (-20 to 19).
[[nodiscard]] int ThreadNiceValue();

}  // namespace orva::platform::process
