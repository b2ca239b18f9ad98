#include "lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace transponder {

namespace {

bool ProcessIsAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The file name of a process's executable, as QLockFile compares it; empty
// when it cannot be read (the process belongs to another user, or has gone).
std::string ExecutableName(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.erase(path.size() - deleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string Line(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = text.find('\n', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What an open lock file says: a pid and, in QLockFile's format, two lines more.
std::string ReadLockText(int fd) {
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Both formats put the pid first in ASCII, UUCP padded with blanks; 0 for none.
pid_t PidIn(const std::string& text) {
  const long number = std::strtol(text.c_str(), nullptr, 10);
  return number > 0 && number <= INT_MAX ? static_cast<pid_t>(number) : 0;
}

// Someone holds flock() on the open lock file: QLockFile and this link do
// for as long as they hold the device.
bool FlockHeld(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// Who holds the lock file at path: the pid, -1 when it is held under flock()
// but names no pid yet (its writer is between creating and writing it), 0
// when nobody holds it (missing, or its process has gone).
pid_t HolderOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  const std::string text = ReadLockText(fd);
  const pid_t pid = PidIn(text);
  pid_t holder = 0;
  if (pid == 0) {
    holder = FlockHeld(fd) ? -1 : 0;
  } else if (ProcessIsAlive(pid)) {
    holder = pid;
    // QLockFile's second and third lines: program and host. On this host a
    // pid whose program has another name was reused: the lock is stale,
    // unless its file is still under flock().
    const std::string program = Line(text, 1);
    const std::string host = Line(text, 2);
    if (!program.empty() && (host.empty() || host == HostName())) {
      const std::string running = ExecutableName(pid);
      if (!running.empty() && running != program && !FlockHeld(fd)) holder = 0;
    }
  }
  close(fd);
  return holder;
}

// Removes a lock file found stale, unless it was replaced meanwhile or is
// under flock(): whoever takes a lock file holds flock() on it from its creation.
void RemoveStale(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
    unlink(path.c_str());
  close(fd);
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
  char resolved[PATH_MAX];
  const std::string device = realpath(devicePath.c_str(), resolved) != nullptr ? resolved : devicePath;
  const pid_t holder = HolderOf(lockDirectory + "/" + LockFileName(device));
  return holder > 0 ? holder : 0;
}

LockFile::~LockFile() { Release(); }

int LockFile::Take(const std::string& lockDirectory, const std::string& devicePath) {
  Release();
  holder_ = 0;
  lastError_.clear();
  const std::string path = lockDirectory + "/" + LockFileName(devicePath);

  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);  // before the contents: nobody may judge it stale meanwhile
      char text[64];
      const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const std::string contents =
          std::string(text, static_cast<size_t>(len)) + ExecutableName(getpid()) + "\n" + HostName() + "\n";
      if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        lastError_ = std::strerror(errno);
        unlink(path.c_str());
        close(fd);
        return -1;
      }
      fd_ = fd;
      path_ = path;
      return 0;
    }
    if (errno != EEXIST) {
      lastError_ = std::strerror(errno);
      return -1;
    }
    const pid_t holder = HolderOf(path);
    if (holder != 0) {
      holder_ = holder;
      lastError_ = "held (lock file " + path + ")";
      return -1;
    }
    RemoveStale(path);
  }
  lastError_ = "stale lock file " + path + " cannot be removed";
  return -1;
}

void LockFile::Release() {
  if (fd_ < 0) return;
  // Another program may have taken the file over meanwhile; then it is theirs.
  // Unlinked before closing, so our flock() guards it until it is gone.
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    const pid_t named = PidIn(ReadLockText(fd));
    close(fd);
    if (named == getpid()) unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace transponder
