#pragma once

#include <sys/types.h>

#include <string>

namespace transponder {

// The number N of a pseudo-terminal slave /dev/pts/N from its device
// number; -1 for any other device.
long PtySlaveIndex(dev_t rdev);

// Whether a descriptor of the character device rdev is open anywhere but
// ownFd of this process: 1 when one is, 0 when none is, -1 when that cannot
// be told (a process whose descriptors may not be looked at, no /proc).
//
// On a pseudo-terminal the process that holds its master is its other end
// (a bridge, the simulator), which keeps a slave descriptor of its own so
// the line keeps its settings: its descriptors are left out. Descriptors of
// this process always count, since the program opens the device through
// its link alone.
int OtherOpenersOf(dev_t rdev, int ownFd, const std::string& procRoot = "/proc");

}  // namespace transponder
