/*
 * Start-up is plain control flow over callbacks, any of which may be empty; the message callback
 * returns before the window is closed.
 */
#include "window/startup_sequence.h"

#include "settings/device_table.h"

namespace shell {

std::string OpenErrorMessage(int port) {
  // The literal is split because \x takes every hex digit that follows, so "ff" would join the
  // escape.
  return "Fehler beim \xC3\x96"
         "ffnen von COM" +
         std::to_string(port) + ".\rBitte tragen Sie in der Datei norq.ini die richtige Schnittstelle ein.";
}

void RunStartupSequence(int port, const StartupActions& actions) {
  if (!DeviceTable::IsPortNumber(port) || !actions.openPort) return;
  if (actions.openPort(port) != -1) return;
  if (actions.showInformation) actions.showInformation(OpenErrorMessage(port));
  if (actions.closeWindow) actions.closeWindow();
}

}  // namespace shell
