// The serial link beside other programs on the same line: another reader,
// a program that clears exclusive mode or leaves it set, the stable names
// other programs lock, and paths that lead to something other than a line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_processes.h"
#include "transponder/device_users.h"
#include "transponder/lock_file.h"
#include "transponder/serial_link.h"

using linekit::ExclusiveMode;
using linekit::MonotonicMs;
using linekit::PtyPair;
using linekit::SleepMs;
using linekit::TempDir;
using testing_support::BindSocketAt;
using testing_support::NamesIn;
using testing_support::OtherEnd;
using testing_support::ReadAll;
using testing_support::UucpLockText;
using testing_support::WriteFile;
using transponder::LockFileName;
using transponder::SerialLink;

namespace {

// A program that opens the line, sets exclusive mode and stays (until the
// object goes) or ends without clearing it, as after kill -9.
class ExclusiveProgram {
 public:
  ExclusiveProgram(const std::string& device, bool stays) {
    pid_ = testing_support::ForkReportingSetUp(
        [&] {
          const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
          return fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
        },
        stays, set_);
    if (!stays) End();
  }
  ~ExclusiveProgram() { End(); }
  ExclusiveProgram(const ExclusiveProgram&) = delete;
  ExclusiveProgram& operator=(const ExclusiveProgram&) = delete;

  bool Set() const { return set_; }
  pid_t Pid() const { return pid_; }

 private:
  void End() {
    if (pid_ <= 0 || ended_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  pid_t pid_ = -1;
  bool set_ = false;
  bool ended_ = false;
};

// A login in a mount namespace of its own with a devpts instance of its own
// (a container's): one process holds the master of that instance's
// pseudo-terminal of the given number, as its sshd would, and another, as
// its shell, has the slave open: the same device number as our /dev/pts/N.
class OtherInstanceTerminal {
 public:
  explicit OtherInstanceTerminal(long wanted) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      pid_t shell = 0;
      if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0) {
        // Its terminals are numbered from 0: made up to the one wanted, and kept.
        for (long index = 0; index <= wanted && index < 4096; ++index) {
          const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
          unsigned number = 0;
          if (master < 0 || unlockpt(master) != 0 || ioctl(master, TIOCGPTN, &number) != 0) break;
          if (number != static_cast<unsigned>(wanted)) continue;
          const int slave = open(("/dev/pts/" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY);
          if (slave < 0) break;
          shell = fork();
          if (shell == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int fd = 3; fd < 4200; ++fd)
              if (fd != slave) close(fd);
            pause();
            _exit(0);
          }
          close(slave);
          break;
        }
      }
      if (write(ready[1], &shell, sizeof shell) < 0) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], &shell_, sizeof shell_) != static_cast<ssize_t>(sizeof shell_)) shell_ = 0;
    close(ready[0]);
  }
  ~OtherInstanceTerminal() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  OtherInstanceTerminal(const OtherInstanceTerminal&) = delete;
  OtherInstanceTerminal& operator=(const OtherInstanceTerminal&) = delete;

  bool Ready() const { return shell_ > 0; }
  // The process that has the slave open.
  pid_t ShellPid() const { return shell_; }

 private:
  pid_t pid_ = -1;
  pid_t shell_ = 0;
};

