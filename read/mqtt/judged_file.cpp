/*
 * Reads a whole file into a string in two stages: the path is first opened for judging, which
 * yields its stat data, and it is opened for reading only when these show a regular file. Failures
 * are reported as text that names the file, not what it holds.
 */
#include "read/mqtt/judged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transponder/checked_open.h"

namespace shell {

int ReadJudgedFile(const std::string& path, const std::string& what, size_t limit, std::string& text, mode_t& mode,
                   std::string& error) {
  text.clear();
  struct stat info {};
  const int node = transponder::OpenForJudging(path, info);
  if (node < 0) {
    const int openErrno = errno;
    error = "cannot read " + what + " " + path + ": " + std::strerror(openErrno);
    errno = openErrno;  // ENOENT: there is none
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(node);
    error = what + " " + path + " is " + transponder::FileKind(info.st_mode) + ", not a regular file";
    return -1;
  }
  const int fd = transponder::OpenJudged(node, path, info, O_RDONLY);
  // Saved before close, which may change errno, so that the message gives the reason of the open.
  const int openErrno = errno;
  close(node);
  if (fd < 0) {
    error = "cannot read " + what + " " + path + ": " + std::strerror(openErrno);
    return -1;
  }
  mode = info.st_mode;
  // Room for all of it at once: a key's bytes are not left behind in memory
  // the string has grown out of.
  text.reserve(std::min(static_cast<size_t>(std::max<off_t>(info.st_size, 0)), limit) + 1);
  char buffer[4096];
  ssize_t n = 0;
  // Text of exactly limit bytes still gets another read: only a read of 0 shows that the file ends
  // there. An interrupted read is tried again.
  while (text.size() <= limit) {
    n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const int readErrno = errno;
  close(fd);
  // The buffer may still hold part of a key.
  explicit_bzero(buffer, sizeof buffer);
  if (n < 0 || text.size() > limit) {
    explicit_bzero(text.data(), text.size());
    text.clear();
  }
  if (n < 0) {
    error = "cannot read " + what + " " + path + ": " + std::strerror(readErrno);
    return -1;
  }
  if (text.size() > limit) {
    error = what + " " + path + " is larger than " + std::to_string(limit) + " bytes";
    return -1;
  }
  return 0;
}

}  // namespace shell
