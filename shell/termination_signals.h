#pragma once

#include <QObject>

class QSocketNotifier;

// Turns Ctrl+C (SIGINT) and SIGTERM into a Qt signal on the event loop, so
// the program ends the way it does when the user clicks "Ende". The handler
// only writes a byte into a pipe; the notifier reads it on the UI thread.
// One instance at a time; the previous handlers return when it goes.
class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // 0 when both handlers are in place, -1 when they could not be.
  int Install();

 signals:
  void requested();

 private:
  void Drain();

  QSocketNotifier* notifier_ = nullptr;
  bool installed_ = false;
};