// What a child process's SerialLink says of a terminal it has as its own:
// the open's result and LastError, from a session of its own whose
// controlling terminal it is, or with it as standard input alone.
std::string OwnTerminalRefusal(const std::string& terminal, bool controlling) {
  int answer[2];
  if (pipe(answer) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    std::string said = "no terminal";
    if (controlling ? setsid() >= 0 : true) {
      const int fd = open(terminal.c_str(), controlling ? O_RDWR : O_RDWR | O_NOCTTY);
      if (fd >= 0 && (controlling || dup2(fd, STDIN_FILENO) == STDIN_FILENO)) {
        close(fd);
        TempDir locks;
        SerialLink link(locks.Path());
        said = std::to_string(link.Open(terminal)) + " " + link.LastError();
        if (!NamesIn(locks.Path()).empty()) said += " (a lock file is left)";
      }
    }
    if (write(answer[1], said.data(), said.size()) < 0) _exit(1);
    _exit(0);
  }
  close(answer[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  close(answer[0]);
  waitpid(child, nullptr, 0);
  return said;
}

// Another program reading the line: with the link's settings its blocking
// read waits for a byte, as it expects, instead of finding an end of file.
TEST(LineSharing, AnotherProgramsBlockingReadWaitsForAByte) {
  linekit::ReaderLine line;
  ASSERT_EQ(line.Open(), 0) << line.link.LastError();
  std::atomic<ssize_t> got{-2};
  std::atomic<double> returnedAt{0};
  std::thread other([&] {
    uint8_t byte = 0;
    got = read(line.pty.Keeper(), &byte, 1);  // the keeper blocks, as socat's descriptor does
    returnedAt = MonotonicMs();
  });
  const double t0 = MonotonicMs();
  SleepMs(150);
  const bool waited = got.load() == -2;
  ASSERT_EQ(line.pty.Write({0x42}), 0);
  other.join();
  EXPECT_TRUE(waited) << "the other program's read returned " << got.load() << " before any byte came";
  EXPECT_EQ(got.load(), 1);
  EXPECT_GE(returnedAt.load() - t0, 140.0);
}

// The other reader often takes the bytes between the link's poll and its
// read: that is nothing to read, not a device that has gone.
TEST(LineSharing, AReaderThatTakesTheBytesFirstIsNoDeviceGone) {
  linekit::ReaderLine line;
  ASSERT_EQ(line.Open(), 0) << line.link.LastError();
  std::atomic<bool> stop{false};
  std::atomic<int> theirs{0};
  std::thread other([&] {
    uint8_t buffer[64];
    while (!stop) {
      const ssize_t n = read(line.pty.Keeper(), buffer, sizeof buffer);
      if (n > 0) theirs += static_cast<int>(n);
      if (n <= 0) SleepMs(1);  // an end of file would spin here
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 600 && !stop; ++i) {
      line.pty.Write({static_cast<uint8_t>(i)});
      SleepMs(2);
    }
  });
  int ours = 0;
  int failed = 0;
  const double end = MonotonicMs() + 1500;
  uint8_t buffer[SerialLink::kMaxRead];
  while (MonotonicMs() < end) {
    const int n = line.link.ReadFor(buffer, SerialLink::kMaxRead, 50);
    if (n < 0) ++failed;
    if (n > 0) ours += n;
  }
  stop = true;
  reader.join();
  line.pty.Write({0});  // wakes the other reader for its last look at stop
  other.join();
  std::printf("bytes read by the other program: %d, by the link: %d\n", theirs.load(), ours);
  EXPECT_GT(theirs.load(), 0) << "the other reader never read: the test shows nothing";
  EXPECT_EQ(failed, 0) << "reads that failed as if the device had gone";
  EXPECT_FALSE(line.link.HasGone()) << line.link.LastError();
}

// A program beside the link that sets VMIN 0 on the line (socat did) makes
// every read that finds nothing return 0 instead of failing with EAGAIN, for
// the link too: a 0 with no hang-up is nothing to read, never a device gone.
// The other program waits in poll as the link does, so both wake for each
// byte and the link often finds it taken.
TEST(LineSharing, AReaderThatSetsVMinZeroIsNoDeviceGone) {
  linekit::ReaderLine line;
  ASSERT_EQ(line.Open(), 0) << line.link.LastError();
  int toParent[2];
  int stopChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(stopChild), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(toParent[0]);
    close(stopChild[1]);
    const int fd = line.pty.Keeper();
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) _exit(1);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) _exit(1);
    int theirs = 0;
    if (write(toParent[1], &theirs, sizeof theirs) < 0) _exit(1);
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopChild[0], POLLIN, 0}};
    while (poll(watched, 2, 1000) >= 0 && watched[1].revents == 0) {
      uint8_t buffer[64];
      if (watched[0].revents & POLLIN) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) theirs += static_cast<int>(n);
      }
    }
    if (write(toParent[1], &theirs, sizeof theirs) < 0) _exit(1);
    _exit(0);
  }
  close(toParent[1]);
  close(stopChild[0]);
  int theirs = -1;
  ASSERT_EQ(read(toParent[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs)) << "VMIN 0 not set";
  termios now{};
  ASSERT_EQ(tcgetattr(line.pty.Keeper(), &now), 0);
  ASSERT_EQ(now.c_cc[VMIN], 0) << "the line must carry the other program's VMIN 0";

  int ours = 0;
  int failed = 0;
  uint8_t buffer[SerialLink::kMaxRead];
  for (int i = 0; i < 400; ++i) {
    line.pty.Write({static_cast<uint8_t>(i)});
    const int n = line.link.ReadFor(buffer, SerialLink::kMaxRead, 3);
    if (n < 0) ++failed;
    if (n > 0) ours += n;
  }
  ASSERT_EQ(write(stopChild[1], "x", 1), 1);
  const bool told = read(toParent[0], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs);
  close(toParent[0]);
  close(stopChild[1]);
  int childStatus = 0;
  waitpid(other, &childStatus, 0);
  ASSERT_TRUE(told && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "the other reader failed";
  std::printf("bytes read by the other program: %d, by the link: %d\n", theirs, ours);
  EXPECT_GT(theirs, 0) << "the other reader never read: the test shows nothing";
  EXPECT_EQ(failed, 0) << "reads that failed as if the device had gone";
  EXPECT_FALSE(line.link.HasGone()) << line.link.LastError();
}

TEST(LineSharing, ExclusiveModeClearedByAnotherProgramIsSetAgain) {
  linekit::ReaderLine line;
  EXPECT_EQ(line.link.RestoreExclusive(), -1) << "no device open";
  ASSERT_EQ(line.Open(), 0) << line.link.LastError();
  ASSERT_EQ(ExclusiveMode(line.pty.Keeper()), 1);
  EXPECT_EQ(line.link.RestoreExclusive(), 0) << "still set: nothing to do";

  // A root program that opened beside the link clears it as it closes.
  ASSERT_EQ(ioctl(line.pty.Keeper(), TIOCNXCL), 0);
  EXPECT_EQ(line.link.RestoreExclusive(), 1);
  EXPECT_EQ(ExclusiveMode(line.pty.Keeper()), 1);
  EXPECT_EQ(line.link.RestoreExclusive(), 0);

  line.link.Close();
  EXPECT_EQ(ExclusiveMode(line.pty.Keeper()), 0) << "closing gives the mode back";
  EXPECT_EQ(line.link.RestoreExclusive(), -1);
}

// Exclusive mode on a pseudo-terminal outlives the program that set it for
// as long as the other end is open. Only root opens past it.
TEST(LineSharing, ExclusiveModeLeftByAProgramThatEndedIsClearedOnlyWhenNobodyHasTheLine) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool stays;
  };
  for (const Case& c : {Case{"left by a program that ended (kill -9)", false},
                        Case{"set by a program that still has the line open, without lock file or flock", true}}) {
    OtherEnd end;
    ASSERT_FALSE(end.SlavePath().empty()) << c.what;
    ExclusiveProgram program(end.SlavePath(), c.stays);
    ASSERT_TRUE(program.Set()) << c.what;
    TempDir locks;
    SerialLink link(locks.Path());
    const int opened = link.Open(end.SlavePath());
    const std::string error = link.LastError();
    if (!root) {
      EXPECT_EQ(opened, -1) << c.what;
      EXPECT_NE(error.find(std::strerror(EBUSY)), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find("TIOCEXCL"), std::string::npos) << c.what << ": " << error;
    } else if (!c.stays) {
      ASSERT_EQ(opened, 0) << c.what << ": " << error;
      ASSERT_EQ(link.Notices().size(), 1u) << c.what;
      EXPECT_NE(link.Notices()[0].find("left set by a program that has ended"), std::string::npos) << link.Notices()[0];
      link.Close();
      const int after = open(end.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(after, 0);
      EXPECT_EQ(ExclusiveMode(after), 0) << "the link gives back its own mode, and the leftover is gone";
      close(after);
    } else {
      EXPECT_EQ(opened, -1) << c.what;
      EXPECT_NE(error.find("in use by another program (TIOCEXCL); process " + std::to_string(program.Pid())),
                std::string::npos)
          << c.what << ": " << error;
    }
    EXPECT_EQ(NamesIn(locks.Path()), std::vector<std::string>{}) << c.what;
  }
}

