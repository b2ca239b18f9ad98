/*
 * Makes each wait of the program a loop around one ppoll on the signal pipe, the output and, where
 * there is one, a further descriptor. ProcessPending, WaitFor, WaitForLine and Write go through
 * Poll with their own descriptor and time limit. A signal is kept in signal_ and an error in
 * failure_; once either is set, Poll returns -1 before it waits again. Install has to come first,
 * as it is what catches the signals.
 */
#include "read/ppoll_message_pump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/ending_signals.h"
#include "transponder/monotonic_clock.h"

namespace shell {

using transponder::kNsPerMs;
using transponder::kNsPerSecond;

PpollMessagePump::PpollMessagePump(int outputFd, std::string outputName)
    : outputFd_(outputFd), outputName_(std::move(outputName)) {}

PpollMessagePump::~PpollMessagePump() {
  if (installed_) ReleaseEndingSignals();
}

int PpollMessagePump::Install() {
  if (installed_) return 0;
  if (CatchEndingSignals() != 0) return -1;
  installed_ = true;
  return 0;
}

void PpollMessagePump::TakeSignals() {
  const int taken = TakeEndingSignals();
  // The first signal is kept; one that comes later does not replace it.
  if (signal_ == 0) signal_ = taken;
}

int PpollMessagePump::Poll(int fd, short events, int64_t timeoutNs) {
  // Fixed once, so that a retry after EINTR waits only for the time that is left; -1 stands for no
  // end.
  const int64_t end = timeoutNs < 0 ? -1 : transponder::MonotonicNs() + timeoutNs;
  for (;;) {
    // The signals' pipe is read when the poll says it has something.
    if (Stopped()) return -1;
    // The output is asked for nothing: a pipe without a reader still reports
    // POLLERR, a closed stream socket POLLHUP.
    pollfd fds[] = {{EndingSignalFd(), POLLIN, 0}, {outputFd_, 0, 0}, {fd, events, 0}};
    timespec wait{};
    if (end >= 0) {
      const int64_t left = std::max<int64_t>(0, end - transponder::MonotonicNs());
      // 1500 ms left become 1 s and 500000000 ns. A passed end gives 0, which polls without
      // waiting.
      wait = {static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
    }
    // fd stands last so that a count of 2 leaves it out.
    const int n = ppoll(fds, fd >= 0 ? 3 : 2, end >= 0 ? &wait : nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure_ = std::string("cannot wait: ") + std::strerror(errno);
      return -1;
    }
    if (fds[1].revents & POLLNVAL)
      failure_ = outputName_ + ": not open";
    else if (fds[1].revents & (POLLERR | POLLHUP))
      failure_ = outputName_ + ": its reader has gone";
    if (fds[0].revents != 0) TakeSignals();
    if (Stopped()) return -1;
    if (fd >= 0 && fds[2].revents != 0) return 1;
    // Woken by something else than fd or the time, and not stopped: round again for the rest.
    if (n == 0) return 0;
  }
}

void PpollMessagePump::ProcessPending() { Poll(-1, 0, 0); }

void PpollMessagePump::WaitFor(uint32_t maxMs) { Poll(-1, 0, static_cast<int64_t>(maxMs) * kNsPerMs); }

int PpollMessagePump::WaitForLine(int fd, int maxMs) {
  return Poll(fd, POLLIN, static_cast<int64_t>(std::max(0, maxMs)) * kNsPerMs);
}

int PpollMessagePump::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Waited for in the poll, so that a signal still ends the program while
    // the output's reader takes no lines.
    if (Poll(outputFd_, POLLOUT, -1) < 0) return -1;
    const ssize_t n = write(outputFd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      failure_ = outputName_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
      return -1;
    }
  }
  return 0;
}

}  // namespace shell
