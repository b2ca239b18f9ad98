#include "port_setting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>

#include "temp_dir.h"
#include "working_dir_fixture.h"

using testing_support::TempDir;
using settings_test::WorkingDirFixture;
using testing_support::WriteFile;
using shell::PortSetting;
using shell::ReadIniValue;
using shell::ReadPortSetting;
using shell::StrToIntDef;

namespace {

using namespace std::string_literals;  // "...\0..."s keeps the NUL bytes

std::string BinaryJunk() {
  std::mt19937 random(20240611);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct NumberCase {
  const char* text;
  int expected;  // kUnreadable when the fallback must come back
};
constexpr int kUnreadable = 77;

TEST(StrToIntDef, FollowsTheClassLibraryRules) {
  const NumberCase cases[] = {
      {"3", 3},
      {"0003", 3},
      {"   3", 3},
      {"+3", 3},
      {" -3", -3},
      {"", kUnreadable},
      {"abc", kUnreadable},
      {"3 ", kUnreadable},
      {"\t3", kUnreadable},
      {"- 3", kUnreadable},
      {"+-3", kUnreadable},
      {"-", kUnreadable},
      {"3.0", kUnreadable},
      {"1e3", kUnreadable},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x00000000A", 10},
      {"0xFFFFFFFF", -1},
      {"0x", kUnreadable},
      {"0xG", kUnreadable},
      {"0x-1", kUnreadable},
      {"0x100000000", kUnreadable},
      {" 0x3", kUnreadable},
      {"-0x3", kUnreadable},
      {"$1F", 31},
      {" $a", 10},
      {"-$1F", -31},
      {"+$4", 4},
      {"$", kUnreadable},
      {"$ 1", kUnreadable},
      {"$-1", kUnreadable},
      {"$FFFFFFFF", -1},
      {"$80000000", INT_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000001", 1},
      {"$100000000", kUnreadable},
      {"$100000003", kUnreadable},
      {"2147483647", INT_MAX},
      {"2147483648", kUnreadable},
      {"-2147483648", INT_MIN},
      {"-2147483649", kUnreadable},
      {"4294967299", kUnreadable},
      {"99999999999999999999999", kUnreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, kUnreadable), c.expected) << '"' << c.text << '"';
}

struct ValueCase {
  const char* name;
  std::string contents;
  std::optional<std::string> expected;
};

TEST(ReadIniValue, DeliversTheValueAsTheWindowsReadingDoes) {
  const ValueCase cases[] = {
      {"value after the first =", "[S]\nK=a=b\n", "a=b"},
      {"empty value", "[S]\nK=\n", ""},
      {"key without =", "[S]\nK\nK=1\n", std::nullopt},
      {"blanks and tabs dropped", "[ \tS\t ]\n \tK \t=\t a b \t\n", "a b"},
      {"double quotes dropped", "[S]\nK=\" a \"\n", " a "},
      {"single quotes dropped", "[S]\nK='a'\n", "a"},
      {"empty quoted", "[S]\nK=''\n", ""},
      {"lone quote kept", "[S]\nK=\"\n", "\""},
      {"mixed quotes kept", "[S]\nK=\"a'\n", "\"a'"},
      {"quote inside kept", "[S]\nK=a\"b\"\n", "a\"b\""},
      {"no end-of-line comment", "[S]\nK=3 ; COM3\n", "3 ; COM3"},
      {"comment line", "[S]\n ;K=1\nK=2\n", "2"},
      {"commented section", ";[S]\nK=1\n", std::nullopt},
      {"value ends at NUL", "[S]\nK=12\0junk\n"s, "12"},
      {"quotes after the NUL cut", "[S]\nK='1'\0'\n"s, "1"},
      {"key before any section", "K=1\n[S]\n", std::nullopt},
      {"first section of the name only", "[S]\nX=1\n[s]\nK=2\n", std::nullopt},
      {"first key wins", "[S]\nk=1\nK=2\n", "1"},
      {"other section between", "[T]\nK=1\n[S]\nK=2\n[T]\n", "2"},
      {"section line with text after ]", "[S] x\nK=1\n", "1"},
      {"[ without ] is no section", "[S\nK=1\n", std::nullopt},
      {"CR LF", "[S]\r\nK=1\r\n", "1"},
      {"byte-order mark", "\xEF\xBB\xBF[S]\nK=1\n", "1"},
      {"no final line end", "[S]\nK=1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadIniValue(c.contents, "S", "K"), c.expected) << c.name;
}

TEST(ReadIniValue, CutsAValueTo2047Characters) {
  const std::string longValue(5000, 'v');
  const auto value = ReadIniValue("[S]\nK=" + longValue + "\n", "S", "K");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, longValue.substr(0, 2047));
  const auto quoted = ReadIniValue("[S]\nK='" + std::string(2046, 'v') + "'\n", "S", "K");
  EXPECT_EQ(quoted, std::string(2046, 'v'));
}

struct FileCase {
  const char* name;
  std::string contents;
  int port;
};

class PortSettingFile : public WorkingDirFixture {};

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

TEST_F(PortSettingFile, DefaultsWhenNorqIniIsNoReadableFile) {
  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort) << "no file";

  ASSERT_EQ(mkdir(IniPath().c_str(), 0755), 0);
  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort) << "a directory";
  ASSERT_EQ(rmdir(IniPath().c_str()), 0);

  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(mkfifo(IniPath().c_str(), 0644), 0);
  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort) << "a FIFO";
  ASSERT_EQ(unlink(IniPath().c_str()), 0);

  ASSERT_EQ(symlink("norq.ini", IniPath().c_str()), 0);
  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort) << "a symbolic link to itself";
}

