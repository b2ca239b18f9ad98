// What both front ends say of a device that cannot be opened.

#include "settings/open_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::OpenFailure;
using shell::SerialDevice;

// The stable by-id name leads a device's line when there is one, with the device path in
// parentheses after it. The second device has only its path, so its line ends there.
TEST(OpenFailure, NamesThePortTheDeviceAndTheReasonThenTheDevicesPresent) {
  EXPECT_EQ(shell::PortName(3), "COM3");
  EXPECT_EQ(shell::PortLabel(1, "/dev/ttyUSB0"), "COM1 (/dev/ttyUSB0)");

  const std::vector<SerialDevice> devices = {
      {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI-if00", "FTDI", "UART", "0403:6001", 0},
      {"/dev/ttyS0", "", "", "", "", 0}};
  struct Row {
    OpenFailure failure;
    std::vector<SerialDevice> devices;
    std::string said;
  };
  // The first row leaves out the failure's fourth member and expects the hint about [Ports]. The
  // second gives its own hint, but with an empty device list there is no heading to carry it.
  const Row rows[] = {
      {{"norq-demo", shell::PortLabel(1, "/dev/ttyUSB0"), "Permission denied"},
       devices,
       "norq-demo: cannot open COM1 (/dev/ttyUSB0): Permission denied\n"
       "norq-demo: serial devices present (a device path for [Ports] in norq.ini):\n"
       "  /dev/serial/by-id/usb-FTDI-if00 (/dev/ttyUSB0): FTDI UART, USB 0403:6001\n"
       "  /dev/ttyS0\n"},
      {{"norq-read", "/dev/ttyACM0", "No such file or directory", "a device path for --device"},
       {},
       "norq-read: cannot open /dev/ttyACM0: No such file or directory\n"
       "norq-read: no serial devices found\n"},
  };
  // Whole texts are compared, so line ends and the program name before each unindented line count
  // too.
  for (const Row& row : rows) EXPECT_EQ(shell::FormatOpenFailure(row.failure, row.devices), row.said);
}

}  // namespace
