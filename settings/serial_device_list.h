#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace shell {

// A serial device as a user recognises it, for the list that follows a
// port that could not be opened.
struct SerialDevice {
  std::string path;        // the device node, /dev/ttyUSB0
  std::string stableName;  // its /dev/serial/by-id/ name; empty when it has none
  std::string maker;       // USB manufacturer and product, as the device reports them
  std::string product;
  std::string usbId;     // "0403:6001"; empty when not on USB
  pid_t lockHolder = 0;  // the live process whose lock file holds it; 0 when none
};

// The serial devices present, from sysfs and /dev/serial/by-id: no device is
// opened, since opening a real port can toggle its modem lines. On-board
// ports without a UART behind them are left out, and so are pseudo-terminals.
// The roots are parameters so that a test can lay out its own trees.
std::vector<SerialDevice> PresentSerialDevices(const std::string& lockDirectory, const std::string& sysRoot = "/sys",
                                               const std::string& devRoot = "/dev");

// The list for standard error, one device a line, after a line that begins
// with the program's name and says what the paths are for.
std::string FormatSerialDeviceList(const std::vector<SerialDevice>& devices, const std::string& program = "norq-demo",
                                   const std::string& use = "a device path for [Ports] in norq.ini");

}  // namespace shell
