#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linekit/cycle_rules.h"
#include "transponder/link_io.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

namespace linekit {

using transponder::MessagePump;

// No messages at all; a wait for them is a sleep. For a cycle with no event
// loop around it; the window's pump is shell::QtMessagePump.
MessagePump SleepingPump();

// What one cycle did on a real line; the counts come from its trace, when asked.
struct CycleRecord {
  CycleTrace trace;
  std::string status;        // empty until the cycle sets one
  std::string data;          // what it showed, empty unless it set data
  int64_t firstReadNs = -1;  // all times CLOCK_MONOTONIC
  int64_t resultNs = -1;     // when the status was set
  double startMs = 0;
  double endMs = 0;

  double Ms() const { return endMs - startMs; }
  std::vector<uint8_t> Received() const { return trace.Judged(); }  // the bytes it judged
  std::vector<int> Reads() const { return trace.ReadResults(); }    // each read's count, or -1
  int Pumps() const { return trace.Count(CycleTrace::Kind::Pump); }
  int Waits() const { return trace.Count(CycleTrace::Kind::Wait); }
};

// The program's poll cycle on a real serial link, watched from the outside:
// every call through its Io is traced, and each cycle leaves a record.
class WatchedCycle {
 public:
  explicit WatchedCycle(transponder::SerialLink& link, MessagePump pump = SleepingPump());
  WatchedCycle(const WatchedCycle&) = delete;
  WatchedCycle& operator=(const WatchedCycle&) = delete;

  // Called right before the first read of every cycle, with its time.
  void OnFirstRead(std::function<void(int64_t readStartNs)> hook) { onFirstRead_ = std::move(hook); }
  // Called as the cycle sets its status, before it lets the line fall quiet.
  void OnStatus(std::function<void(const CycleRecord&)> hook) { onStatus_ = std::move(hook); }

  // One cycle, as a tick of the window's timer runs it. False when it was
  // skipped because a cycle is running already (a tick during its messages).
  bool Run();
  // Runs one cycle and returns its record.
  CycleRecord Record();
  // Listens to the line until untilMs (monotonic), as the program does
  // between its ticks; the steps go into the next cycle's trace.
  void ListenUntil(double untilMs);
  // The record of the last cycle that ran to its end.
  const CycleRecord& Last() const { return last_; }
  int64_t CyclesRun() const { return cyclesRun_; }

  // Cycles on the timer's grid from firstTickMs (monotonic) on, the line
  // listened to between them: a tick that falls due while a cycle runs
  // starts the next one as soon as it returns, and further ones are lost. No
  // cycle starts at or after endMs.
  std::vector<CycleRecord> RunTicked(double firstTickMs, double endMs);

 private:
  transponder::PollCycle::Io Io(transponder::SerialLink& link, MessagePump pump);

  CycleTracer tracer_;
  transponder::PollCycle cycle_;
  std::function<void(int64_t)> onFirstRead_;
  std::function<void(const CycleRecord&)> onStatus_;
  CycleRecord current_;
  CycleRecord last_;
  int64_t cyclesRun_ = 0;
};

}  // namespace linekit
