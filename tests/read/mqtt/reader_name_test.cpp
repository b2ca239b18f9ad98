// The reader's name on the broker: what --name takes, and the device's own.

#include "read/mqtt/reader_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;

namespace {

TEST(ReaderName, LettersDigitsUnderscoreAndDash) {
  EXPECT_TRUE(shell::IsReaderName("door_1-East"));
  EXPECT_TRUE(shell::IsReaderName(std::string(64, 'a')));
  EXPECT_FALSE(shell::IsReaderName(""));
  EXPECT_FALSE(shell::IsReaderName(std::string(65, 'a')));
  for (const char* name : {"door/1", "door+", "door#", "door 1", "..", "t\xc3\xbcr"})
    EXPECT_FALSE(shell::IsReaderName(name)) << name;
}

// A /dev of the test's own: ttyUSB0 with a by-id link, ttyUSB1 without one.
class DeviceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = work_.Path() + "/dev";
    ASSERT_EQ(mkdir(dev_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dev_ + "/serial").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dev_ + "/serial/by-id").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dev_ + "/pts").c_str(), 0700), 0);
    for (const char* node : {"/ttyUSB0", "/ttyUSB1", "/pts/3"})
      ASSERT_EQ(testing_support::WriteFile(dev_ + node, ""), 0);
    ASSERT_EQ(symlink("../../ttyUSB0", (dev_ + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()),
              0);
  }
  TempDir work_;
  std::string dev_;
};

TEST_F(DeviceTree, TheSerialNumberOfTheStableNameElseTheNameUnderDev) {
  EXPECT_EQ(shell::DefaultReaderName(dev_ + "/ttyUSB0", dev_), "A50285BI");
  EXPECT_EQ(shell::DefaultReaderName(dev_ + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", dev_),
            "A50285BI");
  EXPECT_EQ(shell::DefaultReaderName(dev_ + "/ttyUSB1", dev_), "ttyUSB1");
  EXPECT_EQ(shell::DefaultReaderName(dev_ + "/pts/3", dev_), "pts_3");
  // A link elsewhere leads to the device it names.
  ASSERT_EQ(symlink((dev_ + "/ttyUSB1").c_str(), (work_.Path() + "/reader").c_str()), 0);
  EXPECT_EQ(shell::DefaultReaderName(work_.Path() + "/reader", dev_), "ttyUSB1");
  // A device outside that /dev: its own name, made fit.
  ASSERT_EQ(testing_support::WriteFile(work_.Path() + "/my reader", ""), 0);
  EXPECT_EQ(shell::DefaultReaderName(work_.Path() + "/my reader", dev_), "my_reader");
}

}  // namespace
