#include "linekit/line_clock.h"

#include <time.h>

namespace linekit {

namespace {

// Long sleeps are cut into slices, so a stop that lands just before a
// sleep begins is still seen promptly.
constexpr int64_t kLongestSliceNs = 50 * kNsPerMs;

// Sleeps until deadlineNs or a signal; non-zero when a signal ended it.
int SleepOnceUntil(int64_t deadlineNs) {
  const timespec until{static_cast<time_t>(deadlineNs / kNsPerSecond), static_cast<long>(deadlineNs % kNsPerSecond)};
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

}  // namespace

double MonotonicMs() { return NsToMs(MonotonicNs()); }

void SleepUntilNs(int64_t deadlineNs) {
  while (SleepOnceUntil(deadlineNs) != 0) {
  }
}

int SleepUntilNs(int64_t deadlineNs, bool (*stopRequested)()) {
  for (;;) {
    if (stopRequested()) return -1;
    const int64_t now = MonotonicNs();
    if (now >= deadlineNs) return 0;
    // A signal ends the slice early, so the check above sees a stop at once.
    SleepOnceUntil(deadlineNs - now > kLongestSliceNs ? now + kLongestSliceNs : deadlineNs);
  }
}

void SleepMs(double ms) { SleepUntilNs(MonotonicNs() + MsToNs(ms)); }

}  // namespace linekit
