#include "transponder/device_users.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The session and controlling terminal in a process's stat; false when it
// cannot be read. The command name in parentheses may hold anything, so the
// fields are counted from the last ')'.
bool ReadSessionAndTerminal(const std::string& statPath, pid_t& session, dev_t& terminal) {
  std::ifstream in(statPath);
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return false;
  char state = 0;
  long parent = 0, group = 0, sessionId = 0;
  unsigned long ttyNumber = 0;
  if (std::sscanf(text.c_str() + nameEnd + 1, " %c %ld %ld %ld %lu", &state, &parent, &group, &sessionId, &ttyNumber) !=
      5)
    return false;
  session = static_cast<pid_t>(sessionId);
  // The kernel's encoding of a device number in 32 bits.
  terminal = makedev((ttyNumber >> 8) & 0xFFF, (ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00));
  return true;
}

enum class Instance { kSame, kOther, kUnseen };

// Whether the pseudo-terminal slave a process has as its controlling
// terminal (by number) is on the device's devpts instance.
Instance InstanceSeenBy(const std::string& processDir, const struct stat& device) {
  bool readable = false;
  for (const std::string& fd : NumericEntries(processDir + "/fd", readable)) {
    struct stat info {};
    if (stat((processDir + "/fd/" + fd).c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device.st_rdev)
      return SameDevice(device, info) ? Instance::kSame : Instance::kOther;
  }
  // No descriptor of it: the instance it would open its terminal on, since a
  // host's /proc shows every container's sessions, whose terminals are
  // numbered as ours are. One that may not be looked into (another user's,
  // or a supervisor above a container) is unseen: a pseudo-terminal of
  // another user's may well be open to us (mode 0666).
  struct stat pts {};
  if (stat((processDir + "/root/dev/pts").c_str(), &pts) != 0)
    return errno == EACCES || errno == EPERM ? Instance::kUnseen : Instance::kOther;
  return pts.st_dev == device.st_dev ? Instance::kSame : Instance::kOther;
}

}  // namespace

long PtySlaveIndex(dev_t rdev) {
  const unsigned maj = major(rdev);
  if (maj < kPtySlaveFirstMajor || maj >= kPtySlaveFirstMajor + kPtySlaveMajors) return -1;
  return static_cast<long>(maj - kPtySlaveFirstMajor) * 256 + minor(rdev);
}

bool IsPtyMultiplexer(dev_t rdev) { return rdev == makedev(5, 2); }

bool SameDevice(const struct stat& device, const struct stat& other) {
  if (!S_ISCHR(device.st_mode) || !S_ISCHR(other.st_mode) || device.st_rdev != other.st_rdev) return false;
  return PtySlaveIndex(device.st_rdev) < 0 || device.st_dev == other.st_dev;
}

DeviceOpeners OtherOpenersOf(const struct stat& device, int ownFd, const std::string& procRoot) {
  DeviceOpeners found;
  const long ptyIndex = PtySlaveIndex(device.st_rdev);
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
      if (SameDevice(device, info) && !(pid == self && std::atoi(fd.c_str()) == ownFd)) opens = true;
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

TerminalSession SessionOfTerminal(const struct stat& device, const std::string& procRoot) {
  const bool pty = PtySlaveIndex(device.st_rdev) >= 0;
  const auto sessionOf = [&](const std::string& pid, TerminalSession& found) {
    pid_t session = 0;
    dev_t terminal = 0;
    const std::string dir = procRoot + "/" + pid;
    if (!ReadSessionAndTerminal(dir + "/stat", session, terminal) || terminal == 0 || terminal != device.st_rdev)
      return false;
    const Instance instance = pty ? InstanceSeenBy(dir, device) : Instance::kSame;
    if (instance == Instance::kOther) return false;
    found.session = session;
    found.unseen = instance == Instance::kUnseen;
    return true;
  };
  TerminalSession found;
  // Our own first: in a terminal's session many processes share it.
  const std::string self = std::to_string(getpid());
  if (sessionOf(self, found)) {
    found.ours = true;
    return found;
  }
  bool listed = false;
  for (const std::string& pid : NumericEntries(procRoot, listed))
    if (pid != self && sessionOf(pid, found)) return found;
  return {};
}

}  // namespace transponder
