/*
 * Makes a pseudo-terminal and keeps both ends open: the master for the simulator's writes and a
 * slave descriptor that holds the raw settings and is used to look at or flush unread input. Open
 * starts by closing what an earlier call left, and each failing step goes through Fail, so no
 * half-opened pair remains.
 */
#include "pty_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reader_sim {

PtyDevice::~PtyDevice() { Close(); }

int PtyDevice::Fail(const std::string& what) {
  // errno is read before Close, whose own calls may change it; Close leaves lastError_ in place.
  lastError_ = what + ": " + std::strerror(errno);
  Close();
  return -1;
}

int PtyDevice::Open() {
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return Fail("posix_openpt");
  if (grantpt(master_) != 0) return Fail("grantpt");
  if (unlockpt(master_) != 0) return Fail("unlockpt");
  const char* name = ptsname(master_);
  if (name == nullptr) return Fail("ptsname");
  // Copied, since ptsname returns a static buffer that a later call may overwrite.
  slavePath_ = name;

  keeper_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return Fail("open " + slavePath_);
  termios tio{};
  if (tcgetattr(keeper_, &tio) != 0) return Fail("tcgetattr");
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(keeper_, TCSANOW, &tio) != 0) return Fail("tcsetattr");

  // A line nobody reads must not stall the player: writes fail with EAGAIN instead.
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return Fail("fcntl");
  return 0;
}

void PtyDevice::Close() {
  if (keeper_ >= 0) close(keeper_);
  if (master_ >= 0) close(master_);
  keeper_ = -1;
  master_ = -1;
  slavePath_.clear();
}

int PtyDevice::PendingInput() const {
  int count = 0;
  if (keeper_ < 0 || ioctl(keeper_, TIOCINQ, &count) != 0) return -1;
  return count;
}

void PtyDevice::DiscardPendingInput() {
  if (keeper_ >= 0) tcflush(keeper_, TCIFLUSH);
}

}  // namespace reader_sim
