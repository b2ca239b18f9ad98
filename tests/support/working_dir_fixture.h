#pragma once

#include <gtest/gtest.h>

#include <string>

#include "linekit/temp_dir.h"

namespace testing_support {

// Runs each test in a fresh working directory and puts the old one back.
class WorkingDirFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes norq.ini into the working directory.
  void WriteSettings(const std::string& bytes);
  std::string IniPath() const { return dir.Path() + "/norq.ini"; }

  linekit::TempDir dir;

 private:
  std::string savedCwd_;
};

// Text as a file saved in UTF-16 ("Unicode" in Notepad), byte-order mark first.
std::string Utf16(const std::u16string& text, bool bigEndian = false);

}  // namespace testing_support
