// What a reader's USB adapter says of itself, found from its device through
// a sysfs laid out by the test: the USB device above the tty's, its three
// strings as they are meant, and nothing for a port that is no USB one.

#include "read/mqtt/usb_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;
using testing_support::WriteFile;

namespace {

void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// A tty as sysfs shows it: its class entry, the link to the device it sits
// on, and a node under dev.
void AddTty(const std::string& sys, const std::string& dev, const std::string& name, const std::string& ttyDir,
            const std::string& deviceDir) {
  MakeDirs(ttyDir);
  ASSERT_EQ(symlink(deviceDir.c_str(), (ttyDir + "/device").c_str()), 0);
  ASSERT_EQ(symlink(ttyDir.c_str(), (sys + "/class/tty/" + name).c_str()), 0);
  ASSERT_EQ(WriteFile(dev + "/" + name, ""), 0);
}

TEST(UsbIdentity, ReadsTheUsbDeviceAboveTheTtyAndNothingForOtherPorts) {
  TempDir work;
  const std::string sys = work.Path() + "/sys";
  const std::string dev = work.Path() + "/dev";
  MakeDirs(sys + "/class/tty");
  MakeDirs(dev + "/serial/by-id");
  const std::string usb = sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  MakeDirs(usb + "/1-2:1.0/ttyUSB0");
  // As a kernel may give them: padded with blanks, ended by a line end.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"idVendor", "0403\n"},
                                                                                   {"manufacturer", "FTDI  \n"},
                                                                                   {"product", "FT232R USB UART \n"},
                                                                                   {"serial", "A50285BI\n"}})
    ASSERT_EQ(WriteFile(usb + "/" + name, text), 0);
  AddTty(sys, dev, "ttyUSB0", usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0", usb + "/1-2:1.0/ttyUSB0");
  ASSERT_EQ(symlink("../../ttyUSB0", (dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()), 0);
  // A built-in port: no folder with an idVendor up to sysfs's root, and one
  // just above it that is no part of sysfs.
  const std::string platform = sys + "/devices/platform/serial8250";
  AddTty(sys, dev, "ttyS0", platform + "/tty/ttyS0", platform);
  ASSERT_EQ(WriteFile(work.Path() + "/idVendor", "0403\n"), 0);
  ASSERT_EQ(WriteFile(work.Path() + "/manufacturer", "outside sysfs\n"), 0);

  struct Case {
    std::string device;
    shell::UsbIdentity said;
  };
  const std::vector<Case> cases = {
      {dev + "/ttyUSB0", {"FTDI", "FT232R USB UART", "A50285BI"}},
      {dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", {"FTDI", "FT232R USB UART", "A50285BI"}},
      {dev + "/ttyS0", {}},
      {dev + "/ttyUSB9", {}},  // no such device
  };
  for (const Case& c : cases) {
    const shell::UsbIdentity found = shell::FindUsbIdentity(c.device, sys);
    EXPECT_EQ(found.manufacturer, c.said.manufacturer) << c.device;
    EXPECT_EQ(found.product, c.said.product) << c.device;
    EXPECT_EQ(found.serial, c.said.serial) << c.device;
  }
}

}  // namespace
