#pragma once

#include <string>

// What a USB serial adapter says of itself, for Home Assistant's device.
namespace shell {

struct UsbIdentity {
  std::string manufacturer;  // "FTDI"; empty when unknown
  std::string product;       // "FT232R USB UART"
  std::string serial;        // "A50285BI"
};

// The USB device that the serial device at path belongs to, as sysfs has
// it: the tty's device in sysRoot/class/tty/NAME/device, and up from there
// the first folder with an idVendor, whose manufacturer, product and serial
// are read. Empty fields for a device that is no USB one (a pseudo-terminal,
// a built-in port) or that says nothing. sysRoot is a parameter so that a
// test can lay out its own.
UsbIdentity FindUsbIdentity(const std::string& path, const std::string& sysRoot = "/sys");

}  // namespace shell
