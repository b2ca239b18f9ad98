#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <random>

namespace bench {

// A program held up as a busy machine holds one up: stopped (SIGSTOP) and
// let go on (SIGCONT) for 20 to 400 ms at a time, at least 30 ms apart.
constexpr int kStopRunMinMs = 30, kStopRunMaxMs = 300, kStopMinMs = 20, kStopMaxMs = 400;

// Where the next stop begins (CLOCK_MONOTONIC ms), given the time now, the
// stops made so far and the run's random numbers; at least kStopRunMinMs
// after now.
using StopAim = std::function<double(double nowMs, int stops, std::mt19937& rng)>;

// A random moment kStopRunMinMs to kStopRunMaxMs after now.
double StopAtRandomMoment(double nowMs, std::mt19937& rng);

// Stops pid and lets it go on for seconds, each stop where aim says, and
// meanwhile() after each; the stops made. It returns when the time is up,
// pid going on: a stop that would end later is not made.
int StopAtRandom(pid_t pid, double seconds, uint32_t seed, const StopAim& aim, const std::function<void()>& meanwhile);

}  // namespace bench
