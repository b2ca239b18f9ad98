/*
 * Builds a raw 9600 baud pseudo-terminal pair and offers ways to write to it, inspect it and hang
 * it up. Open comes first; it leaves master_ for the player's side and keeper_ on the slave side,
 * and a failure while setting up goes through Fail, which closes both. The free functions work on
 * plain settings or descriptors, so they can also watch a line that another program holds.
 */
#include "linekit/pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linekit/burst_writer.h"
#include "linekit/line_clock.h"

namespace linekit {

PtyPair::~PtyPair() { Close(); }

int PtyPair::Fail(const std::string& what) {
  // The text is built before Close, whose own calls could change errno.
  lastError_ = what + ": " + std::strerror(errno);
  Close();
  return -1;
}

int PtyPair::Open() {
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return Fail("posix_openpt");
  if (grantpt(master_) != 0) return Fail("grantpt");
  if (unlockpt(master_) != 0) return Fail("unlockpt");
  // ptsname's static buffer is shared between threads that open pairs at once.
  char name[64];
  if (ptsname_r(master_, name, sizeof name) != 0) return Fail("ptsname_r");
  slavePath_ = name;

  keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return Fail("open " + slavePath_);
  termios tio{};
  if (tcgetattr(keeper_, &tio) != 0) return Fail("tcgetattr");
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(keeper_, TCSANOW, &tio) != 0) return Fail("tcsetattr");
  return 0;
}

std::string PtyPair::PtsLockName() const {
  unsigned number = 0;
  if (ioctl(master_, TIOCGPTN, &number) != 0) return "no pts number";
  return "LCK..pts_" + std::to_string(number);
}

// Adds O_NONBLOCK to the flags already set. A failure here closes the whole pair, since it goes
// through Fail.
int PtyPair::SetNonBlockingWrites() {
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return Fail("fcntl");
  return 0;
}

void PtyPair::Close() {
  if (keeper_ >= 0) close(keeper_);
  keeper_ = -1;
  CloseMaster();
  slavePath_.clear();
}

// The writer lives for this call only, so its error text is copied out. Unlike Fail, a failed
// write leaves the pair open.
int PtyPair::Write(const std::vector<uint8_t>& bytes) {
  BurstWriter line(master_);
  if (line.WriteNow(bytes.data(), static_cast<int>(bytes.size())) == 0) return 0;
  lastError_ = line.LastError();
  return -1;
}

int PtyPair::WritePaced(const std::vector<uint8_t>& bytes) {
  BurstWriter line(master_);
  if (line.Write(bytes, MonotonicNs()) == 0) return 0;
  lastError_ = line.LastError();
  return -1;
}

int PtyPair::PendingInput() const {
  int count = 0;
  // Asked on the slave side, where bytes written to the master queue up as input.
  if (keeper_ < 0 || ioctl(keeper_, TIOCINQ, &count) != 0) return -1;
  return count;
}

void PtyPair::DiscardPendingInput() {
  if (keeper_ >= 0) tcflush(keeper_, TCIFLUSH);
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

std::string SettingsChanges(const termios& before, const termios& after) {
  const struct {
    const char* name;
    unsigned long was;
    unsigned long is;
  } fields[] = {
      {"c_iflag", before.c_iflag, after.c_iflag},
      {"c_oflag", before.c_oflag, after.c_oflag},
      {"c_cflag", before.c_cflag, after.c_cflag},
      {"c_lflag", before.c_lflag, after.c_lflag},
      {"input speed", cfgetispeed(&before), cfgetispeed(&after)},
      {"output speed", cfgetospeed(&before), cfgetospeed(&after)},
  };
  std::string changes;
  for (const auto& field : fields) {
    if (field.was == field.is) continue;
    char text[96];
    // The separator depends on what is already there: when only c_cflag and c_lflag differ,
    // c_cflag comes first without one and c_lflag follows after "; ".
    std::snprintf(text, sizeof text, "%s%s %#lx -> %#lx", changes.empty() ? "" : "; ", field.name, field.was, field.is);
    changes += text;
  }
  return changes;
}

int ExclusiveMode(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

int WaitForExclusiveMode(int fd, double timeoutMs, const std::function<bool()>& holderRunning) {
  const double giveUp = MonotonicMs() + timeoutMs;
  // The mode is read once before the loop, so a timeoutMs of 0 still gives a real answer. An
  // answer of -1 is retried like 0.
  int mode = ExclusiveMode(fd);
  while (mode != 1 && (!holderRunning || holderRunning()) && MonotonicMs() < giveUp) {
    SleepMs(5);
    mode = ExclusiveMode(fd);
  }
  return mode;
}

}  // namespace linekit
