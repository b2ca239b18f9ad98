#include "termination_signals.h"

#include <QSocketNotifier>

#include "ending_signals.h"

int TerminationSignals::Catch() { return shell::CatchEndingSignals(); }

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
  if (!installed_) return;
  delete notifier_;
  shell::ReleaseEndingSignals();
}

int TerminationSignals::Install() {
  if (installed_) return 0;
  if (Catch() != 0) return -1;
  notifier_ = new QSocketNotifier(shell::EndingSignalFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  installed_ = true;
  return 0;
}

void TerminationSignals::Drain() {
  shell::TakeEndingSignals();
  emit requested();
}