// Another devpts instance (a container's, another mount namespace's) numbers
// its terminals from 0 as well: its /dev/pts/N is not ours, and the process
// that has it open does not hold our line. Left over exclusive mode is then
// cleared as it is with nobody else there.
TEST(LineSharing, AnotherDevptsInstancesTerminalOfTheSameNumberIsNotOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "a devpts instance of its own needs root";
  OtherEnd end;
  ASSERT_FALSE(end.SlavePath().empty());
  struct stat device {};
  ASSERT_EQ(stat(end.SlavePath().c_str(), &device), 0);
  OtherInstanceTerminal theirs(transponder::PtySlaveIndex(device.st_rdev));
  if (!theirs.Ready()) GTEST_SKIP() << "no mount namespace or devpts instance of its own here";

  EXPECT_EQ(transponder::OtherOpenersOf(device, -1).opener, 0)
      << "process " << theirs.ShellPid() << " has another instance's terminal of the same number open";
  testing_support::TerminalUser ours(end.SlavePath(), testing_support::TerminalUser::kHasItOpen);
  ASSERT_TRUE(ours.Ready());
  EXPECT_EQ(transponder::OtherOpenersOf(device, -1).opener, ours.Pid()) << "one of our instance counts";
  ours.End();

  ExclusiveProgram killed(end.SlavePath(), false);
  ASSERT_TRUE(killed.Set());
  TempDir locks;
  SerialLink link(locks.Path());
  ASSERT_EQ(link.Open(end.SlavePath()), 0) << link.LastError();
  ASSERT_EQ(link.Notices().size(), 1u);
  EXPECT_NE(link.Notices()[0].find("left set by a program that has ended"), std::string::npos) << link.Notices()[0];
}

