#include "serial_link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "lock_file.h"
#include "monotonic_clock.h"

namespace transponder {

namespace {

constexpr int64_t kNsPerMs = 1000000;
// The kernel lets a poll end up to 0.1 % of its timeout late: nearly 1 ms on
// the full 810 ms. A long wait therefore aims 0.2 % short and the loop then
// waits out the last millisecond or two, which keeps the deadline to the
// millisecond at the cost of one more wake-up.
constexpr int64_t kAimShortAboveNs = 10 * kNsPerMs;
// A wait handed out ends this much before the read's end; ppoll then keeps
// that end to a fraction of a millisecond, which an event loop's timers do not.
constexpr int kOwnTailMs = 2;

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

SerialLink::SerialLink(std::string lockDirectory) : lockDirectory_(std::move(lockDirectory)) {}

SerialLink::~SerialLink() { Close(); }

void SerialLink::ApplyLineSettings(termios& tio) {
  // No INPCK: a byte with a parity error is passed on as received,
  // neither dropped (IGNPAR) nor replaced by NUL or marked (PARMRK).
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | PARENB | CREAD | CLOCAL;  // even parity, one stop bit, no CRTSCTS
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
}

int SerialLink::Fail(const std::string& reason) {
  lastError_ = reason;
  Close();
  return -1;
}

int SerialLink::Gone(int count, const std::string& reason) {
  lastError_ = reason;
  gone_ = true;
  return count > 0 ? count : -1;
}

int SerialLink::Open(const std::string& path) {
  Close();
  lastError_.clear();
  gone_ = false;
  path_ = path;

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Fail(ErrnoText());

  // The lock file comes first, so that a held device is never touched.
  // Without a usable lock directory, flock and TIOCEXCL still guard it.
  if (lock_.Take(lockDirectory_, resolved) != 0 && lock_.Holder() != 0) {
    const std::string file = lockDirectory_ + "/" + LockFileName(resolved);
    if (lock_.Holder() < 0) return Fail("in use by another program (lock file " + file + ")");
    return Fail("in use by process " + std::to_string(lock_.Holder()) + " (lock file " + file + ")");
  }

  fd_ = open(resolved, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return Fail(ErrnoText());
  if (!isatty(fd_)) return Fail("not a serial device");
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return Fail("in use by another program (flock)");
  // Root passes TIOCEXCL when opening, so ask whether someone holds it.
  int exclusive = 0;
  if (ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return Fail("in use by another program (TIOCEXCL)");
  exclusiveSet_ = ioctl(fd_, TIOCEXCL) == 0;

  // Results are not examined: a pseudo-terminal, for one, refuses the
  // modem-line calls and keeps its own character size and parity.
  termios tio{};
  if (tcgetattr(fd_, &tio) == 0) {
    settingsAtOpen_ = tio;
    settingsSaved_ = true;
    ApplyLineSettings(tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd_, TIOCMBIC, &lines);
  // A USB adapter otherwise hands bytes over in packets (every 16 ms on
  // FTDI), which splits frames. Not examined either: a pseudo-terminal refuses it.
  serial_struct serial{};
  if (ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd_, TIOCSSERIAL, &serial);
  }
  return 0;
}

int SerialLink::Read(uint8_t* buffer, int maxBytes) { return ReadFor(buffer, maxBytes, kReadTimeoutMs); }

int SerialLink::ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs) {
  if (fd_ < 0) {
    lastError_ = "no port open";
    return -1;
  }
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(totalWaitMs) * kNsPerMs;
  int64_t lastByte = 0;
  int count = 0;

  while (count < maxBytes) {
    int64_t until = deadline;
    if (count > 0 && lastByte + kInterByteGapMs * kNsPerMs < until) until = lastByte + kInterByteGapMs * kNsPerMs;
    int64_t left = until - MonotonicNs();
    if (left <= 0) break;
    if (left > kAimShortAboveNs) left -= left / 500;

    pollfd pfd{fd_, POLLIN, 0};
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int ready = ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      lastError_ = ErrnoText();
      return count > 0 ? count : -1;
    }
    if (ready == 0) continue;  // the loop head decides whether time is up

    if (pfd.revents & POLLIN) {
      const ssize_t n = read(fd_, buffer + count, static_cast<size_t>(maxBytes - count));
      if (n > 0) {
        count += static_cast<int>(n);
        lastByte = MonotonicNs();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return Gone(count, n == 0 ? "end of file" : ErrnoText());
    }
    // Hang-up or error with nothing left to read.
    return Gone(count, "device has gone");
  }
  return count;
}

void SerialLink::Close() {
  if (fd_ >= 0) {
    // The next program finds the line as we found it (tio, for one, loops
    // on a line left in CLOCAL). A device that has gone refuses; no matter.
    if (settingsSaved_) tcsetattr(fd_, TCSANOW, &settingsAtOpen_);
    // Only our own exclusive mode: a refused open must not take away the holder's.
    if (exclusiveSet_) ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
  }
  settingsSaved_ = false;
  exclusiveSet_ = false;
  lock_.Release();
}

int SerialLink::ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs, const LineWait& waitForLine) {
  if (fd_ < 0 || !waitForLine) return ReadFor(buffer, maxBytes, totalWaitMs);
  const int64_t end = MonotonicNs() + static_cast<int64_t>(totalWaitMs) * kNsPerMs;
  int ready = 0;
  if (totalWaitMs > kOwnTailMs) ready = waitForLine(fd_, totalWaitMs - kOwnTailMs);
  if (ready < 0) {
    lastError_ = "wait given up";
    return -1;
  }
  const int64_t left = end - MonotonicNs();
  int leftMs = static_cast<int>(std::max<int64_t>(0, (left + kNsPerMs / 2) / kNsPerMs));
  // What came in time is read, however late the wait handed back.
  if (ready > 0) leftMs = std::max(leftMs, 1);
  return ReadFor(buffer, maxBytes, leftMs);
}

}  // namespace transponder
