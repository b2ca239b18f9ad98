#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/line_truth.h"
#include "transponder/cycle_line.h"
#include "transponder/line_timeline.h"
#include "transponder/message_pump.h"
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
    std::string text;                // Data and Status
    uint32_t atMs = 0;               // the clock itself at its latest look
    transponder::ReadTimes times{};  // Read and ReadFor: when their bytes came
  };
  std::vector<Step> steps;

  std::vector<uint8_t> Judged() const;  // bytes read before the status was set, listens included
  std::vector<uint8_t> All() const;
  std::string Status() const;  // the last status set, empty when none
  int Count(Kind kind) const;
  std::vector<int> ReadResults() const;  // the cycle's own, not the listens' before it
};

// Stands between a cycle and its line, pump and output, and appends every
// call to a trace: the cycle is built on the tracer for all three.
class CycleTracer : public transponder::CycleLine,
                    public transponder::MessagePump,
                    public transponder::PollCycle::Output {
 public:
  CycleTracer(transponder::CycleLine& line, transponder::MessagePump& pump, transponder::PollCycle::Output& output)
      : line_(line), pump_(pump), output_(output) {}

  uint32_t TickCount() override;
  int Read(uint8_t* buffer, int maxBytes) override;
  int ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) override;
  transponder::LineTimeline& Timeline() override { return line_.Timeline(); }
  void ProcessPending() override;
  void WaitFor(uint32_t maxMs) override;
  bool Stopped() const override { return pump_.Stopped(); }
  transponder::LineWait* LineWaiter() override { return pump_.LineWaiter(); }
  void SetStatus(const std::string& text) override;
  void SetDataAndRepaint(const std::string& text) override;

  // Starts a fresh trace for the next cycle.
  void Reset();
  void NoteNestedRun(bool ran);
  // The cycle, or a listen between cycles, begins.
  void NoteRun();
  void NoteListen(uint32_t maxMs);
  const CycleTrace& Trace() const { return trace_; }

 private:
  void Add(CycleTrace::Step step);
  void AddRead(CycleTrace::Kind kind, uint32_t maxMs, int maxBytes, int result, const uint8_t* buffer);

  transponder::CycleLine& line_;
  transponder::MessagePump& pump_;
  transponder::PollCycle::Output& output_;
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
// - a burst: bytes with no quiet of the gap between them that the reads
//   prove. A read's own times say when its bytes came (after one moment, by
//   another) and that the line was empty at a third; a quiet is proven when
//   the line was found empty, or the next bytes came after, a gap past the
//   last byte's latest time. A line just opened has an unknown past: a quiet
//   is proven from its opening. Six or more are judged at the read that
//   brings them, fewer once the quiet is proven (or the line gone); what
//   follows six or more without a proven quiet is dropped, however long;
// - a cycle shows the best burst judged since the last cycle (a valid frame
//   before a damaged one before any other, the newest of each) as soon as no
//   burst is under way; with none, it waits: one full read started inside
//   the window, then, while a burst is under way, reads of what is left of
//   the quiet, else reads of the rest of its wait (the full read's 810 ms, or
//   behind a frame, until the next one would be due); then it says "kein
//   Transponder im Feld";
// - one round of messages before every read of a cycle; a tick during it runs
//   no cycle; a first read that fails at once is followed by a wait for the
//   rest of the window; a later one ends the cycle;
// - the outcome follows from exactly the bytes of the burst: data only for
//   one valid frame, set before the one status;
// - a listen between cycles reads (never a full read), pumps nothing and
//   shows nothing;
// - and, given the line's truth (what its writer wrote, and when), a frame
//   shown, valid or damaged, began where the writer had left the line quiet:
//   never a frame's tail and the next one's head, whatever the reads said.
class CycleRules {
 public:
  // truth, when given, must outlive the rules. The writer's clock is not the
  // line's: the kernel hands a byte to the reading side a little after it was
  // written, later on a busy machine; a frame shown must have begun where the
  // writer left at least the gap less writerSlackMs of quiet.
  explicit CycleRules(const LineTruth* truth = nullptr, double writerSlackMs = 15)
      : truth_(truth), writerSlackMs_(writerSlackMs) {}

  // Every rule the trace breaks; empty when it keeps them all.
  std::vector<std::string> Check(const CycleTrace& trace);

 private:
  void Take(const CycleTrace::Step& read, uint32_t nowMs);
  void EndBurst(uint32_t nowMs);
  void Judge(uint32_t nowMs);
  uint32_t QuietLeft(uint32_t nowMs) const;

  const LineTruth* truth_;
  double writerSlackMs_;
  enum class Line { Quiet, Burst, Dropping };
  Line line_ = Line::Quiet;
  bool watching_ = false;
  int64_t watchedFromNs_ = 0;
  std::vector<uint8_t> burst_;  // every byte of the burst under way
  size_t burstAt_ = 0;          // where it began in the line's stream
  size_t streamAt_ = 0;         // bytes read from the line so far
  int64_t lastByNs_ = transponder::kLongAgoNs;
  bool hasNewest_ = false;
  int newestRank_ = -1;
  std::vector<uint8_t> newest_;
  size_t newestAt_ = 0;
  bool hasFrame_ = false;
  uint32_t lastFrameMs_ = 0;
  uint32_t repeatMs_ = 0;
};

}  // namespace linekit
