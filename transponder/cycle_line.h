#pragma once

#include <cstdint>

#include "transponder/line_timeline.h"

namespace transponder {

// The reader's line as a poll cycle reads it: its clock, its two reads and
// its timeline, which says when the bytes of each read came. The serial link
// through a message pump (LinkLine), or a line played on a fake clock.
class CycleLine {
 public:
  virtual ~CycleLine() = default;

  // Milliseconds, cut to 32 bits: the clock of the timeline's nanoseconds in
  // whole milliseconds, so only differences taken as uint32_t mean anything.
  virtual uint32_t TickCount() = 0;
  // The read that waits for a frame to begin: up to maxBytes, ending 4 ms
  // after the last byte, or 810 ms after it began; the count, or -1 at once
  // (no port, the device gone, the wait given up). A read that has brought
  // nothing also ends once a look the timeline was asked for (WantLookAt) has
  // found the line empty.
  virtual int Read(uint8_t* buffer, int maxBytes) = 0;
  // The same, ending at the latest maxMs after it began.
  virtual int ReadFor(uint8_t* buffer, int maxBytes, uint32_t maxMs) = 0;
  virtual LineTimeline& Timeline() = 0;
};

}  // namespace transponder
