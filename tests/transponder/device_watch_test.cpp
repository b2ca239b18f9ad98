#include "transponder/device_watch.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"

using linekit::PtyPair;
using linekit::TempDir;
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

  void PointNameAt(const PtyPair& device) {
    std::filesystem::remove(name);
    ASSERT_EQ(symlink(device.SlavePath().c_str(), name.c_str()), 0);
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

  PtyPair second;
  ASSERT_EQ(second.Open(), 0) << second.LastError();
  PointNameAt(second);
  now += DeviceWatch::kReopenIntervalMs - 1;
  EXPECT_EQ(watch.Check(), Event::None) << "looked again before a second was out";
  EXPECT_FALSE(link.IsOpen());

  now += 1;
  EXPECT_EQ(watch.Check(), Event::Back);
  ASSERT_TRUE(link.IsOpen());
  ASSERT_EQ(second.Write({0x42}), 0);
  uint8_t buffer[SerialLink::kMaxRead];
  EXPECT_EQ(link.Read(buffer, SerialLink::kMaxRead), 1) << "the name's new device is read";
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(watch.Check(), Event::None);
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
