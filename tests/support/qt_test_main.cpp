#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <optional>

// Window tests need a QApplication for the whole run.
int main(int argc, char** argv) {
  // Also when ctest only lists the tests.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt wants a private runtime folder and warns on every start without one,
  // as at the build's listing of the tests; a session that has none gets
  // one of its own (mode 0700), removed at the end.
  std::optional<QTemporaryDir> runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtime.emplace();
    if (runtime->isValid()) qputenv("XDG_RUNTIME_DIR", runtime->path().toLocal8Bit());
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
