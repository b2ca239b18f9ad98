#include "device_users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace transponder {

namespace {

constexpr unsigned kPtySlaveFirstMajor = 136;  // the Unix 98 slaves, /dev/pts/N
constexpr unsigned kPtySlaveMajors = 8;
const dev_t kPtmx = makedev(5, 2);  // a master, one for each open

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
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  readable = dir != nullptr;
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir))
    if (IsNumber(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

long PtySlaveIndex(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj < kPtySlaveFirstMajor || maj >= kPtySlaveFirstMajor + kPtySlaveMajors) return -1;
  return static_cast<long>(maj - kPtySlaveFirstMajor) * 256 + minor(rdev);
}

int OtherOpenersOf(dev_t rdev, int ownFd, const std::string& procRoot) {
  const long ptyIndex = PtySlaveIndex(rdev);
  const std::string self = std::to_string(getpid());
  bool listed = false;
  const std::vector<std::string> pids = NumericEntries(procRoot, listed);
  if (!listed) return -1;
  bool doubt = false;
  for (const std::string& pid : pids) {
    const std::string fdDir = procRoot + "/" + pid + "/fd";
    bool readable = false;
    const std::vector<std::string> fds = NumericEntries(fdDir, readable);
    if (!readable) {
      if (errno != ENOENT) doubt = true;  // ENOENT: the process has ended meanwhile
      continue;
    }
    bool opens = false;
    bool otherEnd = false;
    for (const std::string& fd : fds) {
      struct stat info {};
      if (stat((fdDir + "/" + fd).c_str(), &info) != 0) {
        if (errno == EACCES || errno == EPERM) doubt = true;
        continue;
      }
      if (!S_ISCHR(info.st_mode)) continue;
      if (info.st_rdev == rdev && !(pid == self && std::atoi(fd.c_str()) == ownFd)) opens = true;
      if (info.st_rdev == kPtmx && ptyIndex >= 0 && MasterIndex(procRoot + "/" + pid + "/fdinfo/" + fd) == ptyIndex)
        otherEnd = true;
    }
    if (opens && (pid == self || !otherEnd)) return 1;
  }
  return doubt ? -1 : 0;
}

}  // namespace transponder
