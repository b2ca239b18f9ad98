#pragma once

#include <cstdint>
#include <functional>

namespace shell {

// What the tick loop is handed: its clock, its wait, when to end and what a
// tick does.
struct TickLoop {
  std::function<uint32_t()> tickCount;          // ms, wraps at 2^32
  std::function<void(uint32_t maxMs)> waitFor;  // may end early, when a signal comes
  std::function<bool()> stopped;
  std::function<void()> onTick;  // for norq-read: the device watch, then one cycle
};

// Runs onTick on a 200 ms tick (PollCycle::kTickMs) until stopped, as the
// window's timer runs its cycles: the first tick comes one interval after
// the start; a tick that falls due while onTick runs starts it again as soon
// as it has returned, and the further ticks that fell due meanwhile are lost.
void RunOnTicks(const TickLoop& loop);

}  // namespace shell
