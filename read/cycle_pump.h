#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "read/ppoll_message_pump.h"
#include "transponder/line_wait.h"
#include "transponder/message_pump.h"

namespace shell {

// The poll cycle's pump in a program without a window: the waits of a
// PpollMessagePump, and its wait for the line, which is a poll on the line
// itself, timed as the link's own, so the link hands it whole reads: one that
// runs out has looked at the line. The cycle also ends once ended (optional)
// holds (the lines asked for are out, the broker refused the program).
class CyclePump : public transponder::MessagePump, public transponder::LineWait {
 public:
  explicit CyclePump(PpollMessagePump& pump, std::function<bool()> ended = {})
      : pump_(pump), ended_(std::move(ended)) {}

  void ProcessPending() override { pump_.ProcessPending(); }
  void WaitFor(uint32_t maxMs) override {
    if (!Stopped()) pump_.WaitFor(maxMs);
  }
  bool Stopped() const override { return pump_.Stopped() || (ended_ && ended_()); }
  transponder::LineWait* LineWaiter() override { return this; }
  int WaitForLine(int fd, int maxMs) override { return Stopped() ? -1 : pump_.WaitForLine(fd, maxMs); }
  bool LooksAtTheLine() const override { return true; }

 private:
  PpollMessagePump& pump_;
  std::function<bool()> ended_;
};

}  // namespace shell
