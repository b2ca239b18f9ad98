/*
 * Gives the window tests their surroundings: a simulated line, a lock directory and a working
 * directory for norq.ini, each fresh for the test. The settings are written before the form is
 * made, and the waiting helpers then run the Qt event loop from the test's own thread until a
 * condition holds or time is up.
 */
#include "window_fixture.h"

#include <dirent.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>

namespace {
std::string MakeTempDir(const char* stem) {
  // mkdtemp writes the final name over the X's, so it needs this writable copy. An empty result
  // tells SetUp that it failed.
  std::string pattern = std::string("/tmp/") + stem + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool DirectoryIsEmpty(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error);
}
}  // namespace

void WindowTest::SetUp() {
  ASSERT_TRUE(reader.Ok());
  lockDir = MakeTempDir("norq-window-lock-");
  workDir = MakeTempDir("norq-window-cwd-");
  ASSERT_FALSE(lockDir.empty());
  ASSERT_FALSE(workDir.empty());
}

void WindowTest::TearDown() {
  // The form was given both directories, so it goes before they are deleted.
  form.reset();
  std::error_code error;
  std::filesystem::remove_all(lockDir, error);
  std::filesystem::remove_all(workDir, error);
}

void WindowTest::WriteSettings(const std::string& valueSection) {
  std::ofstream file(workDir + "/norq.ini");
  file << "[Value]\n" << valueSection << "\n[Ports]\nCOM2=" << reader.SlavePath() << "\n";
}

void WindowTest::MakeForm() { form = std::make_unique<TForm1>(lockDir, workDir); }

void WindowTest::ShowAndWaitForPort() {
  if (!form) MakeForm();
  form->show();
  ASSERT_TRUE(WaitUntil([this] { return PortIsHeld(); })) << "the window never opened COM2";
}

bool WindowTest::PortIsHeld() const { return !DirectoryIsEmpty(lockDir); }

bool WindowTest::WaitUntil(const std::function<bool()>& done, double timeoutMs) {
  const double deadline = testing_support::MonotonicMs() + timeoutMs;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // handling an event. The 20 ms limit doesn't interrupt a running handler, so a long one can
  // overrun the timeout.
  while (!done()) {
    if (testing_support::MonotonicMs() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    testing_support::SleepMs(2);
  }
  return true;
}

void WindowTest::Spin(double ms) {
  const double deadline = testing_support::MonotonicMs() + ms;
  while (testing_support::MonotonicMs() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    testing_support::SleepMs(2);
  }
}
