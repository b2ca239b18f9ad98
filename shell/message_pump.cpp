#include "message_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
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

}  // namespace shell
