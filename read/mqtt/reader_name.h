#pragma once

#include <string>

// The name a reader goes by on the broker: in its topics, its messages and
// its client id.
namespace shell {

// Letters, digits, "_" and "-", 1 to 64 of them.
bool IsReaderName(const std::string& name);

// The name of the device at path when none is given: the serial number in
// its /dev/serial/by-id name (usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
// gives A50285BI), which stays with the adapter from port to port; else its
// name under /dev (ttyUSB0; pts/3 gives pts_3). Characters a name may not
// hold become "_". devRoot is a parameter so that a test can lay out its own.
std::string DefaultReaderName(const std::string& path, const std::string& devRoot = "/dev");

}  // namespace shell
