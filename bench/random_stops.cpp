/*
 * Suspends and resumes a process for random lengths until a set time has passed, the caller's aim
 * choosing where each stop begins.
 */
#include "bench/random_stops.h"

#include <signal.h>

#include "linekit/line_clock.h"

namespace bench {

double StopAtRandomMoment(double nowMs, std::mt19937& rng) {
  return nowMs + std::uniform_int_distribution<int>(kStopRunMinMs, kStopRunMaxMs)(rng);
}

int StopAtRandom(pid_t pid, double seconds, uint32_t seed, const StopAim& aim, const std::function<void()>& meanwhile) {
  std::mt19937 rng(seed);
  const double endMs = linekit::MonotonicMs() + seconds * 1000;
  int stops = 0;
  for (;;) {
    const double at = aim(linekit::MonotonicMs(), stops, rng);
    // A stop aimed 250 ms ahead and 150 ms long ends 400 ms from now, so with 350 ms left it is
    // not made.
    const double stopMs = std::uniform_int_distribution<int>(kStopMinMs, kStopMaxMs)(rng);
    // Every stop over within the time, so that the program runs at its end.
    if (at + stopMs > endMs) break;
    linekit::SleepMs(at - linekit::MonotonicMs());
    // Fails when pid is gone, for one; the remaining time is still waited out below.
    if (kill(pid, SIGSTOP) != 0) break;
    ++stops;
    linekit::SleepMs(stopMs);
    kill(pid, SIGCONT);
    meanwhile();
  }
  linekit::SleepMs(endMs - linekit::MonotonicMs());
  return stops;
}

}  // namespace bench
