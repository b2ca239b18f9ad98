/*
 * Turns kernel clock readings into 64-bit nanosecond counts and a wrapping millisecond tick.
 */
#include "transponder/monotonic_clock.h"

#include <time.h>

namespace transponder {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so that a 32-bit time_t cannot overflow.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t BoottimeNs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicNs() / 1000000); }

}  // namespace transponder
