#include "transponder/serial_link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "transponder/checked_open.h"
#include "transponder/device_users.h"
#include "transponder/frame.h"
#include "transponder/lock_file.h"
#include "transponder/monotonic_clock.h"

namespace transponder {

namespace {

// The kernel lets a poll end up to 0.1 % of its timeout late: nearly 1 ms on
// the full 810 ms. A long wait therefore aims 0.2 % short and the loop then
// waits out the last millisecond or two, which keeps the deadline to the
// millisecond at the cost of one more wake-up.
constexpr int64_t kAimShortAboveNs = 10 * kNsPerMs;
// A wait handed out ends this much before the read's end; ppoll then keeps
// that end to a fraction of a millisecond, which an event loop's timers do not.
constexpr int kOwnTailMs = 2;

std::string ErrnoText() { return std::strerror(errno); }

// Why the node is no serial line; empty when it is one: a character device
// of the tty class, judged before anything opens it.
std::string SerialDeviceProblem(const struct stat& node) {
  if (!S_ISCHR(node.st_mode)) return "not a serial device (" + FileKind(node.st_mode) + ")";
  if (IsPtyMultiplexer(node.st_rdev)) return "not a serial device (/dev/ptmx makes a new pseudo-terminal on each open)";
  // Pseudo-terminal slaves belong to no class in sysfs.
  if (PtySlaveIndex(node.st_rdev) >= 0) return {};
  const std::string device = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
  char target[PATH_MAX];
  const ssize_t n = readlink(("/sys/dev/char/" + device + "/subsystem").c_str(), target, sizeof target - 1);
  if (n <= 0) return "not a serial device (character device " + device + " of no device class)";
  std::string subsystem(target, static_cast<size_t>(n));
  subsystem.erase(0, subsystem.rfind('/') + 1);
  if (subsystem == "tty") return {};
  return "not a serial device (character device " + device + " of class " + subsystem + ")";
}

// Why the node is a terminal in use rather than a reader's line; empty when
// it is not one. Judged on the node, so every name that leads to it counts.
std::string TerminalInUse(const struct stat& node) {
  if (node.st_rdev == makedev(5, 0)) return "/dev/tty is the terminal of whichever program opens it";
  if (node.st_rdev == makedev(5, 1)) return "/dev/console is the system console";
  if (node.st_rdev == makedev(4, 0)) return "/dev/tty0 is the virtual console in front";
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    struct stat standard {};
    if (fstat(fd, &standard) == 0 && SameDevice(node, standard)) return "it is the terminal this program runs in";
  }
  const TerminalSession session = SessionOfTerminal(node);
  if (session.ours) return "it is the terminal this program runs in";
  if (session.session != 0 && session.unseen)
    return "it is the controlling terminal of session " + std::to_string(session.session) +
           " (a terminal in use), as far as can be told: its processes may not be looked into";
  if (session.session != 0)
    return "it is the controlling terminal of session " + std::to_string(session.session) + " (a terminal in use)";
  return {};
}

std::string UserText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

// Why a pseudo-terminal that has come back under the reader's name is not
// the reader's line by its owner; empty when it may be. The number of one
// that has ended goes to the next one made, which may be another user's
// terminal open to all (mode 0666); another user's processes may not be
// looked into, so whatever holds it could not be seen.
std::string OwnedByAnother(const struct stat& node, uid_t readerOwner) {
  if (PtySlaveIndex(node.st_rdev) < 0) return {};
  if (node.st_uid != readerOwner)
    return "it belongs to " + UserText(node.st_uid) + ", the reader's line to " + UserText(readerOwner);
  if (geteuid() != 0 && node.st_uid != geteuid())
    return "it belongs to " + UserText(node.st_uid) + ", whose processes this program may not look into";
  return {};
}

}  // namespace

SerialLink::SerialLink(std::string lockDirectory, std::string linkDirectory)
    : lockDirectory_(std::move(lockDirectory)), linkDirectory_(std::move(linkDirectory)) {}

