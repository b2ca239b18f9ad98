/*
 * Runs poll cycles on a serial link at the ticks of a fixed grid and returns one outcome for each.
 * The link's reads become callbacks, the tracer wraps these for the cycle, and its trace is
 * cleared before each run and read after it.
 */
#include "ticked_cycles.h"

#include <cmath>

#include "pty_pair.h"
#include "tick_count.h"

namespace testing_support {

namespace {

transponder::PollCycle::Io LineIo(transponder::SerialLink& link) {
  return {transponder::TickCount,
          [] {},
          [](uint32_t maxMs) { SleepMs(maxMs); },
          [&link](uint8_t* buffer, int maxBytes) { return link.Read(buffer, maxBytes); },
          [&link](uint8_t* buffer, int maxBytes, uint32_t maxMs) {
            return link.ReadFor(buffer, maxBytes, static_cast<int>(maxMs));
          },
          {},
          {}};
}

}  // namespace

// The callbacks keep a reference to the link, so it must outlive this object.
TickedCycles::TickedCycles(transponder::SerialLink& link) : cycle_(tracer_.Wrap(LineIo(link))) {}

std::vector<CycleOutcome> TickedCycles::Run(double firstTickMs, double endMs) {
  std::vector<CycleOutcome> outcomes;
  double tick = firstTickMs;
  for (;;) {
    const double now = MonotonicMs();
    // With ticks from 1000, a cycle lasting from 1000 to 1450 leaves tick at 1200: the next starts
    // at once and moves tick to 1600.
    if (now < tick) SleepMs(tick - now);
    const double start = MonotonicMs();
    if (start >= endMs) break;
    tracer_.Reset();
    cycle_.Run();
    const CycleTrace& trace = tracer_.Trace();
    CycleOutcome outcome;
    outcome.startMs = start;
    outcome.status = trace.Status();
    for (const CycleTrace::Step& s : trace.steps)
      if (s.kind == CycleTrace::Kind::Data) outcome.data = s.text;
    outcome.judged = trace.Judged();
    outcome.brokenRules = BrokenRules(trace);
    outcomes.push_back(std::move(outcome));
    // The next tick of the grid after this cycle's start; past already, the
    // cycle runs at once.
    tick = firstTickMs + kTickMs * (std::floor((start - firstTickMs) / kTickMs) + 1);
  }
  return outcomes;
}

}  // namespace testing_support
