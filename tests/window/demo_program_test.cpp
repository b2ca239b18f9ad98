// The program as a whole: how it ends, as seen by whoever started it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_processes.h"

using linekit::ExclusiveMode;
using linekit::MonotonicMs;
using linekit::SettingsChanges;
using linekit::SimProcess;
using linekit::SleepMs;
using linekit::TempDir;
using linekit::WaitForExclusiveMode;

namespace {

// Whether the process has its own handlers for SIGINT and SIGTERM yet.
bool CatchesTermination(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (caught & wanted) == wanted;
  }
  return false;
}

struct Case {
  const char* what;
  std::string settings;
  int signal;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ProgramExit : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramExit, StatusTellsWhetherTheStartUpFailed) {
  const Case& c = GetParam();
  TempDir work;
  std::ofstream(work.Path() + "/norq.ini") << c.settings;

  // norq.ini is read from the working directory the program starts in.
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_DEMO, {}, work.Path()), 0);

  const double giveUp = MonotonicMs() + 10000;
  while (!CatchesTermination(program.Pid()) && MonotonicMs() < giveUp) SleepMs(10);
  ASSERT_TRUE(CatchesTermination(program.Pid()));
  if (c.status != 0) {
    // The message box is up once its line is on standard error.
    while (program.StderrText().find("cannot open") == std::string::npos && MonotonicMs() < giveUp) SleepMs(10);
  }
  SleepMs(300);
  program.Signal(c.signal);
  EXPECT_EQ(program.WaitExit(5000), c.status) << c.what << "; stderr: " << program.StderrText();
}

// Ctrl+C and SIGTERM while the program waits in a silent reader's read: it
// ends at once, the device free and the line as it was.
class SignalDuringARead : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringARead, EndsAtOnceAndGivesTheDeviceBack) {
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  termios before{};
  ASSERT_EQ(tcgetattr(reader.Keeper(), &before), 0);
  TempDir work;
  std::ofstream(work.Path() + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << reader.SlavePath() << "\n";
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_DEMO, {}, work.Path()), 0);

  const double giveUp = MonotonicMs() + 10000;
  while (!CatchesTermination(program.Pid()) && MonotonicMs() < giveUp) SleepMs(10);
  ASSERT_TRUE(CatchesTermination(program.Pid()));
  // The first cycle starts 200 ms after the window is made and reads for 810.
  SleepMs(500);
  const double signalled = MonotonicMs();
  program.Signal(GetParam());
  EXPECT_EQ(program.WaitExit(5000), 0) << program.StderrText();
  const double tookMs = MonotonicMs() - signalled;
  EXPECT_LT(tookMs, 400.0) << "the read was waited out";
  testing_support::ExpectLineGivenBack(reader, before);  // in the lock directory the program used
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringARead, ::testing::Values(SIGINT, SIGTERM), [](const auto& info) {
  return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
});

INSTANTIATE_TEST_SUITE_P(Ends, ProgramExit,
                         ::testing::Values(Case{"running, SIGTERM", "[Value]\nPort=5\n", SIGTERM, 0},
                                           Case{"running, Ctrl+C", "[Value]\nPort=5\n", SIGINT, 0},
                                           Case{"running, its terminal gone (SIGHUP)", "[Value]\nPort=5\n", SIGHUP, 0},
                                           Case{"start-up message dismissed by SIGTERM",
                                                "[Value]\nPort=1\n[Ports]\nCOM1=/nonexistent/reader\n", SIGTERM, 1}),
                         [](const auto& info) {
                           const int signal = info.param.signal;
                           return std::string(signal == SIGINT   ? "Interrupt"
                                              : signal == SIGHUP ? "HangUp"
                                                                 : "Terminate") +
                                  (info.param.status != 0 ? "AfterStartUpMessage" : "WhileRunning");
                         });

// Without the handlers a signal would end it with the device held, so it does
// not start. One descriptor beyond the standard three is enough to load the
// libraries one by one, not for the signals' pipe.
TEST(ProgramExitTest, WithoutItsSignalHandlersItDoesNotStart) {
  const testing_support::Captured run = testing_support::RunWithDescriptorLimit(NORQ_DEMO, {}, 4);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "norq-demo: cannot catch SIGTERM, SIGINT and SIGHUP\n");
}

