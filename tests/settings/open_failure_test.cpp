// What both front ends say of a device that cannot be opened.

#include "settings/open_failure.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using shell::OpenFailure;
using shell::SerialDevice;
using testing_support::WriteFile;

// The default hint, taken from the type itself. Rows fill OpenFailure by position, so those that
// set the later fields must give this one too, and repeating the default keeps it unchanged.
const std::string kUse = OpenFailure().use;

TEST(OpenFailure, NamesThePortTheDeviceAndTheReasonThenTheDevicesPresent) {
  EXPECT_EQ(shell::PortName(3), "COM3");
  EXPECT_EQ(shell::PortLabel(1, "/dev/ttyUSB0"), "COM1 (/dev/ttyUSB0)");

  // One device with all its details and one with only a path: the first is listed under its by-id
  // name with the path in brackets, the second as the bare path with no colon after it.
  const std::vector<SerialDevice> devices = {
      {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI-if00", "FTDI", "UART", "0403:6001", 0},
      {"/dev/ttyS0", "", "", "", "", 0}};
  struct Row {
    OpenFailure failure;
    std::vector<SerialDevice> devices;
    // The whole text, so the order of the lines counts as well as their wording.
    std::string said;
  };
  // The advice to join a group needs both a refused permission and a group other than tty: dialout
  // with "Permission denied" gets it, dialout with "No such file or directory" does not. An empty
  // settings note adds no line.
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
      // What to do, then where norq.ini was looked for.
      {{"norq-demo", shell::PortLabel(1, "/dev/ttyUSB0"), "Permission denied", kUse, "settings from /home/me/norq.ini",
        "dialout"},
       {},
       "norq-demo: cannot open COM1 (/dev/ttyUSB0): Permission denied\n"
       "norq-demo: the device belongs to the group dialout: join it (sudo usermod -aG dialout $USER), then log out "
       "and in again\n"
       "norq-demo: settings from /home/me/norq.ini\n"
       "norq-demo: no serial devices found\n"},
      // Joining another group is no fix: a terminal's group would open every terminal.
      {{"norq-demo", shell::PortLabel(2, "/dev/pts/3"), "Permission denied", kUse,
        "no /home/me/norq.ini (norq.ini is read from the folder the program is started in), so COM2", "tty"},
       {},
       "norq-demo: cannot open COM2 (/dev/pts/3): Permission denied\n"
       "norq-demo: no /home/me/norq.ini (norq.ini is read from the folder the program is started in), so COM2\n"
       "norq-demo: no serial devices found\n"},
      {{"norq-demo", shell::PortLabel(1, "/dev/ttyUSB0"), "No such file or directory", kUse, "", "dialout"},
       {},
       "norq-demo: cannot open COM1 (/dev/ttyUSB0): No such file or directory\n"
       "norq-demo: no serial devices found\n"},
  };
  // The devices are passed in, so the result does not depend on the hardware of the machine
  // running the test.
  for (const Row& row : rows) EXPECT_EQ(shell::FormatOpenFailure(row.failure, row.devices), row.said);
}

TEST(OpenFailure, GroupOfFileNamesTheGroupOfWhatThePathLeadsTo) {
  linekit::TempDir dir;
  const std::string file = dir.Path() + "/device";
  ASSERT_EQ(WriteFile(file, ""), 0);
  // The effective group, not the real one, is what a new file normally gets. getgrgid gives null
  // for a group without an entry, so that is checked before gr_name is read.
  const group* mine = getgrgid(getegid());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(shell::GroupOfFile(file), mine->gr_name);
  // A path that leads nowhere gives an empty name.
  EXPECT_EQ(shell::GroupOfFile(dir.Path() + "/none"), "");
}

}  // namespace
