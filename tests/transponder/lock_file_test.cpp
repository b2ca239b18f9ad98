#include "transponder/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <QSysInfo>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_processes.h"

using linekit::PtyPair;
using linekit::TempDir;
using testing_support::BindSocketAt;
using testing_support::GonePid;
using testing_support::NamesIn;
using testing_support::ReadAll;
using testing_support::UucpLockText;
using testing_support::WriteFile;
using transponder::LockFile;
using transponder::LockFileName;
using transponder::LockHolder;
using transponder::RemoveStaleLockFile;

namespace {

const std::string kDevice = "/dev/pts/999";  // the lock files need no such device

std::string OwnProgramName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

std::string HostName() { return QSysInfo::machineHostName().toStdString(); }

TEST(LockFileName, FollowsTheUucpConvention) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyS0", "LCK..ttyS0"},
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/ttyUSB1", "LCK..ttyUSB1"},
      {"/dev/pts/3", "LCK..pts_3"},
      // A path as given; the link and LockHolder resolve a by-id link to its device first.
      {"/dev/serial/by-id/usb-FTDI-if00", "LCK..serial_by-id_usb-FTDI-if00"},
  };
  for (const auto& [device, name] : cases) {
    EXPECT_EQ(LockFileName(device), name) << device;
    // Taking the lock touches no device: the file is the whole lock.
    TempDir dir;
    LockFile lock;
    ASSERT_EQ(lock.Take(dir.Path(), device), 0) << device << ": " << lock.LastError();
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{name}) << device;
    EXPECT_EQ(lock.Path(), dir.Path() + "/" + name) << device;
  }
}

// The program name QLockFile would write for a process.
std::string ProgramNameOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// What the other programs leave in a lock file, read either way.
TEST(LockHolder, ReadsUucpAndQLockFileContents) {
  const pid_t self = getpid();
  const pid_t parent = getppid();
  const pid_t dead = GonePid();
  const std::string self_s = std::to_string(self);
  const std::string parent_s = std::to_string(parent);
  const std::string parentProgram = ProgramNameOf(parent);
  ASSERT_FALSE(parentProgram.empty());
  struct Case {
    const char* what;
    std::string contents;
    pid_t holder;
  };
  const Case cases[] = {
      {"UUCP, live", UucpLockText(parent), parent},
      {"UUCP, gone", UucpLockText(dead), 0},
      // pids repeat, in containers first: every lock of ours is under flock, so one that is not was left
      {"UUCP, our own pid left by an earlier process", UucpLockText(self), 0},
      {"minicom's line", "     " + std::to_string(parent) + " minicom root\n", parent},
      {"QLockFile, live", parent_s + "\n" + parentProgram + "\n" + HostName() + "\n", parent},
      {"QLockFile, no program name", parent_s + "\n\n" + HostName() + "\n", parent},
      {"QLockFile, gone", std::to_string(dead) + "\n" + OwnProgramName() + "\n" + HostName() + "\n", 0},
      {"QLockFile, pid reused by another program", parent_s + "\nnot-this-program\n" + HostName() + "\n", 0},
      {"QLockFile, our own pid left by an earlier process", self_s + "\n" + OwnProgramName() + "\n" + HostName() + "\n",
       0},
      {"QLockFile, another host's", self_s + "\nnot-this-program\nelsewhere.invalid\n", self},
      {"empty", "", 0},
      {"no number", "minicom\n", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(WriteFile(dir.Path() + "/" + LockFileName(kDevice), c.contents), 0);
    EXPECT_EQ(LockHolder(dir.Path(), kDevice), c.holder) << c.what;
    LockFile lock;
    EXPECT_EQ(lock.Take(dir.Path(), kDevice), c.holder != 0 ? -1 : 0) << c.what;
    EXPECT_EQ(lock.Holder(), c.holder) << c.what;
    if (c.holder == 0) {
      EXPECT_EQ(ReadAll(lock.Path()), UucpLockText(self) + OwnProgramName() + "\n" + HostName() + "\n") << c.what;
    }
  }
  TempDir empty;
  EXPECT_EQ(LockHolder(empty.Path(), kDevice), 0);
}

TEST(LockHolder, AFileUnderFlockIsHeldWhateverItSays) {
  TempDir dir;
  const std::string path = dir.Path() + "/" + LockFileName(kDevice);
  for (const std::string& contents :
       {std::to_string(getpid()) + "\nnot-this-program\n" + HostName() + "\n", std::string()}) {
    ASSERT_EQ(WriteFile(path, contents), 0);
    const int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    LockFile lock;
    EXPECT_EQ(lock.Take(dir.Path(), kDevice), -1) << contents;
    EXPECT_NE(lock.Holder(), 0) << contents;
    EXPECT_EQ(ReadAll(path), contents);
    close(holder);
  }
}

TEST(LockHolder, FollowsASymbolicLinkToTheDevice) {
  PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  unsigned number = 0;
  ASSERT_EQ(ioctl(pty.Master(), TIOCGPTN, &number), 0);
  TempDir dir;
  TempDir byId;  // as /dev/serial/by-id/ names an adapter
  const std::string link = byId.Path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
  LockFile lock;
  ASSERT_EQ(lock.Take(dir.Path(), pty.SlavePath()), 0) << lock.LastError();
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"LCK..pts_" + std::to_string(number)});
  EXPECT_EQ(LockHolder(dir.Path(), link), getpid());
  EXPECT_EQ(LockHolder(dir.Path(), pty.SlavePath()), getpid());
}

