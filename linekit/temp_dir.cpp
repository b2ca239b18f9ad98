#include "linekit/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace linekit {

// The test runs set TMPDIR to a folder of the build that is cleared even
// when a test is killed before its destructors run.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/norq-test-XXXXXX";
  path_ = mkdtemp(name.data()) ? name : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace linekit
