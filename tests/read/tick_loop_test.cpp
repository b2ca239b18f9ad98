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
  // One entry per cycle to run, so its length also sets when the loop stops; startsAt needs as
  // many entries.
  std::vector<uint32_t> cycleMs;   // how long each cycle takes
  std::vector<uint32_t> startsAt;  // when each starts, from the loop's start
  // With 30 and the first tick at 200, waits for the time left end at 30, 60 and so on to 180,
  // then 200; no cycle may start at the early ends.
  uint32_t wakeEveryMs = 0;        // > 0: waits end this early (a signal that ends nothing)
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.what; }

// The loop on a clock the test turns: each cycle takes its time, a wait
// lasts what it was given (or ends early, every wakeEveryMs).
class FakeTicks : public shell::TickLoop {
 public:
  explicit FakeTicks(const TickCase& c) : c_(c), now_(c.startMs) {}

  uint32_t TickCount() override { return now_; }
  void WaitFor(uint32_t maxMs) override { now_ += c_.wakeEveryMs > 0 ? std::min(maxMs, c_.wakeEveryMs) : maxMs; }
  bool Stopped() override { return starts.size() == c_.cycleMs.size(); }
  void OnTick() override {
    starts.push_back(now_ - c_.startMs);
    now_ += c_.cycleMs[starts.size() - 1];
  }

  std::vector<uint32_t> starts;

 private:
  const TickCase& c_;
  uint32_t now_;
};

class Ticks : public ::testing::TestWithParam<TickCase> {};

TEST_P(Ticks, CyclesStartAsTheWindowsTimerStartsThem) {
  FakeTicks loop(GetParam());
  shell::RunOnTicks(loop);
  EXPECT_EQ(loop.starts, GetParam().startsAt);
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
  // SIGTERM in the first wait.
  class StoppedInTheWait : public shell::TickLoop {
   public:
    uint32_t TickCount() override { return now; }
    void WaitFor(uint32_t) override {
      now += 10;
      stopped = true;
    }
    bool Stopped() override { return stopped; }
    void OnTick() override { ++cycles; }
    uint32_t now = 0;
    bool stopped = false;
    int cycles = 0;
  } loop;
  shell::RunOnTicks(loop);
  EXPECT_EQ(loop.cycles, 0);
  EXPECT_EQ(loop.now, 10u);
}

}  // namespace
