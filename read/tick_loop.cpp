#include "read/tick_loop.h"

#include "transponder/poll_cycle.h"

namespace shell {

void RunOnTicks(TickLoop& loop) {
  constexpr uint32_t kInterval = transponder::PollCycle::kTickMs;
  uint32_t nextTick = loop.TickCount() + kInterval;
  // Whether ticks have fallen due by now; nextTick moves past them, so that
  // one of them runs and the rest are lost. The next tick is never more than
  // an interval ahead, so a tick that is not ahead by that much is due: a
  // signed difference would take a loop held up for 2^31 ms or more (a
  // process stopped for weeks) for one whose tick is weeks ahead.
  const auto ticksDue = [&](uint32_t now) {
    const uint32_t ahead = nextTick - now;
    if (ahead > 0 && ahead <= kInterval) return false;
    const uint32_t late = now - nextTick;
    nextTick += (late / kInterval + 1) * kInterval;
    return true;
  };
  bool due = false;  // a tick fell due while the last one ran
  while (!loop.Stopped()) {
    const uint32_t now = loop.TickCount();
    if (!due && !ticksDue(now)) {
      loop.WaitFor(nextTick - now);
      continue;
    }
    loop.OnTick();
    due = ticksDue(loop.TickCount());
  }
}

}  // namespace shell
