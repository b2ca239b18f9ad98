/*
 * Carries ending signals from handler context into the Qt event loop through a pipe: the handler
 * writes to one end and a socket notifier watches the other. Catch uses no Qt, so it can run
 * before the application object exists; Install then attaches the notifier, calling Catch itself
 * if that has not happened. The pipe and the saved dispositions are shared by the whole file
 * because a signal handler is given no object to work on.
 */
#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <iterator>

namespace {
int wakePipe[2] = {-1, -1};
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kEnding)];
struct sigaction previousPipe;
bool caught = false;

void OnSignal(int signo) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signo);
  // A full pipe already holds a request; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
  // The interrupted code may be about to read errno after a failed call of its own, which write
  // could have overwritten.
  errno = savedErrno;
}

void ClosePipe() {
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}

// Puts back the dispositions of the first count ending signals, and of SIGPIPE.
void Restore(size_t count) {
  for (size_t i = 0; i < count; ++i) sigaction(kEnding[i], &previous[i], nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
}
}  // namespace

int TerminationSignals::Catch() {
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
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kEnding); ++i) {
    if (sigaction(kEnding[i], &action, &previous[i]) != 0) {
      // Only the first i handlers are in place: if SIGHUP fails at index 2, SIGINT and SIGTERM are
      // put back.
      Restore(i);
      ClosePipe();
      return -1;
    }
  }
  caught = true;
  return 0;
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
  if (!installed_) return;
  // Handlers go first, so none can write to a pipe end that is already closed.
  Restore(std::size(kEnding));
  delete notifier_;
  ClosePipe();
  caught = false;
}

int TerminationSignals::Install() {
  if (installed_) return 0;
  if (Catch() != 0) return -1;
  notifier_ = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  installed_ = true;
  return 0;
}

void TerminationSignals::Drain() {
  char bytes[16];
  // The read end does not block, so an empty pipe ends the loop; several waiting signals become
  // one request.
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
  emit requested();
}
