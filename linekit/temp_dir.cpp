/*
 * Makes a uniquely named directory and later removes its whole tree; an empty path marks a failed
 * mkdtemp.
 */
#include "linekit/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

namespace linekit {

TempDir::TempDir() {
  char name[] = "/tmp/norq-test-XXXXXX";
  path_ = mkdtemp(name) ? name : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace linekit
