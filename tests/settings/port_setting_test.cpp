#include "settings/port_setting.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/working_dir_fixture.h"

using linekit::TempDir;
using shell::PortSetting;
using shell::ReadPortSetting;
using testing_support::Utf16;
using testing_support::WorkingDirFixture;
using testing_support::WriteFile;

namespace {

using namespace std::string_literals;  // "...\0..."s keeps the NUL bytes

// The fixed seed gives the same 4096 bytes at each call and on each run, so a failure can be
// repeated. Any byte value can turn up among them, NUL and line ends included.
std::string BinaryJunk() {
  std::mt19937 random(20240611);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct FileCase {
  const char* name;
  std::string contents;
  // 2 stands for the fallback. No row has Port=2 in its text, so a 2 cannot come from a successful
  // read.
  int port;
};

class PortSettingFile : public WorkingDirFixture {};

// The number is handed on without a range check: -1, 0 and 5 come back as they are, though only
// COM1 to COM4 have devices. In the row cut to 2047 characters the value is 2047 zeros and a 3;
// the cut removes the 3 and leaves 0, while an uncut reading would give 3.
TEST_F(PortSettingFile, GivesThePortNumber) {
  const FileCase cases[] = {
      {"no section", "Port=3\n", 2},
      {"other section", "[Other]\nPort=3\n", 2},
      {"no key", "[Value]\nBaud=3\n", 2},
      {"section and key swapped", "[Port]\nValue=3\n", 2},
      {"empty value", "[Value]\nPort=\n", 2},
      {"empty file", "", 2},
      {"abc", "[Value]\nPort=abc\n", 2},
      {"decimal", "[Value]\nPort=3\n", 3},
      {"0x3", "[Value]\nPort=0x3\n", 3},
      {"$4", "[Value]\nPort=$4\n", 4},
      {"plus", "[Value]\nPort=+1\n", 1},
      {"minus", "[Value]\nPort=-1\n", -1},
      {"zero", "[Value]\nPort=0\n", 0},
      {"five", "[Value]\nPort=5\n", 5},
      {"blanks", "  [ Value ]\t\n\t Port \t=  3 \t\n", 3},
      {"case", "[VALUE]\nport=4\n", 4},
      {"quotes", "[Value]\nPort=\"3\"\n", 3},
      {"end-of-line comment", "[Value]\nPort=3 ; COM3\n", 2},
      {"comment line", "[Value]\n;Port=3\nPort=4\n", 4},
      {"CR LF", "[Value]\r\nPort=3\r\n", 3},
      {"byte-order mark", "\xEF\xBB\xBF[Value]\nPort=3\n", 3},
      {"\\r\\r\\n from a text-mode write of \\r\\n", "[Value]\r\r\nPort=3\r\r\n", 3},
      {"CR-only line ends", "[Value]\rPort=3\r", 3},
      {"UTF-16 LE (Notepad's Unicode)", Utf16(u"[Value]\r\nPort=3\r\n"), 3},
      {"UTF-16 BE", Utf16(u"[Value]\r\nPort=4\r\n", true), 4},
      {"decimal overflow wrapping to 3", "[Value]\nPort=4294967299\n", 2},
      {"hex overflow wrapping to 3", "[Value]\nPort=$100000003\n", 2},
      {"cut to 2047 characters", "[Value]\nPort=" + std::string(2047, '0') + "3\n", 0},
      {"second [Value] not searched", "[Value]\nBaud=1\n[Value]\nPort=3\n", 2},
      {"NUL ends the value", "[Value]\nPort=3\0 junk\n"s, 3},
      {"binary junk", BinaryJunk(), 2},
      {"binary junk before the section", BinaryJunk() + "\n[Value]\nPort=3\n", 3},
      {"very long line before the section", std::string(200000, 'x') + "\n[Value]\nPort=4\n", 4},
  };
  for (const auto& c : cases) {
    WriteSettings(c.contents);
    EXPECT_EQ(ReadPortSetting().port, c.port) << c.name;
  }
}

// A norq.ini that is there but cannot be used gives COM2 as a missing one
// does, and one line on standard error names it and says why. What the name
// leads to is never opened unless it is a regular file.
TEST_F(PortSettingFile, DefaultsWhenNorqIniIsNoReadableFile) {
  const std::string ini = IniPath();
  linekit::PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  const std::string line = "norq-demo: cannot read " + ini + " (";
  struct Case {
    const char* what;
    std::function<int()> make;
    std::string said;  // the line on standard error; empty for none
  };
  const Case cases[] = {
      {"no file", [] { return 0; }, ""},
      {"a directory", [&] { return mkdir(ini.c_str(), 0755); },
       line + "not a regular file but a directory); using COM2\n"},
      // A FIFO with no writer would block a plain open for ever.
      {"a FIFO", [&] { return mkfifo(ini.c_str(), 0644); }, line + "not a regular file but a FIFO); using COM2\n"},
      {"a symbolic link to itself", [&] { return symlink("norq.ini", ini.c_str()); },
       line + "Too many levels of symbolic links); using COM2\n"},
      // Opening a serial device acts on the line.
      {"a link to a serial device", [&] { return symlink(pty.SlavePath().c_str(), ini.c_str()); },
       line + "not a regular file but a device); using COM2\n"},
      {"larger than the limit",
       [&] {
         WriteSettings("[Value]\nPort=3\n");
         return truncate(ini.c_str(), 16 * 1024 * 1024 + 1);
       },
       line + "larger than 16 MiB); using COM2\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.make(), 0) << c.what;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, pty.SlavePath().c_str(), IN_OPEN), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadPortSetting().port, 2) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.what;
    alignas(inotify_event) char events[256];
    EXPECT_LT(read(watch, events, sizeof events), 0) << c.what << ": the serial device was opened";
    close(watch);
    std::error_code ignored;
    std::filesystem::remove(ini, ignored);
  }
}

// A Port that gives no port is said, with what became of it and what to
// write; a value that is a port number, or none at all, is not. Standard
// error gets the line for a value that is no number at once, as both
// programs take COM2 for it; what a number outside 1 to 4 means each
// program says itself after the note.
TEST_F(PortSettingFile, SaysWhatBecameOfAPortThatIsNoPort) {
  struct Case {
    std::string value;
    int port;
    std::string said;  // after "norq-demo: Port=VALUE in INI "
    std::string outOfRange;
  };
  const Case cases[] = {
      {"COM1", 2, "cannot be read as a number, so COM2 is used; for COM1 write Port=1", ""},
      {"com3", 2, "cannot be read as a number, so COM2 is used; for COM3 write Port=3", ""},
      {"3 ; COM3", 2,
       "cannot be read as a number, so COM2 is used; norq.ini has no comments at the end of a line: write Port=3 "
       "and the comment on a line of its own that begins with ;",
       ""},
      {"abc", 2, "cannot be read as a number, so COM2 is used; Port is a number, 1 to 4 for COM1 to COM4", ""},
      {"; 3", 2, "cannot be read as a number, so COM2 is used; Port is a number, 1 to 4 for COM1 to COM4", ""},
      {"7", 7, "", "is no port from 1 to 4"},
      {"0x7", 7, "", "is no port from 1 to 4"},
      {"-1", -1, "", "is no port from 1 to 4"},
      {"3", 3, "", ""},
      {"", 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Port=" + c.value);
    WriteSettings("[Value]\nPort=" + c.value + "\n");
    testing::internal::CaptureStderr();
    const PortSetting setting = ReadPortSetting();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(setting.port, c.port);
    const std::string named = "Port=" + c.value + " in " + IniPath() + " ";
    EXPECT_EQ(said, c.said.empty() ? "" : "norq-demo: " + named + c.said + "\n");
    EXPECT_EQ(shell::PortOutOfRangeNote(setting), c.outOfRange.empty() ? "" : named + c.outOfRange);
  }
  // The line begins with the name of the program that reads the file.
  WriteSettings("[Value]\nPort=COM1\n");
  testing::internal::CaptureStderr();
  ReadPortSetting({}, "norq-read");
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("norq-read: Port=COM1 in ", 0), 0u);
}

TEST_F(PortSettingFile, DefaultsWhenTheFileCannotBeRead) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  WriteSettings("[Value]\nPort=3\n");
  ASSERT_EQ(chmod(IniPath().c_str(), 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadPortSetting().port, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "norq-demo: cannot read " + IniPath() + " (Permission denied); using COM2\n");
}

TEST_F(PortSettingFile, IsReadFromTheWorkingDirectoryOnlyAndNeverCreated) {
  TempDir elsewhere;
  ASSERT_EQ(WriteFile(elsewhere.Path() + "/norq.ini", "[Value]\nPort=3\n"), 0);

  EXPECT_EQ(ReadPortSetting().port, 2);
  EXPECT_NE(access(IniPath().c_str(), F_OK), 0) << "norq.ini was created";

  // The working directory at the moment of reading counts.
  ASSERT_EQ(chdir(elsewhere.Path().c_str()), 0);
  EXPECT_EQ(ReadPortSetting().port, 3);
  EXPECT_EQ(shell::SettingsFilePath(), elsewhere.Path() + "/norq.ini");
}

// What a message about the port chosen says of norq.ini: a user whose file is
// elsewhere learns where it was looked for.
TEST_F(PortSettingFile, SaysWhereTheFileWasLookedForAndWhatCameOfIt) {
  EXPECT_EQ(shell::SettingsFileNote(ReadPortSetting()),
            "no " + IniPath() + " (norq.ini is read from the folder the program is started in), so COM2");
  ASSERT_EQ(mkdir(IniPath().c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell::SettingsFileNote(ReadPortSetting()),
            IniPath() + " cannot be read (not a regular file but a directory), so COM2");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(rmdir(IniPath().c_str()), 0);
  WriteSettings("[Value]\nPort=abc\n");
  EXPECT_EQ(shell::SettingsFileNote(ReadPortSetting()), "settings from " + IniPath());
  EXPECT_EQ(shell::SettingsFileNote(PortSetting{}), "no working directory to read norq.ini from, so COM2");
}

TEST_F(PortSettingFile, PortsSectionMapsPortsToDevices) {
  struct Case {
    const char* name;
    std::string contents;
    int port;
    // Index 0 is COM1, so port n is compared with element n - 1: COM3 with devices[2].
    std::array<std::string, 4> devices;  // COM1 to COM4
  };
  // Ports without an entry keep the on-board device numbered one lower: COM4 is /dev/ttyS3. The
  // quoted value for COM3 keeps its inner blank, and the key matches in any case.
  const Case cases[] = {
      // COM2's empty value keeps the default; COM5 is no port.
      {"[Ports] overrides",
       "[Value]\nPort=1\n"
       "[Ports]\n"
       "com1=/dev/ttyUSB0\n"
       "COM2=\n"
       "Com3 = '/dev/serial/by-id/usb reader' \n"
       "COM5=/dev/ttyUSB5\n",
       1,
       {"/dev/ttyUSB0", "/dev/ttyS1", "/dev/serial/by-id/usb reader", "/dev/ttyS3"}},
      {"[Ports] in a UTF-16 file gives UTF-8 paths",
       Utf16(u"[Value]\r\nPort=1\r\n[Ports]\r\nCOM1=/dev/serial/by-id/usb-M\u00FCller_Leser-if00\r\n"),
       1,
       {"/dev/serial/by-id/usb-M\xC3\xBCller_Leser-if00", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}},
      {"no [Ports]: the on-board ports, whatever [Value] says",
       "[Value]\nPort=1\nCOM1=/dev/ttyUSB0\n",
       1,
       {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}},
  };
  for (const Case& c : cases) {
    WriteSettings(c.contents);
    // One read delivers both the port and the device map, so both are checked on the same result.
    const PortSetting setting = ReadPortSetting();
    EXPECT_EQ(setting.port, c.port) << c.name;
    for (int port = 1; port <= 4; ++port)
      EXPECT_EQ(setting.devices.PathFor(port), c.devices[port - 1]) << c.name << ", COM" << port;
  }
}

}  // namespace
