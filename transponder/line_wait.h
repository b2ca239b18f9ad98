#pragma once

#include "transponder/line_timeline.h"

namespace transponder {

// A read's wait for its first byte, handed out by the serial link to the
// program around it, so that the program goes on with its own work (a
// window's events, a signal that ends it) while the line is quiet.
class LineWait {
 public:
  virtual ~LineWait() = default;

  // Waits until fd has something to read (bytes, or a hang-up): 1; until
  // maxMs have passed: 0; or gives the wait up (the program is ending): -1.
  // A wait that is itself a poll on the line, timed as exactly as the link's
  // own, has looked at the line when it runs out, and tells the timeline so
  // (FoundEmpty at its end); one that learns only that bytes came (an event
  // loop's) tells it nothing.
  virtual int WaitForLine(int fd, int maxMs, LineTimeline& timeline) = 0;
  // The wait is such a poll: the link hands it the whole wait, with no look
  // of its own after it. Otherwise the link waits out the last milliseconds
  // itself, which keeps the read's end to a fraction of a millisecond where
  // an event loop's timers keep it to one.
  virtual bool LooksAtTheLine() const = 0;
};

}  // namespace transponder
