#include "transponder/device_users.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transponder/directory_entries.h"

namespace transponder {

namespace {

constexpr unsigned kPtySlaveFirstMajor = 136;  // the Unix 98 slaves, /dev/pts/N
constexpr unsigned kPtySlaveMajors = 8;

// The pseudo-terminal a master descriptor belongs to, from its fdinfo; -1 when not told.
long MasterIndex(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  const std::string key = "tty-index:";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

std::vector<std::string> NumericEntries(const std::string& path, bool& readable) {
  std::vector<std::string> names = DirectoryEntries(path, &readable);
  names.erase(
      std::remove_if(names.begin(), names.end(), [](const std::string& name) { return !IsNumber(name.c_str()); }),
      names.end());
  return names;
}

}  // namespace

long PtySlaveIndex(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj < kPtySlaveFirstMajor || maj >= kPtySlaveFirstMajor + kPtySlaveMajors) return -1;
  return static_cast<long>(maj - kPtySlaveFirstMajor) * 256 + minor(rdev);
}

bool IsPtyMultiplexer(dev_t rdev) { return rdev == makedev(5, 2); }

DeviceOpeners OtherOpenersOf(dev_t rdev, int ownFd, const std::string& procRoot) {
  DeviceOpeners found;
  const long ptyIndex = PtySlaveIndex(rdev);
  const std::string self = std::to_string(getpid());
  const std::vector<std::string> pids = NumericEntries(procRoot, found.listed);
  for (const std::string& pid : pids) {
    const std::string fdDir = procRoot + "/" + pid + "/fd";
    bool readable = false;
    const std::vector<std::string> fds = NumericEntries(fdDir, readable);
    bool unseen = !readable && errno != ENOENT;  // ENOENT: the process has ended meanwhile
    bool opens = false;
    bool otherEnd = false;
    for (const std::string& fd : fds) {
      struct stat info {};
      if (stat((fdDir + "/" + fd).c_str(), &info) != 0) {
        if (errno == EACCES || errno == EPERM) unseen = true;
        continue;
      }
      if (!S_ISCHR(info.st_mode)) continue;
      if (info.st_rdev == rdev && !(pid == self && std::atoi(fd.c_str()) == ownFd)) opens = true;
      if (IsPtyMultiplexer(info.st_rdev) && ptyIndex >= 0 &&
          MasterIndex(procRoot + "/" + pid + "/fdinfo/" + fd) == ptyIndex)
        otherEnd = true;
    }
    if (opens && (pid == self || !otherEnd)) {
      found.opener = static_cast<pid_t>(std::atoi(pid.c_str()));
      return found;
    }
    if (unseen) found.unseen.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
  }
  return found;
}

}  // namespace transponder
