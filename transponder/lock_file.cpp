#include "transponder/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "transponder/checked_open.h"
#include "transponder/directory_entries.h"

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

// What an open lock file says, from its start: a pid and, in QLockFile's
// format, two lines more. -1 when it cannot be read.
int ReadLockText(int fd, std::string& text) {
  char buffer[512];
  const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n < 0) return -1;
  text.assign(buffer, static_cast<size_t>(n));
  return 0;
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

bool SameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// What the file at a lock file's name says about the device.
struct Judgement {
  enum Kind { kAbsent, kHeld, kStale, kInDoubt } kind = kAbsent;
  pid_t pid = 0;    // held: the holder, -1 when unknown; stale: the pid it names, 0 for none
  std::string why;  // in doubt: what is wrong with it; stale: why it is
};

Judgement Judge(const std::string& path) {
  Judgement j;
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return j;
    return {Judgement::kInDoubt, -1, std::string("cannot be examined (") + std::strerror(errno) + ")"};
  }
  if (!S_ISREG(named.st_mode)) return {Judgement::kInDoubt, -1, "is " + FileKind(named.st_mode) + ", not a lock file"};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return j;
    return {Judgement::kInDoubt, -1, std::string("cannot be read (") + std::strerror(errno) + ")"};
  }
  std::string text;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ReadLockText(fd, text) != 0) {
    const std::string why = std::string("cannot be read (") + std::strerror(errno) + ")";
    close(fd);
    return {Judgement::kInDoubt, -1, why};
  }
  const pid_t pid = PidIn(text);
  const std::string program = Line(text, 1);
  const std::string host = Line(text, 2);
  const bool thisHost = host.empty() || host == HostName();
  if (FlockHeld(fd)) {
    // Whatever it says: a pid from another PID namespace looks dead here.
    j = {Judgement::kHeld, ProcessIsAlive(pid) ? pid : -1, {}};
  } else if (pid == 0) {
    j = {Judgement::kStale, 0, "it names no process"};
  } else if (pid == getpid() && thisHost) {
    // Left by an earlier process that had our pid: every lock of ours is under flock().
    j = {Judgement::kStale, pid, "left by an earlier process with our pid " + std::to_string(pid)};
  } else if (ProcessIsAlive(pid)) {
    j = {Judgement::kHeld, pid, {}};
    // QLockFile's second and third lines: program and host. On this host a
    // pid whose program has another name was reused: the lock is stale.
    if (!program.empty() && thisHost) {
      const std::string running = ExecutableName(pid);
      if (!running.empty() && running != program)
        j = {Judgement::kStale, pid, "pid " + std::to_string(pid) + " is another program now"};
    }
  } else {
    j = {Judgement::kStale, pid, "process " + std::to_string(pid) + " has ended"};
  }
  close(fd);
  return j;
}

bool IsSymlink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// A temporary lock file is linked to its name and removed within moments;
// one older than this was left by a process that died in between.
constexpr time_t kLeftTemporaryAgeS = 10;

// The process a temporary lock file is from: the number in its name
// (LTMP.<pid>, as UUCP tools and this link name them), else the pid it holds;
// 0 when neither tells.
pid_t TemporaryOwner(const std::string& name, int fd) {
  const std::string prefix = "LTMP.";
  size_t end = prefix.size();
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end > prefix.size() && (end == name.size() || name[end] == '.')) return PidIn(name.substr(prefix.size()));
  std::string text;
  return ReadLockText(fd, text) == 0 ? PidIn(text) : 0;
}

// Removes the temporary lock files whose process has ended: kill -9 between
// writing one and linking it to its name leaves it for ever otherwise. One
// under flock(), or written only just now, belongs to a process that is
// taking a lock (perhaps in another PID namespace, where its pid means
// nothing here). Those that may not be removed are left alone.
void RemoveLeftTemporaries(const std::string& lockDirectory) {
  const time_t now = time(nullptr);
  for (const std::string& name : DirectoryEntries(lockDirectory)) {
    if (name.rfind("LTMP.", 0) != 0) continue;
    const std::string path = lockDirectory + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat info {};
    const pid_t owner = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? TemporaryOwner(name, fd) : 0;
    if (owner > 0 && !ProcessIsAlive(owner) && now - info.st_mtime >= kLeftTemporaryAgeS &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path))
      unlink(path.c_str());
    close(fd);
  }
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

std::vector<std::string> LockedNamesOf(const std::string& devicePath, const std::string& linkDirectory) {
  std::vector<std::string> names{devicePath};
  for (const char* kind : {"/by-id", "/by-path"}) {
    const std::string dir = linkDirectory + kind;
    for (const std::string& name : DirectoryEntries(dir)) {
      const std::string link = dir + "/" + name;
      if (IsSymlink(link) && Resolved(link) == devicePath) names.push_back(link);
    }
  }
  return names;
}

