/*
 * Opens a pseudo-terminal, puts its slave side into raw mode and feeds test bytes in through the
 * master. When the pair cannot be opened, construction stops early with keeper_ still -1, so Ok()
 * must hold before anything is written. The free functions supply the clock, the sleep that paces
 * WritePaced, and frames with their check byte.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>

namespace testing_support {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  // ptsname's static buffer is shared between threads that open pairs at once.
  char name[64];
  if (ptsname_r(master_, name, sizeof name) != 0) return;
  slavePath_ = name;
  keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return;
  termios tio{};
  tcgetattr(keeper_, &tio);
  // Without raw mode the line discipline would hold bytes until a newline and translate or echo
  // some of them.
  cfmakeraw(&tio);
  tcsetattr(keeper_, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
  if (keeper_ >= 0) close(keeper_);
  CloseMaster();
}

bool PtyPair::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PtyPair::WritePaced(const std::vector<uint8_t>& bytes, int64_t gapUs) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) SleepMs(static_cast<double>(gapUs) / 1000.0);
    if (write(master_, &bytes[i], 1) != 1) return false;
  }
  return true;
}

void PtyPair::DiscardUnread() {
  if (keeper_ >= 0) tcflush(keeper_, TCIFLUSH);
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  // A second call, such as the destructor's, then closes nothing.
  master_ = -1;
}

double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void SleepMs(double ms) {
  // An absolute deadline, so that a signal does not stretch the sleep.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  // The sum may pass one second: 900000000 ns plus 200 ms is 1100000000, which carries 1 s and
  // leaves 100000000.
  const long long ns = until.tv_nsec + static_cast<long long>(ms * 1e6);
  until.tv_sec += static_cast<time_t>(ns / 1000000000);
  until.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

std::vector<uint8_t> ValidFrame(std::vector<uint8_t> data) {
  uint8_t check = 0;
  // The check byte is the XOR of the data: 01 02 03 04 05 gives 01.
  for (uint8_t b : data) check ^= b;
  data.push_back(check);
  return data;
}

}  // namespace testing_support
