#include "window/qt_message_pump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <utility>

namespace shell {

namespace {

// Handles what is pending, waiting for more if asked to. Events posted before
// the call are sent first: a cycle started by a queued call runs inside Qt's
// round of posted events, and a nested round can take the queue for empty
// while that outer one is not done, which held a repaint back for a whole
// read (seen once in a few hundred keys typed during a silent reader's reads).
void HandleEvents(QEventLoop::ProcessEventsFlags flags) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(flags);
}

}  // namespace

void ProcessPendingMessages() { HandleEvents(QEventLoop::AllEvents); }

void WaitForMessages(uint32_t maxMs) {
  // The timer's own event ends the wait when nothing else arrives first.
  QTimer wakeUp;
  wakeUp.setSingleShot(true);
  wakeUp.setTimerType(Qt::PreciseTimer);
  wakeUp.start(static_cast<int>(maxMs));
  HandleEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

int WaitForLine(int fd, int maxMs, const std::function<bool()>& givenUp) {
  const QDeadlineTimer deadline(maxMs, Qt::PreciseTimer);
  bool readable = false;
  QSocketNotifier line(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QObject::connect(&line, &QSocketNotifier::activated, [&] {
    readable = true;
    // It fires for as long as the bytes wait; they are the link's to read.
    line.setEnabled(false);
  });
  QTimer wakeUp;
  wakeUp.setSingleShot(true);
  wakeUp.setTimerType(Qt::PreciseTimer);
  for (;;) {
    if (readable) return 1;
    if (givenUp && givenUp()) return -1;
    const qint64 leftMs = deadline.remainingTime();
    if (leftMs <= 0) return 0;
    wakeUp.start(static_cast<int>(leftMs));
    HandleEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace shell
