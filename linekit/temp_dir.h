#pragma once

#include <string>

namespace linekit {

// A directory under TMPDIR (or /tmp), removed with everything in it: a lock directory
// of a line's own, a working directory for a program under watch.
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

}  // namespace linekit