// The same comparison without root: devpts instances tell their terminals
// apart by file system; any other device is one device under any node.
TEST(LineSharing, SameDeviceComparesTheFileSystemOfAPseudoTerminalAlone) {
  const auto node = [](unsigned major, unsigned minor, dev_t fileSystem, mode_t kind = S_IFCHR) {
    struct stat info {};
    info.st_mode = kind | 0620;
    info.st_rdev = makedev(major, minor);
    info.st_dev = fileSystem;
    return info;
  };
  struct Case {
    const char* what;
    struct stat other;
    bool same;
  };
  const struct stat pts0 = node(136, 0, 27);
  const Case ptyCases[] = {
      {"the same terminal", node(136, 0, 27), true},
      {"another devpts instance's /dev/pts/0", node(136, 0, 31), false},
      {"another terminal", node(136, 1, 27), false},
      {"a regular file", node(136, 0, 27, S_IFREG), false},
  };
  for (const Case& c : ptyCases) EXPECT_EQ(transponder::SameDevice(pts0, c.other), c.same) << c.what;
  const struct stat usb0 = node(188, 0, 5);
  EXPECT_TRUE(transponder::SameDevice(usb0, node(188, 0, 44))) << "a container's own node of the adapter";
  EXPECT_FALSE(transponder::SameDevice(usb0, node(188, 1, 5)));
}

