/*
 * Gives the bench nanosecond time stamps and absolute sleeps on CLOCK_MONOTONIC, which setting the
 * wall clock does not move.
 */
#include "bench_clock.h"

#include <cerrno>
#include <ctime>

namespace bench {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void SleepUntilNs(int64_t deadlineNs) {
  const timespec until{static_cast<time_t>(deadlineNs / kNsPerSecond), static_cast<long>(deadlineNs % kNsPerSecond)};
  // EINTR only repeats the wait: the absolute deadline stays put, so interruptions add no time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

double NsToMs(int64_t ns) { return static_cast<double>(ns) / static_cast<double>(kNsPerMs); }

}  // namespace bench
