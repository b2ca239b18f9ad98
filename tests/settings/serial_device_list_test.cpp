/*
 * Checks how serial devices are found and how they are listed for the user. The listing is tested
 * on hand-made records. The search runs on a fake system in a temporary directory, whose lock, sys
 * and dev folders are passed to PresentSerialDevices in place of the real ones. SetUp builds that
 * tree anew for each test, and a test adds its lock files before it searches. Results are compared
 * with the temporary root cut from their paths.
 */
#include "settings/serial_device_list.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_processes.h"
#include "transponder/lock_file.h"

using linekit::TempDir;
using shell::FormatSerialDeviceList;
using shell::PresentSerialDevices;
using shell::SerialDevice;
using testing_support::GonePid;
using testing_support::UucpLockText;
using testing_support::WriteFile;

namespace {

struct FormatCase {
  const char* name;
  std::vector<SerialDevice> devices;
  std::string expected;
};

// The details follow the path after one colon and are joined by commas; missing ones leave no
// separator behind. A device with no details is just its path, and one that is only held reads
// "/dev/ttyS1: in use by process 17". A lock holder of 0 means nobody and is not printed.
TEST(SerialDeviceList, NamesWhatAUserRecognises) {
  const FormatCase cases[] = {
      {"nothing present", {}, "norq-demo: no serial devices found\n"},
      {"USB adapter with a stable name, held, and an on-board port",
       {{"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "FTDI", "FT232R USB UART",
         "0403:6001", 4242},
        {"/dev/ttyS0", "", "", "", "", 0}},
       "norq-demo: serial devices present (a device path for [Ports] in norq.ini):\n"
       "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 (/dev/ttyUSB0): FTDI FT232R USB UART, "
       "USB 0403:6001, in use by process 4242\n"
       "  /dev/ttyS0\n"},
      {"product without a maker, no stable name",
       {{"/dev/ttyACM0", "", "", "Reader", "2341:0043", 0}},
       "norq-demo: serial devices present (a device path for [Ports] in norq.ini):\n"
       "  /dev/ttyACM0: Reader, USB 2341:0043\n"},
      {"held on-board port",
       {{"/dev/ttyS1", "", "", "", "", 17}},
       "norq-demo: serial devices present (a device path for [Ports] in norq.ini):\n"
       "  /dev/ttyS1: in use by process 17\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSerialDeviceList(c.devices), c.expected) << c.name;
}

// The helpers depend on order: AddTty and AddNode need the class/tty and dev folders that SetUp
// makes first.
class SerialDevicesOnAFakeSystem : public ::testing::Test {
 protected:
  std::string Sys() const { return root.Path() + "/sys"; }
  std::string Dev() const { return root.Path() + "/dev"; }
  std::string Locks() const { return root.Path() + "/lock"; }

  // Makes the missing parents too: for /a/b/c it makes /a, then /a/b, then the whole path. The
  // search starts at index 1 to pass over the leading slash. Results are ignored because most
  // parents exist already; a real failure shows when something is next written there.
  static void MakeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
  }
  // A failed ASSERT leaves only this helper, not its caller, so the rest of the set-up still runs
  // although the test is marked as failed.
  static void Write(const std::string& path, const std::string& text) { ASSERT_EQ(WriteFile(path, text), 0); }

  // A tty as sysfs shows it: its class entry, its uevent and, when deviceDir
  // is given, the link to the device it sits on.
  void AddTty(const std::string& name, const std::string& ttyDir, const std::string& deviceDir) {
    MakeDirs(ttyDir);
    Write(ttyDir + "/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + name + "\n");
    // Without the device link the tty has no hardware behind it, which is how a virtual console is
    // set up below.
    if (!deviceDir.empty()) {
      ASSERT_EQ(symlink(deviceDir.c_str(), (ttyDir + "/device").c_str()), 0);
    }
    ASSERT_EQ(symlink(ttyDir.c_str(), (Sys() + "/class/tty/" + name).c_str()), 0);
  }
  // A device node that cannot be opened for reading without hanging.
  void AddNode(const std::string& name) { ASSERT_EQ(mkfifo((Dev() + "/" + name).c_str(), 0600), 0); }

  void AddUsbDevice(const std::string& dir, const std::string& maker, const std::string& product,
                    const std::string& vendor, const std::string& productId) {
    MakeDirs(dir);
    Write(dir + "/idVendor", vendor + "\n");
    Write(dir + "/idProduct", productId + "\n");
    // With no maker the file is left out altogether, not written empty.
    if (!maker.empty()) Write(dir + "/manufacturer", maker + "\n");
    Write(dir + "/product", product + "\n");
  }

  void SetUp() override {
    MakeDirs(Sys() + "/class/tty");
    MakeDirs(Dev() + "/serial/by-id");
    MakeDirs(Locks());
    const std::string usb = Sys() + "/devices/pci0000:00/0000:00:14.0/usb1";

    AddUsbDevice(usb + "/1-2", "FTDI", "FT232R USB UART", "0403", "6001");
    // This tty's device link ends two levels below the folder with the USB ids, while that of
    // ttyACM0 ends only one level below. The ids must be found from either depth.
    AddTty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
    AddNode("ttyUSB0");
    ASSERT_EQ(symlink("../../ttyUSB0", (Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()),
              0);
    // A second stable name for the same node. The test of the whole list expects the other one,
    // which sorts first.
    ASSERT_EQ(symlink("../../ttyUSB0", (Dev() + "/serial/by-id/usb-zz-second-name").c_str()), 0);
    // This link leads to a node that does not exist and must not bring a device into the list.
    ASSERT_EQ(symlink("../../ttyUSB7", (Dev() + "/serial/by-id/usb-gone-if00").c_str()), 0);

    // A maker string with a line end in it stays on its line.
    AddUsbDevice(usb + "/1-3", "Acme\nReaders  Ltd", "NORQ Reader", "2341", "0043");
    AddTty("ttyACM0", usb + "/1-3/1-3:1.0/tty/ttyACM0", usb + "/1-3/1-3:1.0");
    AddNode("ttyACM0");

    AddUsbDevice(usb + "/1-4", "", "USB-Serial Controller", "067b", "2303");
    AddTty("ttyUSB10", usb + "/1-4/1-4:1.0/ttyUSB10/tty/ttyUSB10", usb + "/1-4/1-4:1.0/ttyUSB10");
    AddNode("ttyUSB10");

    // In sysfs, but its node is missing from /dev (as in a container).
    AddUsbDevice(usb + "/1-5", "FTDI", "FT232R USB UART", "0403", "6001");
    AddTty("ttyUSB1", usb + "/1-5/1-5:1.0/ttyUSB1/tty/ttyUSB1", usb + "/1-5/1-5:1.0/ttyUSB1");

    // On-board ports: one with a UART (16550A, type 4), one without (type 0).
    const std::string pnp = Sys() + "/devices/pnp0/00:01";
    AddTty("ttyS0", pnp + "/tty/ttyS0", pnp);
    Write(pnp + "/tty/ttyS0/type", "4\n");
    AddNode("ttyS0");
    const std::string platform = Sys() + "/devices/platform/serial8250";
    AddTty("ttyS1", platform + "/tty/ttyS1", platform);
    Write(platform + "/tty/ttyS1/type", "0\n");
    // The node is there, so only type 0 can keep ttyS1 out of the list.
    AddNode("ttyS1");

    // A virtual console: no device behind it.
    AddTty("tty0", Sys() + "/devices/virtual/tty/tty0", "");
    // It has a node as well, so only the missing device link sets it apart from a real port.
    AddNode("tty0");
  }

  // The lock's name is made from the node's path inside the fake dev folder, the same path the
  // search reports, so the two can match.
  void Lock(const std::string& node, pid_t pid) {
    Write(Locks() + "/" + transponder::LockFileName(Dev() + "/" + node), UucpLockText(pid));
  }

  TempDir root;
};

// Writes one line per device, with the parts between bars so that empty ones still show. The root
// differs on each run and has to go before the text can be compared with a fixed one.
std::string Describe(const std::vector<SerialDevice>& devices, const std::string& root) {
  std::string text;
  for (const SerialDevice& d : devices) {
    std::string stable = d.stableName;
    // rfind with position 0 matches only at the start, so this is a prefix test. An empty stable
    // name fails it and stays empty.
    if (stable.rfind(root, 0) == 0) stable.erase(0, root.size());
    // Relies on the path starting with the root; substr throws if the path is shorter than that.
    text += d.path.substr(root.size()) + " | " + stable + " | " + d.maker + " | " + d.product + " | " + d.usbId +
            " | " + std::to_string(d.lockHolder) + "\n";
  }
  return text;
}

TEST_F(SerialDevicesOnAFakeSystem, FindsThePortsFromSysfsWithoutOpeningAny) {
  // The parent is a running process other than the test itself, so its lock counts as held.
  Lock("ttyUSB0", getppid());
  Lock("ttyS0", GonePid());  // stale: its process has gone

  // Any open of a device node shows up here.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Covers the dev folder and its direct entries but nothing deeper, so listing serial/by-id
  // raises no event here. Opening the dev folder itself would.
  ASSERT_GE(inotify_add_watch(watch, Dev().c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::vector<SerialDevice> devices = PresentSerialDevices(Locks(), Sys(), Dev());

  alignas(inotify_event) char events[4096];
  const ssize_t n = read(watch, events, sizeof events);
  close(watch);
  EXPECT_LT(n, 0) << "a device node was opened";

  // Three ttys must be absent: ttyUSB1 has no node, ttyS1 has type 0 and tty0 has no device. The
  // stale lock on ttyS0 shows as 0, and the line end and double blank in the maker of ttyACM0 have
  // each become one blank.
  EXPECT_EQ(Describe(devices, root.Path()),
            "/dev/ttyACM0 |  | Acme Readers Ltd | NORQ Reader | 2341:0043 | 0\n"
            "/dev/ttyS0 |  |  |  |  | 0\n"
            "/dev/ttyUSB0 | /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 | FTDI | FT232R USB UART | "
            "0403:6001 | " +
                std::to_string(getppid()) +
                "\n"
                "/dev/ttyUSB10 |  |  | USB-Serial Controller | 067b:2303 | 0\n");
}

// minicom given a stable name locks that name: the device is in use all the same.
TEST_F(SerialDevicesOnAFakeSystem, ALockUnderAStableNameShowsTheDeviceInUse) {
  // The locked name is not the one the list shows as stable, so each link to a node has to be
  // checked for a lock, not just the chosen one. The lock text here is the bare process number and
  // a line end.
  Write(Locks() + "/" + transponder::LockFileName(Dev() + "/serial/by-id/usb-zz-second-name"),
        std::to_string(getppid()) + "\n");
  const std::vector<SerialDevice> devices = PresentSerialDevices(Locks(), Sys(), Dev());
  const auto usb0 =
      std::find_if(devices.begin(), devices.end(), [&](const SerialDevice& d) { return d.path == Dev() + "/ttyUSB0"; });
  // Stops the test before an end iterator would be dereferenced.
  ASSERT_NE(usb0, devices.end());
  EXPECT_EQ(usb0->lockHolder, getppid());
}

// The dev folder still holds its nodes, so an empty result shows that nodes alone do not make a
// device.
TEST_F(SerialDevicesOnAFakeSystem, NoSysfsMeansNoDevices) {
  EXPECT_TRUE(PresentSerialDevices(Locks(), root.Path() + "/nothing", Dev()).empty());
}

}  // namespace