// A terminal someone types into is no reader's line, whatever names it:
// refused before anything is taken or set, and saying so.
TEST(LineSharing, ATerminalInUseIsRefusedAsNoReadersLine) {
  OtherEnd end;
  ASSERT_FALSE(end.SlavePath().empty());
  testing_support::TerminalUser session(end.SlavePath(), testing_support::TerminalUser::kControllingTerminalOnly);
  ASSERT_TRUE(session.Ready());
  OtherEnd own;
  ASSERT_FALSE(own.SlavePath().empty());
  TempDir dir;
  const std::string linkToTty = dir.Path() + "/reader";
  ASSERT_EQ(symlink("/dev/tty", linkToTty.c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string prefix = "not a reader's line: ";
  std::vector<Case> cases = {
      {"/dev/tty", prefix + "/dev/tty is the terminal of whichever program opens it"},
      {linkToTty, prefix + "/dev/tty is the terminal of whichever program opens it"},
      {end.SlavePath(),
       prefix + "it is the controlling terminal of session " + std::to_string(session.Pid()) + " (a terminal in use)"},
  };
  if (access("/dev/console", F_OK) == 0)
    cases.push_back({"/dev/console", prefix + "/dev/console is the system console"});
  for (const Case& c : cases) {
    TempDir locks;
    SerialLink link(locks.Path());
    EXPECT_EQ(link.Open(c.path), -1) << c.path;
    EXPECT_EQ(link.LastError(), c.reason) << c.path;
    EXPECT_TRUE(link.NotTheReadersLine()) << c.path;
    EXPECT_EQ(NamesIn(locks.Path()), std::vector<std::string>{}) << c.path;
  }
  // The terminal this program runs in: its controlling terminal, or one it has as standard input.
  const std::string ownTerminal = "-1 " + prefix + "it is the terminal this program runs in";
  EXPECT_EQ(OwnTerminalRefusal(own.SlavePath(), true), ownTerminal);
  EXPECT_EQ(OwnTerminalRefusal(own.SlavePath(), false), ownTerminal);

  session.End();
  TempDir locks;
  SerialLink free(locks.Path());
  EXPECT_EQ(free.Open(end.SlavePath()), 0) << "nobody's terminal any more: " << free.LastError();
  EXPECT_FALSE(free.NotTheReadersLine());
}

// A hang-up (TIOCVHANGUP, as a modem line or a bridge may give) makes the
// link's TIOCNXCL fail, so the mode is left set by the link itself; the
// device is come back to all the same.
TEST(LineSharing, AHangUpThatLeavesExclusiveModeIsComeBackFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "TIOCVHANGUP needs root";
  OtherEnd end;
  ASSERT_FALSE(end.SlavePath().empty());
  TempDir locks;
  SerialLink link(locks.Path());
  ASSERT_EQ(link.Open(end.SlavePath()), 0) << link.LastError();
  const int other = open(end.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ioctl(other, TIOCVHANGUP), 0);
  close(other);
  uint8_t buffer[SerialLink::kMaxRead];
  EXPECT_EQ(link.Read(buffer, SerialLink::kMaxRead), -1);
  EXPECT_TRUE(link.HasGone());
  link.Close();
  ASSERT_EQ(link.Open(end.SlavePath()), 0) << link.LastError();
  EXPECT_FALSE(link.HasGone());
  ASSERT_EQ(link.Notices().size(), 1u);
  EXPECT_NE(link.Notices()[0].find("left set by a program that has ended"), std::string::npos);
}

// minicom, cutecom and QSerialPort lock the name they are given: a by-id or
// by-path name has a lock file of its own.
TEST(LineSharing, EveryStableNameOfTheDeviceIsLockedToo) {
  PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  PtyPair elsewhere;
  ASSERT_EQ(elsewhere.Open(), 0) << elsewhere.LastError();
  TempDir links;  // as /dev/serial
  const std::string byId = links.Path() + "/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string byPath = links.Path() + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  const std::string other = links.Path() + "/by-id/usb-another-adapter-if00-port0";
  ASSERT_EQ(mkdir((links.Path() + "/by-id").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((links.Path() + "/by-path").c_str(), 0755), 0);
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), byId.c_str()), 0);
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), byPath.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.SlavePath().c_str(), other.c_str()), 0);
  std::vector<std::string> ours{LockFileName(pty.SlavePath()), LockFileName(byId), LockFileName(byPath)};
  std::sort(ours.begin(), ours.end());

  {
    TempDir locks;
    SerialLink link(locks.Path(), links.Path());
    ASSERT_EQ(link.Open(byId), 0) << link.LastError();
    EXPECT_EQ(NamesIn(locks.Path()), ours);
    EXPECT_EQ(transponder::LockHolder(locks.Path(), byPath, links.Path()), getpid());
    link.Close();
    EXPECT_EQ(NamesIn(locks.Path()), std::vector<std::string>{}) << "removed with the device's own";
  }

  // Held by another program under one of its names: refused, and that lock is theirs still.
  for (const std::string& held : {byId, byPath}) {
    TempDir locks;
    const std::string theirs = locks.Path() + "/" + LockFileName(held);
    ASSERT_EQ(WriteFile(theirs, UucpLockText(getppid())), 0);
    EXPECT_EQ(transponder::LockHolder(locks.Path(), pty.SlavePath(), links.Path()), getppid()) << held;
    SerialLink link(locks.Path(), links.Path());
    EXPECT_EQ(link.Open(pty.SlavePath()), -1) << held;
    EXPECT_EQ(link.LastError(), "in use by process " + std::to_string(getppid()) + " (lock file " + theirs + ")");
    EXPECT_EQ(NamesIn(locks.Path()), std::vector<std::string>{LockFileName(held)}) << held;
    EXPECT_EQ(ReadAll(theirs), UucpLockText(getppid())) << held;
  }
}

