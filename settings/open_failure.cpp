/*
 * Turns a failed open into a report on standard error: one line with the port and the reason, then
 * the serial devices present at that moment. The formatting takes the devices as an argument and
 * does no I/O itself.
 */
#include "settings/open_failure.h"

#include <cstdio>

#include "transponder/printable_text.h"

namespace shell {

std::string PortName(int port) { return "COM" + std::to_string(port); }

std::string PortLabel(int port, const std::string& path) { return PortName(port) + " (" + path + ")"; }

std::string FormatOpenFailure(const OpenFailure& failure, const std::vector<SerialDevice>& devices) {
  // The label and the reason hold names, shown with their control characters escaped.
  return failure.program + ": cannot open " + transponder::PrintableText(failure.label) + ": " +
         transponder::PrintableText(failure.reason) + "\n" +
         FormatSerialDeviceList(devices, failure.program, failure.use);
}

void ReportOpenFailure(const OpenFailure& failure, const std::string& lockDirectory) {
  // The text already ends in a newline, which fputs does not add.
  std::fputs(FormatOpenFailure(failure, PresentSerialDevices(lockDirectory)).c_str(), stderr);
}

}  // namespace shell
