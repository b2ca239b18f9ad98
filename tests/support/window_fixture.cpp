/*
 * Drives a window from the test's own thread by handling Qt events in short turns and checking a
 * condition or the clock between them. The pseudo-terminal is opened in SetUp, before a window
 * exists, and the window is destroyed in TearDown. An entry in the lock directory is the sign that
 * the port is held.
 */
#include "tests/support/window_fixture.h"

#include <dirent.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "linekit/line_clock.h"

namespace {
bool DirectoryIsEmpty(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error);
}
}  // namespace

void WindowTest::SetUp() {
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  ASSERT_FALSE(lockDir.empty());
  ASSERT_FALSE(workDir.empty());
}

void WindowTest::TearDown() { form.reset(); }

void WindowTest::WriteSettings(const std::string& valueSection) {
  std::ofstream file(workDir + "/norq.ini");
  file << "[Value]\n" << valueSection << "\n[Ports]\nCOM2=" << reader.SlavePath() << "\n";
}

void WindowTest::MakeForm() { form = std::make_unique<TForm1>(lockDir, workDir); }

void WindowTest::ShowAndWaitForPort() {
  if (!form) MakeForm();
  form->show();
  ASSERT_TRUE(WaitUntil([this] { return PortIsHeld(); })) << "the window never opened COM2";
  // A frame counts once the line has been seen quiet a framing gap after
  // its opening: what comes sooner may be the tail of one begun before.
  Spin(60);
}

// Any entry counts, so a file the test itself leaves in lockDir also reads as a held port.
bool WindowTest::PortIsHeld() const { return !DirectoryIsEmpty(lockDir); }

// The condition is checked before the clock, so one that already holds returns true without
// handling any event.
bool WindowTest::WaitUntil(const std::function<bool()>& done, double timeoutMs) {
  const double deadline = linekit::MonotonicMs() + timeoutMs;
  while (!done()) {
    if (linekit::MonotonicMs() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending; the sleep keeps the loop from using a
    // whole core.
    linekit::SleepMs(2);
  }
  return true;
}

void WindowTest::Spin(double ms) {
  const double deadline = linekit::MonotonicMs() + ms;
  while (linekit::MonotonicMs() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    linekit::SleepMs(2);
  }
}

int WindowTest::RunApplication(int safetyMs) {
  // Local, so a run that ends early takes the timer with it and a later run cannot be stopped by
  // it.
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  safety.start(safetyMs);
  return QCoreApplication::exec();
}