TEST(LockFile, WritesPidProgramAndHostAndUucpReadsThePid) {
  TempDir dir;
  LockFile lock;
  ASSERT_EQ(lock.Take(dir.Path(), kDevice), 0) << lock.LastError();
  EXPECT_EQ(lock.Path(), dir.Path() + "/LCK..pts_999");
  EXPECT_EQ(ReadAll(lock.Path()), UucpLockText(getpid()) + OwnProgramName() + "\n" + HostName() + "\n");
  int pid = 0;
  ASSERT_EQ(std::sscanf(ReadAll(lock.Path()).c_str(), "%d", &pid), 1);  // as lockdev and minicom read it
  EXPECT_EQ(pid, getpid());
  lock.Release();
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/LCK..pts_999"));
}

// QSerialPort (cutecom) locks with QLockFile, which takes a lock as stale
// when its program name does not match or the file is older than its stale
// time, and then removes it if it can.
TEST(LockFile, QLockFileSeesOurLockAsHeldEvenWhenOld) {
  TempDir dir;
  LockFile lock;
  ASSERT_EQ(lock.Take(dir.Path(), kDevice), 0) << lock.LastError();
  const std::string ours = ReadAll(lock.Path());

  QLockFile fresh(QString::fromStdString(lock.Path()));
  EXPECT_FALSE(fresh.tryLock(0));
  EXPECT_EQ(fresh.error(), QLockFile::LockFailedError);
  qint64 pid = 0;
  QString host, program;
  ASSERT_TRUE(fresh.getLockInfo(&pid, &host, &program));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(program.toStdString(), OwnProgramName());
  EXPECT_EQ(host, QSysInfo::machineHostName());

  // An hour old: past any stale time, so only flock() keeps it.
  const timeval hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(lock.Path().c_str(), hourAgo), 0);
  QLockFile old(QString::fromStdString(lock.Path()));
  old.setStaleLockTime(1000);
  EXPECT_FALSE(old.tryLock(200));
  EXPECT_FALSE(old.removeStaleLockFile());
  EXPECT_EQ(ReadAll(lock.Path()), ours);

  lock.Release();
  QLockFile after(QString::fromStdString(dir.Path() + "/LCK..pts_999"));
  EXPECT_TRUE(after.tryLock(0));
}

TEST(LockFile, QLockFilesLockIsHeldUntilUnlockedAndTakenOverOnceStale) {
  TempDir dir;
  const QString path = QString::fromStdString(dir.Path() + "/LCK..pts_999");
  QLockFile theirs(path);
  ASSERT_TRUE(theirs.tryLock(0));
  EXPECT_EQ(LockHolder(dir.Path(), kDevice), getpid());
  LockFile lock;
  EXPECT_EQ(lock.Take(dir.Path(), kDevice), -1);
  EXPECT_EQ(lock.Holder(), getpid());
  theirs.unlock();
  EXPECT_EQ(LockHolder(dir.Path(), kDevice), 0);
  EXPECT_EQ(lock.Take(dir.Path(), kDevice), 0) << lock.LastError();
  lock.Release();

  // Left behind by a QLockFile whose process has gone.
  ASSERT_EQ(WriteFile(path.toStdString(), std::to_string(GonePid()) + "\nsomething\n" + HostName() + "\n"), 0);
  EXPECT_EQ(lock.Take(dir.Path(), kDevice), 0) << lock.LastError();
  EXPECT_EQ(LockHolder(dir.Path(), kDevice), getpid());
}

