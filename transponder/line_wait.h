#pragma once

namespace transponder {

// A read's wait for its first byte, handed out by the serial link to the
// program around it, so that the program goes on with its own work (a
// window's events, a signal that ends it) while the line is quiet.
class LineWait {
 public:
  virtual ~LineWait() = default;

  // Waits until fd has something to read (bytes, or a hang-up): 1; until
  // maxMs have passed: 0; or gives the wait up (the program is ending): -1.
  virtual int WaitForLine(int fd, int maxMs) = 0;
  // The wait is itself a poll on the line, timed as exactly as the link's
  // own: one that runs out has looked at the line after its maxMs, and the
  // link tells the line's timeline so, hands it the whole wait and makes no
  // look of its own after it. A wait that learns only that bytes came (an
  // event loop's) is no look: bytes may wait unseen while the loop is held
  // up; the link looks itself where that matters, and waits out the last
  // milliseconds itself, which keeps the read's end to a fraction of a
  // millisecond where an event loop's timers keep it to one.
  virtual bool LooksAtTheLine() const = 0;
};

}  // namespace transponder
