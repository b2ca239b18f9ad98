#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "poll_cycle.h"
#include "serial_link.h"

namespace testing_support {

// What one cycle ended with.
struct CycleOutcome {
  double startMs = 0;  // monotonic
  std::string status;
  std::string data;              // what it showed, empty unless "Daten OK"
  std::vector<uint8_t> judged;   // the bytes it judged
  std::vector<std::string> brokenRules;
};

// Poll cycles on a link, started as the window's 200 ms timer starts them:
// on each tick of a fixed grid; a tick that falls due while a cycle runs
// starts the next cycle as soon as it returns, and further ones are lost.
// Messages are none, a wait for them is a sleep.
class TickedCycles {
 public:
  static constexpr double kTickMs = 200;

  explicit TickedCycles(transponder::SerialLink& link);
  TickedCycles(const TickedCycles&) = delete;
  TickedCycles& operator=(const TickedCycles&) = delete;

  // Ticks from firstTickMs (monotonic) on; no cycle starts at or after endMs.
  std::vector<CycleOutcome> Run(double firstTickMs, double endMs);

 private:
  CycleTracer tracer_;
  transponder::PollCycle cycle_;
};

}  // namespace testing_support