TEST(LockFile, ReleaseLeavesALockFileThatIsNoLongerOurs) {
  TempDir dir;
  LockFile lock;
  ASSERT_EQ(lock.Take(dir.Path(), kDevice), 0);
  const std::string path = lock.Path();
  // Another program took the name over meanwhile (after judging ours stale).
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(WriteFile(path, UucpLockText(getppid())), 0);
  lock.Release();
  EXPECT_EQ(ReadAll(path), UucpLockText(getppid()));
  EXPECT_TRUE(lock.Path().empty());
}

// Whatever sits at a lock file's name that cannot be judged is taken as a
// lock held: it is neither used, nor replaced, nor removed, and the reason
// names the file.
TEST(LockFile, ANameThatIsNoLockFileOrCannotBeReadCountsAsHeld) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<int(const std::string& path)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link", [](const std::string& path) { return symlink("/tmp/norq-nowhere", path.c_str()); },
       "is a symbolic link, not a lock file"},
      {"a directory", [](const std::string& path) { return mkdir(path.c_str(), 0755); },
       "is a directory, not a lock file"},
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0644); }, "is a FIFO, not a lock file"},
      {"a socket", BindSocketAt, "is a socket, not a lock file"},
      // A live process's lock that we may not read (root reads it whatever its mode).
      {"an unreadable lock file",
       [](const std::string& path) {
         return WriteFile(path, UucpLockText(getppid())) == 0 ? chmod(path.c_str(), 0) : -1;
       },
       "cannot be read (Permission denied)"},
  };
  for (const Case& c : cases) {
    if (root && std::string(c.what) == "an unreadable lock file") continue;
    TempDir dir;
    const std::string path = dir.Path() + "/" + LockFileName(kDevice);
    ASSERT_EQ(c.make(path), 0) << c.what;
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    LockFile lock;
    EXPECT_EQ(lock.Take(dir.Path(), kDevice), -1) << c.what;
    EXPECT_EQ(lock.Holder(), -1) << c.what;
    EXPECT_NE(lock.LastError().find("lock file " + path + " " + c.reason), std::string::npos)
        << c.what << ": " << lock.LastError();
    EXPECT_NE(lock.LastError().find("rm " + path), std::string::npos) << c.what << ": " << lock.LastError();
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what << " was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what << " was replaced";
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{LockFileName(kDevice)}) << c.what << ": a file left";
  }
}

// Another user's lock in the world-writable, sticky lock directory, which
// we may read but not remove. Two users are needed, so root plays them.
TEST(LockFile, AStaleLockThatCannotBeRemovedCountsAsHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs two users: run as root";
  constexpr uid_t kTheirs = 65534;  // nobody
  constexpr uid_t kOurs = 65533;
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
  const std::string path = dir.Path() + "/" + LockFileName(kDevice);
  const pid_t dead = GonePid();
  ASSERT_EQ(WriteFile(path, UucpLockText(dead)), 0);
  ASSERT_EQ(chown(path.c_str(), kTheirs, kTheirs), 0);
  const std::string said = testing_support::AnswerAs(kOurs, [&] {
    LockFile lock;
    const int taken = lock.Take(dir.Path(), kDevice);
    return std::to_string(taken) + " " + std::to_string(lock.Holder()) + " " + lock.LastError();
  });
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.rfind("-1 -1 ", 0), 0u) << said;
  EXPECT_NE(said.find("stale lock file " + path + " (process " + std::to_string(dead) +
                      " has ended) cannot be removed (Operation not permitted)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("remove it as its owner or as root (rm " + path + ")"), std::string::npos) << said;
  EXPECT_EQ(ReadAll(path), UucpLockText(dead));
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{LockFileName(kDevice)});
}

