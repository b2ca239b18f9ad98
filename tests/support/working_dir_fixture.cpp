/*
 * Moves each test into its own temporary directory and back, and builds UTF-16 file contents.
 */
#include "tests/support/working_dir_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include "tests/support/test_files.h"

namespace testing_support {

void WorkingDirFixture::SetUp() {
  ASSERT_FALSE(dir.Path().empty());
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  savedCwd_ = cwd;
  free(cwd);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
}

void WorkingDirFixture::TearDown() {
  // TearDown runs even after a failed SetUp; an empty path means that no directory was saved.
  if (!savedCwd_.empty()) {
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
  }
}

void WorkingDirFixture::WriteSettings(const std::string& bytes) {
  ASSERT_EQ(testing_support::WriteFile(IniPath(), bytes), 0);
}

std::string Utf16(const std::u16string& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    // For U+20AC the little-endian bytes after the mark are AC 20, the big-endian ones 20 AC.
    bytes += bigEndian ? hi : lo;
    bytes += bigEndian ? lo : hi;
  }
  return bytes;
}

}  // namespace testing_support
