// The reader's cable is pulled while the window polls it: the window goes
// on without spinning, says so on the status line and once on standard
// error, and "Ende" still ends it. When a device is back under the same
// name, the same window polls it again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <iostream>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/sim_process.h"
#include "tests/support/window_fixture.h"

using linekit::MonotonicMs;
using linekit::SimProcess;
using linekit::ValidFrame;

namespace {

std::string GoneLine(const std::string& path) {
  return "norq-demo: COM2 (" + path + ") has gone; waiting for it to come back\n";
}

std::string BackLine(const std::string& path) { return "norq-demo: COM2 (" + path + ") is back\n"; }

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_F(WindowTest, DeviceGoneWhileRunningThenEndeStillEndsTheProgram) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  ASSERT_EQ(reader.Write(ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A})), 0);
  ASSERT_TRUE(WaitUntil([this] { return Status() == "Daten OK"; }));

  testing::internal::CaptureStderr();
  reader.CloseMaster();
  ASSERT_TRUE(WaitUntil([this] { return Status() == "kein Transponder im Feld"; }, 3000));
  EXPECT_EQ(Data(), "12 34 56 78 9A");

  // A second of polling a device that has gone: a spinning cycle would burn
  // a whole core; waiting for messages costs next to nothing.
  const double cpu0 = ProcessCpuMs();
  const double wall0 = MonotonicMs();
  Spin(1000);
  const double cpuShare = (ProcessCpuMs() - cpu0) / (MonotonicMs() - wall0);
  std::cout << "CPU share while polling a gone device: " << cpuShare * 100 << " %" << std::endl;
  EXPECT_LT(cpuShare, 0.3);
  EXPECT_EQ(Status(), "kein Transponder im Feld");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, GoneLine(reader.SlavePath())) << "one line, and no box";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  double clickedAt = 0;
  QTimer::singleShot(300, form.get(), [&] {
    clickedAt = MonotonicMs();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
  });
  EXPECT_EQ(RunApplication(10000), 0) << "the window did not close on Ende";
  EXPECT_GT(clickedAt, 0.0);
  EXPECT_LT(MonotonicMs() - clickedAt, 1000.0) << "Ende took effect late";
  EXPECT_FALSE(form->isVisible());
  form.reset();
}

// The simulator killed outright and a new one started on the same --link:
// a new pseudo-terminal behind the same name, as a replugged adapter is.
TEST_F(WindowTest, ReaderKilledAndRestartedOnTheSameLinkIsPolledAgain) {
  const std::string link = workDir + "/reader";
  std::ofstream(workDir + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << link << "\n";
  auto startSim = [&](SimProcess& sim, const char* data) {
    ASSERT_EQ(sim.Start(NORQ_READER_SIM, {"--mode", "valid", "--data", data, "--interval", "200", "--link", link}), 0);
    ASSERT_FALSE(sim.ReadFirstLine().empty()) << sim.StderrText();
  };
  SimProcess first;
  startSim(first, "01:02:03:04:05");
  ShowAndWaitForPort();
  ASSERT_TRUE(WaitUntil([this] { return Data() == "01 02 03 04 05" && Status() == "Daten OK"; }));

  testing::internal::CaptureStderr();
  first.Signal(SIGKILL);
  ASSERT_EQ(first.WaitExit(3000), 128 + SIGKILL);
  // A killed simulator leaves its link behind, leading to a pseudo-terminal
  // number that another program may be given next; udev removes a by-id
  // name when its adapter goes, and so does the test.
  unlink(link.c_str());
  EXPECT_TRUE(WaitUntil([this] { return Status() == "kein Transponder im Feld"; }, 3000));
  Spin(1500);  // gone for a while: the name leads nowhere
  EXPECT_EQ(Status(), "kein Transponder im Feld");

  SimProcess second;
  startSim(second, "0A:0B:0C:0D:0E");
  const bool polledAgain = WaitUntil([this] { return Data() == "0A 0B 0C 0D 0E" && Status() == "Daten OK"; }, 5000);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(polledAgain) << "the window never read the new reader";
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(errors, GoneLine(link) + BackLine(link));
}

// While the device is away, its name is tried again at most once a second.
TEST_F(WindowTest, DeviceGoneIsLookedForOnceASecond) {
  const std::string link = workDir + "/reader";
  ASSERT_EQ(symlink(reader.SlavePath().c_str(), link.c_str()), 0);
  std::ofstream(workDir + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << link << "\n";
  ShowAndWaitForPort();

  // The name comes to lead to a serial device another program holds by
  // flock: each try opens it once and refuses it. (A name that leads to no
  // serial device at all is refused without being opened.)
  linekit::PtyPair held;
  ASSERT_EQ(held.Open(), 0) << held.LastError();
  ASSERT_EQ(flock(held.Keeper(), LOCK_EX | LOCK_NB), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes too, so that no two events in a row are alike: inotify merges those.
  ASSERT_GE(inotify_add_watch(watch, held.SlavePath().c_str(), IN_OPEN | IN_CLOSE), 0);
  testing::internal::CaptureStderr();
  reader.CloseMaster();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(held.SlavePath().c_str(), link.c_str()), 0);

  Spin(4500);
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
      opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
  close(watch);
  std::cout << "tries to open the name in 4.5 s: " << opens << std::endl;
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_GE(opens, 2) << "the name was not tried again";
  EXPECT_LE(opens, 5) << "tried more often than once a second";
  EXPECT_EQ(errors, GoneLine(link));
  EXPECT_TRUE(form->isVisible());
}

}  // namespace
