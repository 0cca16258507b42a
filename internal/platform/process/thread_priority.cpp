/*
 * Reads and raises the nice value of the calling thread through getpriority and setpriority.
 */
#include "internal/platform/process/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orva::platform::process {

namespace {

// PRIO_PROCESS with a thread identifier addresses that one thread on Linux.
id_t ThisThread() { return static_cast<id_t>(gettid()); }

}  // namespace

int ThreadNiceValue() {
  // getpriority can return -1 as a real nice value, so only errno, cleared beforehand, tells a
  // failure apart; a failed read counts as 0.
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, ThisThread());
  return errno == 0 ? value : 0;
}

errors::Status LowerThreadPriority(int increment) {
  if (increment <= 0) return errors::Ok();
  // From 15, an increment of 10 gives min(25, 19) = 19.
  const int target = std::min(ThreadNiceValue() + increment, 19);
  if (setpriority(PRIO_PROCESS, ThisThread(), target) != 0) {
    return errors::Error::New(std::string("setpriority: ") + std::strerror(errno));
  }
  return errors::Ok();
}

}  // namespace orva::platform::process