SerialLink::~SerialLink() { Close(); }

void SerialLink::ApplyLineSettings(termios& tio) {
  // No INPCK: a byte with a parity error is passed on as received,
  // neither dropped (IGNPAR) nor replaced by NUL or marked (PARMRK).
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | PARENB | CREAD | CLOCAL;  // even parity, one stop bit, no CRTSCTS
  // With O_NONBLOCK and VMIN 1 a read that finds nothing fails with EAGAIN,
  // so a read of 0 means a hang-up; VMIN 0 made it 0 as well, for every
  // program on the line (socat took it for the end). Reads wait in ppoll,
  // so neither changes the link's timing.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
}

int SerialLink::Fail(const std::string& reason) {
  lastError_ = reason;
  notices_.clear();
  Close();
  return -1;
}

int SerialLink::Gone(int count, const std::string& reason) {
  lastError_ = reason;
  gone_ = true;
  timeline_.Gone();
  return count > 0 ? count : -1;
}

int SerialLink::NotTheReaders(const std::string& why) {
  const int failed = Fail("not a reader's line: " + why);
  notTheReadersLine_ = true;
  return failed;
}

int SerialLink::Open(const std::string& path) { return OpenLine(path, false); }

int SerialLink::OpenAgain(const std::string& path) { return OpenLine(path, true); }

int SerialLink::OpenLine(const std::string& path, bool cameBack) {
  Close();
  lastError_.clear();
  notices_.clear();
  gone_ = false;
  notTheReadersLine_ = false;
  path_ = path;

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Fail(ErrnoText());

  // Judged before it is opened: an open raises DTR and RTS on a real port,
  // and a device that is no serial line may act on being opened at all.
  struct stat node {};
  const int judged = OpenForJudging(resolved, node);
  if (judged < 0) return Fail(ErrnoText());
  const std::string problem = SerialDeviceProblem(node);
  if (problem.empty()) {
    std::string terminal = TerminalInUse(node);
    if (terminal.empty() && cameBack) terminal = OwnedByAnother(node, readerOwner_);
    if (!terminal.empty()) {
      close(judged);
      return NotTheReaders(terminal);
    }
  }
  // The lock files come next, so that a held device is never touched.
  if (!problem.empty() || TakeLockFiles(resolved) != 0) {
    close(judged);
    return Fail(problem.empty() ? lastError_ : problem);
  }
  fd_ = OpenJudged(judged, resolved, node, O_RDWR | O_NOCTTY | O_NONBLOCK);
  const int openError = errno;
  close(judged);
  if (fd_ < 0) {
    // Only root opens past exclusive mode; nobody else can tell or clear a mode left over.
    if (openError == EBUSY)
      return Fail(std::string(std::strerror(EBUSY)) +
                  " (exclusive mode, TIOCEXCL: another program holds the device, or one that has ended left the"
                  " mode set; a pseudo-terminal keeps it while its other end is open, and the program run once as"
                  " root clears a mode left over)");
    return Fail(std::strerror(openError));
  }
  if (!isatty(fd_)) return Fail("not a serial device");
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return Fail("in use by another program (flock)");
  if (cameBack) {
    // A reader's line that comes back is a new device nobody has open yet,
    // or a pseudo-terminal whose other end alone holds it.
    const DeviceOpeners others = OtherOpenersOf(node, fd_);
    if (others.opener != 0)
      return NotTheReaders("process " + std::to_string(others.opener) +
                           " has it open (a terminal in use, or another program's line)");
  }
  // Root passes TIOCEXCL when opening, so ask whether someone holds it.
  int exclusive = 0;
  if (ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    // Every lock file is ours and so is flock: unless another descriptor
    // has the device open, the mode outlived the program that set it (a
    // pseudo-terminal keeps it while its other end is open: after kill -9,
    // or a hang-up that refused TIOCNXCL).
    const DeviceOpeners others = OtherOpenersOf(node, fd_);
    if (others.opener != 0)
      return Fail("in use by another program (TIOCEXCL); process " + std::to_string(others.opener) +
                  " has the device open");
    if (!others.listed) return Fail("in use by another program (TIOCEXCL)");
    ioctl(fd_, TIOCNXCL);
    std::string notice =
        "exclusive mode (TIOCEXCL) was left set by a program that has ended (no lock file names a live process, flock"
        " is free and no other program is seen with the device open); cleared. The settings it left are the only"
        " ones known, and closing puts those back";
    if (!others.unseen.empty()) {
      notice += "; processes that may not be looked at:";
      for (const pid_t pid : others.unseen) {
        notice += ' ';
        notice += std::to_string(pid);
      }
    }
    notices_.push_back(notice);
  }
  exclusiveSet_ = ioctl(fd_, TIOCEXCL) == 0;

  // Results are not examined: a pseudo-terminal, for one, refuses the
  // modem-line calls and keeps its own character size and parity. What is
  // kept is what the line has now: after a program killed with -9 that is
  // its settings, and those from before it are gone.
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
  if (!cameBack) readerOwner_ = node.st_uid;
  // What came before this moment, and may still wait to be read, is unknown.
  timeline_.Opened(calls_->MonotonicNs());
  countsErrors_ = true;
  CheckLine();
  return 0;
}

