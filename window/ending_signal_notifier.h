#pragma once

#include <QObject>

class QSocketNotifier;

// Turns Ctrl+C (SIGINT), SIGTERM and SIGHUP (the terminal it was started
// from has gone) into a Qt signal on the event loop, so the program ends
// the way it does when the user clicks "Ende": the ending signals' pipe
// (ending_signals.h) read by a notifier on the UI thread. One instance at a
// time; the previous dispositions return when it goes.
class EndingSignalNotifier : public QObject {
  Q_OBJECT

 public:
  // Puts the handlers in place, before the application object exists and
  // before anything is held: a signal from then on waits in the pipe until
  // the event loop runs. 0, or -1 when they could not be put in place.
  static int Catch();

  explicit EndingSignalNotifier(QObject* parent = nullptr);
  ~EndingSignalNotifier() override;

  // Catch() unless done already, then the notifier. 0, or -1.
  int Install();

 signals:
  void requested();

 private:
  void Drain();

  QSocketNotifier* notifier_ = nullptr;
  bool installed_ = false;
};
