// The reader's cable is pulled while the window polls it: the window goes
// on without spinning, says so on the status line, and "Ende" still ends it.

#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <iostream>

#include "pty_pair.h"
#include "window_fixture.h"

using testing_support::MonotonicMs;
using testing_support::ValidFrame;

namespace {

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_F(WindowTest, DeviceGoneWhileRunningThenEndeStillEndsTheProgram) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  ASSERT_TRUE(reader.Write(ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A})));
  ASSERT_TRUE(WaitUntil([this] { return Status() == "Daten OK"; }));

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

  double clickedAt = 0;
  QTimer::singleShot(300, form.get(), [&] {
    clickedAt = MonotonicMs();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
  });
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  safety.start(10000);
  EXPECT_EQ(QApplication::exec(), 0) << "the window did not close on Ende";
  EXPECT_GT(clickedAt, 0.0);
  EXPECT_LT(MonotonicMs() - clickedAt, 1000.0) << "Ende took effect late";
  EXPECT_FALSE(form->isVisible());
  form.reset();
}

}  // namespace
