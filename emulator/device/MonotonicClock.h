// One clock for the launcher, its trace and the programs it runs.
#pragma once

#include <time.h>

#include <cstdint>

namespace mirel {

// CLOCK_MONOTONIC in microseconds. Every process on the machine reads the
// same clock, so a time in the launcher's trace and one a command prints
// can be compared, whenever either process was scheduled.
inline int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace mirel