TEST_F(PortSettingFile, DefaultsWhenTheFileCannotBeRead) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  WriteSettings("[Value]\nPort=3\n");
  ASSERT_EQ(chmod(IniPath().c_str(), 0), 0);
  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort);
}

TEST_F(PortSettingFile, IsReadFromTheWorkingDirectoryOnlyAndNeverCreated) {
  TempDir elsewhere;
  ASSERT_TRUE(WriteFile(elsewhere.Path() + "/norq.ini", "[Value]\nPort=3\n"));

  EXPECT_EQ(ReadPortSetting().port, PortSetting::kDefaultPort);
  EXPECT_NE(access(IniPath().c_str(), F_OK), 0) << "norq.ini was created";

  // The working directory at the moment of reading counts.
  ASSERT_EQ(chdir(elsewhere.Path().c_str()), 0);
  EXPECT_EQ(ReadPortSetting().port, 3);
  EXPECT_EQ(shell::SettingsFilePath(), elsewhere.Path() + "/norq.ini");
}

TEST_F(PortSettingFile, PortsSectionOverridesTheDevices) {
  WriteSettings(
      "[Value]\nPort=1\n"
      "[Ports]\n"
      "com1=/dev/ttyUSB0\n"
      "COM2=\n"
      "Com3 = '/dev/serial/by-id/usb reader' \n"
      "COM5=/dev/ttyUSB5\n");
  const PortSetting setting = ReadPortSetting();
  EXPECT_EQ(setting.port, 1);
  EXPECT_EQ(setting.devices.PathFor(1), "/dev/ttyUSB0");
  EXPECT_EQ(setting.devices.PathFor(2), "/dev/ttyS1") << "an empty value keeps the default";
  EXPECT_EQ(setting.devices.PathFor(3), "/dev/serial/by-id/usb reader");
  EXPECT_EQ(setting.devices.PathFor(4), "/dev/ttyS3");
}

TEST_F(PortSettingFile, DevicesDefaultToTheOnBoardPortsWithoutAPortsSection) {
  WriteSettings("[Value]\nPort=1\nCOM1=/dev/ttyUSB0\n");
  const PortSetting setting = ReadPortSetting();
  for (int port = 1; port <= 4; ++port)
    EXPECT_EQ(setting.devices.PathFor(port), "/dev/ttyS" + std::to_string(port - 1));
}

}  // namespace
