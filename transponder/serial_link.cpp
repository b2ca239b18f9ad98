#include "serial_link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace transponder {

namespace {

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int64_t kNsPerMs = 1000000;
// The kernel lets a poll end up to 0.1 % of its timeout late: nearly 1 ms on
// the full 810 ms. A long wait therefore aims 0.2 % short and the loop then
// waits out the last millisecond or two, which keeps the deadline to the
// millisecond at the cost of one more wake-up.
constexpr int64_t kAimShortAboveNs = 10 * kNsPerMs;

std::string ErrnoText() { return std::strerror(errno); }

// UUCP convention: /dev/ttyS0 -> LCK..ttyS0, /dev/pts/3 -> LCK..pts_3.
std::string LockFileName(const std::string& devicePath) {
  std::string name = devicePath;
  const std::string dev = "/dev/";
  if (name.rfind(dev, 0) == 0) name.erase(0, dev.size());
  for (char& c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

bool ProcessIsAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The pid in a lock file, written as ASCII; 0 when it holds none.
pid_t ReadLockOwner(const std::string& lockFile) {
  const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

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

int SerialLink::Open(const std::string& path) {
  Close();
  lastError_.clear();
  path_ = path;

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Fail(ErrnoText());

  // The lock file comes first, so that a held device is never touched.
  const std::string lockFile = lockDirectory_ + "/" + LockFileName(resolved);
  for (int attempt = 0; attempt < 2 && lockFile_.empty(); ++attempt) {
    const int lockFd = open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd >= 0) {
      char text[16];
      const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(lockFd, text, static_cast<size_t>(len)) == len;
      close(lockFd);
      if (!written) {
        unlink(lockFile.c_str());
        break;
      }
      lockFile_ = lockFile;
    } else if (errno == EEXIST) {
      const pid_t owner = ReadLockOwner(lockFile);
      if (ProcessIsAlive(owner))
        return Fail("in use by process " + std::to_string(owner) + " (lock file " + lockFile + ")");
      unlink(lockFile.c_str());  // stale: its owner has gone
    } else {
      break;  // no writable lock directory: flock and TIOCEXCL still guard the device
    }
  }

  fd_ = open(resolved, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return Fail(ErrnoText());
  if (!isatty(fd_)) return Fail("not a serial device");
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return Fail("in use by another program (flock)");
  // Root passes TIOCEXCL when opening, so ask whether someone holds it.
  int exclusive = 0;
  if (ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
    return Fail("in use by another program (TIOCEXCL)");
  ioctl(fd_, TIOCEXCL);

  // Results are not examined: a pseudo-terminal, for one, refuses the
  // modem-line calls and keeps its own character size and parity.
  termios tio{};
  if (tcgetattr(fd_, &tio) == 0) {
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
  const int64_t deadline = NowNs() + static_cast<int64_t>(totalWaitMs) * kNsPerMs;
  int64_t lastByte = 0;
  int count = 0;

  while (count < maxBytes) {
    int64_t until = deadline;
    if (count > 0 && lastByte + kInterByteGapMs * kNsPerMs < until) until = lastByte + kInterByteGapMs * kNsPerMs;
    int64_t left = until - NowNs();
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
        lastByte = NowNs();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      lastError_ = n == 0 ? "end of file" : ErrnoText();
      return count > 0 ? count : -1;
    }
    // Hang-up or error with nothing left to read: the device has gone.
    lastError_ = "device has gone";
    return count > 0 ? count : -1;
  }
  return count;
}

void SerialLink::Close() {
  if (fd_ >= 0) {
    // The exclusive flag would outlive us while another process keeps the tty open.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
  }
  if (!lockFile_.empty()) {
    unlink(lockFile_.c_str());
    lockFile_.clear();
  }
}

}  // namespace transponder