// The program holding a pseudo-terminal of the test's as COM2, started in
// its own working directory; standard error goes to errFd, or to a pipe
// nobody reads when errFd is -1; kStandardClosed starts it with standard
// input, output and error closed, as some launchers do.
class ProgramOnALine {
 public:
  static constexpr int kStandardClosed = -2;
  explicit ProgramOnALine(const std::string& device, int errFd = STDERR_FILENO) {
    std::ofstream(work_.Path() + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << device << "\n";
    int unread[2] = {-1, -1};
    if (errFd == -1 && pipe2(unread, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(work_.Path().c_str()) != 0) _exit(126);
      if (unread[1] >= 0) dup2(unread[1], STDERR_FILENO);
      if (errFd > STDERR_FILENO) dup2(errFd, STDERR_FILENO);
      if (errFd == kStandardClosed)
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
      execl(NORQ_DEMO, NORQ_DEMO, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (unread[0] >= 0) close(unread[0]);  // nobody reads what it writes there
    if (unread[1] >= 0) close(unread[1]);
  }
  ~ProgramOnALine() {
    if (pid_ > 0 && exitStatus_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (exitStatus_ != -2) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit code, 128 + signal when a signal killed it, -1 when still running after timeoutMs.
  int WaitExit(double timeoutMs) {
    const double giveUp = MonotonicMs() + timeoutMs;
    while (Running() && MonotonicMs() < giveUp) SleepMs(10);
    return exitStatus_ == -2 ? -1 : exitStatus_;
  }

 private:
  TempDir work_;
  pid_t pid_ = -1;
  int exitStatus_ = -2;
};

std::string LockFileOf(const linekit::PtyPair& pty) { return "/var/lock/" + pty.PtsLockName(); }

// Hang-up, termination and Ctrl+C all end it as "Ende" does: lock file,
// exclusive mode and the line settings it found are given back.
TEST(ProgramOnALineTest, EverySignalThatEndsItGivesTheLineBack) {
  const bool locksHere = access("/var/lock", W_OK) == 0;
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
    linekit::PtyPair pty;
    ASSERT_EQ(pty.Open(), 0) << pty.LastError();
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Keeper(), &before), 0);
    ProgramOnALine program(pty.SlavePath());
    ASSERT_EQ(WaitForExclusiveMode(pty.Keeper(), 10000, [&] { return program.Running(); }), 1)
        << "the program never held the line";
    if (locksHere) {
      EXPECT_TRUE(std::filesystem::exists(LockFileOf(pty))) << signal;
    }

    kill(program.Pid(), signal);
    EXPECT_EQ(program.WaitExit(5000), 0) << strsignal(signal);
    EXPECT_EQ(ExclusiveMode(pty.Keeper()), 0) << strsignal(signal);
    EXPECT_FALSE(std::filesystem::exists(LockFileOf(pty))) << strsignal(signal);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Keeper(), &after), 0);
    EXPECT_EQ(SettingsChanges(before, after), "") << strsignal(signal);
  }
}

// Standard error into a pipe whose reader has gone: the line that says the
// device has gone must not end the program (SIGPIPE).
TEST(ProgramOnALineTest, StandardErrorThatNobodyReadsDoesNotEndIt) {
  linekit::PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  const std::string lockFile = LockFileOf(pty);
  ProgramOnALine program(pty.SlavePath(), -1);
  ASSERT_EQ(WaitForExclusiveMode(pty.Keeper(), 10000, [&] { return program.Running(); }), 1)
      << "the program never held the line";
  pty.CloseMaster();  // the device goes, which it says on standard error
  SleepMs(1500);
  EXPECT_TRUE(program.Running()) << "ended with status " << program.WaitExit(0);
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the device that went is let go";
  kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.WaitExit(5000), 0);
}

// Started with standard input, output and error closed: what it opens must
// not take their numbers (the X connection there made the window hang in
// Xlib, deaf to SIGTERM, once its first line went to standard error). It
// holds the line, and SIGTERM ends it with the line given back.
TEST(ProgramOnALineTest, StartedWithStandardDescriptorsClosedItRunsAndEnds) {
  linekit::PtyPair pty;
  ASSERT_EQ(pty.Open(), 0) << pty.LastError();
  ProgramOnALine program(pty.SlavePath(), ProgramOnALine::kStandardClosed);
  ASSERT_EQ(WaitForExclusiveMode(pty.Keeper(), 10000, [&] { return program.Running(); }), 1)
      << "the program never held the line";
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(program.Pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
  }
  kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.WaitExit(5000), 0);
  EXPECT_EQ(ExclusiveMode(pty.Keeper()), 0);
  EXPECT_FALSE(std::filesystem::exists(LockFileOf(pty)));
}

}  // namespace
