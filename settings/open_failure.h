#pragma once

#include <string>
#include <vector>

#include "settings/serial_device_list.h"

namespace shell {

// "COM2": a port number as norq.ini and every message name it.
std::string PortName(int port);
// "COM2 (/dev/ttyUSB0)": a port and the device it opens, in what standard error says.
std::string PortLabel(int port, const std::string& path);

// A device that could not be opened, as both front ends tell of it.
struct OpenFailure {
  std::string program;  // "norq-demo": the first word of each line
  std::string label;    // PortLabel(), or the path alone when no port number chose it
  std::string reason;   // the link's LastError()
  std::string use = "a device path for [Ports] in norq.ini";  // what the listed paths are for
  std::string settings{};     // SettingsFileNote() when norq.ini chose the device, else empty
  std::string deviceGroup{};  // GroupOfFile() of the device, for what to do when it may not be opened
};

// "sudo usermod -aG dialout $USER": what the report tells a user outside the
// serial group to run, which a message box shows on one line.
std::string JoinSerialGroupCommand();

// The group name of what path leads to; empty when it cannot be found.
std::string GroupOfFile(const std::string& path);

// The report for standard error: the device and why it could not be opened,
// what to do when the reason has a fix, where norq.ini was looked for, then
// the serial devices present, each a path to use instead.
std::string FormatOpenFailure(const OpenFailure& failure, const std::vector<SerialDevice>& devices);

// Writes the report to standard error with the serial devices present now;
// lockDirectory is where their UUCP lock files are looked for.
void ReportOpenFailure(const OpenFailure& failure, const std::string& lockDirectory);

}  // namespace shell
