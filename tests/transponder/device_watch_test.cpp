#include "transponder/device_watch.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_processes.h"

using linekit::PtyPair;
using linekit::TempDir;
using testing_support::OtherEnd;
using testing_support::TerminalUser;
using transponder::DeviceWatch;
using transponder::SerialLink;
using Event = transponder::DeviceWatch::Event;

namespace {

// A device under a fixed name, as /dev/serial/by-id gives one, on a clock
// the test turns by hand; it starts just below the wrap of the 32-bit count.
class DeviceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(first.Open(), 0) << first.LastError();
    ASSERT_EQ(symlink(first.SlavePath().c_str(), name.c_str()), 0);
    ASSERT_EQ(link.Open(name), 0) << link.LastError();
    watch.Watch(name);
  }

  void Hangup() {
    first.CloseMaster();
    uint8_t buffer[SerialLink::kMaxRead];
    ASSERT_EQ(link.Read(buffer, SerialLink::kMaxRead), -1);
    ASSERT_TRUE(link.HasGone());
  }

  void PointNameAt(const std::string& device) {
    std::filesystem::remove(name);
    ASSERT_EQ(symlink(device.c_str(), name.c_str()), 0);
  }

  bool LockDirIsEmpty() const { return std::filesystem::is_empty(lockDir.Path()); }

  TempDir lockDir;
  TempDir devDir;
  const std::string name = devDir.Path() + "/reader";
  PtyPair first;
  SerialLink link{lockDir.Path()};
  uint32_t now = 0xFFFFFE00u;
  DeviceWatch watch{link, [this] { return now; }};
};

TEST_F(DeviceWatchTest, AnOpenDeviceIsLeftAlone) {
  EXPECT_EQ(watch.Check(), Event::None);
  EXPECT_TRUE(link.IsOpen());
  EXPECT_FALSE(LockDirIsEmpty());
}

TEST_F(DeviceWatchTest, AGoneDeviceIsLetGoAndLookedForOnceASecondUnderItsName) {
  Hangup();
  EXPECT_EQ(watch.Check(), Event::Gone);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_TRUE(LockDirIsEmpty()) << "its lock files go with it";

  // Not back yet: one look a second, across the wrap of the count.
  now += DeviceWatch::kReopenIntervalMs;
  EXPECT_EQ(watch.Check(), Event::None);
  EXPECT_FALSE(link.IsOpen());

  // The reader's line again: a new pseudo-terminal that only its other end holds.
  OtherEnd second;
  ASSERT_FALSE(second.SlavePath().empty());
  PointNameAt(second.SlavePath());
  now += DeviceWatch::kReopenIntervalMs - 1;
  EXPECT_EQ(watch.Check(), Event::None) << "looked again before a second was out";
  EXPECT_FALSE(link.IsOpen());

  now += 1;
  EXPECT_EQ(watch.Check(), Event::Back);
  ASSERT_TRUE(link.IsOpen());
  ASSERT_EQ(second.Send(0x42), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  EXPECT_EQ(link.Read(buffer, SerialLink::kMaxRead), 1) << "the name's new device is read";
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(watch.Check(), Event::None);
}

// The number the reader's pseudo-terminal had is given to someone's login
// next: the name leads to a terminal in use. It is left alone, with one
// line that says why, until the terminal is let go.
TEST_F(DeviceWatchTest, ATerminalInUseUnderTheNameIsLeftAloneUntilItIsFree) {
  struct Case {
    TerminalUser::Way way;
    std::string reason;  // with the user's pid after it
  };
  const Case cases[] = {
      {TerminalUser::kHasItOpen, "not a reader's line: process "},
      {TerminalUser::kControllingTerminalOnly, "not a reader's line: it is the controlling terminal of session "},
  };
  Hangup();
  ASSERT_EQ(watch.Check(), Event::Gone);
  for (const Case& c : cases) {
    OtherEnd login;  // sshd, or a terminal emulator, holds its master
    ASSERT_FALSE(login.SlavePath().empty());
    TerminalUser user(login.SlavePath(), c.way);
    ASSERT_TRUE(user.Ready());
    PointNameAt(login.SlavePath());
    const std::string reason = c.reason + std::to_string(user.Pid());

    std::vector<std::string> told;
    const auto tell = [&told](const std::string& words) { told.push_back(words); };
    now += DeviceWatch::kReopenIntervalMs;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::NotTheReader) << reason;
    now += DeviceWatch::kReopenIntervalMs;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::None) << "told once, not at every look";
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(LockDirIsEmpty());
    ASSERT_EQ(told.size(), 1u) << reason;
    EXPECT_EQ(told[0].rfind(" is there again, but " + reason, 0), 0u) << told[0];
    EXPECT_NE(told[0].find("still waiting for the reader's line"), std::string::npos) << told[0];

    user.End();
    now += DeviceWatch::kReopenIntervalMs;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::Back) << "free again: " << link.LastError();
    link.Close();  // gone again for the next case, as a hang-up leaves it
    watch.Watch(name);
    ASSERT_EQ(watch.Check(), Event::None);
  }
}

TEST_F(DeviceWatchTest, ExclusiveModeClearedByAnotherProgramIsSetAgain) {
  // Any descriptor of the line may clear it, as a root program does on closing.
  ASSERT_EQ(ioctl(first.Keeper(), TIOCNXCL), 0);
  EXPECT_EQ(watch.Check(), Event::ExclusiveRestored);
  const int exclusive = linekit::ExclusiveMode(first.Keeper());
  ASSERT_GE(exclusive, 0);
  EXPECT_NE(exclusive, 0);
  EXPECT_EQ(watch.Check(), Event::None);
}

TEST(DeviceWatch, WatchesNothingUntilTold) {
  SerialLink link;
  uint32_t now = 0;
  DeviceWatch watch(link, [&now] { return now; });
  now += 5 * DeviceWatch::kReopenIntervalMs;
  EXPECT_EQ(watch.Check(), Event::None);
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
