#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "transponder/line_wait.h"
#include "transponder/message_pump.h"

namespace shell {

// The poll cycle's view of the Qt event loop of the running application.

// Handles every event that is pending now, without waiting.
void ProcessPendingMessages();

// Blocks until at least one event has been handled or maxMs have passed.
void WaitForMessages(uint32_t maxMs);

// Handles events as they come until fd has something to read (bytes, or a
// hang-up), maxMs have passed, or givenUp() holds after an event: 1, 0 or
// -1. The serial link's wait for a first byte, so that a quiet line does not
// hold the window.
int WaitForLine(int fd, int maxMs, const std::function<bool()>& givenUp = {});

// The cycle's pump on the running application's event loop: pending events
// handled before each read, waits that handle them, and reads whose wait for
// a first byte handles them too; stopped (optional) ends the waits and the
// cycle. The window polls with it, and the benchmark times it. Its wait for
// the line learns only that bytes came, not when, so it is no look at the
// line: the link looks itself where that matters.
class QtMessagePump : public transponder::MessagePump, public transponder::LineWait {
 public:
  explicit QtMessagePump(std::function<bool()> stopped = {}) : stopped_(std::move(stopped)) {}

  void ProcessPending() override { ProcessPendingMessages(); }
  void WaitFor(uint32_t maxMs) override { WaitForMessages(maxMs); }
  bool Stopped() const override { return stopped_ && stopped_(); }
  int WaitForLine(int fd, int maxMs) override { return shell::WaitForLine(fd, maxMs, stopped_); }
  bool LooksAtTheLine() const override { return false; }
  transponder::LineWait* LineWaiter() override { return this; }

 private:
  std::function<bool()> stopped_;
};

}  // namespace shell
