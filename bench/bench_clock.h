#pragma once

#include <cstdint>

namespace bench {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// CLOCK_MONOTONIC in nanoseconds: the clock the link, the tick count and
// Python's time.monotonic() all read, so their times compare directly.
int64_t MonotonicNs();

// Sleeps until an absolute CLOCK_MONOTONIC time; a signal does not shorten it.
void SleepUntilNs(int64_t deadlineNs);

double NsToMs(int64_t ns);

}  // namespace bench
