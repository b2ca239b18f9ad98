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
  // Listen and Run mark where a listen between cycles, and the cycle, begin.
  enum class Kind { Tick, Pump, NestedRun, Read, ReadFor, Wait, Data, Status, Listen, Run };
  struct Step {
    Kind kind;
    uint32_t elapsedMs;  // the cycle's clock at its latest look, from its first
    uint32_t maxMs = 0;  // ReadFor and Wait
    int maxBytes = 0;    // Read and ReadFor
    int result = 0;      // Read and ReadFor: a count or -1; NestedRun: 1 if it ran
    std::vector<uint8_t> bytes;
    std::string text;  // Data and Status
    uint32_t atMs = 0;  // the clock itself at its latest look
  };
  std::vector<Step> steps;

  std::vector<uint8_t> Judged() const;  // bytes read before the status was set, listens included
  std::vector<uint8_t> All() const;
  std::string Status() const;  // the last status set, empty when none
  int Count(Kind kind) const;
  std::vector<int> ReadResults() const;  // the cycle's own, not the listens' before it
};

// Wraps a cycle's Io so that every call is appended to a trace.
class CycleTracer {
 public:
  transponder::PollCycle::Io Wrap(transponder::PollCycle::Io inner);
  // Starts a fresh trace for the next cycle.
  void Reset();
  void NoteNestedRun(bool ran);
  // The cycle, or a listen between cycles, begins.
  void NoteRun();
  void NoteListen(uint32_t maxMs);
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
// What a cycle must show for the burst it judged.
ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& judged);

// The poll cycle's rules, checked on the traces of one line's cycles in
// turn (each with the listens before it): the line is cut into bursts by its
// quiet across cycles, so what a cycle must show and how long it may wait
// depend on what came before.
// - a burst: bytes with no quiet of the gap between them, as far as the
//   reads tell (bytes a read found queued came as early as the read before
//   returned); six or more are judged at the read that brings them, fewer
//   once a read has found the line quiet for the gap (or gone); what follows
//   six or more without the quiet is dropped, however long;
// - a cycle shows the newest burst judged since the last cycle as soon as no
//   burst is under way; with none, it waits: one full read started inside
//   the window, then, while a burst is under way, reads of what is left of
//   the quiet, else reads of the rest of its wait (the full read's 810 ms, or
//   behind a reader seen repeating within the longest repeat, until its next
//   frame is due and the slack); then it says "kein Transponder im Feld";
// - one round of messages before every read of a cycle; a tick during it runs
//   no cycle; a first read that fails at once is followed by a wait for the
//   rest of the window; a later one ends the cycle;
// - the outcome follows from exactly the bytes of the burst: data only for
//   one valid frame, set before the one status;
// - a listen between cycles reads (never a full read), pumps nothing and
//   shows nothing.
class CycleRules {
 public:
  // Every rule the trace breaks; empty when it keeps them all.
  std::vector<std::string> Check(const CycleTrace& trace);

 private:
  void Take(const std::vector<uint8_t>& bytes, int result, uint32_t startMs, uint32_t deadlineMs, uint32_t nowMs,
            bool watched);
  void Judge(uint32_t nowMs);
  uint32_t QuietLeft(uint32_t nowMs) const;

  enum class Line { Quiet, Burst, Dropping };
  Line line_ = Line::Quiet;
  std::vector<uint8_t> burst_;  // every byte of the burst under way
  uint32_t lastByteMs_ = 0;
  uint32_t lastReadEndMs_ = 0;
  bool hasRead_ = false;
  bool hasNewest_ = false;
  std::vector<uint8_t> newest_;
  bool hasFrame_ = false;
  uint32_t lastFrameMs_ = 0;
  uint32_t repeatMs_ = 0;
};

}  // namespace linekit
