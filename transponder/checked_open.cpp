/*
 * Opens a file in two steps, so the caller can inspect its stat before any real open. The
 * descriptor and stat from OpenForJudging go on to OpenJudged, and the caller closes that
 * descriptor afterwards.
 */
#include "transponder/checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace transponder {

std::string FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of no known kind";
}

int OpenForJudging(const std::string& path, struct stat& info) {
  const int node = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (node < 0) return -1;
  if (fstat(node, &info) != 0) {
    const int error = errno;
    close(node);
    errno = error;
    return -1;
  }
  return node;
}

int OpenJudged(int node, const std::string& path, const struct stat& judged, int flags) {
  const int fd = open(("/proc/self/fd/" + std::to_string(node)).c_str(), flags | O_CLOEXEC);
  const int error = errno;
  // ENOENT can come from the file or from a missing /proc, so access tells them apart; errno is
  // put back because access may change it.
  if (fd >= 0 || error != ENOENT || access("/proc/self/fd", F_OK) == 0) {
    errno = error;
    return fd;
  }
  // No /proc: by name, and then it must still be the file judged.
  const int byName = open(path.c_str(), flags | O_CLOEXEC);
  if (byName < 0) return -1;
  struct stat opened {};
  // Device and inode together identify the file; node, still open, keeps its inode number from
  // being reused meanwhile.
  if (fstat(byName, &opened) != 0 || opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino) {
    close(byName);
    errno = EXDEV;
    return -1;
  }
  return byName;
}

}  // namespace transponder
