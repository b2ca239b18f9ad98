// norq-read's 200 ms tick on a clock the test runs: when each cycle starts.

#include "read/tick_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

struct TickCase {
  const char* what;
  uint32_t startMs;
  std::vector<uint32_t> cycleMs;   // how long each cycle takes
  std::vector<uint32_t> startsAt;  // when each starts, from the loop's start
  uint32_t wakeEveryMs = 0;        // > 0: waits end this early (a signal that ends nothing)
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.what; }

class Ticks : public ::testing::TestWithParam<TickCase> {};

TEST_P(Ticks, CyclesStartAsTheWindowsTimerStartsThem) {
  const TickCase& c = GetParam();
  uint32_t now = c.startMs;
  std::vector<uint32_t> starts;
  shell::RunOnTicks({[&] { return now; },
                     [&](uint32_t maxMs) { now += c.wakeEveryMs > 0 ? std::min(maxMs, c.wakeEveryMs) : maxMs; },
                     [&] { return starts.size() == c.cycleMs.size(); },
                     [&] {
                       starts.push_back(now - c.startMs);
                       now += c.cycleMs[starts.size() - 1];
                     }});
  EXPECT_EQ(starts, c.startsAt);
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, Ticks,
    ::testing::Values(TickCase{"short cycles, one a tick", 5000, {50, 50, 50}, {200, 400, 600}},
                      TickCase{"silent reads, back to back", 5000, {810, 810, 810}, {200, 1010, 1820}},
                      TickCase{"a tick during a cycle starts the next at once", 5000, {250, 50, 50}, {200, 450, 600}},
                      TickCase{"the further ticks are lost", 5000, {650, 50, 50}, {200, 850, 1000}},
                      TickCase{"a cycle that ends on a tick", 5000, {200, 50}, {200, 400}},
                      TickCase{"across the wrap of the tick count", 0xFFFFFF00u, {50, 810, 50}, {200, 400, 1210}},
                      TickCase{"waits that end early keep the ticks", 5000, {50, 50}, {200, 400}, 30},
                      // Held up for weeks (a process stopped): the tick is due, not 24.8 days ahead.
                      TickCase{"held up past 2^31 ms: the next at once, then on the grid",
                               5000,
                               {50, 0x80000000u + 300, 50, 50},
                               {200, 400, 0x80000000u + 700, 0x80000000u + 752}},
                      TickCase{"held up nearly 2^32 ms, across the wrap",
                               0xFFFFFF00u,
                               {50, 0xFFFFFFFFu - 300, 50},
                               {200, 400, 100 - 1}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Ticks, AStopDuringTheWaitEndsTheLoopWithoutACycle) {
  uint32_t now = 0;
  bool stopped = false;
  int cycles = 0;
  shell::RunOnTicks({[&] { return now; },
                     [&](uint32_t) {
                       now += 10;
                       stopped = true;  // SIGTERM in the wait
                     },
                     [&] { return stopped; }, [&] { ++cycles; }});
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(now, 10u);
}

}  // namespace
