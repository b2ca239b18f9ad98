#pragma once

#include <cstdint>

#include "transponder/line_wait.h"

namespace transponder {

// How the program around a cycle lets its messages run while the cycle
// polls: a window's event loop, a program's signals and output, or nothing.
class MessagePump {
 public:
  virtual ~MessagePump() = default;

  // Handles what is pending, without waiting.
  virtual void ProcessPending() = 0;
  // Waits until a message comes or maxMs have passed.
  virtual void WaitFor(uint32_t maxMs) = 0;
  // No one wants the cycle's outcome any more (the program is ending): the
  // cycle ends after the step under way, reads no more and sets nothing.
  virtual bool Stopped() const = 0;
  // The wait for the line the link's reads hand out to this pump, so that
  // messages run while the line is quiet; nullptr: the link waits by itself.
  virtual LineWait* LineWaiter() { return nullptr; }
};

}  // namespace transponder
