#include "message_pump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

namespace shell {

void ProcessPendingMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void WaitForMessages(uint32_t maxMs) {
  // The timer's own event ends the wait when nothing else arrives first.
  QTimer wakeUp;
  wakeUp.setSingleShot(true);
  wakeUp.setTimerType(Qt::PreciseTimer);
  wakeUp.start(static_cast<int>(maxMs));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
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
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace shell
