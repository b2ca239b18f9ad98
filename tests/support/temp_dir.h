#pragma once

#include <string>

namespace testing_support {

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes bytes as they are, NULs included. Returns 0, or -1.
int WriteFile(const std::string& path, const std::string& bytes);

}  // namespace testing_support
