#include "sim/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace reader_sim {

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStop(int number) { stopSignal = number; }

}  // namespace

int InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a sleep must return early so the stop is seen at once.
  action.sa_flags = 0;
  for (int number : {SIGINT, SIGTERM, SIGHUP})
    if (sigaction(number, &action, nullptr) != 0) return -1;
  // Whoever reads the device path may close the pipe after the first line.
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

bool StopRequested() { return stopSignal != 0; }

int StopSignalNumber() { return stopSignal; }

}  // namespace reader_sim