// Nothing but a serial line is opened: what a path leads to is judged first.
TEST(LineSharing, WhatAPathLeadsToIsJudgedBeforeAnythingOpensIt) {
  TempDir dir;
  const std::string file = dir.Path() + "/plain-file";
  ASSERT_EQ(WriteFile(file, "not a line"), 0);
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.Path() + "/socket";
  ASSERT_EQ(BindSocketAt(socketPath), 0);
  const std::string subdir = dir.Path() + "/directory";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string reason;  // empty: a serial line, opened
    bool watch;          // whether an open of it can be seen here without other programs' opens
  };
  PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  const Case cases[] = {
      {file, "not a serial device (a regular file)", true},
      {fifo, "not a serial device (a FIFO)", true},
      {socketPath, "not a serial device (a socket)", false},
      {subdir, "not a serial device (a directory)", true},
      // Opening it makes a new pseudo-terminal master, which reads as a terminal.
      {"/dev/ptmx", "not a serial device (/dev/ptmx makes a new pseudo-terminal on each open)", false},
      {"/dev/null", "not a serial device (character device 1:3 of class mem)", false},
      {pty.SlavePath(), "", true},
  };
  for (const Case& c : cases) {
    TempDir locks;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    if (c.watch) {
      ASSERT_GE(inotify_add_watch(watch, c.path.c_str(), IN_OPEN), 0) << c.path;
    }
    SerialLink link(locks.Path());
    const int opened = link.Open(c.path);
    alignas(inotify_event) char events[1024];
    const ssize_t seen = read(watch, events, sizeof events);
    close(watch);
    if (c.reason.empty()) {
      EXPECT_EQ(opened, 0) << c.path << ": " << link.LastError();
      EXPECT_GT(seen, 0) << c.path << ": the watch sees a real open";
      continue;
    }
    EXPECT_EQ(opened, -1) << c.path;
    EXPECT_EQ(link.LastError(), c.reason) << c.path;
    EXPECT_LT(seen, 0) << c.path << " was opened";
    EXPECT_EQ(NamesIn(locks.Path()), std::vector<std::string>{}) << c.path << ": no lock for what is no line";
  }
}

}  // namespace
