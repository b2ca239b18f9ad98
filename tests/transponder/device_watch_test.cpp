#include "transponder/device_watch.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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
  now += 1000;
  EXPECT_EQ(watch.Check(), Event::None);
  EXPECT_FALSE(link.IsOpen());

  // The reader's line again: a new pseudo-terminal that only its other end holds.
  OtherEnd second;
  ASSERT_FALSE(second.SlavePath().empty());
  PointNameAt(second.SlavePath());
  now += 999;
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

// The look once a second is timed by the age of the last one, an unsigned
// difference: a device back after the count has run on for 2^31 ms or for
// nearly 2^32 (a program stopped for weeks) is looked for at once.
TEST_F(DeviceWatchTest, ALookLongAfterTheLastComesAtOnceAcrossTheWrap) {
  Hangup();
  ASSERT_EQ(watch.Check(), Event::Gone);
  for (const uint32_t gap : {1000u, 0x7FFFFFFFu, 0x80000000u, 0x80000000u + 1000u, 0xFFFFFFFFu - 1000u}) {
    auto back = std::make_unique<OtherEnd>();
    ASSERT_FALSE(back->SlavePath().empty());
    PointNameAt(back->SlavePath());
    now += gap;
    EXPECT_EQ(watch.Check(), Event::Back) << "a look " << gap << " ms after the last";
    back.reset();
    uint8_t buffer[SerialLink::kMaxRead];
    ASSERT_EQ(link.Read(buffer, SerialLink::kMaxRead), -1);
    ASSERT_EQ(watch.Check(), Event::Gone);
  }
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
    now += 1000;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::NotTheReader) << reason;
    now += 1000;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::None) << "told once, not at every look";
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(LockDirIsEmpty());
    ASSERT_EQ(told.size(), 1u) << reason;
    EXPECT_EQ(told[0].rfind(" is there again, but " + reason, 0), 0u) << told[0];
    EXPECT_NE(told[0].find("still waiting for the reader's line"), std::string::npos) << told[0];

    user.End();
    now += 1000;
    EXPECT_EQ(watch.CheckAndTell(tell), Event::Back) << "free again: " << link.LastError();
    link.Close();  // gone again for the next case, as a hang-up leaves it
    watch.Watch(name);
    ASSERT_EQ(watch.Check(), Event::None);
  }
}

// A pseudo-terminal of another user's, open to all (mode 0666), in a child
// of that user that holds its master and uses it as TerminalUser does.
class AnotherUsersTerminal {
 public:
  AnotherUsersTerminal(uid_t uid, TerminalUser::Way way) {
    int path[2];
    if (pipe(path) != 0) return;
    bool ready = false;
    pid_ = testing_support::ForkReportingSetUp(
        [&] {
          close(path[0]);
          if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return false;
          const int master = posix_openpt(O_RDWR | O_NOCTTY);
          char name[64];
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
              ptsname_r(master, name, sizeof name) != 0 || chmod(name, 0666) != 0)
            return false;
          if (way == TerminalUser::kControllingTerminalOnly) {
            // A session leader without a terminal that opens one makes it its own.
            const int fd = setsid() < 0 ? -1 : open(name, O_RDWR);
            if (fd < 0) return false;
            close(fd);
          } else if (open(name, O_RDWR | O_NOCTTY) < 0) {
            return false;
          }
          const std::string line = std::string(name) + "\n";
          return write(path[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        },
        true, ready);
    close(path[1]);
    char buffer[64] = {};
    const ssize_t n = ready ? read(path[0], buffer, sizeof buffer - 1) : 0;
    close(path[0]);
    if (n > 1) path_.assign(buffer, static_cast<size_t>(n - 1));
  }
  ~AnotherUsersTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AnotherUsersTerminal(const AnotherUsersTerminal&) = delete;
  AnotherUsersTerminal& operator=(const AnotherUsersTerminal&) = delete;

  // Empty when the child could not set it up.
  const std::string& Path() const { return path_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// For a program run as an ordinary user, who may not look into another
// user's processes: that user's terminal open to all, a session's or one a
// process of theirs holds, is no reader's line, given as the device or come
// under the reader's name. Two users are needed, so root plays them.
TEST(DeviceWatchUsers, AnotherUsersTerminalOpenToAllIsLeftAloneByAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs two users: run as root";
  constexpr uid_t kTheirs = 65534;  // nobody
  constexpr uid_t kOurs = 65533;
  struct Case {
    const char* what;
    TerminalUser::Way way;
    bool cameBack;
    std::string reason;  // the line's beginning, with the user's session or name after it
  };
  const Case cases[] = {
      {"a session's terminal, given as the device", TerminalUser::kControllingTerminalOnly, false,
       "not a reader's line: it is the controlling terminal of session "},
      {"a session's terminal, come back", TerminalUser::kControllingTerminalOnly, true,
       " is there again, but not a reader's line: it is the controlling terminal of session "},
      {"held open by their process, come back", TerminalUser::kHasItOpen, true,
       " is there again, but not a reader's line: it belongs to "},
  };
  for (const Case& c : cases) {
    AnotherUsersTerminal theirs(kTheirs, c.way);
    ASSERT_FALSE(theirs.Path().empty()) << c.what;
    TempDir dir;
    ASSERT_EQ(chown(dir.Path().c_str(), kOurs, kOurs), 0);
    const std::string name = dir.Path() + "/reader";
    const std::string said = testing_support::AnswerAs(kOurs, [&]() -> std::string {
      SerialLink link(dir.Path());
      if (!c.cameBack) return link.Open(theirs.Path()) == 0 ? "opened" : link.LastError();
      PtyPair first;
      if (first.Open() != 0 || symlink(first.SlavePath().c_str(), name.c_str()) != 0) return "no line of our own";
      if (link.Open(name) != 0) return "our own line refused: " + link.LastError();
      uint32_t now = 0;
      DeviceWatch watch(link, [&now] { return now; });
      watch.Watch(name);
      first.CloseMaster();
      uint8_t buffer[SerialLink::kMaxRead];
      link.Read(buffer, SerialLink::kMaxRead);
      if (watch.Check() != Event::Gone) return "our own line not gone";
      unlink(name.c_str());
      if (symlink(theirs.Path().c_str(), name.c_str()) != 0) return "no link to theirs";
      now += 1000;
      std::string told;
      watch.CheckAndTell([&told](const std::string& words) { told += words; });
      return told + (link.IsOpen() ? " [taken]" : "");
    });
    EXPECT_EQ(said.rfind(c.reason, 0), 0u) << c.what << ": " << said;
    if (c.way == TerminalUser::kControllingTerminalOnly)
      EXPECT_EQ(said.find(c.reason + std::to_string(theirs.Pid())), 0u) << c.what << ": " << said;
    else
      EXPECT_NE(said.find("it belongs to nobody (uid 65534)"), std::string::npos) << c.what << ": " << said;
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
  now += 5000;
  EXPECT_EQ(watch.Check(), Event::None);
  EXPECT_FALSE(link.IsOpen());
}

}  // namespace
