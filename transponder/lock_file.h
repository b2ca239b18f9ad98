#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace transponder {

// UUCP name: /dev/ttyS0 -> "LCK..ttyS0", /dev/pts/3 -> "LCK..pts_3".
std::string LockFileName(const std::string& devicePath);

// Every name another serial program may lock the device by: the device
// itself (resolved) and each link in linkDirectory's by-id/ and by-path/
// that leads to it. minicom and QSerialPort lock the name they are given,
// so a by-id name has a lock file of its own.
std::vector<std::string> LockedNamesOf(const std::string& devicePath, const std::string& linkDirectory = "/dev/serial");

// The live process that holds devicePath by a lock file in lockDirectory, either format, under any
// of its names (LockedNamesOf); 0 when none is known.
pid_t LockHolder(const std::string& lockDirectory, const std::string& devicePath,
                 const std::string& linkDirectory = "/dev/serial");

// Removes the lock file at path judged stale because it named stalePid (0:
// no pid), but only while it still does and nobody holds flock() on it.
// 0 when removed or gone already; -1 when it now says something else or is
// held (errno 0), or when it cannot be removed (errno set).
int RemoveStaleLockFile(const std::string& path, pid_t stalePid);

// The lock file of one device name, held while the object holds it.
//
// Written so that both kinds of serial program see it as held: UUCP tools
// (minicom, lockdev) read the pid as ASCII on the first line; QLockFile
// (QSerialPort, cutecom) reads pid, program name and host name on three
// lines, takes the lock as stale when the pid's program has another name or
// the file is old, and removes a stale one only if it can flock() it. So the
// name is the executable's own and the file stays open under flock().
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock for devicePath (already resolved), taking over a lock file
  // whose process has gone. 0 when taken; -1 otherwise, with the reason in
  // LastError() and Holder() the holding process: -1 when the file is held
  // without a pid yet, or in doubt (it cannot be read, is no lock file, or is
  // stale but cannot be removed); 0 only when the lock directory cannot be
  // used at all.
  int Take(const std::string& lockDirectory, const std::string& devicePath);

  // Removes the lock file, but only while it is still the one taken.
  void Release();

  const std::string& Path() const { return path_; }
  pid_t Holder() const { return holder_; }
  const std::string& LastError() const { return lastError_; }

 private:
  int Refuse(pid_t holder, const std::string& reason);

  int fd_ = -1;
  std::string path_;
  pid_t holder_ = 0;
  std::string lastError_;
};

}  // namespace transponder
