#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linekit/frame_oracle.h"
#include "transponder/poll_cycle.h"

namespace linekit {

// What one poll cycle did, step by step, as seen through its Io. Shared by
// the tests on real lines and the fuzz target, which check it against the
// same rules.
struct CycleTrace {
  enum class Kind { Tick, Pump, NestedRun, Read, ReadFor, Wait, Data, Status };
  struct Step {
    Kind kind;
    uint32_t elapsedMs;  // the cycle's clock at its latest look, from its first
    uint32_t maxMs = 0;  // ReadFor and Wait
    int maxBytes = 0;    // Read and ReadFor
    int result = 0;      // Read and ReadFor: a count or -1; NestedRun: 1 if it ran
    std::vector<uint8_t> bytes;
    std::string text;  // Data and Status
  };
  std::vector<Step> steps;

  std::vector<uint8_t> Judged() const;  // bytes read before the status was set
  std::vector<uint8_t> All() const;
  std::string Status() const;  // the last status set, empty when none
  int Count(Kind kind) const;
  std::vector<int> ReadResults() const;
};

// Wraps a cycle's Io so that every call is appended to a trace.
class CycleTracer {
 public:
  transponder::PollCycle::Io Wrap(transponder::PollCycle::Io inner);
  // Starts a fresh trace for the next cycle.
  void Reset();
  void NoteNestedRun(bool ran);
  const CycleTrace& Trace() const { return trace_; }

 private:
  void Add(CycleTrace::Step step);

  CycleTrace trace_;
  bool ticked_ = false;
  uint32_t firstTick_ = 0;
  uint32_t lastTick_ = 0;
};

struct ExpectedOutcome {
  std::string status;
  std::string data;  // empty: the data field is left alone
};
// What a cycle must show for the bytes it judged.
ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& judged);

// Every rule of the poll cycle that the trace breaks; empty when it keeps
// them all:
// - one round of messages before every read; a tick during it runs no cycle;
// - while nothing has arrived, full reads, started only inside the window;
//   a read that fails at once is followed by a wait for the rest of the
//   window, not another round of messages;
// - once bytes have arrived, reads that wait at most the gap, only while
//   fewer than six are in and the previous read brought some;
// - reading ends only on six bytes or more, on a quiet or gone line after
//   the first bytes, or, with nothing at all, on the window's end;
// - the outcome follows from exactly the bytes judged: data only for one
//   valid frame, set before the one status;
// - after six or more bytes, reads of at most the gap until one brings
//   nothing, within the limit; after fewer, no read at all.
std::vector<std::string> BrokenRules(const CycleTrace& trace);

}  // namespace linekit
