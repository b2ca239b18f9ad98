#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {
int wakePipe[2] = {-1, -1};
struct sigaction previousInt;
struct sigaction previousTerm;

void OnSignal(int signo) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signo);
  // A full pipe already holds a request; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
  errno = savedErrno;
}

void ClosePipe() {
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}
}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
  if (!installed_) return;
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  delete notifier_;
  ClosePipe();
}

int TerminationSignals::Install() {
  if (installed_) return 0;
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &previousInt) != 0) {
    ClosePipe();
    return -1;
  }
  if (sigaction(SIGTERM, &action, &previousTerm) != 0) {
    sigaction(SIGINT, &previousInt, nullptr);
    ClosePipe();
    return -1;
  }

  notifier_ = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  installed_ = true;
  return 0;
}

void TerminationSignals::Drain() {
  char bytes[16];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
  emit requested();
}
