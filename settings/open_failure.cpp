#include "settings/open_failure.h"

#include <cstdio>

namespace shell {

std::string PortName(int port) { return "COM" + std::to_string(port); }

std::string PortLabel(int port, const std::string& path) { return PortName(port) + " (" + path + ")"; }

std::string FormatOpenFailure(const OpenFailure& failure, const std::vector<SerialDevice>& devices) {
  return failure.program + ": cannot open " + failure.label + ": " + failure.reason + "\n" +
         FormatSerialDeviceList(devices, failure.program, failure.use);
}

void ReportOpenFailure(const OpenFailure& failure, const std::string& lockDirectory) {
  std::fputs(FormatOpenFailure(failure, PresentSerialDevices(lockDirectory)).c_str(), stderr);
}

}  // namespace shell
