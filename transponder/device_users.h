#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace transponder {

// The number N of a pseudo-terminal slave /dev/pts/N from its device
// number; -1 for any other device.
long PtySlaveIndex(dev_t rdev);

// /dev/ptmx, which makes a new pseudo-terminal (its master) on each open.
bool IsPtyMultiplexer(dev_t rdev);

// Whether other is the device itself: a character device of the same number
// and, for a pseudo-terminal slave, on the same devpts instance, since each
// instance numbers its terminals from 0 (a container's /dev/pts/0 is 136:0
// as well). Any other device is one device under any node that leads to it,
// a container's own /dev among them.
bool SameDevice(const struct stat& device, const struct stat& other);

// Who else has the character device open, as far as /proc shows it.
struct DeviceOpeners {
  pid_t opener = 0;           // a process with a descriptor of it open besides ownFd; 0 when none is seen
  std::vector<pid_t> unseen;  // processes whose descriptors may not be looked at
  bool listed = false;        // false without /proc: nothing could be looked at
};

// Looks through every process's descriptors for device (its fstat, the
// file system as well as the number: SameDevice), leaving out ownFd of
// this process. A process that may not be looked at (one more privileged
// than us: even root may not look into a supervisor above its container)
// is listed in unseen, as lsof and fuser pass over it.
//
// On a pseudo-terminal the process that holds its master is its other end
// (a bridge such as socat, the simulator), which keeps a slave descriptor
// of its own so the line keeps its settings: its descriptors are left out.
// Descriptors of this process always count, since the program opens the
// device through its link alone.
DeviceOpeners OtherOpenersOf(const struct stat& device, int ownFd, const std::string& procRoot = "/proc");

// The session whose controlling terminal the device is, from each process's
// stat in /proc: a terminal someone types into, or a getty's serial line,
// never a reader's line.
struct TerminalSession {
  pid_t session = 0;    // its session id (the leader's pid); 0 when the device is nobody's controlling terminal
  bool ours = false;    // this process's own controlling terminal
  bool unseen = false;  // its process may not be looked into, so its terminal counts as this one
};
// /proc names a controlling terminal by its number alone; for a
// pseudo-terminal slave the process must also see it on the device's devpts
// instance: a descriptor of it, or else its /dev/pts. One that may not be
// looked into (another user's) counts: the terminal may be its.
TerminalSession SessionOfTerminal(const struct stat& device, const std::string& procRoot = "/proc");

}  // namespace transponder
