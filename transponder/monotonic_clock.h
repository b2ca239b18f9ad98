#pragma once

#include <cstdint>

namespace transponder {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// CLOCK_MONOTONIC in nanoseconds: the one clock of the program, its
// simulator, tests and benchmark, and the clock Python's time.monotonic()
// reads, so their times compare directly.
int64_t MonotonicNs();

// CLOCK_BOOTTIME in nanoseconds: the same clock, but it runs on through a
// suspend, in which CLOCK_MONOTONIC stops.
int64_t BoottimeNs();

// Milliseconds on the same clock, cut to 32 bits: it wraps after about
// 49.7 days, so only differences taken as uint32_t are meaningful.
uint32_t TickCount();

}  // namespace transponder
