/*
 * Watches the ending signals' descriptor with a socket notifier and passes its activity on as
 * requested().
 */
#include "window/ending_signal_notifier.h"

#include <QSocketNotifier>

#include "common/ending_signals.h"

int EndingSignalNotifier::Catch() { return shell::CatchEndingSignals(); }

EndingSignalNotifier::EndingSignalNotifier(QObject* parent) : QObject(parent) {}

EndingSignalNotifier::~EndingSignalNotifier() {
  if (!installed_) return;
  // The notifier stops watching the descriptor before the handlers are released.
  delete notifier_;
  shell::ReleaseEndingSignals();
}

int EndingSignalNotifier::Install() {
  if (installed_) return 0;
  if (Catch() != 0) return -1;
  notifier_ = new QSocketNotifier(shell::EndingSignalFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &EndingSignalNotifier::Drain);
  installed_ = true;
  return 0;
}

void EndingSignalNotifier::Drain() {
  // Taken before the emit: the notifier fires again for as long as its descriptor is readable.
  shell::TakeEndingSignals();
  emit requested();
}
