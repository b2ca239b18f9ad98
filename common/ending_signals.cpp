#include "common/ending_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace shell {

namespace {

int wakePipe[2] = {-1, -1};
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kEnding)];
struct sigaction previousPipe;
bool caught = false;

void OnSignal(int signo) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signo);
  // A full pipe already holds a signal; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
  errno = savedErrno;
}

void ClosePipe() {
  close(wakePipe[0]);
  close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}

// Puts back the dispositions of the first count ending signals, and of SIGPIPE.
void Restore(size_t count) {
  for (size_t i = 0; i < count; ++i) sigaction(kEnding[i], &previous[i], nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
}

}  // namespace

int CatchEndingSignals() {
  if (caught) return 0;
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &previousPipe) != 0) {
    ClosePipe();
    return -1;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Calls other than the waits go on; a wait on the pipe sees the signal.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kEnding); ++i) {
    if (sigaction(kEnding[i], &action, &previous[i]) != 0) {
      Restore(i);
      ClosePipe();
      return -1;
    }
  }
  caught = true;
  return 0;
}

int EndingSignalFd() { return caught ? wakePipe[0] : -1; }

int TakeEndingSignals() {
  if (!caught) return 0;
  int first = 0;
  char bytes[16];
  ssize_t n;
  while ((n = read(wakePipe[0], bytes, sizeof bytes)) > 0)
    if (first == 0) first = static_cast<unsigned char>(bytes[0]);
  return first;
}

void ReleaseEndingSignals() {
  if (!caught) return;
  Restore(std::size(kEnding));
  ClosePipe();
  caught = false;
}

}  // namespace shell