// A UUCP tool that does not flock may take a stale lock over between our
// judgement and the removal, and write its own: the removal reads it again.
TEST(LockFile, RemovingAStaleLockSparesOneWrittenSinceItWasJudged) {
  const pid_t dead = GonePid();
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> meanwhile;
    bool removed;
  };
  const Case cases[] = {
      {"still stale", [](const std::string&) {}, true},
      {"removed and written afresh",
       [](const std::string& path) {
         unlink(path.c_str());
         WriteFile(path, UucpLockText(getppid()));
       },
       false},
      {"written over in place", [](const std::string& path) { WriteFile(path, UucpLockText(getppid())); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Path() + "/" + LockFileName(kDevice);
    ASSERT_EQ(WriteFile(path, UucpLockText(dead)), 0);
    c.meanwhile(path);
    const std::string before = ReadAll(path);
    EXPECT_EQ(RemoveStaleLockFile(path, dead), c.removed ? 0 : -1) << c.what;
    EXPECT_EQ(std::filesystem::exists(path), !c.removed) << c.what;
    if (!c.removed) {
      EXPECT_EQ(ReadAll(path), before) << c.what;
    }
  }
  // Taken under flock meanwhile, as QLockFile and we take one.
  TempDir dir;
  const std::string path = dir.Path() + "/" + LockFileName(kDevice);
  ASSERT_EQ(WriteFile(path, UucpLockText(dead)), 0);
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(RemoveStaleLockFile(path, dead), -1);
  EXPECT_TRUE(std::filesystem::exists(path));
  close(holder);
}

// Every serial program must read our lock file, and releasing must not
// depend on reading it back by its name.
TEST(LockFile, IsReadableByAllAndGoesAgainWhateverTheUmask) {
  for (const mode_t mask : {0444, 0077, 0777, 022}) {
    TempDir dir;
    const mode_t saved = umask(mask);
    LockFile lock;
    const int taken = lock.Take(dir.Path(), kDevice);
    umask(saved);
    ASSERT_EQ(taken, 0) << std::oct << mask << ": " << lock.LastError();
    struct stat info {};
    ASSERT_EQ(stat(lock.Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "umask " << std::oct << mask;
    lock.Release();
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{}) << "umask " << std::oct << mask;
  }
}

}  // namespace

// A process killed between writing its temporary lock file and linking it to
// the lock's name leaves it behind; the next lock taken removes it, and only
// such files.
TEST(LockFile, TemporaryLockFilesOfEndedProcessesAreRemovedWhenALockIsTaken) {
  TempDir dir;
  const pid_t gone = GonePid();
  const pid_t alive = getppid();
  struct Case {
    std::string name;
    std::string contents;
    bool old;
    bool underFlock;
    bool removed;
  };
  const Case cases[] = {
      {"LTMP." + std::to_string(gone), UucpLockText(gone), true, false, true},              // a UUCP tool's
      {"LTMP." + std::to_string(gone) + ".a1B2c3", UucpLockText(gone), true, false, true},  // this link's
      {"LTMP.x7Yz9q", UucpLockText(gone), true, false, true},  // an older link's, named at random: its pid
      {"LTMP." + std::to_string(alive), UucpLockText(alive), true, false, false},             // still taking its lock
      {"LTMP." + std::to_string(gone) + ".fresh0", UucpLockText(gone), false, false, false},  // just written
      {"LTMP." + std::to_string(gone) + ".flock0", UucpLockText(gone), true, true, false},    // held by its writer
      {"LTMP.empty0", "", true, false, false},                                                // nothing tells whose
      {"LCK..ttyS7", UucpLockText(gone), true, false, false},  // a lock, judged on its own
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    const std::string path = dir.Path() + "/" + c.name;
    ASSERT_EQ(WriteFile(path, c.contents), 0) << c.name;
    if (c.old) {
      const timeval minuteAgo[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
      ASSERT_EQ(utimes(path.c_str(), minuteAgo), 0);
    }
    if (c.underFlock) {
      held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  LockFile lock;
  ASSERT_EQ(lock.Take(dir.Path(), kDevice), 0) << lock.LastError();
  const std::vector<std::string> left = NamesIn(dir.Path());
  for (const Case& c : cases) {
    const bool stays = std::find(left.begin(), left.end(), c.name) != left.end();
    EXPECT_EQ(stays, !c.removed) << c.name;
  }
  for (const std::string& name : left)
    EXPECT_TRUE(name.rfind("LTMP." + std::to_string(getpid()) + ".", 0) != 0) << "our own left: " << name;
  for (const int fd : held) close(fd);
}
