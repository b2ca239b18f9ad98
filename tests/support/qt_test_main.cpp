#include <gtest/gtest.h>

#include <QApplication>

// Window tests need a QApplication for the whole run.
int main(int argc, char** argv) {
  // Also when ctest only lists the tests.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
