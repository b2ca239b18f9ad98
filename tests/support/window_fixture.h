#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "window/reader.h"

// A window whose COM2 is a pseudo-terminal the test writes to, with its own
// lock directory and a working directory that holds its norq.ini.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // norq.ini with the given [Value] lines; COM2 always maps to the pty.
  void WriteSettings(const std::string& valueSection);
  // Builds the window (not shown yet).
  void MakeForm();
  // Shows the window and waits until its serial link holds the pty.
  void ShowAndWaitForPort();
  bool PortIsHeld() const;

  // Handles events until done() holds or timeoutMs have passed.
  static bool WaitUntil(const std::function<bool()>& done, double timeoutMs = 5000);
  // Handles events for ms milliseconds.
  static void Spin(double ms);
  // Runs the application's own event loop, as main does, with a way out if
  // the window never closes: its exit code, 99 after safetyMs.
  static int RunApplication(int safetyMs = 15000);

  std::string Status() const { return form->Panel1->text().toStdString(); }
  std::string Data() const { return form->Edit1->text().toStdString(); }

  linekit::PtyPair reader;
  // Declared before form: the window goes before the directories it uses.
  linekit::TempDir lockTemp;
  linekit::TempDir workTemp;
  std::string lockDir = lockTemp.Path();
  std::string workDir = workTemp.Path();
  std::unique_ptr<TForm1> form;
};
