#include "line_clock.h"

#include <time.h>

namespace linekit {

namespace {

// Long sleeps are cut into slices, so a stop that lands just before a
// sleep begins is still seen promptly.
constexpr int64_t kLongestSliceNs = 50 * kNsPerMs;

void SleepTo(int64_t deadlineNs) {
  const timespec until{static_cast<time_t>(deadlineNs / kNsPerSecond), static_cast<long>(deadlineNs % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

}  // namespace

double MonotonicMs() { return NsToMs(MonotonicNs()); }

void SleepUntilNs(int64_t deadlineNs) { SleepTo(deadlineNs); }

int SleepUntilNs(int64_t deadlineNs, bool (*stopRequested)()) {
  for (;;) {
    if (stopRequested()) return -1;
    const int64_t now = MonotonicNs();
    if (now >= deadlineNs) return 0;
    // A signal ends the slice early, so the check above sees a stop at once.
    const int64_t until = deadlineNs - now > kLongestSliceNs ? now + kLongestSliceNs : deadlineNs;
    const timespec wake{static_cast<time_t>(until / kNsPerSecond), static_cast<long>(until % kNsPerSecond)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
  }
}

void SleepMs(double ms) { SleepTo(MonotonicNs() + MsToNs(ms)); }

}  // namespace linekit
