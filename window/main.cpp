#include <QApplication>
#include <QDialog>
#include <cstdio>

#include "common/standard_descriptors.h"
#include "window/demo_options.h"
#include "window/ending_signal_notifier.h"
#include "window/reader.h"

namespace {

// Without the handlers a signal would end the program with the device still
// held and its settings not given back, so it does not start; norq-read does the same.
int CannotCatchEndingSignals() {
  std::fputs("norq-demo: cannot catch SIGTERM, SIGINT and SIGHUP\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that neither the signals' pipe, the X connection nor the
  // device takes the number of standard error.
  shell::KeepStandardDescriptors();
  // Ctrl+C, SIGTERM and SIGHUP end the program as "Ende" does, so the port
  // is released on the way out; caught from the first moment, and a signal
  // that comes before the event loop runs is handled once it does.
  if (EndingSignalNotifier::Catch() != 0) return CannotCatchEndingSignals();
  // Before Qt: --help and --version need no display.
  const int optionsStatus = shell::HandleDemoCommandLine(argc, argv, stdout, stderr);
  if (optionsStatus != shell::kRunWindow) return optionsStatus;
  QApplication app(argc, argv);
  TForm1 Form1;

  // A start-up message still up is dismissed first.
  EndingSignalNotifier endingSignals;
  if (endingSignals.Install() != 0) return CannotCatchEndingSignals();
  QObject::connect(&endingSignals, &EndingSignalNotifier::requested, &Form1, [&Form1] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    Form1.close();
  });

  Form1.show();
  const int status = app.exec();
  return status != 0 ? status : Form1.ExitStatus();
}
