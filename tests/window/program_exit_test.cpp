// The program as a whole: how it ends, as seen by whoever started it.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "line_clock.h"
#include "pty_pair.h"
#include "serial_link.h"
#include "sim_process.h"
#include "temp_dir.h"

using linekit::MonotonicMs;
using linekit::SleepMs;
using testing_support::TempDir;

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
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(work.Path().c_str()), 0);
  SimProcess program;
  const int started = program.Start(NORQ_DEMO, {});
  ASSERT_EQ(chdir(here), 0);
  free(here);
  ASSERT_EQ(started, 0);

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
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(work.Path().c_str()), 0);
  SimProcess program;
  const int started = program.Start(NORQ_DEMO, {});
  ASSERT_EQ(chdir(here), 0);
  free(here);
  ASSERT_EQ(started, 0);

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

  termios after{};
  ASSERT_EQ(tcgetattr(reader.Keeper(), &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  transponder::SerialLink other;  // the lock directory the program used
  EXPECT_EQ(other.Open(reader.SlavePath()), 0) << other.LastError();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringARead, ::testing::Values(SIGINT, SIGTERM), [](const auto& info) {
  return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
});

INSTANTIATE_TEST_SUITE_P(Ends, ProgramExit,
                         ::testing::Values(Case{"running, SIGTERM", "[Value]\nPort=5\n", SIGTERM, 0},
                                           Case{"running, Ctrl+C", "[Value]\nPort=5\n", SIGINT, 0},
                                           Case{"start-up message dismissed by SIGTERM",
                                                "[Value]\nPort=1\n[Ports]\nCOM1=/nonexistent/reader\n", SIGTERM, 1}),
                         [](const auto& info) {
                           return std::string(info.param.signal == SIGINT ? "Interrupt" : "Terminate") +
                                  (info.param.status != 0 ? "AfterStartUpMessage" : "WhileRunning");
                         });

}  // namespace
