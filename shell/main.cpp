#include <QApplication>
#include <QDialog>
#include <cstdio>

#include "program_options.h"
#include "reader.h"
#include "standard_descriptors.h"
#include "termination_signals.h"

int main(int argc, char** argv) {
  // First of all, so that neither the signals' pipe, the X connection nor the
  // device takes the number of standard error.
  shell::KeepStandardDescriptors();
  // Ctrl+C, SIGTERM and SIGHUP end the program as "Ende" does, so the port
  // is released on the way out; caught from the first moment, and a signal
  // that comes before the event loop runs is handled once it does.
  TerminationSignals::Catch();
  // Before Qt: --help and --version need no display.
  const int optionsStatus = shell::HandleCommandLine(argc, argv, stdout, stderr);
  if (optionsStatus != shell::kRunWindow) return optionsStatus;
  QApplication app(argc, argv);
  TForm1 Form1;

  // A start-up message still up is dismissed first.
  TerminationSignals termination;
  termination.Install();
  QObject::connect(&termination, &TerminationSignals::requested, &Form1, [&Form1] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    Form1.close();
  });

  Form1.show();
  const int status = app.exec();
  return status != 0 ? status : Form1.ExitStatus();
}
