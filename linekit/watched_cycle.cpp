/*
 * Puts a tracer between a poll cycle and its line, pump and output, with this object behind it
 * noting times and results in current_. Run fills that record and moves it to last_, which Record
 * and RunTicked hand out. The tracer is reset only after its trace is taken, so listening done
 * between cycles lands in the next record.
 */
#include "linekit/watched_cycle.h"

#include <cmath>
#include <utility>

#include "linekit/line_clock.h"

namespace linekit {

using transponder::PollCycle;

void SleepingPump::WaitFor(uint32_t maxMs) { SleepMs(maxMs); }

WatchedCycle::WatchedCycle(transponder::SerialLink& link, std::unique_ptr<MessagePump> pump)
    : pump_(std::move(pump)), line_(link, *pump_), tracer_(*this, *pump_, *this), cycle_(tracer_, tracer_, tracer_) {}

void WatchedCycle::SetStatus(const std::string& status) {
  // Taken before the hook runs, so the hook's own time does not count; the record it sees has no
  // trace or end time yet.
  current_.resultNs = MonotonicNs();
  current_.status = status;
  if (onStatus_) onStatus_(current_);
}

int WatchedCycle::Read(uint8_t* buffer, int maxBytes) {
  // The bench plays its frame from the moment the cycle's first read begins.
  if (current_.firstReadNs < 0) {
    current_.firstReadNs = MonotonicNs();
    if (onFirstRead_) onFirstRead_(current_.firstReadNs);
  }
  return line_.Read(buffer, maxBytes);
}

bool WatchedCycle::Run() {
  // A nested call must leave current_ alone, as the outer cycle is still filling it.
  if (cycle_.IsRunning()) {
    const bool ran = cycle_.Run();
    tracer_.NoteNestedRun(ran);
    return ran;
  }
  current_ = CycleRecord{};
  current_.startMs = MonotonicMs();
  tracer_.NoteRun();
  const bool ran = cycle_.Run();
  current_.endMs = MonotonicMs();
  current_.trace = tracer_.Trace();
  tracer_.Reset();
  last_ = std::move(current_);
  if (ran) ++cyclesRun_;
  return ran;
}

CycleRecord WatchedCycle::Record() {
  Run();
  return last_;
}

void WatchedCycle::ListenUntil(double untilMs) {
  for (double now = MonotonicMs(); now < untilMs; now = MonotonicMs()) {
    // Rounded up, 0.3 ms left becomes 1; cut down to 0, it would ask for no wait at all.
    const auto waitMs = static_cast<uint32_t>(std::ceil(untilMs - now));
    tracer_.NoteListen(waitMs);
    cycle_.Listen(waitMs);
  }
}

std::vector<CycleRecord> WatchedCycle::RunTicked(double firstTickMs, double endMs) {
  std::vector<CycleRecord> records;
  double tick = firstTickMs;
  for (;;) {
    ListenUntil(tick);
    const double start = MonotonicMs();
    if (start >= endMs) break;
    records.push_back(Record());
    // The next tick of the grid after this cycle's start; past already, the
    // cycle runs at once.
    const double tickMs = PollCycle::kTickMs;
    // If kTickMs were 500 and firstTickMs 1000, a cycle from 1720 to 2600 sets tick 2000, so the
    // next starts at 2600 and sets 3000; 2500 is lost.
    tick = firstTickMs + tickMs * (std::floor((start - firstTickMs) / tickMs) + 1);
  }
  return records;
}

}  // namespace linekit
