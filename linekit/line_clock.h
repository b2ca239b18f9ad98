#pragma once

#include <cstdint>

#include "transponder/monotonic_clock.h"

namespace linekit {

using transponder::kNsPerMs;
using transponder::kNsPerSecond;
using transponder::MonotonicNs;

constexpr double NsToMs(int64_t ns) { return static_cast<double>(ns) / static_cast<double>(kNsPerMs); }
constexpr int64_t MsToNs(double ms) { return static_cast<int64_t>(ms * static_cast<double>(kNsPerMs)); }

// The monotonic clock in milliseconds, as a double for timing figures.
double MonotonicMs();

// Sleeps until an absolute CLOCK_MONOTONIC time; a signal does not shorten it.
void SleepUntilNs(int64_t deadlineNs);
// The same, but checks stopRequested at least every 50 ms and returns -1 as
// soon as it says so; 0 once the deadline is reached.
int SleepUntilNs(int64_t deadlineNs, bool (*stopRequested)());
// Sleeps ms from now, on an absolute deadline.
void SleepMs(double ms);

}  // namespace linekit
