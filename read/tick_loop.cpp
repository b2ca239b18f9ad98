#include "read/tick_loop.h"

#include "transponder/poll_cycle.h"

namespace shell {

void RunOnTicks(const TickLoop& loop) {
  constexpr uint32_t kInterval = transponder::PollCycle::kTickMs;
  uint32_t nextTick = loop.tickCount() + kInterval;
  // Whether ticks have fallen due by now; nextTick moves past them, so that
  // one of them runs and the rest are lost.
  const auto ticksDue = [&](uint32_t now) {
    const int32_t late = static_cast<int32_t>(now - nextTick);
    if (late < 0) return false;
    nextTick += (static_cast<uint32_t>(late) / kInterval + 1) * kInterval;
    return true;
  };
  bool due = false;  // a tick fell due while the last one ran
  while (!loop.stopped()) {
    const uint32_t now = loop.tickCount();
    if (!due && !ticksDue(now)) {
      loop.waitFor(nextTick - now);
      continue;
    }
    loop.onTick();
    due = ticksDue(loop.tickCount());
  }
}

}  // namespace shell