int SerialLink::TakeLockFiles(const std::string& device) {
  for (const std::string& name : LockedNamesOf(device, linkDirectory_)) {
    LockFile& lock = name == device ? lock_ : *linkLocks_.emplace_back(std::make_unique<LockFile>());
    if (lock.Take(lockDirectory_, name) == 0) continue;
    if (lock.Holder() != 0) {
      lastError_ = lock.LastError();
      return -1;
    }
    // Without a usable lock directory, flock and TIOCEXCL still guard the device.
    notices_.push_back("no lock file: " + lock.LastError() + "; the device is held by flock and exclusive mode alone");
    return 0;
  }
  return 0;
}

int64_t SerialLink::FrameRestNs(int count) { return count < kFrameLength ? (kFrameLength - count) * kCharacterNs : 0; }

int SerialLink::Read(uint8_t* buffer, int maxBytes) { return ReadFor(buffer, maxBytes, kReadTimeoutMs); }

int SerialLink::ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs) {
  timeline_.ReadBegins();
  return ReadLine(buffer, maxBytes, totalWaitMs, timeline_.WantedLookNs());
}

int SerialLink::ReadLine(uint8_t* buffer, int maxBytes, int totalWaitMs, int64_t returnAtNs, bool readableNow) {
  if (fd_ < 0) {
    lastError_ = "no port open";
    return -1;
  }
  const int64_t deadline = calls_->MonotonicNs() + static_cast<int64_t>(totalWaitMs) * kNsPerMs;
  int64_t lastByte = 0;
  int count = 0;
  // Takes what is waiting, n of it read already. The bytes of a frame come a
  // character time apart: looked at again only once all but the last of them
  // would be in, and then woken by the last, the line costs a few system
  // calls a frame instead of two a byte, and the quiet after the frame is
  // timed from a wake-up at its last byte. The read's end stays its own: a
  // rest that came whole in the nap came back to back, its last byte by the
  // time it was due, so the quiet is timed from then rather than from the
  // nap's end. -1 when the device failed.
  const auto took = [&](int n) {
    count += n;
    lastByte = timeline_.LastByteByNs();
    const int64_t rest = FrameRestNs(count);
    const int64_t nap = std::min(rest - kCharacterNs, deadline - calls_->MonotonicNs());
    if (nap <= 0) return 0;
    calls_->Sleep(nap);
    const int more = TakeWaiting(buffer + count, maxBytes - count);
    if (more < 0) return -1;
    if (more > 0)
      lastByte =
          count + more >= kFrameLength ? std::min(timeline_.LastByteByNs(), lastByte + rest) : timeline_.LastByteByNs();
    count += more;
    return 0;
  };
  // A wait that was handed out has seen the line's bytes come already.
  if (readableNow) {
    const int n = TakeWaiting(buffer, maxBytes);
    if (n < 0 || (n > 0 && took(n) != 0)) return Gone(count, ErrnoText());
  }

  while (count < maxBytes) {
    // Read before the kernel is asked to wait: the line was empty no later
    // than the wait's end, if it runs out.
    const int64_t before = calls_->MonotonicNs();
    // With nothing read, the read ends once the look asked for is made.
    if (count == 0 && returnAtNs != LineTimeline::kNoLookNs && timeline_.SeenEmptyNs() >= returnAtNs) break;
    int64_t until = deadline;
    if (count > 0 && lastByte + kInterByteGapMs * kNsPerMs < until) until = lastByte + kInterByteGapMs * kNsPerMs;
    // A line just opened may have begun with a frame's tail, so its first
    // frame needs the line seen quiet a framing gap after the opening: a
    // long wait wakes once then, or looks at once if that is past. So does a
    // look someone asked for.
    bool looking = false;
    for (const int64_t look : {timeline_.ProvingLookNs(), returnAtNs}) {
      if (count > 0 || look == LineTimeline::kNoLookNs || timeline_.SeenEmptyNs() >= look) continue;
      if (look <= before) {
        until = before;
        looking = true;
      } else if (look < until) {
        until = look;
        looking = true;
      }
    }
    int64_t left = until - before;
    if (left < 0 || (left == 0 && !looking)) {
      // Time is up. A wait the kernel ended late looked at the line last
      // before its end: one more look, so that the line is known empty then.
      if (timeline_.SeenEmptyNs() >= until) break;
      const int more = TakeWaiting(buffer + count, maxBytes - count);
      if (more < 0) return Gone(count, ErrnoText());
      if (more == 0) break;
      count += more;
      lastByte = timeline_.LastByteByNs();
      continue;
    }
    if (left > kAimShortAboveNs) left -= left / 500;

    short revents = 0;
    const int ready = calls_->PollIn(fd_, left, revents);
    CheckLine();
    if (ready < 0) {
      if (errno == EINTR) continue;
      lastError_ = ErrnoText();
      return count > 0 ? count : -1;
    }
    if (ready == 0) {
      timeline_.FoundEmpty(before + left);
      continue;  // the loop head decides whether time is up
    }

    // A device has gone on a hang-up or an error, never because a read
    // found nothing: another program reading the line may take the bytes
    // between the poll and the read.
    const bool hungUp = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (revents & POLLIN) {
      const int n = TakeWaiting(buffer + count, maxBytes - count);
      if (n > 0) {
        if (took(n) != 0) return Gone(count, ErrnoText());
        continue;
      }
      if (n < 0) return Gone(count, ErrnoText());
      if (!hungUp) continue;
    }
    // Hang-up or error with nothing left to read.
    return Gone(count, "device has gone");
  }
  return count;
}

