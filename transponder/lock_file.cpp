#include "lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace transponder {

namespace {

// EPERM: the process exists but belongs to someone else.
bool ProcessIsAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The pid in a lock file, written as ASCII; 0 when it holds none.
pid_t ReadLockOwner(const std::string& lockFile) {
  const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::string LockFileName(const std::string& devicePath) {
  std::string name = devicePath;
  const std::string dev = "/dev/";
  if (name.rfind(dev, 0) == 0) name.erase(0, dev.size());
  for (char& c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

pid_t LockHolder(const std::string& lockDirectory, const std::string& devicePath) {
  const pid_t owner = ReadLockOwner(lockDirectory + "/" + LockFileName(devicePath));
  return ProcessIsAlive(owner) ? owner : 0;
}

}  // namespace transponder
