/*
 * Keeps one symbolic link at a chosen path and takes it away again when the object goes. Create
 * records path and target only once the link is in place, and Remove acts on that record, so a
 * failed Create leaves nothing to remove later.
 */
#include "sim/device_link.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace reader_sim {

namespace {

bool LinkPointsTo(const std::string& linkPath, const std::string& target) {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink(linkPath.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return false;
  return std::string(buffer, static_cast<size_t>(n)) == target;
}

}  // namespace

DeviceLink::~DeviceLink() { Remove(); }

int DeviceLink::Create(const std::string& linkPath, const std::string& target) {
  Remove();
  lastError_.clear();
  if (linkPath.empty()) {
    lastError_ = "empty link path";
    return -1;
  }
  struct stat existing {};
  // lstat looks at the link itself; stat would follow it and report the device behind it.
  if (lstat(linkPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    lastError_ = linkPath + " exists and is not a symbolic link; not replacing it";
    return -1;
  }
  // Made beside the final name and renamed over it, so the path never
  // points nowhere while an old link is being replaced.
  const std::string temporary = linkPath + ".tmp" + std::to_string(getpid());
  // A leftover of the same name would make symlink fail with EEXIST.
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    lastError_ = "cannot create " + temporary + ": " + std::strerror(errno);
    return -1;
  }
  if (rename(temporary.c_str(), linkPath.c_str()) != 0) {
    lastError_ = "cannot create " + linkPath + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return -1;
  }
  linkPath_ = linkPath;
  target_ = target;
  return 0;
}

void DeviceLink::Remove() {
  if (linkPath_.empty()) return;
  // If another process has since pointed the path elsewhere, its link stays.
  if (LinkPointsTo(linkPath_, target_)) unlink(linkPath_.c_str());
  linkPath_.clear();
  target_.clear();
}

}  // namespace reader_sim
