#pragma once

#include <cstdint>

namespace shell {

// What the tick loop runs on: its clock, its wait between ticks, when to end
// and what a tick does.
class TickLoop {
 public:
  virtual ~TickLoop() = default;
  // Milliseconds, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
  // Waits until maxMs have passed; may end early (a signal), and for
  // norq-read listens to the line meanwhile.
  virtual void WaitFor(uint32_t maxMs) = 0;
  virtual bool Stopped() = 0;
  // For norq-read: the device watch, then one cycle.
  virtual void OnTick() = 0;
};

// Runs OnTick on a 200 ms tick (PollCycle::kTickMs) until stopped, as the
// window's timer runs its cycles: the first tick comes one interval after
// the start; a tick that falls due while OnTick runs starts it again as soon
// as it has returned, and the further ticks that fell due meanwhile are lost.
void RunOnTicks(TickLoop& loop);

}  // namespace shell
