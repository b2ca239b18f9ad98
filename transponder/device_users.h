#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace transponder {

// The number N of a pseudo-terminal slave /dev/pts/N from its device
// number; -1 for any other device.
long PtySlaveIndex(dev_t rdev);

// /dev/ptmx, which makes a new pseudo-terminal (its master) on each open.
bool IsPtyMultiplexer(dev_t rdev);

// Who else has the character device rdev open, as far as /proc shows it.
struct DeviceOpeners {
  pid_t opener = 0;           // a process with a descriptor of it open besides ownFd; 0 when none is seen
  std::vector<pid_t> unseen;  // processes whose descriptors may not be looked at
  bool listed = false;        // false without /proc: nothing could be looked at
};

// Looks through every process's descriptors for rdev, leaving out ownFd of
// this process. A process that may not be looked at (one more privileged
// than us: even root may not look into a supervisor above its container)
// is listed in unseen, as lsof and fuser pass over it.
//
// On a pseudo-terminal the process that holds its master is its other end
// (a bridge such as socat, the simulator), which keeps a slave descriptor
// of its own so the line keeps its settings: its descriptors are left out.
// Descriptors of this process always count, since the program opens the
// device through its link alone.
DeviceOpeners OtherOpenersOf(dev_t rdev, int ownFd, const std::string& procRoot = "/proc");

}  // namespace transponder