pid_t LockHolder(const std::string& lockDirectory, const std::string& devicePath, const std::string& linkDirectory) {
  const std::string resolved = Resolved(devicePath);
  const std::string device = resolved.empty() ? devicePath : resolved;
  for (const std::string& name : LockedNamesOf(device, linkDirectory)) {
    const Judgement j = Judge(lockDirectory + "/" + LockFileName(name));
    if (j.kind == Judgement::kHeld && j.pid > 0) return j.pid;
  }
  return 0;
}

int RemoveStaleLockFile(const std::string& path, pid_t stalePid) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // Whoever takes a lock file and honours flock() holds it from before the
  // file has its name. A tool that does not may have written a fresh lock
  // since the judgement, over this file or as a new one: read it again.
  std::string text;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ReadLockText(fd, text) != 0 || PidIn(text) != stalePid ||
      !SameFile(fd, path)) {
    close(fd);
    errno = 0;
    return -1;
  }
  // The race that is left: a tool that removes this file and writes its own
  // in the moment between the check above and the unlink loses its fresh
  // lock. No call removes a name only while it is a given file.
  const int removed = unlink(path.c_str());
  const int error = errno;
  close(fd);
  if (removed == 0 || error == ENOENT) return 0;
  errno = error;
  return -1;
}

LockFile::~LockFile() { Release(); }

int LockFile::Refuse(pid_t holder, const std::string& reason) {
  holder_ = holder;
  lastError_ = reason;
  return -1;
}

int LockFile::Take(const std::string& lockDirectory, const std::string& devicePath) {
  Release();
  holder_ = 0;
  lastError_.clear();
  const std::string path = lockDirectory + "/" + LockFileName(devicePath);

  // The lock is written in full under a name of its own and then linked to
  // the lock file's name: link() never replaces a file, so a lock that
  // appears meanwhile is never overwritten, and no program ever reads a lock
  // file half written.
  RemoveLeftTemporaries(lockDirectory);
  std::string temp = lockDirectory + "/LTMP." + std::to_string(getpid()) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    lastError_ = "cannot create a lock file in " + lockDirectory + " (" + std::strerror(errno) + ")";
    return -1;
  }
  auto dropTemp = [&] {
    unlink(temp.c_str());
    close(fd);
  };
  fchmod(fd, 0644);  // every serial program reads it, whatever our umask
  flock(fd, LOCK_EX | LOCK_NB);
  char pid[64];
  const int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
  const std::string contents =
      std::string(pid, static_cast<size_t>(len)) + ExecutableName(getpid()) + "\n" + HostName() + "\n";
  if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    lastError_ = "cannot write a lock file in " + lockDirectory + " (" + std::strerror(errno) + ")";
    dropTemp();
    return -1;
  }

  const std::string removeIt = "; if no program holds the device, remove it (rm " + path + ")";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (link(temp.c_str(), path.c_str()) == 0) {
      unlink(temp.c_str());
      fd_ = fd;
      path_ = path;
      return 0;
    }
    if (errno != EEXIST) {
      lastError_ = "cannot create lock file " + path + " (" + std::strerror(errno) + ")";
      dropTemp();
      return -1;
    }
    const Judgement j = Judge(path);
    if (j.kind == Judgement::kAbsent) continue;
    if (j.kind == Judgement::kHeld) {
      dropTemp();
      if (j.pid > 0) return Refuse(j.pid, "in use by process " + std::to_string(j.pid) + " (lock file " + path + ")");
      return Refuse(-1, "in use by another program (lock file " + path + ")");
    }
    if (j.kind == Judgement::kInDoubt) {
      dropTemp();
      return Refuse(-1, "lock file " + path + " " + j.why + ", so the device counts as held" + removeIt);
    }
    if (RemoveStaleLockFile(path, j.pid) == 0 || errno == 0) continue;  // removed, or changed: judge again
    const std::string why = std::strerror(errno);
    dropTemp();
    return Refuse(-1, "stale lock file " + path + " (" + j.why + ") cannot be removed (" + why +
                          "), so the device counts as held; remove it as its owner or as root (rm " + path + ")");
  }
  dropTemp();
  return Refuse(-1, "lock file " + path + " keeps changing, so the device counts as held; try again");
}

void LockFile::Release() {
  if (fd_ < 0) return;
  // Judged through the descriptor held: by its name the file may not be
  // readable to us (a umask without owner read), and the name may have been
  // taken over meanwhile, when it is theirs. Unlinked before closing, so our
  // flock() guards it until it is gone. Left open: a program that replaces
  // the file between the check and the unlink loses its lock.
  std::string text;
  if (SameFile(fd_, path_) && ReadLockText(fd_, text) == 0 && PidIn(text) == getpid()) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace transponder