int64_t SerialLink::CheckLine() {
  const int64_t now = calls_->MonotonicNs();
  timeline_.ClocksRead(now, calls_->BoottimeNs());
  if (!countsErrors_) return now;
  serial_icounter_struct counts{};
  if (calls_->ErrorCounts(fd_, counts) != 0) {
    countsErrors_ = false;
    return now;
  }
  // Bytes lost, and characters broken, where a frame's head may meet a later
  // tail. Not parity errors: a byte with one came, with a wrong value, which
  // the frame's check byte catches.
  const auto lost = [](int count) { return static_cast<uint64_t>(static_cast<unsigned>(count)); };
  timeline_.ErrorsCounted(lost(counts.overrun) + lost(counts.buf_overrun) + lost(counts.frame) + lost(counts.brk), now);
  return now;
}

int SerialLink::TakeWaiting(uint8_t* buffer, int room) {
  const int64_t before = CheckLine();
  const ssize_t n = calls_->Read(fd_, buffer, static_cast<size_t>(room));
  if (n > 0) {
    // A read that left room took all there was.
    timeline_.Took(before, calls_->MonotonicNs(), n < room);
    return static_cast<int>(n);
  }
  if (n == 0) return 0;  // a hang-up, which the poll reports
  if (errno == EAGAIN || errno == EINTR) {
    if (errno == EAGAIN) timeline_.FoundEmpty(before);
    return 0;
  }
  return -1;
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
  linkLocks_.clear();
}

