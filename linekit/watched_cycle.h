#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "linekit/cycle_rules.h"
#include "transponder/link_line.h"
#include "transponder/message_pump.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"

namespace linekit {

using transponder::MessagePump;

// No messages at all; a wait for them is a sleep, and the link waits for
// the line by itself. For a cycle with no event loop around it; the window's
// pump is shell::QtMessagePump, norq-read's shell::PpollMessagePump.
class SleepingPump : public MessagePump {
 public:
  void ProcessPending() override {}
  void WaitFor(uint32_t maxMs) override;
  bool Stopped() const override { return false; }
};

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
// every call it makes is traced, and each cycle leaves a record.
class WatchedCycle : private transponder::CycleLine, private transponder::PollCycle::Output {
 public:
  explicit WatchedCycle(transponder::SerialLink& link,
                        std::unique_ptr<MessagePump> pump = std::make_unique<SleepingPump>());
  // With a pump of its own: WatchedCycle(link, shell::QtMessagePump()).
  template <class Pump>
  WatchedCycle(transponder::SerialLink& link, Pump pump)
      : WatchedCycle(link, std::unique_ptr<MessagePump>(std::make_unique<Pump>(std::move(pump)))) {}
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
  // The line as the cycle sees it: the link's, with the first read of each
  // cycle noted.
  uint32_t TickCount() override { return line_.TickCount(); }
  int Read(uint8_t* buffer, int maxBytes) override;
  int ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) override { return line_.ReadFor(buffer, maxBytes, maxMs); }
  transponder::LineTimeline& Timeline() override { return line_.Timeline(); }
  // Its outcome, into the record.
  void SetStatus(const std::string& status) override;
  void SetDataAndRepaint(const std::string& data) override { current_.data = data; }

  std::unique_ptr<MessagePump> pump_;
  transponder::LinkLine line_;
  CycleTracer tracer_;
  transponder::PollCycle cycle_;
  std::function<void(int64_t)> onFirstRead_;
  std::function<void(const CycleRecord&)> onStatus_;
  CycleRecord current_;
  CycleRecord last_;
  int64_t cyclesRun_ = 0;
};

}  // namespace linekit
