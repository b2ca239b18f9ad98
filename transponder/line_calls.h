#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <cstdint>

namespace transponder {

// What a serial link reads its line with: the clocks, the wait, the read()
// and the nap of the system, or, in the tests, a line played on a fake
// clock, so that the link's own timing (the 4 ms quiet, the nap for a
// frame's rest, the looks that prove the line empty, and when it reads the
// clocks and the counters that make the past unknown) is judged to the
// microsecond whatever the machine is doing.
class LineCalls {
 public:
  virtual ~LineCalls() = default;

  // CLOCK_MONOTONIC and CLOCK_BOOTTIME, in nanoseconds.
  virtual int64_t MonotonicNs() = 0;
  virtual int64_t BoottimeNs() = 0;
  // ppoll on fd for POLLIN for timeoutNs: 1 with revents, 0 once the time
  // has run out, -1 with errno.
  virtual int PollIn(int fd, int64_t timeoutNs, short& revents) = 0;
  // read(2): the count, 0, or -1 with errno (EAGAIN: nothing there).
  virtual ssize_t Read(int fd, uint8_t* buffer, size_t room) = 0;
  // nanosleep for ns.
  virtual void Sleep(int64_t ns) = 0;
  // The driver's error counters (TIOCGICOUNT): 0, or -1 when it has none.
  virtual int ErrorCounts(int fd, serial_icounter_struct& counts) = 0;

  // The system's.
  static LineCalls& System();
};

}  // namespace transponder