int SerialLink::RestoreExclusive() {
  if (fd_ < 0 || !exclusiveSet_) return -1;
  int exclusive = 0;
  if (ioctl(fd_, TIOCGEXCL, &exclusive) != 0) return -1;
  if (exclusive != 0) return 0;
  return ioctl(fd_, TIOCEXCL) == 0 ? 1 : -1;
}

int SerialLink::ReadFor(uint8_t* buffer, int maxBytes, int totalWaitMs, LineWait& waitForLine) {
  if (fd_ < 0) return ReadFor(buffer, maxBytes, totalWaitMs);
  timeline_.ReadBegins();
  const int64_t returnAt = timeline_.WantedLookNs();
  const bool looks = waitForLine.LooksAtTheLine();
  const int64_t end = calls_->MonotonicNs() + static_cast<int64_t>(totalWaitMs) * kNsPerMs;
  const int64_t handedOutEnd = looks ? end : end - kOwnTailMs * kNsPerMs;
  int ready = 0;
  for (;;) {
    const int64_t now = calls_->MonotonicNs();
    // With nothing read, the read ends once the look asked for is made.
    if (returnAt != LineTimeline::kNoLookNs && timeline_.SeenEmptyNs() >= returnAt) return 0;
    // A line just opened is seen quiet a framing gap after its opening, and
    // a look asked for is made when it is due: the wait ends then, and the
    // link looks itself unless the wait was a look (a wait of an event loop
    // tells only that bytes came, not when).
    int64_t until = handedOutEnd;
    bool looking = false;
    for (const int64_t look : {timeline_.ProvingLookNs(), returnAt}) {
      if (look == LineTimeline::kNoLookNs || look >= handedOutEnd || timeline_.SeenEmptyNs() >= look) continue;
      until = std::min(until, std::max(look, now));
      looking = true;
    }
    const auto waitMs = static_cast<int>((until - now + kNsPerMs - 1) / kNsPerMs);
    ready = waitMs > 0 ? waitForLine.WaitForLine(fd_, waitMs) : 0;
    // A poll on the line that ran out looked at it last after its time, from
    // when it was asked: not from when the program got to read the clock
    // after it, which a stall may have made later than bytes that came.
    const bool looked = ready == 0 && looks && waitMs > 0;
    if (looked) timeline_.FoundEmpty(now + static_cast<int64_t>(waitMs) * kNsPerMs);
    CheckLine();
    if (ready != 0 || !looking) break;
    if (looked) continue;
    const int n = ReadLine(buffer, maxBytes, 0, returnAt);
    if (n != 0) return n;
  }
  if (ready < 0) {
    lastError_ = "wait given up";
    return -1;
  }
  // The whole wait ran out with the line empty.
  if (ready == 0 && looks) return 0;
  const int64_t left = end - calls_->MonotonicNs();
  int leftMs = static_cast<int>(std::max<int64_t>(0, (left + kNsPerMs / 2) / kNsPerMs));
  // What came in time is read, however late the wait handed back.
  if (ready > 0) leftMs = std::max(leftMs, 1);
  return ReadLine(buffer, maxBytes, leftMs, returnAt, ready > 0);
}

}  // namespace transponder
