/*
 * Ties a uniquely named directory to an object's lifetime; the path stays empty when creation
 * fails, and the destructor then removes nothing.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace testing_support {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char name[] = "/tmp/norq-test-XXXXXX";
  path_ = mkdtemp(name) ? name : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : -1;
}

}  // namespace testing_support
