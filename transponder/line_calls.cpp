#include "transponder/line_calls.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

#include "transponder/monotonic_clock.h"

namespace transponder {

namespace {

class SystemLineCalls : public LineCalls {
 public:
  int64_t MonotonicNs() override { return transponder::MonotonicNs(); }
  int64_t BoottimeNs() override { return transponder::BoottimeNs(); }
  int PollIn(int fd, int64_t timeoutNs, short& revents) override {
    pollfd pfd{fd, POLLIN, 0};
    const timespec wait{static_cast<time_t>(timeoutNs / kNsPerSecond), static_cast<long>(timeoutNs % kNsPerSecond)};
    const int ready = ppoll(&pfd, 1, &wait, nullptr);
    revents = pfd.revents;
    return ready;
  }
  ssize_t Read(int fd, uint8_t* buffer, size_t room) override { return read(fd, buffer, room); }
  void Sleep(int64_t ns) override {
    const timespec nap{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
    nanosleep(&nap, nullptr);
  }
  int ErrorCounts(int fd, serial_icounter_struct& counts) override { return ioctl(fd, TIOCGICOUNT, &counts); }
};

}  // namespace

LineCalls& LineCalls::System() {
  static SystemLineCalls calls;
  return calls;
}

}  // namespace transponder
