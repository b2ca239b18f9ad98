/*
 * Opens a raw pseudo-terminal and keeps both ends until destruction; a failed step leaves keeper_
 * at -1, so Ok() is false.
 */
#include "bench_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

BenchPty::BenchPty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  const char* name = ptsname(master_);
  if (name == nullptr) return;
  slavePath_ = name;
  keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return;
  termios tio{};
  if (tcgetattr(keeper_, &tio) == 0) {
    // Without raw mode the terminal would hold bytes back until a line end, echo them and
    // translate some.
    cfmakeraw(&tio);
    tcsetattr(keeper_, TCSANOW, &tio);
  }
}

BenchPty::~BenchPty() {
  if (keeper_ >= 0) close(keeper_);
  if (master_ >= 0) close(master_);
}

void BenchPty::DiscardUnread() {
  if (keeper_ >= 0) tcflush(keeper_, TCIFLUSH);
}

}  // namespace bench
